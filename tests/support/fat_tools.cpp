// Disk fixtures through the real FAT tools: mkfs.fat makes volumes, mtools
// fills and reads them, fsck.fat judges them. Only the MBR of a unit disk is
// written by this code.
#include "tests/support/fat_tools.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "ondisk/fat_layout.h"
#include "ondisk/le.h"
#include "tests/support/tempdir.h"

namespace testsupport {
namespace {

// 2020-01-01 12:00:00 UTC: every date mtools writes.
constexpr const char* FIXED_DATE_EPOCH = "1577880000";
// A partition entry gives the cylinder ten bits, so 1023 is the largest it can hold; LbaToChs
// clamps to it.
constexpr uint32_t CHS_MAX_CYLINDER = 1023;

// Makes the keys under which FillVolume compares names, since FAT treats "Windows" and "WINDOWS"
// as the same name. The cast to unsigned char is needed because tolower is undefined for negative
// values, which the bytes of a UTF-8 name can be where char is signed.
std::string LowerAscii(std::string str) {
    for (char& c : str) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return str;
}

// The '/'-separated components of a tree path; empty (and a test failure)
// when the path names nothing or climbs with "." or "..".
std::vector<std::string> SplitTreePath(const std::string& strPath) {
    std::vector<std::string> parts;
    std::stringstream stream(strPath);
    std::string strPart;
    while (std::getline(stream, strPart, '/')) {
        // Leading, doubled and trailing slashes give empty parts, so "/a//b/" splits into "a" and
        // "b".
        if (strPart.empty()) continue;
        if (strPart == "." || strPart == "..") {
            ADD_FAILURE() << "tree path " << strPath << " holds " << strPart;
            return {};
        }
        parts.push_back(strPart);
    }
    if (parts.empty()) ADD_FAILURE() << "tree path \"" << strPath << "\" names no item";
    return parts;
}

// Joins the first nCount parts: {"a", "b", "c"} with 2 gives "a/b", and 0 gives the empty string
// that FillVolume takes for the root. nCount must not exceed parts.size().
std::string JoinPath(const std::vector<std::string>& parts, size_t nCount) {
    std::string strPath;
    for (size_t i = 0; i < nCount; ++i) strPath += (i ? "/" : "") + parts[i];
    return strPath;
}

bool WriteStringFile(const std::string& strPath, const std::string& strData) {
    FILE* pFile = fopen(strPath.c_str(), "wb");
    if (!pFile) return false;
    bool fOk = fwrite(strData.data(), 1, strData.size(), pFile) == strData.size();
    // fclose comes first so that the file is closed even after a short write. Its result counts
    // because buffered data may reach the disk only then, and a full disk can show up that late.
    return fclose(pFile) == 0 && fOk;
}

std::string ReadStringFile(const std::string& strPath) {
    std::vector<uint8_t> bytes = ReadFileBytes(strPath);
    return std::string(bytes.begin(), bytes.end());
}

// One line of the mdir listing, without the file's contents.
struct ListedItem {
    std::string strPath;  // relative to the root, no leading '/'
    bool fFolder;
};

// Every item of the volume from "mdir -/ -b -a". An empty volume makes mdir
// fail without output; that is told apart from an unreadable one by a plain
// mdir of the root. *pfOk is false (and the test failed) when unreadable.
std::vector<ListedItem> ListVolume(const std::string& strImage, bool* pfOk) {
    std::vector<ListedItem> items;
    // Runs the tool directly and not through RunMtools, which would fail the test on the exit code
    // that an empty volume gives as well.
    ProcessResult list = RunProcess({"mdir", "-/", "-b", "-a", "-i", strImage, "::"}, MtoolsOptions());
    *pfOk = true;
    if (list.nExitCode != 0) {
        ProcessResult root = RunProcess({"mdir", "-a", "-i", strImage, "::/"}, MtoolsOptions());
        // Output together with a failing exit code means the listing broke off partway, so it
        // counts as unreadable even if the root can be listed. Only no output plus a good root
        // listing is taken for an empty volume.
        if (!list.strStdout.empty() || root.nExitCode != 0) {
            ADD_FAILURE() << "mtools cannot list " << strImage << ":\n" << list.strStderr << root.strStderr;
            *pfOk = false;
        }
        return items;
    }
    std::stringstream stream(list.strStdout);
    std::string strLine;
    while (std::getline(stream, strLine)) {
        if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
        // Keeps only lines that start with "::/". A folder's line ends in a slash:
        // "::/Windows/System/" becomes the folder "Windows/System", while "::/" alone is the root
        // and is dropped below.
        if (strLine.rfind("::/", 0) != 0) continue;
        std::string strPath = strLine.substr(3);
        bool fFolder = !strPath.empty() && strPath.back() == '/';
        if (fFolder) strPath.pop_back();
        if (!strPath.empty()) items.push_back({strPath, fFolder});
    }
    return items;
}

}  // namespace

// GoogleTest finds this overload through the argument's namespace and uses it in failure messages.
// It prints a file's size and not its data, which may be large or binary.
void PrintTo(const TreeItem& item, std::ostream* pOut) {
    *pOut << (item.fFolder ? "folder " : "file ") << item.strPath;
    if (!item.fFolder) *pOut << " (" << item.strData.size() << " bytes)";
}

// The "@@" suffix is the mtools syntax for a byte offset into an image. A partition at sector 63
// gives "disk.img@@32256", as 63 * 512 = 32256.
std::string MtoolsImage(const std::string& strDisk, uint64_t qwOffsetBytes) {
    return strDisk + "@@" + std::to_string(qwOffsetBytes);
}

// The environment that makes mtools runs repeatable: no personal configuration file, a fixed clock
// in UTC and a UTF-8 locale for names beyond ASCII. MTOOLS_SKIP_CHECK turns off the tools' own
// plausibility checks of the boot sector.
ProcessOptions MtoolsOptions() {
    ProcessOptions options;
    options.env["MTOOLS_SKIP_CHECK"] = "1";
    options.env["MTOOLSRC"] = "/dev/null";
    options.env["SOURCE_DATE_EPOCH"] = FIXED_DATE_EPOCH;
    options.env["TZ"] = "UTC";
    options.env["LC_ALL"] = "C.UTF-8";
    return options;
}

// A failing tool fails the test but does not end it, so callers that need to stop or report must
// look at nExitCode themselves.
ProcessResult RunMtools(const std::vector<std::string>& argv) {
    ProcessResult result = RunProcess(argv, MtoolsOptions());
    if (result.nExitCode != 0) {
        std::string strCommand;
        for (const std::string& s : argv) strCommand += " '" + s + "'";
        ADD_FAILURE() << "mtools failed with exit code " << result.nExitCode << ":" << strCommand << "\n"
                      << result.strStdout << result.strStderr;
    }
    return result;
}

// Joins neighbouring items of the same kind into one mmd or mcopy call, which saves starting a
// process per item. Items are not reordered across batches, so the volume is filled in tree order.
// A failed tool call does not stop the filling; it makes the final result false.
bool FillVolume(const std::string& strDisk, uint64_t qwOffsetBytes, const std::vector<TreeItem>& tree) {
    const std::string strImage = MtoolsImage(strDisk, qwOffsetBytes);
    bool fOk = false;
    std::set<std::string> folders;  // lower-cased paths of folders that exist
    for (const ListedItem& item : ListVolume(strImage, &fOk)) {
        if (item.fFolder) folders.insert(LowerAscii(item.strPath));
    }
    if (!fOk) return false;
    bool fAllDone = true;

    // Files are staged at once but read only when flush runs mcopy, so the staging folder has to
    // live until the last flush.
    TempDir stage;
    enum class Batch { NONE, MAKE_FOLDERS, COPY_FILES } batch = Batch::NONE;
    std::vector<std::string> batchArgs;
    std::string strCopyTarget;
    // Lower-cased names in the current copy batch, kept to notice a name that comes twice.
    std::set<std::string> copyNames;
    int nStageDir = 0;

    // Runs the pending batch and resets the state. With no batch pending it only clears, so it can
    // be called at any time. A pending copy reads strCopyTarget here, so the target must not
    // change before the flush.
    auto flush = [&]() {
        if (batch == Batch::MAKE_FOLDERS) {
            std::vector<std::string> argv = {"mmd", "-i", strImage};
            argv.insert(argv.end(), batchArgs.begin(), batchArgs.end());
            // RunMtools stands left of the && so that it runs even when an earlier batch has
            // failed.
            fAllDone = RunMtools(argv).nExitCode == 0 && fAllDone;
        } else if (batch == Batch::COPY_FILES) {
            // "-D o" overwrites a file of the same name without asking, and "-Q" stops at the
            // first file that cannot be copied. mcopy expects the target folder as its last
            // argument.
            std::vector<std::string> argv = {"mcopy", "-Q", "-D", "o", "-i", strImage};
            argv.insert(argv.end(), batchArgs.begin(), batchArgs.end());
            argv.push_back(strCopyTarget);
            fAllDone = RunMtools(argv).nExitCode == 0 && fAllDone;
        }
        batch = Batch::NONE;
        batchArgs.clear();
        copyNames.clear();
    };
    auto ensureFolder = [&](const std::string& strPath) {
        // The insert is both the test and the record. The folder counts as existing from here on,
        // although mmd runs only at the next flush; this works because a following file copy
        // flushes the folder batch first.
        if (!folders.insert(LowerAscii(strPath)).second) return;
        if (batch != Batch::MAKE_FOLDERS) flush();
        batch = Batch::MAKE_FOLDERS;
        batchArgs.push_back("::/" + strPath);
    };

    for (const TreeItem& item : tree) {
        std::vector<std::string> parts = SplitTreePath(item.strPath);
        if (parts.empty()) {
            fAllDone = false;
            continue;
        }
        // Makes the parents from the top down: for "a/b/c.txt" first "a", then "a/b". mmd gets
        // them in that order, so each parent exists before its child.
        for (size_t n = 1; n < parts.size(); ++n) ensureFolder(JoinPath(parts, n));
        if (item.fFolder) {
            ensureFolder(JoinPath(parts, parts.size()));
            continue;
        }
        std::string strParent = JoinPath(parts, parts.size() - 1);
        std::string strTarget = "::/" + strParent + (strParent.empty() ? "" : "/");
        const std::string& strName = parts.back();
        // A new batch starts when the kind or the target folder changes, or when a name repeats.
        // With "x.txt" twice in a row, the first goes into staging folder 1 and the second into
        // folder 2; the second mcopy then overwrites the first, so the later item wins.
        if (batch != Batch::COPY_FILES || strCopyTarget != strTarget || copyNames.count(LowerAscii(strName))) {
            flush();
            batch = Batch::COPY_FILES;
            strCopyTarget = strTarget;
            ++nStageDir;
            if (mkdir(stage.File(std::to_string(nStageDir)).c_str(), 0755) != 0) {
                ADD_FAILURE() << "cannot make a staging folder in " << stage.Path();
                return false;
            }
        }
        // mcopy names the file on the volume after the host file, so the staged file must bear the
        // item's own name. The numbered folder keeps equal names of different batches apart.
        std::string strStaged = stage.File(std::to_string(nStageDir) + "/" + strName);
        if (!WriteStringFile(strStaged, item.strData)) {
            ADD_FAILURE() << "cannot stage " << strStaged;
            return false;
        }
        batchArgs.push_back(strStaged);
        copyNames.insert(LowerAscii(strName));
    }
    // The loop flushes only on a change, so the last batch is still pending here.
    flush();
    return fAllDone;
}

// The mdir listing decides which items exist and which are folders; the mcopy extraction only
// supplies the file contents. An unreadable volume gives an empty tree with the test failed, an
// empty volume gives an empty tree without a failure.
std::vector<TreeItem> ReadVolumeTree(const std::string& strDisk, uint64_t qwOffsetBytes) {
    const std::string strImage = MtoolsImage(strDisk, qwOffsetBytes);
    bool fOk = false;
    std::vector<ListedItem> listed = ListVolume(strImage, &fOk);
    std::vector<TreeItem> tree;
    if (!fOk) return tree;
    bool fAnyFile = std::any_of(listed.begin(), listed.end(), [](const ListedItem& i) { return !i.fFolder; });
    TempDir out;
    // The result is not looked at here: RunMtools reports a failure, and the stat below finds each
    // file that did not arrive.
    if (fAnyFile) RunMtools({"mcopy", "-s", "-n", "-i", strImage, "::", out.Path() + "/"});
    for (const ListedItem& item : listed) {
        TreeItem treeItem;
        treeItem.strPath = item.strPath;
        treeItem.fFolder = item.fFolder;
        if (!item.fFolder) {
            struct stat st;
            std::string strCopy = out.File(item.strPath);
            if (stat(strCopy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                ADD_FAILURE() << "mdir lists " << item.strPath << " but mcopy -s did not copy it out";
                continue;
            }
            treeItem.strData = ReadStringFile(strCopy);
        }
        tree.push_back(std::move(treeItem));
    }
    return SortedTree(std::move(tree));
}

// Returns an empty string when the two disks match everywhere but in the volume serial number,
// otherwise a description of the first other difference.
std::string DifferenceButVolumeSerial(const std::string& strA, const std::string& strB) {
    const std::vector<uint8_t> mbr = ReadFileRange(strA, 0, 512);
    // Offset 454 is the start sector in the first partition entry (446 + 8), and the serial number
    // lies at byte 39 of a FAT16 boot sector. With a start of 63, bytes 32295 to 32298 may differ.
    // When strA has no full MBR the value is 0, and then no difference is tolerated.
    const uint64_t qwSerial = mbr.size() == 512 ? uint64_t{LeGet32(mbr.data(), 454)} * 512 + 39 : 0;
    const ProcessResult r = RunProcess({"cmp", "-l", strA, strB});
    // cmp exits with 0 for equal files, 1 for different ones and a higher code when it could not
    // compare them.
    if (r.nExitCode > 1) return "cmp: " + r.strStderr;
    std::istringstream lines(r.strStdout);
    for (std::string strLine; std::getline(lines, strLine);) {
        // Each line holds the decimal position and then the two byte values; stoull stops at the
        // blank after the position.
        const uint64_t qwOffset = std::stoull(strLine) - 1;  // cmp counts from 1
        if (qwSerial == 0 || qwOffset < qwSerial || qwOffset >= qwSerial + 4) {
            return "byte " + std::to_string(qwOffset) + " differs";
        }
    }
    // cmp names a shorter file on standard error ("EOF on ...").
    return r.strStderr.empty() ? "" : r.strStderr;
}

// fsck.fat expects the volume at the start of its file, so the partition is copied out first. With
// "-n" it changes nothing and only reports. The exit code is passed on unjudged; FsckProblems
// interprets it.
FsckResult FsckVolume(const std::string& strDisk, uint64_t qwOffsetBytes, uint64_t qwSizeBytes) {
    FsckResult fsck;
    TempDir scratch;
    std::string strCopy = scratch.File("volume.img");
    MakeSparseFile(strCopy, qwSizeBytes);
    CopySparseRange(strDisk, qwOffsetBytes, qwSizeBytes, strCopy, 0);
    ProcessResult result = RunProcess({"fsck.fat", "-n", strCopy});
    fsck.nExitCode = result.nExitCode;
    fsck.strOutput = result.strStdout + result.strStderr;
    return fsck;
}

// "-a" keeps mkfs.fat from aligning the structures to clusters, which could enlarge the reserved
// area beyond wReservedSectors. "--invariant" replaces values taken from the clock or at random
// with constants, so equal recipes give equal volumes.
bool MakeFat16Volume(const std::string& strPath, const Fat16VolumeRecipe& plan) {
    // The file needs its full size first: mkfs.fat gets no block count below and takes the
    // volume's size from the file. The cast keeps the product from wrapping at 8388608 sectors (4
    // GiB).
    MakeSparseFile(strPath, static_cast<uint64_t>(plan.dwSectors) * SECTOR_BYTES);
    // Eight hex digits and the terminating null; leading zeros are kept, so 0x1F becomes
    // "0000001F".
    char szVolumeId[9];
    snprintf(szVolumeId, sizeof(szVolumeId), "%08X", static_cast<unsigned>(plan.dwVolumeId));
    // --invariant comes before -i, which would otherwise be overridden.
    std::vector<std::string> argv = {"mkfs.fat", "-F", "16",   "-a",          "-f", "2",       "-M",
                                     "0xF8",     "-D", "0x80", "--invariant", "-i", szVolumeId};
    std::vector<std::string> numbers = {
        "-s", std::to_string(plan.bSectorsPerCluster),
        "-r", std::to_string(plan.wRootEntries),
        "-R", std::to_string(plan.wReservedSectors),
        "-h", std::to_string(plan.dwHiddenSectors),
        "-g", std::to_string(plan.wHeads) + "/" + std::to_string(plan.wSectorsPerTrack)};
    argv.insert(argv.end(), numbers.begin(), numbers.end());
    if (!plan.strLabel.empty()) {
        argv.push_back("-n");
        argv.push_back(plan.strLabel);
    }
    argv.push_back(strPath);
    ProcessResult made = RunProcess(argv);
    if (made.nExitCode != 0) {
        ADD_FAILURE() << "mkfs.fat failed:\n" << made.strStdout << made.strStderr;
        return false;
    }
    return true;
}

// Returns the report lines that are not known to be harmless, so an empty string means the volume
// passed. Unknown lines count as problems.
std::string FsckProblems(const FsckResult& fsck, bool fFolderSizesAllowed) {
    std::vector<std::string> lines;
    std::stringstream stream(fsck.strOutput);
    std::string strLine;
    while (std::getline(stream, strLine)) {
        if (!strLine.empty()) lines.push_back(strLine);
    }
    std::string strProblems;
    // Exit code 1 means that fsck.fat found something; the lines below tell what, and decide
    // whether it matters. Other nonzero codes count as problems in themselves.
    if (fsck.nExitCode != 0 && fsck.nExitCode != 1)
        strProblems += "fsck.fat ended with exit code " + std::to_string(fsck.nExitCode) + "\n";
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& str = lines[i];
        // The banner is accepted only as the first line and the summary only as the last, so
        // similar text elsewhere still counts as a problem.
        bool fBanner = i == 0 && str.rfind("fsck.fat ", 0) == 0;
        bool fSummary = i + 1 == lines.size() && str.find(" files, ") != std::string::npos &&
                        str.find(" clusters") != std::string::npos;
        if (fBanner || fSummary || str == "Leaving filesystem unchanged.") continue;
        // Such a report takes two lines, the path and then the message, so the path line can be
        // judged only by looking ahead.
        if (fFolderSizesAllowed && i + 1 < lines.size() &&
            lines[i + 1].find("Directory has non-zero size.") != std::string::npos) {
            ++i;  // the folder's path and the report under it
            continue;
        }
        strProblems += str + "\n";
    }
    return strProblems;
}

uint64_t UnitDiskVolumeOffset(const UnitDiskRecipe& plan) {
    return static_cast<uint64_t>(plan.dwPartitionStart) * SECTOR_BYTES;
}

// A sector count of 0 stands for the rest of the disk: 1000 sectors with a start of 63 leave 937.
// When the start lies at or past the end the result stays 0, because the subtraction would wrap;
// MakeUnitDisk rejects that.
uint64_t UnitDiskVolumeBytes(const UnitDiskRecipe& plan) {
    uint64_t qwSectors = plan.dwPartitionSectors;
    if (qwSectors == 0 && plan.qwTotalSectors > plan.dwPartitionStart)
        qwSectors = plan.qwTotalSectors - plan.dwPartitionStart;
    return qwSectors * SECTOR_BYTES;
}

// Packs a sector number into the three CHS bytes of a partition entry: head, sector with the top
// cylinder bits, low cylinder bits. With 255 heads and 63 sectors, sector 63 is cylinder 0, head
// 1, sector 1 (01 01 00), and sector 262206 is cylinder 16, head 82, sector 1 (52 01 10).
void LbaToChs(uint32_t dwLba, uint16_t wHeads, uint16_t wSectorsPerTrack, uint8_t chs[3]) {
    if (wHeads == 0 || wSectorsPerTrack == 0) {
        chs[0] = chs[1] = chs[2] = 0;
        return;
    }
    // Without the cast both factors would be promoted to int, and a large geometry could overflow
    // it.
    uint32_t dwCylinder = dwLba / (static_cast<uint32_t>(wHeads) * wSectorsPerTrack);
    uint32_t dwHead = (dwLba / wSectorsPerTrack) % wHeads;
    uint32_t dwSector = dwLba % wSectorsPerTrack + 1;
    // Past the last cylinder all three values move to the last place that can be named, not just
    // the cylinder. With 255 heads and 63 sectors this starts at sector 16450560 (1024 * 16065);
    // the LBA fields of the entry still hold the true position.
    if (dwCylinder > CHS_MAX_CYLINDER) {
        dwCylinder = CHS_MAX_CYLINDER;
        dwHead = wHeads - 1u;
        dwSector = wSectorsPerTrack;
    }
    chs[0] = static_cast<uint8_t>(dwHead);
    // Cylinder bits 8 and 9 go into bits 6 and 7 of the sector byte. Cylinder 700 (0x2BC) adds
    // 0x80 here and leaves 0xBC for the last byte.
    chs[1] = static_cast<uint8_t>((dwSector & CHS_SECTOR_MAX) | ((dwCylinder >> 2) & 0xC0));
    chs[2] = static_cast<uint8_t>(dwCylinder & 0xFF);
}

// Builds the volume in a file of its own, then copies it to its place on the disk. If only the
// filling fails, the disk is still completed and the result is false; the earlier failures return
// at once.
bool MakeUnitDisk(const std::string& strPath, const UnitDiskRecipe& plan) {
    const uint64_t qwVolumeBytes = UnitDiskVolumeBytes(plan);
    const uint64_t qwVolumeSectors = qwVolumeBytes / SECTOR_BYTES;
    // Sector 0 belongs to the MBR, so a partition cannot start there, and its entry has only 32
    // bits for the sector count. The sum is formed in 64 bits and cannot wrap.
    if (plan.dwPartitionStart == 0 || qwVolumeSectors == 0 ||
        plan.dwPartitionStart + qwVolumeSectors > plan.qwTotalSectors || qwVolumeSectors > UINT32_MAX) {
        ADD_FAILURE() << "a partition of " << qwVolumeSectors << " sectors at " << plan.dwPartitionStart
                      << " does not fit a disk of " << plan.qwTotalSectors << " sectors";
        return false;
    }
    MakeSparseFile(strPath, plan.qwTotalSectors * SECTOR_BYTES);
    if (plan.fSfdisk) {
        ProcessOptions input;
        // A fixed disk identifier: the disk is the same byte for byte every time.
        input.strStdin = "label: dos\nlabel-id: 0x504c5843\nstart=" + std::to_string(plan.dwPartitionStart) +
                         ", size=" + std::to_string(qwVolumeSectors) + ", type=e, bootable\n";
        // The target is a plain file, so the kernel is not to be told of a new table. "never"
        // twice keeps sfdisk from wiping old signatures.
        ProcessResult parted = RunProcess(
            {"sfdisk", "--no-reread", "--no-tell-kernel", "-q", "-w", "never", "-W", "never", strPath}, input);
        if (parted.nExitCode != 0) {
            ADD_FAILURE() << "sfdisk failed:\n" << parted.strStdout << parted.strStderr;
            return false;
        }
    }

    const std::string strVolume = strPath + ".partition.tmp";
    Fat16VolumeRecipe volume;
    volume.dwSectors = static_cast<uint32_t>(qwVolumeSectors);
    volume.bSectorsPerCluster = plan.bSectorsPerCluster;
    volume.wRootEntries = plan.wRootEntries;
    volume.wReservedSectors = plan.wReservedSectors;
    // The boot sector's hidden sector count must equal the partition's start, as boot code adds it
    // to find the volume on the disk.
    volume.dwHiddenSectors = plan.dwPartitionStart;
    volume.wHeads = plan.wHeads;
    volume.wSectorsPerTrack = plan.wSectorsPerTrack;
    volume.dwVolumeId = plan.dwVolumeId;
    volume.strLabel = plan.strLabel;
    if (!MakeFat16Volume(strVolume, volume)) {
        remove(strVolume.c_str());
        return false;
    }
    // The result is kept rather than acted on, so that the copy and the removal of the temporary
    // file happen in either case.
    bool fFilled = FillVolume(strVolume, 0, plan.tree);
    CopySparseRange(strVolume, 0, qwVolumeBytes, strPath, UnitDiskVolumeOffset(plan));
    remove(strVolume.c_str());
    // sfdisk has already written the partition table; going on would replace its MBR.
    if (plan.fSfdisk) return fFilled;

    // Starts from zeros, so the other three partition entries are empty and there is no boot code.
    std::vector<uint8_t> mbr(SECTOR_BYTES, 0);
    // The end address is inclusive: 63 + 262144 - 1 = 262206.
    const uint32_t dwLast = plan.dwPartitionStart + static_cast<uint32_t>(qwVolumeSectors) - 1;
    LePut8(mbr.data(), MBR_PART1_BOOT, PART_ACTIVE);
    LbaToChs(plan.dwPartitionStart, plan.wHeads, plan.wSectorsPerTrack, &mbr[MBR_PART1_START_HEAD]);
    LePut8(mbr.data(), MBR_PART1_TYPE, PART_TYPE_FAT16_LBA);
    LbaToChs(dwLast, plan.wHeads, plan.wSectorsPerTrack, &mbr[MBR_PART1_END_HEAD]);
    LePut32(mbr.data(), MBR_PART1_LBA, plan.dwPartitionStart);
    LePut32(mbr.data(), MBR_PART1_SECTORS, static_cast<uint32_t>(qwVolumeSectors));
    LePut16(mbr.data(), BOOT_SIG_OFFSET, BOOT_SIGNATURE);
    PatchFile(strPath, 0, mbr);
    return fFilled;
}

// Brings a tree into one comparable form: slashes normalised, missing parent folders added, one
// item per path, sorted. Of two items with the same path the later wins. Unlike on the volume,
// names differing in case stay separate.
std::vector<TreeItem> SortedTree(std::vector<TreeItem> tree) {
    std::map<std::string, TreeItem> byPath;
    for (TreeItem& item : tree) {
        std::vector<std::string> parts;
        std::stringstream stream(item.strPath);
        std::string strPart;
        while (std::getline(stream, strPart, '/')) {
            if (!strPart.empty()) parts.push_back(strPart);
        }
        if (parts.empty()) continue;
        // Parents grow one part at a time: deep trees stay quadratic, not cubic.
        std::string strParent;
        for (size_t n = 1; n < parts.size(); ++n) {
            strParent += (n > 1 ? "/" : "") + parts[n - 1];
            // Added only when absent, so an item already given for this path is kept.
            if (!byPath.count(strParent)) byPath[strParent] = TreeItem{strParent, true, {}};
        }
        item.strPath = JoinPath(parts, parts.size());
        if (item.fFolder) item.strData.clear();
        // std::move is only a cast, so the path is still intact when it is read as the key; the
        // contents move in the assignment afterwards.
        byPath[item.strPath] = std::move(item);
    }
    std::vector<TreeItem> sorted;
    // The map yields the paths in byte order. A parent precedes its contents, being a prefix of
    // their paths, but "a b" comes between "a" and "a/b" because a blank sorts before a slash.
    for (auto& [strPath, item] : byPath) sorted.push_back(std::move(item));
    return sorted;
}

// Returns one line per difference and an empty string for equal trees. Both sides pass through
// SortedTree, so the order of items and unlisted parent folders make no difference.
std::string DescribeTreeDifference(const std::vector<TreeItem>& expected, const std::vector<TreeItem>& actual) {
    std::map<std::string, TreeItem> want, got;
    for (TreeItem& item : SortedTree(expected)) want[item.strPath] = item;
    for (TreeItem& item : SortedTree(actual)) got[item.strPath] = item;
    std::ostringstream out;
    for (const auto& [strPath, item] : want) {
        auto it = got.find(strPath);
        if (it == got.end()) {
            out << "missing " << (item.fFolder ? "folder " : "file ") << strPath << "\n";
        } else if (item.fFolder != it->second.fFolder) {
            out << strPath << ": expected a " << (item.fFolder ? "folder" : "file") << ", found a "
                << (it->second.fFolder ? "folder" : "file") << "\n";
        } else if (item.strData != it->second.strData) {
            const std::string& a = item.strData;
            const std::string& b = it->second.strData;
            // When one file is the beginning of the other, this ends at the shorter length: "abc"
            // against "abcd" gives 3.
            size_t nFirst = 0;
            while (nFirst < a.size() && nFirst < b.size() && a[nFirst] == b[nFirst]) ++nFirst;
            out << strPath << ": expected " << a.size() << " bytes, found " << b.size() << ", first difference at byte "
                << nFirst << "\n";
        }
    }
    // The first loop covers paths present on both sides, so only the extra ones are left to
    // report.
    for (const auto& [strPath, item] : got) {
        if (!want.count(strPath)) out << "unexpected " << (item.fFolder ? "folder " : "file ") << strPath << "\n";
    }
    return out.str();
}

}  // namespace testsupport
