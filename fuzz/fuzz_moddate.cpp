// Fuzz target "moddate": the capture date's parser.
//
// The input is the start of an IMAGE.INI. What runs: ParseModDate on exactly
// the input's bytes (a buffer of that size, so that a read past it is an
// error), and FindTextNoCase. Promises checked: a date read is five
// numbers of its digits (month and day below 100, year below 10000), with
// the seconds 0; the key it was read behind is in the first 256 bytes, as
// FindTextNoCase finds it; nothing changes when no date is read; and a
// date read, written back in the shape MM/DD/YYYY HH:MM behind a line feed
// and the key, reads again as the same date.
#include <cstdio>
#include <cstring>
#include <memory>

#include "capture/date_stamp.h"
#include "fuzz/fuzz_support.h"

namespace {

bool SameDate(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    return a.wMonth == b.wMonth && a.wDay == b.wDay && a.wYear == b.wYear && a.wHour == b.wHour &&
           a.wMinute == b.wMinute && a.wSecond == b.wSecond;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::InitialiseProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbData, size_t cbData) {
    // Exactly the input's bytes, so that AddressSanitizer sees a read past them.
    std::unique_ptr<char[]> pText(new char[cbData ? cbData : 1]);
    if (cbData) memcpy(pText.get(), pbData, cbData);
    SYSTEMTIME record;
    memset(&record, 0xA5, sizeof(record));
    const SYSTEMTIME before = record;
    const bool fRead = ParseModDate(pText.get(), cbData, &record);
    const size_t cchHead = cbData < MODDATE_TEXT_BYTES ? cbData : MODDATE_TEXT_BYTES;
    const char* pKey = FindTextNoCase(pText.get(), cchHead, "\nModDate=");
    if (!fRead) {
        FUZZ_CHECK(memcmp(&record, &before, sizeof(record)) == 0, "no date read leaves the record as it was");
        return 0;
    }
    FUZZ_CHECK(pKey != nullptr, "a date is read only behind a line feed and the key in the first 256 bytes");
    FUZZ_CHECK(record.wMonth < 100 && record.wDay < 100 && record.wHour < 100 && record.wMinute < 100 &&
                   record.wYear < 10000 && record.wSecond == 0,
               "a date read is its digits, and second 0");
    char szText[64];
    const int cch = snprintf(szText, sizeof(szText), "[Image]\r\nmoddate=%02u/%02u/%04u %02u:%02u\r\n", record.wMonth,
                             record.wDay, record.wYear, record.wHour, record.wMinute);
    SYSTEMTIME again;
    memset(&again, 0, sizeof(again));
    FUZZ_CHECK(ParseModDate(szText, static_cast<size_t>(cch), &again) && SameDate(again, record),
               "a date written back in its shape reads as the same date");
    return 0;
}
