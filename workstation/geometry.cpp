// The geometry rule (geometry.h).

#include "workstation/geometry.h"

namespace ws {

namespace {

// Geometry limits of the disk I/O world the unit lives in: at most 255
// heads and 63 sectors per track (the CHS fields of an MBR entry).
constexpr uint32_t MAX_HEADS = 255;
constexpr uint32_t MAX_SECTORS_PER_TRACK = 63;
// The geometries tried first, in this order, when they divide the size:
// the unit's own flash disk (4 x 32) and the usual 16 x 63.
constexpr uint32_t UNIT_HEADS = 4;
constexpr uint32_t UNIT_SECTORS_PER_TRACK = 32;
constexpr uint32_t COMMON_HEADS = 16;
constexpr uint32_t COMMON_SECTORS_PER_TRACK = 63;

// A geometry for dwSectors sectors that loses none of them to a partial last
// cylinder (the last rule of ChooseGeometry). 1 x 1 always divides, so there
// is always an answer; a size of 0 gets 4 x 32.
ReportedGeometry GeometryForSize(uint32_t dwSectors) {
    ReportedGeometry geometry;
    geometry.pszSource = "chosen for the size";
    const uint32_t rgFirst[][2] = {{UNIT_HEADS, UNIT_SECTORS_PER_TRACK}, {COMMON_HEADS, COMMON_SECTORS_PER_TRACK}};
    for (const auto& pair : rgFirst) {
        if (dwSectors % (pair[0] * pair[1]) == 0) {
            geometry.dwHeads = pair[0];
            geometry.dwSectorsPerTrack = pair[1];
            return geometry;
        }
    }
    // Products from the largest down: the first that divides the size and
    // splits into heads and sectors per track within their limits wins.
    for (uint32_t dwProduct = MAX_HEADS * MAX_SECTORS_PER_TRACK; dwProduct >= 1; --dwProduct) {
        if (dwSectors % dwProduct != 0) continue;
        for (uint32_t dwSpt = MAX_SECTORS_PER_TRACK; dwSpt >= 1; --dwSpt) {
            if (dwProduct % dwSpt == 0 && dwProduct / dwSpt <= MAX_HEADS) {
                geometry.dwHeads = dwProduct / dwSpt;
                geometry.dwSectorsPerTrack = dwSpt;
                return geometry;
            }
        }
    }
    geometry.dwHeads = geometry.dwSectorsPerTrack = 1;  // not reached: 1 x 1 divides every size
    return geometry;
}

// The largest value v <= dwLimit for which dwGiven * v divides dwSectors; 0
// when there is none.
uint32_t LargestFactorFor(uint32_t dwSectors, uint32_t dwGiven, uint32_t dwLimit) {
    for (uint32_t v = dwLimit; v >= 1; --v) {
        const uint64_t ullProduct = static_cast<uint64_t>(dwGiven) * v;
        if (dwSectors % ullProduct == 0) return v;
    }
    return 0;
}

}  // namespace

ReportedGeometry ChooseGeometry(const GeometryOptions& options, uint32_t dwSectors,
                                const ReportedGeometry* pDeviceOwn) {
    ReportedGeometry geometry;
    if (options.fHeadsGiven || options.fSectorsPerTrackGiven) {
        geometry.dwHeads = options.dwHeads;
        geometry.dwSectorsPerTrack = options.dwSectorsPerTrack;
        geometry.pszSource = "from the options";
        if (!options.fSectorsPerTrackGiven && options.dwHeads != 0) {
            geometry.dwSectorsPerTrack = LargestFactorFor(dwSectors, options.dwHeads, MAX_SECTORS_PER_TRACK);
            geometry.pszSource = "heads from the options, sectors per track chosen for the size";
        } else if (!options.fHeadsGiven && options.dwSectorsPerTrack != 0) {
            geometry.dwHeads = LargestFactorFor(dwSectors, options.dwSectorsPerTrack, MAX_HEADS);
            geometry.pszSource = "sectors per track from the options, heads chosen for the size";
        }
        return geometry;
    }
    if (pDeviceOwn != nullptr) return *pDeviceOwn;
    return GeometryForSize(dwSectors);
}

bool ParseDecimal(const std::string& text, uint64_t ullMax, uint64_t* pullValue) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t ull = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (ull > (ullMax - d) / 10) return false;
        ull = ull * 10 + d;
    }
    *pullValue = ull;
    return true;
}

bool IsSectorSizeOption(uint64_t ullBytes) {
    return ullBytes >= MIN_SECTOR_BYTES && ullBytes <= MAX_SECTOR_BYTES && (ullBytes & (ullBytes - 1)) == 0;
}

ReportedDisk ReportedFileDisk(uint32_t dwSectors, uint32_t dwSectorBytes, const GeometryOptions& options) {
    return ReportedDisk{dwSectorBytes, dwSectors, ChooseGeometry(options, dwSectors, nullptr)};
}

}  // namespace ws
