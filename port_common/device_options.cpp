// The DSKn: configuration and the rules both ports apply to it.

#include "port_common/device_options.h"

#include <cstddef>
#include <cstring>

namespace port_common {

namespace {

// Turns a device's configuration text into a DeviceConfig and applies the rules that follow from
// it. ParseDeviceConfig cuts the value at its commas and passes each option to ApplyOption, which
// stores it in the config. The functions after it keep no state: the caller supplies the geometry,
// the faults and the running request number each time. A transfer request has to pass
// CheckTransferRequest before the list that RequestBuffers returns is walked.
constexpr DWORD MAX_SECTOR_BYTES = ws::MAX_SECTOR_BYTES;
constexpr DWORD MAX_DELAY_MS = 60000;

// Applies one option "key" or "key=arg"; false when it is not understood.
bool ApplyOption(const std::string& key, const std::string& arg, bool fHasArg, DeviceConfig* pConfig) {
    uint64_t ull = 0;
    // Each branch below compares the key first, so ull is written only for the option that
    // matched. A known key whose number is missing or refused falls through to the final else and
    // is reported like an unknown one.
    auto number = [&](uint64_t ullMax) { return fHasArg && ParseDecimal(arg, ullMax, &ull); };
    if (key == "readonly" && !fHasArg) {
        pConfig->faults.fReadOnly = true;
    } else if (key == "getinfo" && arg == "in") {
        pConfig->fGetInfoInputOnly = true;
    } else if (key == "heads" && number(0xFFFFFFFFu)) {
        pConfig->geometry.dwHeads = static_cast<DWORD>(ull);
        // Set for heads=0 too, so an explicit 0 stays distinct from an option that was not given.
        pConfig->geometry.fHeadsGiven = true;
    } else if (key == "spt" && number(0xFFFFFFFFu)) {
        pConfig->geometry.dwSectorsPerTrack = static_cast<DWORD>(ull);
        pConfig->geometry.fSectorsPerTrackGiven = true;
    } else if (key == "sector" && number(MAX_SECTOR_BYTES) && IsSectorSizeOption(ull)) {
        pConfig->dwSectorBytes = static_cast<DWORD>(ull);
    } else if (key == "fail-read" && number(0xFFFFFFFFu)) {
        pConfig->faults.dwFailReadNth = static_cast<uint32_t>(ull);
    } else if (key == "fail-write" && number(0xFFFFFFFFu)) {
        pConfig->faults.dwFailWriteNth = static_cast<uint32_t>(ull);
    } else if (key == "fail-flush" && number(0xFFFFFFFFu)) {
        pConfig->faults.dwFailFlushNth = static_cast<uint32_t>(ull);
    } else if (key == "fail-read-at" && number(INT64_MAX)) {
        // The INT64_MAX limit keeps the cast value from turning negative, which would mean "no
        // fault".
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

BOOL Fail(DWORD dwError) {
    SetLastError(dwError);
    return FALSE;
}

}  // namespace

bool ParseDeviceName(LPCWSTR pszName, int* pnDevice) {
    if (_wcsnicmp(pszName, TEXT("DSK"), 3) != 0) return false;
    int n = 0;
    size_t i = 3;
    // Takes at most three digits, so n cannot pass 999. "DSK12:" gives 12 and stops at the colon;
    // "DSK1234:" stops at the 4 and is refused below.
    for (; i < 6 && pszName[i] >= TEXT('0') && pszName[i] <= TEXT('9'); ++i) n = n * 10 + (pszName[i] - TEXT('0'));
    // The character after the colon is read only once the colon is confirmed, so the test never
    // runs past the terminator. 256 to 999 fail on DEVICE_COUNT.
    if (i == 3 || pszName[i] != TEXT(':') || pszName[i + 1] != 0 || n >= DEVICE_COUNT) return false;
    *pnDevice = n;
    return true;
}

bool ParseDeviceConfig(const std::string& value, DeviceConfig* pConfig, std::string* pstrUnknown) {
    size_t iComma = value.find(',');
    // Without a comma iComma is npos and the whole value is the path.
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
        // Options apply in order, so a repeated number option keeps its last value, and those
        // before a refused one stay in *pConfig. The flag tells "readonly" from "readonly=", which
        // is refused.
        if (!ApplyOption(key, arg, iEquals != std::string::npos, pConfig)) {
            *pstrUnknown = option;
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
    }
    return true;
}

std::string DescribeGeometry(const std::string& strLabel, DWORD dwSectors, DWORD dwSectorBytes,
                             const ReportedGeometry& geometry) {
    std::string text = strLabel + ": " + std::to_string(dwSectors) + " sectors of " + std::to_string(dwSectorBytes) +
                       " bytes; " + std::to_string(geometry.dwHeads) + " heads x " +
                       std::to_string(geometry.dwSectorsPerTrack) + " sectors per track (" + geometry.pszSource + ")";
    // Multiplied in 64 bits because both factors can be large. For 1000 sectors with 2 heads x 18
    // sectors, a cylinder is 36 sectors: 27 cylinders and 28 sectors left over.
    const uint64_t ullPerCylinder = static_cast<uint64_t>(geometry.dwHeads) * geometry.dwSectorsPerTrack;
    if (ullPerCylinder == 0) return text + "; the tool applies its own default for 0";
    return text + "; " + std::to_string(dwSectors / ullPerCylinder) + " cylinders, " +
           std::to_string(dwSectors % ullPerCylinder) + " sectors past the last whole cylinder";
}

bool FaultHits(const DeviceFaults& faults, bool fWrite, uint32_t dwRequest, DWORD dwStart, DWORD dwCount,
               DWORD* pdwError) {
    const uint32_t dwNth = fWrite ? faults.dwFailWriteNth : faults.dwFailReadNth;
    const int64_t llAt = fWrite ? faults.llFailWriteAt : faults.llFailReadAt;
    // The count starts at 1, since 0 in the configuration means no fault.
    const bool fNth = dwNth != 0 && dwRequest == dwNth;
    // Half-open range in 64 bits, so a start near the 32-bit limit cannot wrap. Sector 10 is hit
    // by start 8, count 4 (8 to 11), but not by start 6, count 4. A count of 0 touches nothing.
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
    // A partial last cylinder is dropped, and a geometry with a zero in it reports 0 cylinders
    // instead of dividing by zero.
    info.di_cylinders = ullPerCylinder ? static_cast<DWORD>(info.di_total_sectors / ullPerCylinder) : 0;
    info.di_flags = 0;
    return info;
}

BOOL AnswerGetInfo(DWORD dwSectors, DWORD dwSectorBytes, const ReportedGeometry& geometry, bool fInputOnly,
                   void* pInBuf, DWORD nInBufSize, void* pOutBuf, DWORD nOutBufSize, DWORD* pdwBytesReturned) {
    // The null tests make the two forms exclude each other; passing both buffers, or neither,
    // matches no form and is refused.
    const bool fOutputForm = pInBuf == nullptr && pOutBuf != nullptr && nOutBufSize >= sizeof(DISK_INFO);
    const bool fInputForm = pInBuf != nullptr && nInBufSize >= sizeof(DISK_INFO) && pOutBuf == nullptr;
    if ((!fOutputForm && !fInputForm) || (fOutputForm && fInputOnly)) return Fail(ERROR_INVALID_PARAMETER);
    const DISK_INFO info = DiskInfoOf(dwSectors, dwSectorBytes, geometry);
    memcpy(fOutputForm ? pOutBuf : pInBuf, &info, sizeof(info));
    if (pdwBytesReturned) *pdwBytesReturned = sizeof(DISK_INFO);
    return TRUE;
}

const SG_BUF* RequestBuffers(const SG_REQ* pReq) {
    return reinterpret_cast<const SG_BUF*>(reinterpret_cast<const BYTE*>(pReq) + offsetof(SG_REQ, sr_sglist));
}

SG_REQ* CheckTransferRequest(void* pInBuf, DWORD nInBufSize, DWORD dwSectorBytes) {
    constexpr size_t cbFixed = offsetof(SG_REQ, sr_sglist);
    // Checked apart from the rest because the fail lambda below writes sr_status, which needs the
    // fixed part to be present.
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
    if (nInBufSize < cbRequest) return fail();
    const SG_BUF* pList = RequestBuffers(pReq);
    uint64_t cbBuffers = 0;
    for (DWORD i = 0; i < pReq->sr_num_sg; ++i) {
        // A null buffer is accepted when its length is 0, as it contributes nothing to the sum.
        if (pList[i].sb_buf == nullptr && pList[i].sb_len != 0) return fail();
        cbBuffers += pList[i].sb_len;
    }
    // Room to spare is allowed. 8 sectors of 512 bytes need 4096: two buffers of 2048 pass, a
    // total of 4095 does not.
    if (cbBuffers < static_cast<uint64_t>(pReq->sr_num_sec) * dwSectorBytes) return fail();
    return pReq;
}

}  // namespace port_common
