// The boot record's texts and IMAGE.INI's settings; see volume_facts.h.
#include "imagetool/engine/volume_facts.h"

#include <cstdio>

#include "capture/date_stamp.h"
#include "settings/image_ini.h"
#include "imagetool/engine/tree.h"

std::string FixedText(const uint8_t* p, size_t cb) {
    // Padding is cut only from the end: "DATA" followed by spaces or zero bytes gives "DATA", and
    // a field of nothing but padding gives "". A zero byte inside the text stays and becomes '?'
    // below.
    std::string str(reinterpret_cast<const char*>(p), cb);
    while (!str.empty() && (str.back() == ' ' || str.back() == 0)) str.pop_back();
    for (char& c : str) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    }
    return str;
}

// The capture date and the BIOS list of IMAGE.INI in the root.
Json DescribeSettings(ImageVolume& v) {
    Json j;
    TreeEntry entry;
    const int nFound = FindEntry(&v.volume, u"\\IMAGE.INI", &entry);
    // All three keys are set before the early return, so a listing has them even when the file is
    // missing or the name belongs to a folder.
    j["imageIni"] = nFound == ITEM_FOUND && !entry.fFolder;
    j["modDate"] = nullptr;
    j["plxbios"] = nullptr;
    if (nFound != ITEM_FOUND || entry.fFolder) return j;
    std::string strHead;
    (void)ReadFileData(&v.volume, entry, [&](const uint8_t* pb, size_t cb) {
        // Takes no more than the date parser needs, however large the first piece is.
        strHead.append(reinterpret_cast<const char*>(pb), cb < MODDATE_TEXT_BYTES ? cb : MODDATE_TEXT_BYTES);
        return false;  // the first piece holds the first 256 bytes
    });
    SYSTEMTIME date{};
    // A date that does not parse leaves modDate null.
    if (ParseModDate(strHead.data(), strHead.size(), &date)) {
        char sz[32];
        snprintf(sz, sizeof(sz), "%02u/%02u/%04u %02u:%02u", date.wMonth, date.wDay, date.wYear, date.wHour,
                 date.wMinute);
        j["modDate"] = sz;
    }
    char szList[BIOS_LIST_RESULT_BYTES] = {};
    if (FindBiosListSetting(&v.volume, szList) == SETTING_FOUND) j["plxbios"] = std::string(szList);
    return j;
}
