// Fuzz target "imagetool": plxce-image's reading and writing of an image.
//
// The input is an image file, its header checksum repaired (so that the
// fuzzer gets past it). It is written to the scratch folder and the
// subcommands run on it in this process, as the program runs them: info,
// check (onto a 64 MiB disk), ls -r, extract of the whole volume into a
// scratch folder, the volume read item by item as the restore reads it;
// then, where the restore takes the image, a restore onto a 64 MiB disk
// file and a verify of that disk; repack to a cluster size drawn from the
// input; and convert where the image is flat. Promises checked: every
// subcommand ends with exit status 0 or 1; a compact image whose chains the
// restore lays has every file readable whole; extract writes nowhere but
// below its folder; a disk the restore wrote holds the image (verify says
// so); and an image that repack or convert made is one the restore's plan
// accepts, has the files and bytes of its source, and the SHA-256 its sum
// file names.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "fat/fat_exclusion.h"
#include "fat/fat_walker.h"
#include "fuzz/fuzz_support.h"
#include "image/image_header.h"
#include "imagetool/commands/commands.h"
#include "imagetool/engine/image_open.h"
#include "imagetool/engine/plans.h"
#include "imagetool/engine/sha256.h"
#include "imagetool/engine/tree.h"
#include "ondisk/le.h"
#include "port_linux/test_controls.h"
#include "report/options.h"
#include "restore/restore.h"
#include "workstation/text.h"

namespace {

constexpr uint64_t DISK_SECTORS = 131072;  // 64 MiB
constexpr int TARGET_DEVICE = 1;

// What the subcommands print on standard error goes nowhere: libFuzzer
// reports through the descriptor itself, never through std::cerr.
// The buffer lives as long as the process: the streams flush at exit,
// after this file's statics are gone.
class NullBuffer : public std::streambuf {
  protected:
    int overflow(int c) override { return c; }
};
NullBuffer* const g_pNull = new NullBuffer;

std::string g_strImage, g_strOut, g_strDisk, g_strPacked;

// The files, folders and file bytes of an image's volume as plxce-image
// reads it; fReadable false when a file of a laid tree cannot be read.
struct Contents {
    uint64_t qwFiles = 0, qwFolders = 0, qwBytes = 0;
    uint64_t qwExcludedFiles = 0, qwExcludedBytes = 0;  // in "\Documents and Settings", which convert leaves out
    bool fOpened = false, fLaid = false, fReadable = true;
};

Contents ReadContents(const std::string& strPath, bool fAsRestored = false) {
    Contents c;
    OpenedImage image;
    ImageVolume volume;
    std::string strError;
    if (!OpenImage(strPath, &image, &strError)) return c;
    image.fHeaderlessAsCompact = fAsRestored;
    if (!OpenImageVolume(&image, &volume, &strError)) return c;
    c.fOpened = true;
    c.fLaid = volume.fCompactLayout && volume.fLaid;
    if (volume.fCompactLayout && !volume.fLaid) return c;
    class Reader : public TreeVisitor {
      public:
        Reader(FatVolume* pVolume, Contents* pContents) : m_pVolume(pVolume), m_p(pContents) {}
        TreeStep Item(const TreeEntry& e) override {
            if (e.fFolder) {
                ++m_p->qwFolders;
                return TREE_CONTINUE;
            }
            ++m_p->qwFiles;
            m_p->qwBytes += e.Size();
            // The exclusion takes the root item of that name, file or folder, and all below it.
            const int nRelation = ComparePath(szExcludedFolder, e.wstrPath.c_str());
            if (nRelation == PATH_SAME || nRelation == PATH_BELOW) {
                ++m_p->qwExcludedFiles;
                m_p->qwExcludedBytes += e.Size();
            }
            uint64_t qwRead = 0;
            const bool fRead = ReadFileData(m_pVolume, e, [&](const uint8_t*, size_t cb) {
                qwRead += cb;
                return true;
            });
            if (m_p->fLaid && (!fRead || qwRead != e.Size())) m_p->fReadable = false;
            return TREE_CONTINUE;
        }

      private:
        FatVolume* m_pVolume;
        Contents* m_p;
    } reader(&volume.volume, &c);
    WalkTree(&volume.volume, nullptr, true, reader);
    return c;
}

// Everything in the scratch folder but what the target made there.
bool OnlyKnownFiles() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fuzz::ScratchDir(), ec)) {
        const std::string strName = entry.path().filename().string();
        if (strName != "image.plx" && strName != "out" && strName != "disk.img" && strName != "packed.plx" &&
            strName != "packed.plx.sha256") {
            return false;
        }
    }
    return true;
}

bool CheckSumFile(const std::string& strPath) {
    ImageReader reader;
    std::string strError, strHex, strListed;
    return reader.Open(strPath, &strError) && HashFile(reader, nullptr, &strHex, &strError) &&
           ReadSumFile(strPath, &strListed, &strError) == 1 && strListed == strHex;
}

// A made image: accepted by the restore's plan on a disk that holds it,
// the source's files and bytes, its sum.
void CheckMadeImage(const Contents& source) {
    OpenedImage made;
    std::string strError;
    FUZZ_CHECK(OpenImage(g_strPacked, &made, &strError), "a made image can be opened");
    BlankDisk blank;
    blank.qwSectors = (made.reader.Length() / SECTOR_BYTES + 2 * 16065) / 16065 * 16065;
    blank.fHeads = blank.fSectorsPerTrack = true;
    blank.dwHeads = 255;
    blank.dwSectorsPerTrack = 63;
    const PlanOutcome outcome = RunPlans(made, ResolveTarget(blank), std::nullopt, false);
    if (!outcome.fAccepted) {
        fprintf(stderr, "fuzz: the plan refuses the made image: %s %s\n", outcome.strDetail.c_str(),
                outcome.strMessage.c_str());
    }
    FUZZ_CHECK(outcome.fAccepted && !outcome.fFlat, "the restore's plan accepts an image repack or convert made");
    // Read as plxce's restore reads it: a headerless made image (from a
    // headerless source) may also hold a disk, which the plain reading
    // takes it for.
    const Contents made2 = ReadContents(g_strPacked, true);
    FUZZ_CHECK(made2.fLaid && made2.fReadable, "a made image is read whole as the restore reads it");
    FUZZ_CHECK(made2.qwFiles == source.qwFiles && made2.qwBytes == source.qwBytes,
               "a made image holds the files and bytes of its source");
    FUZZ_CHECK(CheckSumFile(g_strPacked), "a made image's sum file names its SHA-256");
}

// A restore of the image onto a fresh 64 MiB disk file (without the BIOS
// check), and verify of it.
void RestoreAndVerify() {
    fuzz::MakeSparseFile(g_strDisk, DISK_SECTORS * SECTOR_BYTES);
    setenv("PLXCE_DSK1", g_strDisk.c_str(), 1);
    port_linux::ResetDeviceState();
    dwOptions = OPT_SKIP_PLATFORM_CHECK;
    const int nRestore =
        RestoreCompactImage(nullptr, ws::Utf8ToUtf16(g_strImage).c_str(), TARGET_DEVICE, nullptr, nullptr);
    port_linux::ReleaseReservations();
    if (nRestore == RESTORE_OK) {
        VerifyOptions verify;
        verify.strImage = g_strImage;
        verify.strDisk = g_strDisk;
        verify.fQuiet = true;
        FUZZ_CHECK(RunVerify(verify) == EXIT_GOOD, "a disk the restore wrote holds the image");
    }
    fuzz::MakeSparseFile(g_strDisk, 0);
}

void Inspect() {
    InfoOptions info;
    info.strImage = g_strImage;
    FUZZ_CHECK(RunInfo(info) <= EXIT_FAILS, "info ends with 0 or 1");
    CheckOptions check;
    check.strImage = g_strImage;
    check.fQuiet = true;
    BlankDisk disk;
    disk.qwSectors = DISK_SECTORS;
    check.target = disk;
    FUZZ_CHECK(RunCheck(check) <= EXIT_FAILS, "check ends with 0 or 1");
    ListOptions list;
    list.strImage = g_strImage;
    list.fRecursive = true;
    FUZZ_CHECK(RunList(list) <= EXIT_FAILS, "ls ends with 0 or 1");
    mkdir(g_strOut.c_str(), 0700);
    ExtractOptions extract;
    extract.strImage = g_strImage;
    extract.paths = {"/"};
    extract.strDirectory = g_strOut;
    extract.fQuiet = true;
    FUZZ_CHECK(RunExtract(extract) <= EXIT_FAILS, "extract ends with 0 or 1");
    FUZZ_CHECK(OnlyKnownFiles(), "extract writes nowhere but below its folder");
    std::error_code ec;
    std::filesystem::remove_all(g_strOut, ec);
}

void Pack(const uint8_t* pbData, size_t cbData, const Contents& source) {
    OpenedImage image;
    std::string strError;
    if (!OpenImage(g_strImage, &image, &strError)) return;
    ImageVolume volume;
    const bool fVolume = OpenImageVolume(&image, &volume, &strError);
    int nResult = EXIT_FAILS;
    if (fVolume && image.kind == KIND_COMPACT) {
        RepackOptions repack;
        repack.strImage = g_strImage;
        repack.strOutput = g_strPacked;
        repack.uSectorsPerCluster = 1u << (cbData ? pbData[cbData - 1] % 7 : 0);
        repack.fQuiet = true;
        nResult = RunRepack(repack);
    } else if (fVolume) {
        ConvertOptions convert;
        convert.strFlatImage = g_strImage;
        convert.strCompactImage = g_strPacked;
        convert.fQuiet = true;
        nResult = RunConvert(convert);
    }
    FUZZ_CHECK(nResult <= EXIT_FAILS, "repack and convert end with 0 or 1");
    if (nResult == EXIT_GOOD) {
        // A convert leaves out "\Documents and Settings"; repack keeps every file.
        Contents expected = source;
        if (image.kind != KIND_COMPACT) {
            expected.qwFiles -= source.qwExcludedFiles;
            expected.qwBytes -= source.qwExcludedBytes;
        }
        CheckMadeImage(expected);
    }
    unlink(g_strPacked.c_str());
    unlink((g_strPacked + ".sha256").c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::InitialiseProcess();
    std::cerr.rdbuf(g_pNull);
    hInstance = reinterpret_cast<HINSTANCE>(0x00400000);
    g_strImage = fuzz::ScratchFile("image.plx");
    g_strOut = fuzz::ScratchFile("out");
    g_strDisk = fuzz::ScratchFile("disk.img");
    g_strPacked = fuzz::ScratchFile("packed.plx");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbData, size_t cbData) {
    std::vector<uint8_t> repaired(pbData, pbData + cbData);
    if (cbData >= IMAGE_HEADER_BYTES && ImageHeaderPresent(pbData)) SetImageHeaderChecksum(repaired.data());
    fuzz::WriteFile(g_strImage, repaired.data(), repaired.size());
    Inspect();
    const Contents source = ReadContents(g_strImage);
    FUZZ_CHECK(source.fReadable, "a compact image whose chains the restore lays has every file readable whole");
    if (source.fLaid) RestoreAndVerify();
    Pack(repaired.data(), repaired.size(), source);
    return 0;
}
