// plxce-image extract: files and folders of an image copied into a host
// folder, item by item as the tree is walked. Nothing is ever written
// through what the folder already holds: each file is written as a new
// temporary file (exclusive, no link followed), flushed, and renamed over
// its name only where nothing or a regular file is there; folders are
// opened without following links (ws::Folder), and flushed once filled, so
// that a success is reported only with everything on stable storage. A
// stop signal ends the extraction at its next write, with the file being
// written removed.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <unordered_set>

#include "imagetool/commands/commands.h"
#include "imagetool/engine/image_open.h"
#include "imagetool/engine/new_file.h"
#include "imagetool/engine/output.h"
#include "imagetool/engine/progress.h"
#include "imagetool/engine/tree.h"
#include "ondisk/le.h"
#include "workstation/file_io.h"
#include "workstation/files.h"
#include "workstation/stop.h"

namespace {

// A FAT date and time as a local time (FAT keeps local times, as mtools
// reads them); -1 when the fields name no time.
time_t LocalTimeOf(uint16_t wDate, uint16_t wTime) {
    struct tm tm {};
    tm.tm_year = 80 + (wDate >> 9);
    tm.tm_mon = ((wDate >> 5) & 0x0F) - 1;
    tm.tm_mday = wDate & 0x1F;
    tm.tm_hour = wTime >> 11;
    tm.tm_min = (wTime >> 5) & 0x3F;
    tm.tm_sec = (wTime & 0x1F) * 2;
    tm.tm_isdst = -1;
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday == 0 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) {
        return -1;
    }
    return mktime(&tm);
}

void SetTimes(ws::FileHandle fd, const TreeEntry& e) {
    const time_t tModified = LocalTimeOf(LeGet16(e.entry, DIR_WrtDate), LeGet16(e.entry, DIR_WrtTime));
    if (tModified < 0) return;
    time_t tAccessed = LocalTimeOf(LeGet16(e.entry, DIR_LstAccDate), 0);
    if (tAccessed < 0) tAccessed = tModified;
    (void)ws::SetFileTimes(fd, tModified, tAccessed);
}

// A name that can stand as one component of a host path below the
// destination, naming nothing but a file there (ws::IsPlainName: on
// Windows no stream, device or reserved character either).
bool IsSafeName(const std::string& strName) { return ws::IsPlainName(strName); }

// Whether a file may be put at strName in the folder: "" when nothing or a
// regular file is there (the rename replaces only that name), else what is
// in the way, which is left as it is.
std::string InTheWay(const ws::Folder& folder, const std::string& strName) {
    ws::FileFacts facts;
    if (!folder.FactsOfEntry(strName, &facts) || facts.kind == ws::KIND_REGULAR) return "";
    return NodeKind(facts.kind);
}

// Failures of the destination's file system itself: every later file
// would fail the same way, so the extraction ends there.
bool EndsTheExtraction(int nErr) {
#ifdef EDQUOT
    if (nErr == EDQUOT) return true;
#endif
    return nErr == ENOSPC || nErr == EROFS || nErr == EIO;
}

// A new file in the folder under a name of its own; its name in *pstrName.
ws::FileHandle CreateTemporary(const ws::Folder& folder, std::string* pstrName) {
    return CreateExclusive(&folder, ".plxce-image-", ".tmp", pstrName);
}

// One folder being filled: the folder and the names given in it so far.
struct Frame {
    const ws::Folder* pFolder;
    std::unique_ptr<ws::Folder> pOwn;  // the folder, when the frame opened it
    std::unordered_set<std::string> names;
    TreeEntry folder;  // its entry (for the times); empty for the destination itself
};

class Extractor : public TreeVisitor {
  public:
    Extractor(FatVolume* pVolume, Progress* pProgress) : m_pVolume(pVolume), m_pProgress(pProgress) {}
    ~Extractor() override {
        while (!m_frames.empty()) PopFrame(false);
    }

    // Extraction starts in the folder (the caller's; not closed here).
    void Enter(const ws::Folder& folder) { m_frames.push_back(Frame{&folder, nullptr, {}, {}}); }
    TreeStep Item(const TreeEntry& e) override;
    TreeStep Leave(const TreeEntry& folder) override {
        (void)folder;
        PopFrame(true);
        return TREE_CONTINUE;
    }
    // The frames pushed so far, and a return to that many (a walk that
    // failed inside folders leaves theirs behind).
    size_t Depth() const { return m_frames.size(); }
    void PopTo(size_t nDepth) {
        while (m_frames.size() > nDepth) PopFrame(false);
    }
    void Error(const std::string& strText) { m_errors.push_back(strText); }
    const std::vector<std::string>& Errors() const { return m_errors; }
    // The destination's file system failed (its cause), or a stop signal
    // came: the walk ends.
    int EndingErrno() const { return m_nEndingErrno; }
    bool Ended() const { return m_nEndingErrno != 0 || ws::StopRequested(); }
    // A failure of the destination: recorded, and the end of the
    // extraction when it concerns its whole file system.
    void DestinationFailed(const std::string& strText, int nErr) {
        Error(strText + ": " + strerror(nErr));
        if (EndsTheExtraction(nErr) && m_nEndingErrno == 0) m_nEndingErrno = nErr;
    }
    uint64_t m_qwFiles = 0;
    uint64_t m_qwFolders = 0;
    uint64_t m_qwBytes = 0;

  private:
    // A folder is left: its times set, its entries (the files renamed
    // into it, the folders made in it) flushed.
    void PopFrame(bool fSetTimes) {
        Frame& f = m_frames.back();
        if (f.pOwn) {
            if (fSetTimes) SetTimes(f.pOwn->Handle(), f.folder);
            if (!f.pOwn->Sync()) DestinationFailed(f.folder.strPath + ": the folder cannot be flushed", errno);
        }
        m_frames.pop_back();
    }
    bool ExtractFile(const ws::Folder& folder, const TreeEntry& e);

    FatVolume* m_pVolume;
    Progress* m_pProgress;
    std::vector<Frame> m_frames;
    std::vector<std::string> m_errors;
    int m_nEndingErrno = 0;
};

TreeStep Extractor::Item(const TreeEntry& e) {
    if (Ended()) return TREE_STOP;
    Frame& frame = m_frames.back();
    if (!IsSafeName(e.strName)) {
        Error(e.strPath + ": the name cannot be a file name here; skipped");
        return TREE_SKIP;
    }
    if (!frame.names.insert(e.strName).second) {
        Error(e.strPath + ": a second item of this name in its folder; skipped (the first one was extracted)");
        return TREE_SKIP;
    }
    if (!e.fFolder) {
        ExtractFile(*frame.pFolder, e);
        return TREE_CONTINUE;
    }
    const std::string strInTheWay = InTheWay(*frame.pFolder, e.strName);
    if (!strInTheWay.empty() && strInTheWay != "a folder") {
        Error(e.strPath + ": " + strInTheWay + " is in the way of the folder; left as it is, the folder skipped");
        return TREE_SKIP;
    }
    auto pSub = std::make_unique<ws::Folder>();
    if (!pSub->OpenIn(*frame.pFolder, e.strName, true)) {
        DestinationFailed(e.strPath + ": cannot make the folder", errno);
        return Ended() ? TREE_STOP : TREE_SKIP;
    }
    ++m_qwFolders;
    const ws::Folder* pFolder = pSub.get();
    m_frames.push_back(Frame{pFolder, std::move(pSub), {}, e});
    return TREE_CONTINUE;
}

bool Extractor::ExtractFile(const ws::Folder& folder, const TreeEntry& e) {
    const std::string strInTheWay = InTheWay(folder, e.strName);
    if (!strInTheWay.empty()) {
        Error(e.strPath + ": " + strInTheWay + " is in the way; left as it is, the file skipped");
        return false;
    }
    std::string strTemp;
    const ws::FileHandle fd = CreateTemporary(folder, &strTemp);
    if (fd == ws::NO_FILE) {
        DestinationFailed(e.strPath + ": cannot create", errno);
        return false;
    }
    int nWriteErr = 0;
    const bool fRead = ReadFileData(m_pVolume, e, [&](const uint8_t* pb, size_t cb) {
        if (ws::StopRequested()) {
            nWriteErr = EINTR;
            return false;
        }
        if (!ws::WriteFull(fd, pb, cb)) {
            nWriteErr = errno != 0 ? errno : ENOSPC;
            return false;
        }
        if (m_pProgress) m_pProgress->Add(cb);
        return true;
    });
    SetTimes(fd, e);
    // The bytes on stable storage before the name leads to them.
    if (nWriteErr == 0 && fRead && !ws::SyncFileData(fd)) nWriteErr = errno;
    if (!ws::CloseFile(fd) && nWriteErr == 0 && fRead) nWriteErr = errno;
    // What came at the name meanwhile is not replaced either.
    const std::string strNowInTheWay = nWriteErr == 0 && fRead ? InTheWay(folder, e.strName) : "";
    if (!strNowInTheWay.empty()) {
        folder.RemoveEntry(strTemp);
        Error(e.strPath + ": " + strNowInTheWay + " came in the way; left as it is, the file skipped");
        return false;
    }
    if (nWriteErr == 0 && fRead && folder.RenameEntry(strTemp, e.strName)) {
        ++m_qwFiles;
        m_qwBytes += e.Size();
        return true;
    }
    const int nErr = nWriteErr != 0 ? nWriteErr : errno;
    folder.RemoveEntry(strTemp);
    if (nWriteErr == EINTR && ws::StopRequested()) return false;  // said once, at the end
    if (nWriteErr != 0) {
        DestinationFailed(e.strPath + ": cannot be written", nErr);
    } else if (!fRead) {
        Error(e.strPath + ": its clusters cannot be read from the image (damaged chain or read failure)");
    } else {
        DestinationFailed(e.strPath + ": cannot be put in place", nErr);
    }
    return false;
}

// Opens, below root, the folders on the path of the item at wstrPath
// (their names as the image spells them) into *pInner; false with the
// reason recorded.
bool OpenParents(Extractor& x, FatVolume* pVolume, const ws::Folder& root, const std::u16string& wstrPath,
                 const std::string& strPath, ws::Folder* pInner) {
    auto pFolder = std::make_unique<ws::Folder>();
    bool fOpen = pFolder->CopyOf(root);
    for (size_t nSep = wstrPath.find(u'\\', 1); nSep != std::u16string::npos && fOpen;
         nSep = wstrPath.find(u'\\', nSep + 1)) {
        TreeEntry parent;
        if (FindEntry(pVolume, wstrPath.substr(0, nSep), &parent) != ITEM_FOUND || !IsSafeName(parent.strName)) {
            x.Error(strPath + ": a folder on its path cannot be made");
            return false;
        }
        auto pSub = std::make_unique<ws::Folder>();
        fOpen = pSub->OpenIn(*pFolder, parent.strName, true);
        // The folder's entry in its parent on stable storage.
        if (fOpen && !pFolder->Sync()) x.DestinationFailed(strPath + ": a folder on its path cannot be flushed", errno);
        pFolder = std::move(pSub);
    }
    if (!fOpen) {
        x.Error(strPath + ": a folder on its path cannot be made: " + strerror(errno));
        return false;
    }
    return pInner->CopyOf(*pFolder);
}

// Extracts the item at strPath (the root: everything) into root.
bool ExtractPath(Extractor& x, FatVolume* pVolume, const ws::Folder& root, const std::string& strPath) {
    const size_t nErrors = x.Errors().size();
    const std::u16string wstrPath = NormalizeImagePath(strPath);
    bool fTreeFailed = false;
    if (wstrPath.empty()) {
        const size_t nDepth = x.Depth();
        x.Enter(root);
        WalkTree(pVolume, nullptr, true, x, &fTreeFailed);
        x.PopTo(nDepth);
    } else {
        TreeEntry target;
        const int nFound = FindEntry(pVolume, wstrPath, &target);
        if (nFound != ITEM_FOUND) {
            x.Error(strPath + (nFound == ITEM_ABSENT ? ": not in the image" : ": the tree cannot be walked"));
            return false;
        }
        ws::Folder inner;
        if (!OpenParents(x, pVolume, root, wstrPath, strPath, &inner)) return false;
        const size_t nDepth = x.Depth();
        x.Enter(inner);
        if (x.Item(target) == TREE_CONTINUE && target.fFolder) {
            if (WalkTree(pVolume, &target, true, x, &fTreeFailed) >= 0) x.Leave(target);
        }
        x.PopTo(nDepth);
        if (!inner.Sync()) x.DestinationFailed(strPath + ": its folder cannot be flushed", errno);
    }
    if (fTreeFailed) x.Error(strPath + ": the directory tree cannot be walked (a folder is damaged, or a read failed)");
    return x.Errors().size() == nErrors;
}

// The destination: an existing folder, itself (not a link to one), that
// can be written. False with the reason on standard error otherwise.
bool OpenDestination(const ExtractOptions& options, ws::Folder* pRoot) {
    const std::string& strDirectory = options.strDirectory;
    std::string strWhy;
    ws::FileFacts facts;
    if (!ws::FactsOfPath(strDirectory, false, &facts)) {
        strWhy = std::string(strerror(errno)) + " (the folder must exist)";
    } else if (facts.kind == ws::KIND_LINK) {
        strWhy = "is a symbolic link: extract never writes through a link; name the folder itself";
    } else if (facts.kind != ws::KIND_FOLDER) {
        strWhy = std::string("is ") + NodeKind(facts.kind) + ", not a folder; nothing was written";
    } else if (!ws::MayWriteIn(strDirectory)) {
        strWhy = std::string("cannot be written: ") + strerror(errno) + "; nothing was extracted";
    } else if (!pRoot->Open(strDirectory)) {
        strWhy = strerror(errno);
    }
    if (pRoot->IsOpen()) return true;
    const std::string strText = strDirectory + ": " + strWhy;
    PrintError(strText);
    if (options.fJson) PrintJson(Json{{"image", options.strImage}, {"error", strText}});
    return false;
}

uint64_t BytesToExtract(FatVolume* pVolume, const std::vector<std::string>& paths) {
    uint64_t qwTotal = 0;
    for (const std::string& strPath : paths) {
        const std::u16string wstrPath = NormalizeImagePath(strPath);
        TreeEntry target;
        if (wstrPath.empty()) {
            qwTotal += FileBytesBelow(pVolume, nullptr);
        } else if (FindEntry(pVolume, wstrPath, &target) == ITEM_FOUND) {
            qwTotal += FileBytesBelow(pVolume, &target);
        }
    }
    return qwTotal;
}

// An extraction that ended early (a stop signal, or the destination's file
// system): what is there, in one line.
void ReportEnded(const ExtractOptions& options, const Extractor& x) {
    const std::string strDone = std::to_string(x.m_qwFiles) + (x.m_qwFiles == 1 ? " file was" : " files were") +
                                " extracted whole and flushed; the file being written was removed, and the rest "
                                "was not extracted";
    if (ws::StopRequested()) {
        PrintError(options.strDirectory + ": stopped by " + ws::StopSignalName(ws::StopSignal()) + ": " + strDone);
    } else {
        PrintError(options.strDirectory + ": the extraction ended (" + strerror(x.EndingErrno()) + "): " + strDone);
    }
}

}  // namespace

int RunExtract(const ExtractOptions& options) {
    // A stop signal from here on ends the extraction at its next write.
    ws::InstallStopHandlers();
    OpenedImage image;
    ImageVolume volume;
    if (!OpenImageTreeOrReport(options.strImage, options.fJson, &image, &volume)) return EXIT_FAILS;
    ws::Folder root;
    if (!OpenDestination(options, &root)) return EXIT_FAILS;
    Progress progress(ProgressWanted(options.fQuiet, options.fJson));
    if (progress.Enabled()) progress.Start(BytesToExtract(&volume.volume, options.paths));
    Extractor x(&volume.volume, &progress);
    bool fOk = true;
    for (const std::string& strPath : options.paths) {
        if (!x.Ended()) fOk = ExtractPath(x, &volume.volume, root, strPath) && fOk;
    }
    if (!root.Sync()) x.DestinationFailed(options.strDirectory + ": cannot be flushed", errno);
    progress.Finish();
    for (const std::string& strText : x.Errors()) PrintError(options.strImage + ": " + strText);
    if (x.Ended()) ReportEnded(options, x);
    fOk = fOk && !x.Ended() && x.Errors().empty();
    if (options.fJson) {
        Json j;
        j["image"] = options.strImage;
        j["directory"] = options.strDirectory;
        j["files"] = x.m_qwFiles;
        j["folders"] = x.m_qwFolders;
        j["bytes"] = x.m_qwBytes;
        j["errors"] = x.Errors();
        PrintJson(j);
    }
    return fOk ? EXIT_GOOD : EXIT_FAILS;
}
