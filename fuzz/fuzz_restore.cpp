// Fuzz target "restore": the whole restore path before its first write.
//
// The input is an image file. It is written to the scratch folder (tmpfs)
// and RestoreCompactImage runs on it in this process against read-only
// file-backed targets, so that every check of the header, the BIOS family,
// the MBR, the boot record, the layout and the dry run of the directory tree
// runs on it, and the first write the restore attempts is refused by the
// device. Three runs per input:
//   1. the image as it is, onto a 16 MiB target, with the BIOS check;
//   2. with its header checksum repaired (so that the fuzzer gets past it to
//      the fields behind it), onto a 160 MiB target, with the BIOS check and
//      with MBR and boot record code files (-icmbr:, -icpbr:);
//   3. repaired, without the BIOS check (-xb), onto a target drawn from a
//      hash of the input: 8 to 2^32 - 1 sectors (spread evenly over the
//      powers of two), half the time with heads and sectors per track of
//      its own (1..255, 1..63), else the host's choice, and one time in
//      sixteen with 4096-byte sectors. Every mutation gets another target,
//      so the fuzzer meets every row of the cluster-size table, the
//      partition limits and the size refusals.
// The BIOS window is a fixed one whose family is K21Q0; all targets are
// sparse files on tmpfs.
// Promises checked: the result is 0, -1, 3 or 4; success on a read-only
// target only when nothing had to be written (a flat image without data);
// a refused write never ends in success; and an image whose checks all
// passed (it reached a write) restores with result 0 onto a writable target
// of the same geometry: what the dry run accepted, the real pass carries
// out.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "image/image_header.h"
#include "port_linux/test_controls.h"
#include "report/options.h"
#include "restore/flat_write.h"
#include "restore/restore.h"
#include "smbios/smbios.h"
#include "tests/support/smbios_window.h"
#include "workstation/text.h"

namespace {

constexpr int TARGET_DEVICE = 1;

constexpr uint64_t MAX_TARGET_SECTORS = 0xFFFFFFFFu;  // what a device can report

struct Run {
    const char* pszName;
    bool fRepairChecksum;
    bool fBootCode;
    DWORD dwOptions;
};
constexpr Run RUNS[] = {
    {"16MiB", false, false, OPT_DEBUG},
    {"160MiB", true, true, OPT_DEBUG},
    {"drawn", true, false, OPT_DEBUG | OPT_SKIP_PLATFORM_CHECK},
};

// A target: its size in sectors and the options of its PLXCE_DSK1 after the
// path (empty: 512-byte sectors, the host's own geometry).
struct Target {
    uint64_t qwSectors;
    std::string strOptions;
    uint32_t dwSectorBytes = 512;
};

// FNV-1a, 64 bits.
uint64_t Hash(const uint8_t* pb, size_t cb) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < cb; ++i) h = (h ^ pb[i]) * 0x100000001B3ull;
    return h;
}

// The target of run 3, drawn from the input's hash.
Target DrawnTarget(const uint8_t* pb, size_t cb) {
    uint64_t h = Hash(pb, cb);
    auto draw = [&h](uint64_t n) {
        const uint64_t v = h % n;
        h = h / n ^ (h * 0x9E3779B97F4A7C15ull);
        return v;
    };
    const unsigned nPower = 3 + static_cast<unsigned>(draw(30));  // 2^3 .. 2^32
    const uint64_t qwBase = uint64_t{1} << (nPower - 1);
    uint64_t qwSectors = qwBase + draw(qwBase + 1);
    if (qwSectors > MAX_TARGET_SECTORS) qwSectors = MAX_TARGET_SECTORS;
    Target target{qwSectors, ""};
    if (draw(2) == 0) {
        target.strOptions = ",heads=" + std::to_string(1 + draw(255)) + ",spt=" + std::to_string(1 + draw(63));
    }
    if (draw(16) == 0) {
        target.dwSectorBytes = 4096;
        target.qwSectors /= 8;
        target.strOptions += ",sector=4096";
    }
    return target;
}

std::string g_strImage;
std::u16string g_wstrImage;
std::u16string g_wstrMbrCode;
std::u16string g_wstrPbrCode;

// One restore of the image file onto a fresh target; its result, and the
// write requests the target saw.
int RestoreOnto(const std::string& strPath, const Target& target, bool fReadOnly, const Run& run, uint32_t* pdwWrites) {
    fuzz::MakeSparseFile(strPath, target.qwSectors * target.dwSectorBytes);
    setenv("PLXCE_DSK1", (strPath + target.strOptions + (fReadOnly ? ",readonly" : "")).c_str(), 1);
    port_linux::ResetDeviceState();
    dwOptions = run.dwOptions;
    memset(szSystemBIOS, 0, sizeof(szSystemBIOS));
    const int nResult = RestoreCompactImage(nullptr, g_wstrImage.c_str(), TARGET_DEVICE,
                                            run.fBootCode ? g_wstrMbrCode.c_str() : nullptr,
                                            run.fBootCode ? g_wstrPbrCode.c_str() : nullptr);
    port_linux::ReleaseReservations();
    *pdwWrites = port_linux::DeviceWriteRequests(TARGET_DEVICE);
    return nResult;
}

void CheckRun(const Run& run, const Target& target) {
    const std::string strTarget = fuzz::ScratchFile(std::string("target-") + run.pszName + ".img");
    uint32_t dwWrites = 0;
    const int nResult = RestoreOnto(strTarget, target, true, run, &dwWrites);
    fuzz::MakeSparseFile(strTarget, 0);
    FUZZ_CHECK(nResult == RESTORE_OK || nResult == RESTORE_FAILED || nResult == FLAT_ERR_ACCESS ||
                   nResult == FLAT_ERR_TRANSFER,
               "the restore returns 0, -1, or the flat write's 3 or 4");
    FUZZ_CHECK(nResult != RESTORE_OK || dwWrites == 0, "success on a read-only target only with nothing to write");
    if (dwWrites == 0) return;
    FUZZ_CHECK(dwWrites == 1, "the restore stops at the first refused write");

    // Every check passed: the same image onto a writable target must restore.
    const std::string strWritable = fuzz::ScratchFile(std::string("writable-") + run.pszName + ".img");
    uint32_t dwWritableWrites = 0;
    const int nWritable = RestoreOnto(strWritable, target, false, run, &dwWritableWrites);
    fuzz::MakeSparseFile(strWritable, 0);
    FUZZ_CHECK(nWritable == RESTORE_OK, "an image whose checks passed restores onto a writable target");
    FUZZ_CHECK(dwWritableWrites > 0, "a restore that succeeds has written");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::InitialiseProcess();
    g_strImage = fuzz::ScratchFile("image.plx");
    g_wstrImage = ws::Utf8ToUtf16(g_strImage);
    const std::string strWindow = fuzz::ScratchFile("bios-window.bin");
    const std::vector<uint8_t> window = testsupport::BiosWindowWithVersion("K21Q0 fuzz BIOS 1.00");
    fuzz::WriteFile(strWindow, window.data(), window.size());
    setenv("PLXCE_BIOS", strWindow.c_str(), 1);
    // Boot code files of 512 bytes with a byte pattern.
    std::vector<uint8_t> code(512);
    for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::string strMbrCode = fuzz::ScratchFile("mbr-code.bin"), strPbrCode = fuzz::ScratchFile("pbr-code.bin");
    fuzz::WriteFile(strMbrCode, code.data(), code.size());
    fuzz::WriteFile(strPbrCode, code.data(), code.size());
    g_wstrMbrCode = ws::Utf8ToUtf16(strMbrCode);
    g_wstrPbrCode = ws::Utf8ToUtf16(strPbrCode);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbData, size_t cbData) {
    std::vector<uint8_t> repaired(pbData, pbData + cbData);
    if (cbData >= IMAGE_HEADER_BYTES && ImageHeaderPresent(pbData)) SetImageHeaderChecksum(repaired.data());
    const Target targets[] = {{32768, ""}, {327680, ""}, DrawnTarget(pbData, cbData)};
    for (size_t i = 0; i < sizeof(RUNS) / sizeof(RUNS[0]); ++i) {
        const Run& run = RUNS[i];
        fuzz::WriteFile(g_strImage, run.fRepairChecksum ? repaired.data() : pbData, cbData);
        CheckRun(run, targets[i]);
    }
    return 0;
}
