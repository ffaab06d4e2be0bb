// The configuration of one DSKn: device, as every implementation of the
// unit's OS reads it from its environment variable PLXCE_DSKn:
// "path[,option...]", and the rules that follow from it: the geometry the
// device reports, the injected faults a request meets, and the answer to the
// geometry request. Standard library only; both ports use it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ce.h"

namespace unit_os {

constexpr int DEVICE_COUNT = 256;  // DSK0: .. DSK255:
constexpr DWORD DEFAULT_SECTOR_BYTES = 512;

// True when pszName is a block device name "DSKn:" (n = 0..255, letters in
// any case); *pnDevice gets n.
bool ParseDeviceName(LPCWSTR pszName, int* pnDevice);

// A decimal number of at most ullMax in text (digits only, nothing else):
// true with *pullValue set, else false with *pullValue unchanged. The
// numbers of the device options are read with it.
bool ParseDecimal(const std::string& text, uint64_t ullMax, uint64_t* pullValue);
// True for a sector size the option sector=B takes: a power of two from
// 128 to 65536 bytes.
bool IsSectorSizeOption(uint64_t ullBytes);

// Faults of one DSKn: device. Counters are per device and per process; a
// request is a single IOCTL_DISK_READ or IOCTL_DISK_WRITE.
struct DeviceFaults {
    uint32_t dwFailReadNth = 0;   // the N-th read request fails (0: none)
    uint32_t dwFailWriteNth = 0;  // the N-th write request fails (0: none)
    int64_t llFailReadAt = -1;    // any read touching this sector fails (-1: none)
    int64_t llFailWriteAt = -1;   // any write touching this sector fails (-1: none)
    bool fReadOnly = false;       // every write fails with ERROR_WRITE_PROTECT
    uint32_t dwFailFlushNth = 0;  // the N-th flush request fails with ERROR_WRITE_FAULT (0: none)
};

// The options of PLXCE_DSKn:
//   heads=H, spt=S       reported geometry (0: none); what is not given the
//                        port chooses (ChooseGeometry)
//   sector=B             bytes per sector of a file (default 512, a power of
//                        two from 128 to 65536); a block device reports its own
//   getinfo=in           answer IOCTL_DISK_GETINFO only in the input-buffer
//                        arrangement
//   fail-read=N          the N-th read request to the device fails (from 1)
//   fail-write=N         the N-th write request fails
//   fail-read-at=S       every read request touching sector S fails
//   fail-write-at=S      every write request touching sector S fails
//   fail-flush=N         the N-th flush request (FlushFileBuffers) fails
//   readonly             writes fail with ERROR_WRITE_PROTECT
//   delay=MS             every read and write request takes MS milliseconds
//                        longer (0..60000: a slow device, to watch progress)
struct DeviceConfig {
    std::string strPath;                 // UTF-8; the path cannot hold a comma
    bool fHeadsGiven = false;            // heads= was given
    bool fSectorsPerTrackGiven = false;  // spt= was given
    DWORD dwHeads = 0;
    DWORD dwSectorsPerTrack = 0;
    DWORD dwSectorBytes = DEFAULT_SECTOR_BYTES;
    bool fGetInfoInputOnly = false;
    DWORD dwDelayMs = 0;  // added to every transfer request
    DeviceFaults faults;
};

// Parses the value of a variable PLXCE_DSKn. False with the last error set
// when the value names no path (ERROR_FILE_NOT_FOUND: no such device) or
// holds an option that is not understood (ERROR_INVALID_PARAMETER:
// *pstrUnknown gets that option, for the port's line on standard error,
// "plxce: PLXCE_DSKn: unknown option "OPTION"").
bool ParseDeviceConfig(const std::string& value, DeviceConfig* pConfig, std::string* pstrUnknown);

// The heads and sectors per track a device reports (di_heads, di_sectors),
// and where they come from, for the debug line.
struct ReportedGeometry {
    DWORD dwHeads = 0;
    DWORD dwSectorsPerTrack = 0;
    const char* pszSource = "";
};

// The geometry of a device of dwSectors sectors:
// - heads= and spt= as given; when only one of them is given (and is not
//   0), the other is the largest value within its limit (255 heads, 63
//   sectors per track) that loses no sector with it, or 0 when there is
//   none; 0 tells the tool that the driver has no value;
// - else the block device's own geometry, when pDeviceOwn gives one;
// - else 4 x 32 when it divides the size, else 16 x 63, else the pair of
//   heads <= 255 and sectors per track <= 63 whose product divides the size
//   and is largest (of equal products, the one with more sectors per track).
ReportedGeometry ChooseGeometry(const DeviceConfig& config, DWORD dwSectors, const ReportedGeometry* pDeviceOwn);

// The host line that describes a device just opened: "DSKn: LABEL: N
// sectors of B bytes; H heads x S sectors per track (SOURCE); C cylinders,
// R sectors past the last whole cylinder" (strLabel is "DSKn: PLXCE_DSKn=VALUE").
std::string DescribeGeometry(const std::string& strLabel, DWORD dwSectors, DWORD dwSectorBytes,
                             const ReportedGeometry& geometry);

// True when a request for sectors [dwStart, dwStart + dwCount), the
// dwRequest-th of its kind, is hit by the faults; *pdwError gets the error
// to fail it with.
bool FaultHits(const DeviceFaults& faults, bool fWrite, uint32_t dwRequest, DWORD dwStart, DWORD dwCount,
               DWORD* pdwError);

// The answer to IOCTL_DISK_GETINFO for a device of dwSectors sectors of
// dwSectorBytes with the geometry it reports.
DISK_INFO DiskInfoOf(DWORD dwSectors, DWORD dwSectorBytes, const ReportedGeometry& geometry);
// IOCTL_DISK_GETINFO in either arrangement: the DISK_INFO as output buffer
// (no input buffer), or as input buffer (no output buffer), which some block
// drivers expect; fInputOnly refuses the first. Fills the geometry of a
// device of dwSectors sectors of dwSectorBytes. FALSE with
// ERROR_INVALID_PARAMETER for any other arrangement.
BOOL AnswerGetInfo(DWORD dwSectors, DWORD dwSectorBytes, const ReportedGeometry& geometry, bool fInputOnly,
                   void* pInBuf, DWORD nInBufSize, void* pOutBuf, DWORD nOutBufSize, DWORD* pdwBytesReturned);

// Checks an IOCTL_DISK_READ/WRITE request in pInBuf: its fixed part and its
// sr_num_sg buffers lie inside the input buffer, no buffer with a length is
// null, and together they hold sr_num_sec sectors of dwSectorBytes. Returns
// the request, or nullptr (ERROR_INVALID_PARAMETER; sr_status is set too
// when the fixed part is there).
SG_REQ* CheckTransferRequest(void* pInBuf, DWORD nInBufSize, DWORD dwSectorBytes);

// The buffers of a request CheckTransferRequest accepted (sr_num_sg of them).
const SG_BUF* RequestBuffers(const SG_REQ* pReq);

}  // namespace unit_os
