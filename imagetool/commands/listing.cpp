// plxce-image ls: the files and folders of an image, read through the FAT
// engine over the image file (a compact image as the restore reads it),
// printed as they are walked.
#include <cstdio>
#include <iostream>

#include "imagetool/commands/commands.h"
#include "imagetool/engine/image_open.h"
#include "imagetool/engine/output.h"
#include "imagetool/engine/tree.h"
#include "ondisk/le.h"

namespace {

Json DescribeEntry(const TreeEntry& e) {
    const uint8_t* p = e.entry;
    const uint8_t bAttr = e.Attributes();
    Json j;
    j["path"] = e.strPath;
    j["name"] = e.strName;
    j["shortName"] = e.strShortName;
    j["type"] = e.fFolder ? "folder" : "file";
    j["size"] = e.fFolder ? Json(nullptr) : Json(e.Size());
    j["attributes"] = FormatAttributes(bAttr);
    j["attributeByte"] = bAttr;
    j["modified"] = FormatFatDateTime(LeGet16(p, DIR_WrtDate), LeGet16(p, DIR_WrtTime));
    j["created"] = FormatFatDateTime(LeGet16(p, DIR_CrtDate), LeGet16(p, DIR_CrtTime), p[DIR_CrtTimeTenth]);
    j["accessed"] = FormatFatDate(LeGet16(p, DIR_LstAccDate));
    j["firstCluster"] = e.FirstCluster();
    return j;
}

void PrintEntryLine(const TreeEntry& e) {
    const std::string strSize = e.fFolder ? std::string("-") : std::to_string(e.Size());
    std::string strModified = FormatFatDateTime(LeGet16(e.entry, DIR_WrtDate), LeGet16(e.entry, DIR_WrtTime));
    strModified[10] = ' ';
    char sz[64];
    snprintf(sz, sizeof(sz), "%s %12s  %s  ", FormatAttributes(e.Attributes()).c_str(), strSize.c_str(),
             strModified.c_str());
    std::cout << sz << TerminalText(e.strPath) << (e.fFolder ? "/" : "") << "\n";
}

// Prints each item as it is met: a text line, or one element of the JSON
// document's "entries" array (the document is written piece by piece, so
// that a listing of any size takes no more memory than one item).
class Printer : public TreeVisitor {
  public:
    explicit Printer(bool fJson) : m_fJson(fJson) {}
    TreeStep Item(const TreeEntry& item) override {
        if (!m_fJson) {
            PrintEntryLine(item);
            return TREE_CONTINUE;
        }
        std::cout << (m_nItems == 0 ? "\n    " : ",\n    ")
                  << DescribeEntry(item).dump(-1, ' ', false, Json::error_handler_t::replace);
        ++m_nItems;
        return TREE_CONTINUE;
    }
    // The document's head, up to the array's opening bracket.
    void Begin(const std::string& strImage, const std::string& strPath) {
        if (!m_fJson) return;
        std::cout << "{\n  \"image\": " << Json(strImage).dump(-1, ' ', false, Json::error_handler_t::replace)
                  << ",\n  \"path\": " << Json(strPath).dump(-1, ' ', false, Json::error_handler_t::replace)
                  << ",\n  \"entries\": [";
    }
    void End(const std::string& strError) {
        if (!m_fJson) return;
        std::cout
            << (m_nItems == 0 ? "]" : "\n  ]") << ",\n  \"error\": "
            << (strError.empty() ? Json(nullptr) : Json(strError)).dump(-1, ' ', false, Json::error_handler_t::replace)
            << "\n}\n";
        std::cout.flush();
    }

  private:
    bool m_fJson;
    uint64_t m_nItems = 0;
};

}  // namespace

int RunList(const ListOptions& options) {
    OpenedImage image;
    ImageVolume volume;
    if (!OpenImageTreeOrReport(options.strImage, options.fJson, &image, &volume)) return EXIT_FAILS;
    std::string strError;
    const std::u16string wstrPath = NormalizeImagePath(options.strPath);
    Printer printer(options.fJson);
    printer.Begin(options.strImage, wstrPath.empty() ? std::string("/") : options.strPath);
    bool fTreeFailed = false;
    if (wstrPath.empty()) {
        WalkTree(&volume.volume, nullptr, options.fRecursive, printer, &fTreeFailed);
    } else {
        TreeEntry found;
        const int nFound = FindEntry(&volume.volume, wstrPath, &found);
        if (nFound == ITEM_ABSENT) {
            strError = options.strPath + ": not in the image (see plxce-image ls " + options.strImage + ")";
        } else if (IoFailed(nFound)) {
            fTreeFailed = true;
        } else if (found.fFolder) {
            WalkTree(&volume.volume, &found, options.fRecursive, printer, &fTreeFailed);
        } else {
            printer.Item(found);
        }
    }
    if (fTreeFailed) strError = "the directory tree cannot be walked (a folder is damaged, or a read failed)";
    printer.End(strError);
    if (!strError.empty()) {
        PrintError(options.strImage + ": " + strError);
        return EXIT_FAILS;
    }
    return EXIT_GOOD;
}
