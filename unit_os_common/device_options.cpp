// The DSKn: configuration and the rules both ports apply to it.

#include "unit_os_common/device_options.h"

#include <cstddef>
#include <cstring>

namespace unit_os {

namespace {

// Turns the text of a device variable into a DeviceConfig and applies the rules that follow from
// it. ParseDeviceConfig cuts the value at commas and gives each option to ApplyOption;
// ChooseGeometry then works from that configuration and the disk's size, and DescribeGeometry and
// AnswerGetInfo present its result. On the transfer side, CheckTransferRequest must accept a
// request before the list from RequestBuffers is walked, and FaultHits tells whether an injected
// fault applies. No state is kept here between calls, so the running number of a request comes
// from the caller.
constexpr DWORD MIN_SECTOR_BYTES = 128;
constexpr DWORD MAX_SECTOR_BYTES = 65536;
constexpr DWORD MAX_DELAY_MS = 60000;

// Geometry limits of the disk I/O world the unit lives in: at most 255
// heads and 63 sectors per track (the CHS fields of an MBR entry).
constexpr DWORD MAX_HEADS = 255;
constexpr DWORD MAX_SECTORS_PER_TRACK = 63;
// The geometries tried first, in this order, when they divide the size:
// the unit's own flash disk (4 x 32) and the usual 16 x 63.
constexpr DWORD UNIT_HEADS = 4;
constexpr DWORD UNIT_SECTORS_PER_TRACK = 32;
constexpr DWORD COMMON_HEADS = 16;
constexpr DWORD COMMON_SECTORS_PER_TRACK = 63;

// Applies one option "key" or "key=arg"; false when it is not understood.
bool ApplyOption(const std::string& key, const std::string& arg, bool fHasArg, DeviceConfig* pConfig) {
    uint64_t ull = 0;
    auto number = [&](uint64_t ullMax) { return fHasArg && ParseDecimal(arg, ullMax, &ull); };
    if (key == "readonly" && !fHasArg) {
        pConfig->faults.fReadOnly = true;
    } else if (key == "getinfo" && arg == "in") {
        pConfig->fGetInfoInputOnly = true;
    } else if (key == "heads" && number(0xFFFFFFFFu)) {
        pConfig->dwHeads = static_cast<DWORD>(ull);
        pConfig->fHeadsGiven = true;
    } else if (key == "spt" && number(0xFFFFFFFFu)) {
        pConfig->dwSectorsPerTrack = static_cast<DWORD>(ull);
        pConfig->fSectorsPerTrackGiven = true;
    } else if (key == "sector" && number(MAX_SECTOR_BYTES) && IsSectorSizeOption(ull)) {
        pConfig->dwSectorBytes = static_cast<DWORD>(ull);
    } else if (key == "fail-read" && number(0xFFFFFFFFu)) {
        pConfig->faults.dwFailReadNth = static_cast<uint32_t>(ull);
    } else if (key == "fail-write" && number(0xFFFFFFFFu)) {
        pConfig->faults.dwFailWriteNth = static_cast<uint32_t>(ull);
    } else if (key == "fail-flush" && number(0xFFFFFFFFu)) {
        pConfig->faults.dwFailFlushNth = static_cast<uint32_t>(ull);
    } else if (key == "fail-read-at" && number(INT64_MAX)) {
        pConfig->faults.llFailReadAt = static_cast<int64_t>(ull);
    } else if (key == "fail-write-at" && number(INT64_MAX)) {
        pConfig->faults.llFailWriteAt = static_cast<int64_t>(ull);
    } else if (key == "delay" && number(MAX_DELAY_MS)) {
        pConfig->dwDelayMs = static_cast<DWORD>(ull);
    } else {
        return false;
    }
    return true;
}

// A geometry for dwSectors sectors that loses none of them to a partial last
// cylinder (the last rule of ChooseGeometry). 1 x 1 always divides, so there
// is always an answer; a size of 0 gets 4 x 32.
ReportedGeometry GeometryForSize(DWORD dwSectors) {
    ReportedGeometry geometry;
    geometry.pszSource = "chosen for the size";
    const DWORD rgFirst[][2] = {{UNIT_HEADS, UNIT_SECTORS_PER_TRACK}, {COMMON_HEADS, COMMON_SECTORS_PER_TRACK}};
    for (const auto& pair : rgFirst) {
        // A size of 1000 leaves 104 over 128 and 1000 over 1008, so neither pair fits and the
        // search below decides.
        if (dwSectors % (pair[0] * pair[1]) == 0) {
            geometry.dwHeads = pair[0];
            geometry.dwSectorsPerTrack = pair[1];
            return geometry;
        }
    }
    // Products from the largest down: the first that divides the size and
    // splits into heads and sectors per track within their limits wins.
    for (DWORD dwProduct = MAX_HEADS * MAX_SECTORS_PER_TRACK; dwProduct >= 1; --dwProduct) {
        if (dwSectors % dwProduct != 0) continue;
        // For 1000 sectors the product is 1000 itself; 50 is its largest divisor up to 63, giving
        // 20 heads x 50. A product may divide the size and still not split, such as a prime above
        // 255, and the outer loop then tries a smaller one.
        for (DWORD dwSpt = MAX_SECTORS_PER_TRACK; dwSpt >= 1; --dwSpt) {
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
DWORD LargestFactorFor(DWORD dwSectors, DWORD dwGiven, DWORD dwLimit) {
    // dwGiven must not be 0, or the remainder below divides by zero; ChooseGeometry checks this
    // before it calls.
    for (DWORD v = dwLimit; v >= 1; --v) {
        // Widened because a given value may be as large as 0xFFFFFFFF, and a wrapped 32-bit
        // product could seem to divide the size.
        const uint64_t ullProduct = static_cast<uint64_t>(dwGiven) * v;
        if (dwSectors % ullProduct == 0) return v;
    }
    return 0;
}

BOOL Fail(DWORD dwError) {
    SetLastError(dwError);
    return FALSE;
}

}  // namespace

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

bool ParseDeviceName(LPCWSTR pszName, int* pnDevice) {
    if (_wcsnicmp(pszName, TEXT("DSK"), 3) != 0) return false;
    int n = 0;
    size_t i = 3;
    for (; i < 6 && pszName[i] >= TEXT('0') && pszName[i] <= TEXT('9'); ++i) n = n * 10 + (pszName[i] - TEXT('0'));
    if (i == 3 || pszName[i] != TEXT(':') || pszName[i + 1] != 0 || n >= DEVICE_COUNT) return false;
    *pnDevice = n;
    return true;
}

bool ParseDeviceConfig(const std::string& value, DeviceConfig* pConfig, std::string* pstrUnknown) {
    size_t iComma = value.find(',');
    pConfig->strPath = value.substr(0, iComma);
    if (pConfig->strPath.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    while (iComma != std::string::npos) {
        const size_t iStart = iComma + 1;
        iComma = value.find(',', iStart);
        const std::string option =
            value.substr(iStart, iComma == std::string::npos ? std::string::npos : iComma - iStart);
        if (option.empty()) continue;  // a stray comma
        const size_t iEquals = option.find('=');
        const std::string key = option.substr(0, iEquals);
        const std::string arg = iEquals == std::string::npos ? std::string() : option.substr(iEquals + 1);
        if (!ApplyOption(key, arg, iEquals != std::string::npos, pConfig)) {
            *pstrUnknown = option;
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
    }
    return true;
}

ReportedGeometry ChooseGeometry(const DeviceConfig& config, DWORD dwSectors, const ReportedGeometry* pDeviceOwn) {
    ReportedGeometry geometry;
    if (config.fHeadsGiven || config.fSectorsPerTrackGiven) {
        geometry.dwHeads = config.dwHeads;
        geometry.dwSectorsPerTrack = config.dwSectorsPerTrack;
        geometry.pszSource = "from the options";
        // A given 0 is left as it is and the other value is not derived from it. With heads=16 and
        // 2048 sectors, the largest sectors per track up to 63 for which 16 * v divides 2048 is
        // 32.
        if (!config.fSectorsPerTrackGiven && config.dwHeads != 0) {
            geometry.dwSectorsPerTrack = LargestFactorFor(dwSectors, config.dwHeads, MAX_SECTORS_PER_TRACK);
            geometry.pszSource = "heads from the options, sectors per track chosen for the size";
        } else if (!config.fHeadsGiven && config.dwSectorsPerTrack != 0) {
            geometry.dwHeads = LargestFactorFor(dwSectors, config.dwSectorsPerTrack, MAX_HEADS);
            geometry.pszSource = "sectors per track from the options, heads chosen for the size";
        }
        return geometry;
    }
    if (pDeviceOwn != nullptr) return *pDeviceOwn;
    return GeometryForSize(dwSectors);
}

std::string DescribeGeometry(const std::string& strLabel, DWORD dwSectors, DWORD dwSectorBytes,
                             const ReportedGeometry& geometry) {
    std::string text = strLabel + ": " + std::to_string(dwSectors) + " sectors of " + std::to_string(dwSectorBytes) +
                       " bytes; " + std::to_string(geometry.dwHeads) + " heads x " +
                       std::to_string(geometry.dwSectorsPerTrack) + " sectors per track (" + geometry.pszSource + ")";
    const uint64_t ullPerCylinder = static_cast<uint64_t>(geometry.dwHeads) * geometry.dwSectorsPerTrack;
    if (ullPerCylinder == 0) return text + "; the tool applies its own default for 0";
    // With 1000 sectors and 4 x 32, this prints 7 cylinders and 104 sectors past them.
    return text + "; " + std::to_string(dwSectors / ullPerCylinder) + " cylinders, " +
           std::to_string(dwSectors % ullPerCylinder) + " sectors past the last whole cylinder";
}

// The two kinds of fault are independent and either is enough. *pdwError is set even when nothing
// hits, so the return value alone tells whether the request fails. The read-only and flush faults
// are not looked at here.
bool FaultHits(const DeviceFaults& faults, bool fWrite, uint32_t dwRequest, DWORD dwStart, DWORD dwCount,
               DWORD* pdwError) {
    const uint32_t dwNth = fWrite ? faults.dwFailWriteNth : faults.dwFailReadNth;
    const int64_t llAt = fWrite ? faults.llFailWriteAt : faults.llFailReadAt;
    const bool fNth = dwNth != 0 && dwRequest == dwNth;
    // The sums are 64-bit so that a range near the top of DWORD does not wrap. Start 8 with count
    // 4 covers sectors 8 to 11, so a fault at 12 does not hit; a count of 0 touches no sector.
    const bool fAt = llAt >= 0 && llAt >= static_cast<int64_t>(dwStart) &&
                     llAt < static_cast<int64_t>(dwStart) + static_cast<int64_t>(dwCount);
    *pdwError = fWrite ? ERROR_WRITE_FAULT : ERROR_READ_FAULT;
    return fNth || fAt;
}

DISK_INFO DiskInfoOf(DWORD dwSectors, DWORD dwSectorBytes, const ReportedGeometry& geometry) {
    DISK_INFO info;
    memset(&info, 0, sizeof(info));
    info.di_total_sectors = dwSectors;
    info.di_bytes_per_sect = dwSectorBytes;
    info.di_heads = geometry.dwHeads;
    info.di_sectors = geometry.dwSectorsPerTrack;
    const uint64_t ullPerCylinder = static_cast<uint64_t>(info.di_heads) * info.di_sectors;
    info.di_cylinders = ullPerCylinder ? static_cast<DWORD>(info.di_total_sectors / ullPerCylinder) : 0;
    info.di_flags = 0;
    return info;
}

BOOL AnswerGetInfo(DWORD dwSectors, DWORD dwSectorBytes, const ReportedGeometry& geometry, bool fInputOnly,
                   void* pInBuf, DWORD nInBufSize, void* pOutBuf, DWORD nOutBufSize, DWORD* pdwBytesReturned) {
    const bool fOutputForm = pInBuf == nullptr && pOutBuf != nullptr && nOutBufSize >= sizeof(DISK_INFO);
    const bool fInputForm = pInBuf != nullptr && nInBufSize >= sizeof(DISK_INFO) && pOutBuf == nullptr;
    if ((!fOutputForm && !fInputForm) || (fOutputForm && fInputOnly)) return Fail(ERROR_INVALID_PARAMETER);
    const DISK_INFO info = DiskInfoOf(dwSectors, dwSectorBytes, geometry);
    memcpy(fOutputForm ? pOutBuf : pInBuf, &info, sizeof(info));
    if (pdwBytesReturned) *pdwBytesReturned = sizeof(DISK_INFO);
    return TRUE;
}

// Points into the caller's own request; nothing is copied, so the list lives only as long as that
// buffer.
const SG_BUF* RequestBuffers(const SG_REQ* pReq) {
    return reinterpret_cast<const SG_BUF*>(reinterpret_cast<const BYTE*>(pReq) + offsetof(SG_REQ, sr_sglist));
}

SG_REQ* CheckTransferRequest(void* pInBuf, DWORD nInBufSize, DWORD dwSectorBytes) {
    constexpr size_t cbFixed = offsetof(SG_REQ, sr_sglist);
    // Until this has passed, sr_status may lie outside the buffer, so this failure sets the last
    // error alone; the later ones go through fail.
    if (pInBuf == nullptr || nInBufSize < cbFixed) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SG_REQ* pReq = static_cast<SG_REQ*>(pInBuf);
    auto fail = [pReq]() -> SG_REQ* {
        pReq->sr_status = ERROR_INVALID_PARAMETER;
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    };
    // The request names sr_num_sg buffers, all of which must lie inside the
    // input buffer, and which together must hold the sectors.
    const uint64_t cbRequest = cbFixed + static_cast<uint64_t>(pReq->sr_num_sg) * sizeof(SG_BUF);
    // The size is computed in 64 bits because sr_num_sg is the caller's number and a wrapped
    // product could pass. This must come before the loop, which reads that many entries.
    if (nInBufSize < cbRequest) return fail();
    const SG_BUF* pList = RequestBuffers(pReq);
    uint64_t cbBuffers = 0;
    for (DWORD i = 0; i < pReq->sr_num_sg; ++i) {
        if (pList[i].sb_buf == nullptr && pList[i].sb_len != 0) return fail();
        cbBuffers += pList[i].sb_len;
    }
    // Spare room is accepted: 3 sectors of 512 bytes need 1536, so buffers of 1024 and 512 just
    // suffice.
    if (cbBuffers < static_cast<uint64_t>(pReq->sr_num_sec) * dwSectorBytes) return fail();
    return pReq;
}

}  // namespace unit_os
