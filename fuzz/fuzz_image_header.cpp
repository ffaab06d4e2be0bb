// Fuzz target "image_header": the image header's checks and the flat
// write's opening checks.
//
// The input is an image file. Its first 512 bytes (zero-padded) go through
// ImageHeaderPresent, ImageHeaderValid and ImageHeaderSum; the header that
// BuildImageHeader makes from fields taken out of the input must always be
// present and valid. The whole input is then written to a file and given to
// WriteFlatImage against two read-only devices (128 sectors of 512 bytes,
// and 16 sectors of 4096 bytes), twice when it has a signature: as it is,
// and with its checksum repaired, so that the fuzzer gets past the checksum
// to the length and size checks. Promises checked:
// a refused image makes no write request; success only when there was
// nothing to write; a write that the device refused never ends in success.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "image/image_header.h"
#include "ondisk/fat_layout.h"
#include "ondisk/le.h"
#include "port_linux/test_controls.h"
#include "report/options.h"
#include "restore/flat_write.h"
#include "workstation/text.h"

namespace {

// The read-only targets: DSK1 and DSK2.
struct TargetDevice {
    int nDevice;
    uint64_t qwSectors;
    uint32_t dwSectorBytes;
};
constexpr TargetDevice TARGETS[] = {{1, 128, 512}, {2, 16, 4096}};

std::string g_strImage;
std::u16string g_wstrImage;

// Header checks against their definition: present exactly when bytes 2..13
// hold the signature, valid exactly when headerSize is 512 and the sum is 0.
void CheckHeaderFunctions(const uint8_t* pHeader) {
    FUZZ_CHECK(ImageHeaderPresent(pHeader) == (memcmp(pHeader + IH_Signature, "!QV_DRN_STAR", 12) == 0),
               "a header is present exactly when its bytes 2..13 are the signature");
    uint8_t bSum = 0;
    for (size_t i = 0; i < IMAGE_HEADER_BYTES; ++i) bSum = static_cast<uint8_t>(bSum + pHeader[i]);
    FUZZ_CHECK(ImageHeaderSum(pHeader) == bSum, "the header sum is the 512 bytes added modulo 256");
    FUZZ_CHECK(ImageHeaderValid(pHeader) == (LeGet16(pHeader, IH_HeaderSize) == 512 && bSum == 0),
               "a header is valid exactly when headerSize is 512 and its bytes sum to 0");

    uint8_t repaired[IMAGE_HEADER_BYTES];
    memcpy(repaired, pHeader, sizeof(repaired));
    SetImageHeaderChecksum(repaired);
    FUZZ_CHECK(ImageHeaderSum(repaired) == 0, "a header with its checksum set sums to 0");
    FUZZ_CHECK(memcmp(repaired, pHeader, IH_Checksum) == 0, "setting the checksum changes only byte 511");
}

// A header built from fields of the input is always present and valid, and
// its BIOS list is the one asked for, cut to 255 characters.
void CheckBuiltHeader(const uint8_t* pbData, size_t cbData) {
    uint8_t fields[20] = {};
    memcpy(fields, pbData, cbData < sizeof(fields) ? cbData : sizeof(fields));
    std::string strList;
    for (size_t i = sizeof(fields); i < cbData && strList.size() < 300 && pbData[i] != 0; ++i) {
        strList += static_cast<char>(pbData[i]);
    }
    ImageHeaderInfo info;
    info.bImageType = fields[0];
    info.wSectorSize = LeGet16(fields, 1);
    info.wSectorsPerTrack = LeGet16(fields, 3);
    info.wHeads = LeGet16(fields, 5);
    info.dwCylinders = LeGet32(fields, 7);
    info.dwSectorCount = LeGet32(fields, 11);
    info.pszTargetBios = fields[15] & 1 ? nullptr : strList.c_str();
    uint8_t header[IMAGE_HEADER_BYTES];
    memset(header, 0xA5, sizeof(header));
    BuildImageHeader(header, info);
    FUZZ_CHECK(ImageHeaderPresent(header) && ImageHeaderValid(header), "a built header is present and valid");
    FUZZ_CHECK(header[IH_ImageType] == info.bImageType, "a built header keeps the image type");
    FUZZ_CHECK(LeGet32(header, IH_SectorCount) == info.dwSectorCount, "a built header keeps the sector count");
    const char* pszList = reinterpret_cast<const char*>(header + IH_TargetBios);
    const size_t cchList = strnlen(pszList, TARGET_BIOS_BYTES);
    FUZZ_CHECK(cchList < TARGET_BIOS_BYTES, "the BIOS list ends inside its field");
    if (info.pszTargetBios != nullptr && !strList.empty()) {
        FUZZ_CHECK(strList.compare(0, cchList, pszList, cchList) == 0 &&
                       cchList == (strList.size() < TARGET_BIOS_BYTES ? strList.size() : TARGET_BIOS_BYTES - 1),
                   "the BIOS list is the one given, cut to 255 characters");
    }
}

// One flat write of the file's bytes onto a read-only target.
void CheckFlatWrite(const uint8_t* pbData, size_t cbData, const TargetDevice& target) {
    fuzz::WriteFile(g_strImage, pbData, cbData);
    port_linux::ResetDeviceState();
    const int nResult = WriteFlatImage(nullptr, g_wstrImage.c_str(), target.nDevice);
    const uint32_t dwWrites = port_linux::DeviceWriteRequests(target.nDevice);
    FUZZ_CHECK(nResult == FLAT_OK || nResult == FLAT_ERR_ACCESS || nResult == FLAT_ERR_TRANSFER,
               "the flat write returns 0, 3 or 4");
    FUZZ_CHECK(nResult != FLAT_OK || dwWrites == 0, "success on a read-only device only with nothing to write");
    FUZZ_CHECK(dwWrites <= 1, "the copy stops at the first refused write");

    // What the flat write accepts: a file of at least the 512 bytes the
    // header test reads; a valid header when the signature is there; data
    // (after the header, if any) of whole device sectors that fit the disk.
    const bool fHeader = cbData >= IMAGE_HEADER_BYTES && ImageHeaderPresent(pbData);
    const uint64_t qwData = fHeader ? cbData - IMAGE_HEADER_BYTES : cbData;
    // An MBR at the data's start must not describe a partition past the disk.
    const uint8_t* pMbr = pbData + (fHeader ? IMAGE_HEADER_BYTES : 0);
    const bool fPartitionPastDisk =
        qwData >= SECTOR_BYTES && LeGet16(pMbr, BOOT_SIG_OFFSET) == BOOT_SIGNATURE && pMbr[MBR_PART1_TYPE] != 0 &&
        LeGet32(pMbr, MBR_PART1_SECTORS) != 0 &&
        uint64_t(LeGet32(pMbr, MBR_PART1_LBA)) + LeGet32(pMbr, MBR_PART1_SECTORS) > target.qwSectors;
    const bool fAcceptable = cbData >= IMAGE_HEADER_BYTES && (!fHeader || ImageHeaderValid(pbData)) &&
                             qwData % target.dwSectorBytes == 0 && qwData / target.dwSectorBytes <= target.qwSectors &&
                             !fPartitionPastDisk;
    if (!fAcceptable) {
        FUZZ_CHECK(dwWrites == 0, "a refused flat image makes no write request");
        FUZZ_CHECK(nResult != FLAT_OK, "a refused flat image does not succeed");
    } else {
        FUZZ_CHECK((qwData == 0) == (nResult == FLAT_OK),
                   "an acceptable image fails on the read-only device unless empty");
        FUZZ_CHECK((qwData == 0) == (dwWrites == 0), "an acceptable image is written, from its first chunk");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::InitialiseProcess();
    g_strImage = fuzz::ScratchFile("image.plx");
    g_wstrImage = ws::Utf8ToUtf16(g_strImage);
    for (const TargetDevice& target : TARGETS) {
        const std::string strTarget = fuzz::ScratchFile("target" + std::to_string(target.nDevice) + ".img");
        fuzz::MakeSparseFile(strTarget, target.qwSectors * target.dwSectorBytes);
        const std::string strValue = strTarget + ",readonly,sector=" + std::to_string(target.dwSectorBytes);
        setenv(("PLXCE_DSK" + std::to_string(target.nDevice)).c_str(), strValue.c_str(), 1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbData, size_t cbData) {
    dwOptions = OPT_DEBUG;
    uint8_t header[IMAGE_HEADER_BYTES] = {};
    memcpy(header, pbData, cbData < sizeof(header) ? cbData : sizeof(header));
    CheckHeaderFunctions(header);
    CheckBuiltHeader(pbData, cbData);

    const bool fRepair = cbData >= IMAGE_HEADER_BYTES && ImageHeaderPresent(pbData) && !ImageHeaderValid(pbData);
    std::vector<uint8_t> repaired(pbData, pbData + cbData);
    if (fRepair) SetImageHeaderChecksum(repaired.data());
    for (const TargetDevice& target : TARGETS) {
        CheckFlatWrite(pbData, cbData, target);
        if (fRepair) CheckFlatWrite(repaired.data(), repaired.size(), target);
    }
    return 0;
}
