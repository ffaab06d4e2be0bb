/*
 * Turns the text of a target disk into a size and geometry that the restore and flat-write plans
 * can use. ParseTarget fills a BlankDisk from the text, and ResolveTarget runs it through two
 * geometry rules: the workstation's, for what such a disk reports, then the device layer's on that
 * report. The two converters copy the derived geometry, not the size first asked for, into the
 * plan types. Nothing is kept between calls.
 */
#include "imagetool/engine/target.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "workstation/geometry.h"

namespace {

// SECTORS, or a byte size with a binary suffix (whole sectors only).
bool ParseSize(const std::string& strText, uint32_t dwSectorBytes, uint64_t* pqwSectors) {
    static const struct {
        char c;
        unsigned uShift;
    } rgSuffixes[] = {{'K', 10}, {'M', 20}, {'G', 30}, {'T', 40}};
    std::string strDigits = strText;
    unsigned uShift = 0;
    // Tries each unit as "K", "KiB" and "KB", with the first letter in either case; all three mean
    // 1024. No spelling is the tail of another, so at most one matches.
    for (const auto& suffix : rgSuffixes) {
        for (const char* pszTail : {"", "iB", "B"}) {
            const std::string strTail = std::string(1, suffix.c) + pszTail;
            for (const std::string& strCase : {strTail, std::string(1, static_cast<char>(suffix.c + 32)) + pszTail}) {
                // The text must be longer than the suffix: a lone "K" is not stripped and goes to
                // the number parser whole.
                if (strText.size() > strCase.size() &&
                    strText.compare(strText.size() - strCase.size(), strCase.size(), strCase) == 0) {
                    strDigits = strText.substr(0, strText.size() - strCase.size());
                    uShift = suffix.uShift;
                }
            }
        }
    }
    // A byte size must not overflow once shifted; a sector count may be
    // anything that fits (a disk of 4 GiB or more has 8,388,608 sectors or more).
    uint64_t qwValue = 0;
    // The limit shrinks with the shift: for T it is UINT64_MAX >> 40, so 16777215T is the largest
    // size taken.
    if (!ws::ParseDecimal(strDigits, UINT64_MAX >> uShift, &qwValue)) return false;
    if (uShift == 0) {
        *pqwSectors = qwValue;
        return true;
    }
    const uint64_t qwBytes = qwValue << uShift;
    // Needs a non-zero sector size. 1M in 512-byte sectors gives 2048, while 1K in 4096-byte
    // sectors leaves a remainder and is refused.
    if (qwBytes % dwSectorBytes != 0) return false;
    *pqwSectors = qwBytes / dwSectorBytes;
    return true;
}

}  // namespace

// With a sector size of 1, a bare number and a suffixed one both come out in bytes, and the
// whole-sector test cannot fail.
bool ParseByteSize(const std::string& strText, uint64_t* pqwBytes) { return ParseSize(strText, 1, pqwBytes); }

bool ParseTarget(const std::string& strText, BlankDisk* pBlank, std::string* pstrError) {
    BlankDisk blank;
    std::string strSize;
    size_t nStart = 0;
    bool fFirst = true;
    // The <= lets a trailing comma yield an empty last part, which is then refused for lack of an
    // '='; an empty text yields one empty size.
    while (nStart <= strText.size()) {
        size_t nComma = strText.find(',', nStart);
        if (nComma == std::string::npos) nComma = strText.size();
        const std::string strPart = strText.substr(nStart, nComma - nStart);
        nStart = nComma + 1;
        if (fFirst) {
            // Kept as text until the options are read, since a later sector= changes its meaning:
            // "8M,sector=4096" is 2048 sectors, not 16384.
            strSize = strPart;
            fFirst = false;
            continue;
        }
        const size_t nEq = strPart.find('=');
        const std::string strKey = strPart.substr(0, nEq);
        uint64_t qwValue = 0;
        // The '=' test must come first, as nEq + 1 would wrap to 0 without one. The 32-bit limit
        // makes the casts below lossless.
        if (nEq == std::string::npos || !ws::ParseDecimal(strPart.substr(nEq + 1), 0xFFFFFFFFu, &qwValue)) {
            *pstrError = "bad target option '" + strPart + "' (heads=H, spt=S or sector=B)";
            return false;
        }
        if (strKey == "heads") {
            blank.fHeads = true;
            blank.dwHeads = static_cast<uint32_t>(qwValue);
        } else if (strKey == "spt") {
            blank.fSectorsPerTrack = true;
            blank.dwSectorsPerTrack = static_cast<uint32_t>(qwValue);
        } else if (strKey == "sector" && ws::IsSectorSizeOption(qwValue)) {
            blank.dwSectorBytes = static_cast<uint32_t>(qwValue);
        } else {
            *pstrError = "bad target option '" + strPart + "' (heads=H, spt=S or sector=B, a power of two)";
            return false;
        }
    }
    // *pBlank is written only after this succeeds, so a failed parse leaves the caller's disk as
    // it was.
    if (!ParseSize(strSize, blank.dwSectorBytes, &blank.qwSectors)) {
        *pstrError = "bad target size '" + strSize + "' (sectors, or bytes with a K, M, G or T suffix)";
        return false;
    }
    *pBlank = blank;
    return true;
}

ws::ReportedDisk ReportedBlankDisk(const BlankDisk& blank) {
    ws::GeometryOptions options;
    options.fHeadsGiven = blank.fHeads;
    options.dwHeads = blank.dwHeads;
    options.fSectorsPerTrackGiven = blank.fSectorsPerTrack;
    options.dwSectorsPerTrack = blank.dwSectorsPerTrack;
    // The reported count has 32 bits, so a larger disk is capped at 4,294,967,295 sectors rather
    // than wrapped to a small one.
    const uint32_t dwSectors = blank.qwSectors > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(blank.qwSectors);
    return ws::ReportedFileDisk(dwSectors, blank.dwSectorBytes, options);
}

void DeriveDiskGeometry(const ws::ReportedDisk& disk, const BYTE* pSector0, DiskGeometry* pGeometry) {
    DeriveDiskGeometry(disk.dwSectors, disk.dwSectorBytes, disk.geometry.dwHeads, disk.geometry.dwSectorsPerTrack,
                       pSector0, pGeometry);
}

ResolvedTarget ResolveTarget(const BlankDisk& blank) {
    ResolvedTarget target{blank, {}};
    // What the driver reports for a blank disk of that size; then the device
    // layer's own rule (sector 0 is blank: no MBR to take a track size from).
    DeriveDiskGeometry(ReportedBlankDisk(blank), nullptr, &target.geometry);
    return target;
}

RestoreTarget ToRestoreTarget(const ResolvedTarget& target) {
    const DiskGeometry& g = target.geometry;
    return RestoreTarget{g.dwSectorsPerTrack, g.dwHeads, g.dwCylinders, g.dwBytesPerSector};
}

FlatTarget ToFlatTarget(const ResolvedTarget& target) {
    // The total comes from the derived geometry, so it can differ from blank.qwSectors.
    return FlatTarget{target.geometry.dwBytesPerSector, target.geometry.dwTotalSectors};
}

std::string DescribeSectors(uint64_t qwSectors, uint32_t dwSectorBytes) {
    // A double cannot wrap as a 64-bit product could, and one decimal is all that is shown: 2880
    // sectors of 512 bytes print as 1.4 MiB.
    const double dBytes = static_cast<double>(qwSectors) * dwSectorBytes;
    char sz[80];
    if (dBytes >= 1024.0 * 1024 * 1024) {
        snprintf(sz, sizeof(sz), "%" PRIu64 " sectors (%.1f GiB)", qwSectors, dBytes / (1024.0 * 1024 * 1024));
    } else if (dBytes >= 1024.0 * 1024) {
        snprintf(sz, sizeof(sz), "%" PRIu64 " sectors (%.1f MiB)", qwSectors, dBytes / (1024.0 * 1024));
    } else {
        snprintf(sz, sizeof(sz), "%" PRIu64 " sectors (%.1f KiB)", qwSectors, dBytes / 1024.0);
    }
    return sz;
}
