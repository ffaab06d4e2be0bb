// plxce-image ls and extract: the files and folders of an image, read
// through the FAT engine over the image file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <iostream>
#include <set>

#include "imagetool/commands.h"
#include "imagetool/image_open.h"
#include "imagetool/output.h"
#include "imagetool/tree.h"
#include "ondisk/le.h"

namespace {

// Limits the recursion between ExtractFolder and ExtractItem, where each level keeps a folder
// descriptor open and a list of children in memory. The root's children are level 1; a folder at
// level 512 is still extracted and one at level 513 is refused.
constexpr int MAX_EXTRACT_DEPTH = 512;

Json DescribeEntry(const TreeEntry& e) {
    const uint8_t* p = e.entry;
    const uint8_t bAttr = e.Attributes();
    Json j;
    j["path"] = e.strPath;
    j["name"] = e.strName;
    j["shortName"] = e.strShortName;
    j["type"] = e.fFolder ? "folder" : "file";
    // A folder gets null, so that a reader of the JSON can tell it from an empty file, whose size
    // is 0.
    j["size"] = e.fFolder ? Json(nullptr) : Json(e.Size());
    j["attributes"] = FormatAttributes(bAttr);
    j["attributeByte"] = bAttr;
    j["modified"] = FormatFatDateTime(LeGet16(p, DIR_WrtDate), LeGet16(p, DIR_WrtTime));
    // FAT keeps a finer count beside the creation time alone, and for the last access it keeps a
    // date without a time; hence the three different calls.
    j["created"] = FormatFatDateTime(LeGet16(p, DIR_CrtDate), LeGet16(p, DIR_CrtTime), p[DIR_CrtTimeTenth]);
    j["accessed"] = FormatFatDate(LeGet16(p, DIR_LstAccDate));
    j["firstCluster"] = e.FirstCluster();
    return j;
}

void PrintEntryLine(const TreeEntry& e) {
    const std::string strSize = e.fFolder ? std::string("-") : std::to_string(e.Size());
    std::string strModified = FormatFatDateTime(LeGet16(e.entry, DIR_WrtDate), LeGet16(e.entry, DIR_WrtTime));
    // Index 10 is the character after a ten-character date such as 2004-05-17; the text must reach
    // at least that far. The listing shows a space there, while DescribeEntry leaves the JSON text
    // as it was formatted.
    strModified[10] = ' ';
    char sz[64];
    // The columns before the path go through the fixed buffer, where snprintf would cut what is
    // too long. The path is sent straight to the stream, so its length has no limit here.
    snprintf(sz, sizeof(sz), "%s %12s  %s  ", FormatAttributes(e.Attributes()).c_str(), strSize.c_str(),
             strModified.c_str());
    std::cout << sz << e.strPath << (e.fFolder ? "/" : "") << "\n";
}

// Opens the image and then its volume; the second step runs only if the first succeeded, and
// strError comes from the one that failed. The failure has been reported when this returns false,
// so callers just return their exit code.
bool OpenForReading(const std::string& strImage, OpenedImage* pImage, ImageVolume* pVolume, bool fJson) {
    std::string strError;
    if (!OpenImage(strImage, pImage, &strError) || !OpenImageVolume(pImage, pVolume, &strError)) {
        return ReportFailure(strImage, strError, fJson);
    }
    return true;
}

// A FAT date and time as a local time (FAT keeps local times, as mtools
// reads them); -1 when the fields name no time.
time_t LocalTimeOf(uint16_t wDate, uint16_t wTime) {
    struct tm tm {};
    // The top seven bits of the date count years from 1980, while tm_year counts from 1900. For
    // example 0x30B1 gives 24 + 80 = 104 (2004), month 5 - 1 = 4 (May) and day 17.
    tm.tm_year = 80 + (wDate >> 9);
    tm.tm_mon = ((wDate >> 5) & 0x0F) - 1;
    tm.tm_mday = wDate & 0x1F;
    tm.tm_hour = wTime >> 11;
    tm.tm_min = (wTime >> 5) & 0x3F;
    // FAT counts seconds in steps of two. The five bits can hold 30 and 31, which become 60 and 62
    // and are refused below.
    tm.tm_sec = (wTime & 0x1F) * 2;
    // Lets mktime work out whether daylight saving applied on that date, since FAT does not record
    // it.
    tm.tm_isdst = -1;
    // mktime would carry fields that are out of range over into another date instead of failing.
    // An entry with a zero date has month -1 here, so it ends as -1 and not as a day in 1979.
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday == 0 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) {
        return -1;
    }
    return mktime(&tm);
}

// Works on the open descriptor, so the name is not looked up a second time. Call it after the last
// change to the file or folder, since a later write, or a new entry in a folder, would move the
// modification time again.
void SetTimes(int fd, const TreeEntry& e) {
    const time_t tModified = LocalTimeOf(LeGet16(e.entry, DIR_WrtDate), LeGet16(e.entry, DIR_WrtTime));
    // Without a usable modification time both times stay as the host set them, even if the access
    // date is good.
    if (tModified < 0) return;
    // The access date has no time of day, so midnight is used; where the date is missing or bad,
    // the modification time stands in for it.
    time_t tAccessed = LocalTimeOf(LeGet16(e.entry, DIR_LstAccDate), 0);
    if (tAccessed < 0) tAccessed = tModified;
    // futimens takes the access time first and the modification time second.
    const struct timespec times[2] = {{tAccessed, 0}, {tModified, 0}};
    (void)futimens(fd, times);
}

// A name that can stand as one component of a host path below the
// destination: not empty, not "." or "..", no '/' and no NUL.
bool IsSafeName(const std::string& strName) {
    // A '/' would make openat walk to another folder, and a NUL would end c_str() early, so that a
    // different name would be used from the one tested here.
    return !strName.empty() && strName != "." && strName != ".." && strName.find('/') == std::string::npos &&
           strName.find('\0') == std::string::npos;
}

// The extraction's state: the volume, the folders on the way down (by
// their first cluster, so that a folder that contains itself ends), and
// what went wrong.
struct Extraction {
    FatVolume* pVolume = nullptr;
    // Holds just the ancestors of the folder now being extracted: ExtractFolder puts a cluster in
    // before the children and takes it out after them. Two sibling folders with the same first
    // cluster are therefore not taken for a loop.
    std::set<uint16_t> onPath;
    // A file counts once it is completely written and closed; a folder counts as soon as it is
    // opened, even if its contents then fail.
    uint64_t qwFiles = 0;
    uint64_t qwFolders = 0;
    uint64_t qwBytes = 0;
    // Failures are gathered here so that the extraction can go on with the next item; RunExtract
    // prints them at the end.
    std::vector<std::string> errors;
};

// Opens (making it when missing) the folder strName in dirfd, never
// following a symbolic link. -1 on failure.
int OpenSubfolder(int dirfd, const std::string& strName) {
    // A folder that exists already is used as it is, so extracting twice merges into the same
    // tree. If the name belongs to a file, mkdirat also says EEXIST, and O_DIRECTORY then makes
    // the open fail.
    if (mkdirat(dirfd, strName.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    // The caller owns the descriptor and has to close it.
    return openat(dirfd, strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Streams the file's clusters into a host file of the same name in dirfd. On failure it adds one
// error and returns false; the host file stays with what was written so far and is not counted.
bool ExtractFile(Extraction& x, int dirfd, const TreeEntry& e) {
    // An existing file is emptied and overwritten. If the last component is a symbolic link,
    // O_NOFOLLOW makes the open fail, so nothing is written through it.
    const int fd = openat(dirfd, e.strName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        x.errors.push_back(e.strPath + ": cannot create: " + strerror(errno));
        return false;
    }
    // Set to false when the host side fails. A failed ReadFileData can come from either side, and
    // this flag picks the right message below.
    bool fWritten = true;
    const bool fRead = ReadFileData(x.pVolume, e, [&](const uint8_t* pb, size_t cb) {
        // write may take less than it was given, so the loop advances by what was taken; of 4,096
        // bytes with 1,000 taken, 3,096 remain. An interrupted call is repeated with the same
        // bytes.
        while (cb != 0) {
            const ssize_t n = write(fd, pb, cb);
            if (n < 0 && errno == EINTR) continue;
            // A result of 0 also counts as a failure, since otherwise the loop could repeat
            // without advancing.
            if (n <= 0) {
                fWritten = false;
                return false;
            }
            pb += n;
            cb -= static_cast<size_t>(n);
        }
        return true;
    });
    SetTimes(fd, e);
    // close can be the first call to report a delayed write error, so its failure counts as a
    // failed write.
    if (close(fd) != 0) fWritten = false;
    if (!fRead || !fWritten) {
        x.errors.push_back(e.strPath + (fWritten ? ": its clusters cannot be read (damaged chain or read failure)"
                                                 : ": cannot write"));
        return false;
    }
    ++x.qwFiles;
    x.qwBytes += e.Size();
    return true;
}

// Declared ahead because ExtractFolder and ExtractItem call each other.
bool ExtractItem(Extraction& x, int dirfd, const TreeEntry& e, int nDepth);

bool ExtractFolder(Extraction& x, int dirfd, const TreeEntry& e, int nDepth) {
    const uint16_t wFirst = e.FirstCluster();
    // Cluster 0 is how FAT refers to the root directory, so a subfolder that claims it would lead
    // back to the top. The set catches other loops: if folder A starts at cluster 5 and an entry
    // below it also starts at 5, that entry is refused before a host folder is made for it.
    if (nDepth > MAX_EXTRACT_DEPTH || wFirst == 0 || x.onPath.count(wFirst) != 0) {
        x.errors.push_back(e.strPath + ": the folder is damaged (it contains itself, or nests too deep)");
        return false;
    }
    const int fd = OpenSubfolder(dirfd, e.strName);
    if (fd < 0) {
        x.errors.push_back(e.strPath + ": cannot make the folder: " + strerror(errno));
        return false;
    }
    ++x.qwFolders;
    std::vector<TreeEntry> children;
    // Reads one level only, because each level needs its own host descriptor. If the read fails,
    // whatever it put into children is still extracted, and the result stays false.
    bool fOk = CollectFolder(x.pVolume, &e, false, &children);
    if (!fOk) x.errors.push_back(e.strPath + ": the folder cannot be read (damaged, or a read failed)");
    x.onPath.insert(wFirst);
    // ExtractItem stands before && so that it runs for the remaining children even after one has
    // failed.
    for (const TreeEntry& child : children) fOk = ExtractItem(x, fd, child, nDepth + 1) && fOk;
    x.onPath.erase(wFirst);
    // Has to follow the children, since creating them changes the folder's modification time.
    SetTimes(fd, e);
    close(fd);
    return fOk;
}

bool ExtractItem(Extraction& x, int dirfd, const TreeEntry& e, int nDepth) {
    // Tested here because both the file and the folder branch hand the name to the host unchanged.
    // A refused folder is skipped with everything below it.
    if (!IsSafeName(e.strName)) {
        x.errors.push_back(e.strPath + ": the name cannot be a file name here; skipped");
        return false;
    }
    return e.fFolder ? ExtractFolder(x, dirfd, e, nDepth) : ExtractFile(x, dirfd, e);
}

// Extracts the item at strPath (the root: everything) into rootfd, making
// its parent folders below rootfd first, with their names as the image
// spells them.
bool ExtractPath(Extraction& x, int rootfd, const std::string& strPath) {
    const std::u16string wstrPath = NormalizeImagePath(strPath);
    if (wstrPath.empty()) {
        std::vector<TreeEntry> children;
        bool fOk = CollectFolder(x.pVolume, nullptr, false, &children);
        if (!fOk) x.errors.push_back("/: the root directory cannot be read");
        for (const TreeEntry& child : children) fOk = ExtractItem(x, rootfd, child, 1) && fOk;
        return fOk;
    }
    TreeEntry target;
    // FindEntry gives 1 when found and 0 when there is no such entry; another result is reported
    // as a tree that cannot be walked.
    const int nFound = FindEntry(x.pVolume, wstrPath, &target);
    if (nFound != 1) {
        x.errors.push_back(strPath + (nFound == 0 ? ": not in the image" : ": the tree cannot be walked"));
        return false;
    }
    // The loop closes dirfd at each step, so it works on a duplicate and leaves the caller's
    // rootfd open for the next path.
    int dirfd = dup(rootfd);
    // Visits each proper prefix of the path, skipping a separator at the front. \A\B\C.TXT gives
    // \A and then \A\B; C.TXT is left to ExtractItem. Each prefix is looked up again to get the
    // name's spelling in the image.
    for (size_t nSep = wstrPath.find(u'\\', 1); nSep != std::u16string::npos && dirfd >= 0;
         nSep = wstrPath.find(u'\\', nSep + 1)) {
        TreeEntry parent;
        if (FindEntry(x.pVolume, wstrPath.substr(0, nSep), &parent) != 1 || !IsSafeName(parent.strName)) {
            close(dirfd);
            x.errors.push_back(strPath + ": a folder on its path cannot be made");
            return false;
        }
        const int fd = OpenSubfolder(dirfd, parent.strName);
        close(dirfd);
        // A failed open leaves -1 here, which ends the loop and is reported after it.
        dirfd = fd;
    }
    if (dirfd < 0) {
        x.errors.push_back(strPath + ": a folder on its path cannot be made: " + strerror(errno));
        return false;
    }
    // Starts from the target's own depth and not from 1, so MAX_EXTRACT_DEPTH measures from the
    // image's root here too.
    const bool fOk = ExtractItem(x, dirfd, target, static_cast<int>(target.nDepth));
    close(dirfd);
    return fOk;
}

}  // namespace

// Lists a folder's contents, or the entry itself when the path names a file. Entries gathered
// before a failure are still printed, followed by the error and a failing exit code.
int RunList(const ListOptions& options) {
    OpenedImage image;
    ImageVolume volume;
    if (!OpenForReading(options.strImage, &image, &volume, options.fJson)) return EXIT_FAILS;
    const std::u16string wstrPath = NormalizeImagePath(options.strPath);
    std::vector<TreeEntry> entries;
    bool fOk = true;
    std::string strError;
    if (wstrPath.empty()) {
        fOk = CollectFolder(&volume.volume, nullptr, options.fRecursive, &entries);
    } else {
        TreeEntry found;
        const int nFound = FindEntry(&volume.volume, wstrPath, &found);
        if (nFound == 0) {
            strError = options.strPath + ": not in the image";
        } else if (nFound < 0) {
            fOk = false;
        } else if (found.fFolder) {
            fOk = CollectFolder(&volume.volume, &found, options.fRecursive, &entries);
        } else {
            entries.push_back(found);
        }
    }
    if (!fOk) strError = "the directory tree cannot be walked (damaged, or a read failed)";
    if (options.fJson) {
        Json j;
        j["image"] = options.strImage;
        j["path"] = wstrPath.empty() ? std::string("/") : options.strPath;
        j["entries"] = Json::array();
        for (const TreeEntry& e : entries) j["entries"].push_back(DescribeEntry(e));
        // The key is present on success too, as null, so a reader can test it without looking at
        // the exit code.
        j["error"] = strError.empty() ? Json(nullptr) : Json(strError);
        PrintJson(j);
    } else {
        for (const TreeEntry& e : entries) PrintEntryLine(e);
    }
    if (!strError.empty()) {
        PrintError(options.strImage + ": " + strError);
        return EXIT_FAILS;
    }
    return EXIT_GOOD;
}

int RunExtract(const ExtractOptions& options) {
    OpenedImage image;
    ImageVolume volume;
    if (!OpenForReading(options.strImage, &image, &volume, options.fJson)) return EXIT_FAILS;
    // The destination must exist already, as nothing here creates it. It is opened once, and the
    // items are then made relative to this descriptor.
    const int rootfd = open(options.strDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootfd < 0) {
        const std::string strError = options.strDirectory + ": " + strerror(errno);
        PrintError(strError);
        if (options.fJson) PrintJson(Json{{"image", options.strImage}, {"error", strError}});
        return EXIT_FAILS;
    }
    Extraction x;
    x.pVolume = &volume.volume;
    bool fOk = true;
    // Each requested path is tried even if an earlier one failed, because ExtractPath stands
    // before &&.
    for (const std::string& strPath : options.paths) fOk = ExtractPath(x, rootfd, strPath) && fOk;
    close(rootfd);
    for (const std::string& strError : x.errors) PrintError(options.strImage + ": " + strError);
    if (options.fJson) {
        Json j;
        j["image"] = options.strImage;
        j["directory"] = options.strDirectory;
        j["files"] = x.qwFiles;
        j["folders"] = x.qwFolders;
        j["bytes"] = x.qwBytes;
        j["errors"] = x.errors;
        PrintJson(j);
    }
    // A single failed item makes the exit code a failure, although the others have been extracted
    // and counted.
    return fOk ? EXIT_GOOD : EXIT_FAILS;
}
