// The configuration of one DSKn: device, as every implementation of the
// unit's OS reads it from its environment variable PLXCE_DSKn:
// "path[,option...]", and the rules that follow from it: the geometry the
// device reports, the injected faults a request meets, and the answer to the
// geometry request. Standard library only; both ports use it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ce.h"
#include "workstation/geometry.h"

namespace port_common {

constexpr int DEVICE_COUNT = 256;  // DSK0: .. DSK255:
constexpr DWORD DEFAULT_SECTOR_BYTES = ws::DEFAULT_SECTOR_BYTES;

// True when pszName is a block device name "DSKn:" (n = 0..255, letters in
// any case); *pnDevice gets n.
bool ParseDeviceName(LPCWSTR pszName, int* pnDevice);

// The numbers of the device options and the sector sizes sector=B takes
// (workstation/geometry.h).
using ws::IsSectorSizeOption;
using ws::ParseDecimal;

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
//                        port chooses (ws::ChooseGeometry)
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
    std::string strPath;           // UTF-8; the path cannot hold a comma
    ws::GeometryOptions geometry;  // heads= and spt=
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
// and where they come from, for the debug line: the workstation's geometry
// rule (workstation/geometry.h).
using ReportedGeometry = ws::ReportedGeometry;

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

}  // namespace port_common
