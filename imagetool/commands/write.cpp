// plxce-image write: one image onto several disks in one run. Each disk is
// planned by plxce's own plans for the geometry plxce sees on it, and
// written by the restore's (or the flat write's) own phases; where the
// image's clusters would limit the partition, the disk is given the image
// repacked for its size (repacked_image.h) unless --as-unit. The image is
// read once for all disks (image_stream.h) and hashed as it is read; each
// disk has its writer thread, ends with a flush, the MBR written last (only
// once the whole image has matched its IMAGE.sha256, when it has one), and
// a verify.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

#include "imagetool/commands/commands.h"
#include "imagetool/engine/host_disk.h"
#include "imagetool/engine/image_open.h"
#include "imagetool/engine/image_stream.h"
#include "imagetool/engine/output.h"
#include "imagetool/engine/plans.h"
#include "imagetool/engine/progress.h"
#include "imagetool/engine/repacked_image.h"
#include "imagetool/engine/sha256.h"
#include "imagetool/engine/verify_compact.h"
#include "ondisk/le.h"
#include "restore/flat_write.h"
#include "restore/restore_writer.h"
#include "workstation/clock.h"
#include "workstation/file_io.h"
#include "workstation/stop.h"

namespace {

// What one disk of the run is to get, and what it got.
struct DiskJob {
    std::string strPath;
    HostDisk disk;
    DiskGeometry geometry{};
    DiskDescription description;
    bool fFlat = false;
    RestorePlan plan{};
    FlatPlan flat{};
    const RepackedImage* pRepacked = nullptr;  // the image as repacked for this disk, or none
    uint32_t dwImageSpc = 0;                   // the image's own cluster size
    std::string strRefusal;                    // why it is not written (found before any write)
    int nConsumer = -1;
    bool fWritten = false;
    bool fVerified = false;
    std::string strFailure;   // what failed while writing or verifying
    std::string strProduct;   // the operation's own failure texts
    std::string strWithheld;  // why the partition table was not written, when the source said so
    double dSeconds = 0;
};

// The image's IMAGE.sha256, as write checks it.
struct SumCheck {
    std::string strFile;
    bool fPresent = false;    // it holds a digest for the image
    std::string strExpected;  // that digest
};

struct WriteRun {
    explicit WriteRun(const WriteOptions& o) : options(o) {}
    const WriteOptions& options;
    OpenedImage image;
    SumCheck sum;
    // After the writers: the SHA-256 of the image as the stream read it
    // ("" with --no-sum, or with strDigestError when it could not be made).
    std::string strDigest;
    std::string strDigestError;
    std::vector<std::unique_ptr<DiskJob>> jobs;
    std::map<uint32_t, std::unique_ptr<RepackedImage>> repacked;  // by cluster size
    std::unique_ptr<ImageStream> pStream;
};

std::string HumanBytes(uint64_t qw) { return SizeText(static_cast<double>(qw), "bytes"); }

std::string Refused(const RestoreRefusal& refusal) {
    const std::string strDetail = ProductText(refusal.szDetail);
    return "plxce refuses it: " + ProductText(refusal.pszMessage) + (strDetail.empty() ? "" : " (" + strDetail + ")");
}

// The image repacked for dwSpc sectors per cluster, made once for every
// disk that needs it.
const RepackedImage* RepackedFor(WriteRun& run, uint32_t dwSpc, std::string* pstrError) {
    auto& pImage = run.repacked[dwSpc];
    if (!pImage) {
        auto pNew = std::make_unique<RepackedImage>();
        if (!pNew->Build(run.image, dwSpc, pstrError)) {
            run.repacked.erase(dwSpc);
            return nullptr;
        }
        pImage = std::move(pNew);
    }
    return pImage.get();
}

// Where the restore's layout of the image would leave part of the disk
// unused for the image's small clusters, the image repacked for the disk's
// size, planned as the restore plans it.
void PlanRepack(WriteRun& run, DiskJob& job, const RestoreTarget& target) {
    const uint32_t dwSpc = RepackClusterSize(job.plan, target);
    if (dwSpc == 0) return;
    std::string strError;
    const RepackedImage* pRepacked = RepackedFor(run, dwSpc, &strError);
    const std::string strWhat = "repacked to " + std::to_string(dwSpc) + "-sector clusters for this disk, ";
    if (pRepacked == nullptr) {
        job.strRefusal = strWhat + "the image cannot be laid out: " + strError + " (--as-unit writes it as plxce does)";
        return;
    }
    OpenedImage repacked;
    const RepackedImage::Reading reading{pRepacked, run.image.reader.Store()};
    RestoreRefusal refusal;
    if (!pRepacked->Open(&repacked, run.image.reader.Path(), &reading, &strError)) {
        job.strRefusal = strWhat + strError;
        return;
    }
    if (PlanRestore(repacked.reader.Store(), repacked.reader.Length(), target, PlanHooks{}, &job.plan, &refusal) !=
        PLAN_COMPACT) {
        job.strRefusal = strWhat + Refused(refusal) + " (--as-unit writes it as plxce does)";
        return;
    }
    job.pRepacked = pRepacked;
}

// The plans of plxce for the image onto the disk, as plxce sees the disk.
void PlanJob(WriteRun& run, DiskJob& job) {
    const DiskGeometry& g = job.geometry;
    const RestoreTarget target{g.dwSectorsPerTrack, g.dwHeads, g.dwCylinders, g.dwBytesPerSector};
    // A headerless disk file goes to the flat write, as verify takes it.
    PlanResult result = PLAN_FLAT;
    RestoreRefusal refusal;
    if (run.image.fHeader || run.image.kind == KIND_COMPACT) {
        result =
            PlanRestore(run.image.reader.Store(), run.image.reader.Length(), target, PlanHooks{}, &job.plan, &refusal);
    }
    if (result == PLAN_REFUSED) {
        job.strRefusal = Refused(refusal);
        return;
    }
    if (result == PLAN_FLAT) {
        job.fFlat = true;
        FlatRefusal flatRefusal;
        if (!PlanFlatWrite(run.image.reader.Store(), run.image.reader.Length(),
                           FlatTarget{g.dwBytesPerSector, g.dwTotalSectors}, FlatPlanHooks{}, &job.flat,
                           &flatRefusal)) {
            job.strRefusal = "plxce -writeflat refuses it: " + ProductText(flatRefusal.pszMessage);
        }
        return;
    }
    job.dwImageSpc = job.plan.imagePbr[BPB_SecPerClus];
    if (!run.options.fAsUnit) PlanRepack(run, job, target);
}

// A disk must be neither the image nor a disk given before.
void CheckIdentity(const WriteRun& run, DiskJob& job) {
    if (job.disk.IsFile(run.image.reader.Device(), run.image.reader.Inode())) {
        job.strRefusal = "is the image itself";
        return;
    }
    for (const auto& pOther : run.jobs) {
        if (job.disk.SharesIdentityWith(pOther->disk)) {
            job.strRefusal = "is the same disk as " + pOther->strPath;
            return;
        }
    }
}

// Opens every disk, refuses what must not be written, and plans the rest.
// False when any disk is refused.
bool PrepareJobs(WriteRun& run) {
    const std::map<dev_t, std::string> systemDisks = FindSystemDisks();
    bool fAllGood = true;
    for (const std::string& strPath : run.options.disks) {
        auto pJob = std::make_unique<DiskJob>();
        DiskJob& job = *pJob;
        job.strPath = strPath;
        std::string strError;
        if (job.disk.Open(strPath, true, systemDisks, &job.strRefusal)) CheckIdentity(run, job);
        if (job.strRefusal.empty()) {
            job.description = job.disk.Describe();
            if (job.description.fBlockDevice && !job.description.fRemovable && !run.options.fForce) {
                job.strRefusal = "is not a removable disk (sysfs says so): give --force to write it all the same";
            } else if (!job.disk.PlxceGeometry(GeometryOptions{}, &job.geometry, &strError)) {
                job.strRefusal = strError;
            } else {
                PlanJob(run, job);
            }
        }
        fAllGood = fAllGood && job.strRefusal.empty();
        run.jobs.push_back(std::move(pJob));
    }
    return fAllGood;
}

std::string LayoutText(const DiskJob& job) {
    if (job.fFlat) return "flat: " + HumanBytes(job.flat.qwSectorCount * SECTOR_BYTES) + " from sector 0";
    const RestoreLayout& layout = job.plan.layout;
    // In tenths of a per cent, never rounded up to a whole disk.
    const uint64_t qwTenths = uint64_t(layout.dwPartitionSectors) * 1000 / (job.disk.Bytes() / SECTOR_BYTES);
    char sz[64];
    snprintf(sz, sizeof(sz), "%llu.%llu %%", static_cast<unsigned long long>(qwTenths / 10),
             static_cast<unsigned long long>(qwTenths % 10));
    std::string str = HumanBytes(static_cast<uint64_t>(layout.dwPartitionSectors) * SECTOR_BYTES) + " partition (" +
                      sz + " of the disk), " + HumanBytes(static_cast<uint64_t>(layout.bSecPerClus) * SECTOR_BYTES) +
                      " clusters";
    if (job.pRepacked) str += " (repacked from " + HumanBytes(uint64_t(job.dwImageSpc) * SECTOR_BYTES) + ")";
    return str;
}

std::string DiskText(const DiskJob& job) {
    const DiskDescription& d = job.description;
    std::string str = d.fBlockDevice ? (d.strModel.empty() ? "disk" : d.strModel) : "disk file";
    if (d.fBlockDevice) str += ", serial " + (d.strSerial.empty() ? std::string("unknown") : d.strSerial);
    return str + ", " + HumanBytes(d.qwBytes) + " (" + std::to_string(d.qwBytes) + " bytes)";
}

// What the image's bytes are checked against, under the listing.
void PrintSumPlan(const WriteRun& run) {
    const std::string strImage = run.image.reader.Path();
    if (run.sum.fPresent) {
        std::cerr << "Every byte is checked against " << TerminalText(run.sum.strFile)
                  << " as it is read: no disk is given its partition table unless all match\n";
    } else if (run.options.fNoSum) {
        PrintError(strImage + ": --no-sum: its data is not checked against " + run.sum.strFile);
    } else {
        PrintError(strImage + ": no " + run.sum.strFile +
                   " beside it, so its data is not checked (plxce-image sum writes one)");
    }
}

// The disks, what each is, and what it will get; then the question.
// False when the technician does not answer yes.
bool Confirm(const WriteRun& run, int* pnExit) {
    const size_t n = run.jobs.size();
    std::cerr << "Write " << run.image.reader.Path() << " (" << HumanBytes(run.image.reader.Length()) << ") onto " << n
              << (n == 1 ? " disk:\n" : " disks:\n");
    for (const auto& pJob : run.jobs) {
        std::cerr << "  " << TerminalText(pJob->strPath) << "  " << TerminalText(DiskText(*pJob)) << ": "
                  << LayoutText(*pJob) << "\n";
    }
    PrintSumPlan(run);
    if (run.options.fYes) return true;
    if (isatty(STDIN_FILENO) != 1) {
        PrintError("standard input is not a terminal to ask on: give --yes to write without the question");
        *pnExit = EXIT_USAGE;
        return false;
    }
    std::cerr << "Write " << run.image.reader.Path() << " onto " << n << (n == 1 ? " disk" : " disks") << "? [y/N] ";
    std::cerr.flush();
    std::string strAnswer;
    std::getline(std::cin, strAnswer);
    strAnswer.erase(std::remove_if(strAnswer.begin(), strAnswer.end(), isspace), strAnswer.end());
    std::transform(strAnswer.begin(), strAnswer.end(), strAnswer.begin(), tolower);
    if (strAnswer == "y" || strAnswer == "yes") return true;
    PrintError("nothing was written");
    *pnExit = EXIT_FAILS;
    return false;
}

// A disk writer's view of the image, a byte store: the bytes its plan
// copies, taken from the shared stream (through the repacked image when it
// has one); the stream stops waiting for it once it has read its last byte.
struct StreamCursor {
    ImageStream* pStream;
    int nConsumer;
    const RepackedImage* pRepacked;
    uint64_t qwEnd;  // the image's length
    ImageStream::Cursor cursor{pStream, nConsumer};
    bool fDone = false;

    void Done() {
        if (!fDone) pStream->Done(nConsumer);
        fDone = true;
    }
    static int ReadAt(void* pContext, uint64_t qwOffset, void* pBuffer, size_t cb) {
        auto* p = static_cast<StreamCursor*>(pContext);
        if (qwOffset > p->qwEnd || cb > p->qwEnd - qwOffset) return IO_DAMAGED;
        if (cb == 0) return IO_OK;
        const int nRead = p->pRepacked ? p->pRepacked->ReadAt(qwOffset, pBuffer, cb, p->cursor.Store())
                                       : p->cursor.ReadAt(qwOffset, pBuffer, cb);
        if (qwOffset + cb >= p->qwEnd) p->Done();
        return nRead;
    }
    static int Size(void* pContext, uint64_t* pqwBytes) {
        *pqwBytes = static_cast<const StreamCursor*>(pContext)->qwEnd;
        return IO_OK;
    }
};

// What the phases report for one disk: their failure texts, and progress.
struct JobReports {
    DiskJob* pJob;
    Progress* pProgress;
    uint64_t qwLastSectors = 0;

    static void Text(void* pContext, RestoreChannel channel, LPCWSTR pszText) {
        if (channel == RESTORE_INFO) return;
        std::string& str = static_cast<JobReports*>(pContext)->pJob->strProduct;
        str += (str.empty() ? "" : "; ") + ProductText(pszText);
    }
    static void Copied(void* pContext, uint64_t qwDone, uint64_t) {
        auto* p = static_cast<JobReports*>(pContext);
        p->pProgress->Add((qwDone - p->qwLastSectors) * SECTOR_BYTES);
        p->qwLastSectors = qwDone;
    }
};

// After the flush: the disk read back (past the cache) and compared with
// what the restore or the flat write of the image writes onto it.
void VerifyJob(const OpenedImage& original, DiskJob& job, ProgressBoard& board, size_t nLine) {
    job.disk.DropCache();
    std::string strError;
    ImageReader disk;
    OpenedImage image, source;
    const int fd = dup(job.disk.Fd());
    if (fd < 0 || !disk.OpenDescriptor(fd, job.strPath, &strError) || !ReopenImage(original, &source, &strError)) {
        job.strFailure = "cannot be read back: " + strError;
        return;
    }
    Progress progress(&board, nLine, "verifying");
    if (job.fFlat) {
        job.fVerified = VerifyFlatImage(source, disk, &progress, &strError);
        if (!job.fVerified) job.strFailure = "verify: " + strError;
        return;
    }
    const RepackedImage::Reading reading{job.pRepacked, source.reader.Store()};
    if (job.pRepacked) {
        if (!job.pRepacked->Open(&image, original.reader.Path(), &reading, &strError)) {
            job.strFailure = "verify: " + strError;
            return;
        }
    }
    CompactVerification result;
    if (!VerifyCompactImage(job.pRepacked ? image : source, disk, std::nullopt, std::nullopt, &progress, &result,
                            &strError)) {
        job.strFailure = "verify: " + strError;
        return;
    }
    progress.Finish();
    job.fVerified = result.fEqual;
    if (!result.fEqual) {
        job.strFailure =
            "verify: does not hold what was written: " + (result.strPath.empty() ? "" : result.strPath + ": ") +
            result.strWhat;
    }
}

// What a failed write left on the disk: nothing, an incomplete disk
// without a partition table (sector 0 is cleared first and written last),
// or, when only the last flush failed, a partition table over bytes that may
// not all be there.
std::string LeftBehind(const DiskJob& job) {
    if (job.disk.BytesWritten() == 0) return "nothing was written to it";
    uint8_t mbr[SECTOR_BYTES] = {};
    const bool fTable = ws::PreadFull(job.disk.Fd(), mbr, SECTOR_BYTES, 0) == static_cast<int64_t>(SECTOR_BYTES) &&
                        LeGet16(mbr, BOOT_SIG_OFFSET) == BOOT_SIGNATURE;
    return fTable ? "its last flush failed: it must not be used before it is written again"
                  : "the disk is incomplete and holds no partition table";
}

// What writing one disk takes besides its job: where the copy reads the
// image, and what the partition table waits for.
struct DiskWriteSource {
    const OpenedImage* pImage = nullptr;  // the image (the verify reads it again, through a reader of its own)
    ByteStore reader{};                   // the copy's bytes of the image, or of its repacked form
    // The copy reads no more: called before the table is asked for, and
    // when the write ends. May be empty.
    std::function<void()> fnReadEnd;
    // Whether the partition table may be written now; false with why.
    // Empty: it may.
    std::function<bool(std::string*)> fnTableAllowed;
};

// The restore's question before the partition table, for one disk.
struct TableGate {
    const DiskWriteSource* pSource;
    DiskJob* pJob;
    static int Ask(void* pContext) {
        auto* p = static_cast<TableGate*>(pContext);
        if (p->pSource->fnReadEnd) p->pSource->fnReadEnd();
        if (!p->pSource->fnTableAllowed || p->pSource->fnTableAllowed(&p->pJob->strWithheld)) return IO_OK;
        return IO_DAMAGED;
    }
};

// Writes one disk from the source with the restore's or the flat write's
// phases (flushed, the partition table last and only when the source
// allows it), then verifies it unless --no-verify; its progress on line
// nLine of the board. The outcome is in the job.
void WriteDisk(DiskJob& job, const DiskWriteSource& source, const WriteOptions& options, ProgressBoard& board,
               size_t nLine) {
    const auto start = std::chrono::steady_clock::now();
    Progress progress(&board, nLine, "writing");
    JobReports reports{&job, &progress};
    const RestoreReports hooks{&reports, JobReports::Text, JobReports::Copied, nullptr};
    TableGate gate{&source, &job};
    RestoreDisk disk = job.disk.AsRestoreDisk(job.geometry);
    disk.pfnBeforeTable = TableGate::Ask;
    disk.pTableContext = &gate;
    if (job.fFlat) {
        progress.Start(job.flat.qwSectorCount * SECTOR_BYTES);
        job.fWritten = WriteFlatData(disk, source.reader, job.flat, hooks) == FLAT_OK;
    } else {
        progress.Start(job.plan.qwCopySectors * SECTOR_BYTES);
        RestoreWriteOptions restoreOptions;
        restoreOptions.fFixedVolumeId = options.volumeId.has_value();
        restoreOptions.dwVolumeId = options.volumeId.value_or(0);
        restoreOptions.pfnTickCount = ws::TickCount;
        job.fWritten = WriteRestore(disk, source.reader, job.plan, restoreOptions, hooks);
    }
    if (source.fnReadEnd) source.fnReadEnd();
    progress.Finish();
    if (!job.fWritten) {
        const std::string strCause = job.disk.LastFailure();
        job.strFailure = job.strWithheld.empty()
                             ? job.strProduct + (strCause.empty() ? "" : " (" + strCause + ")") + "; " + LeftBehind(job)
                             : job.strWithheld + "; " + LeftBehind(job);
    } else if (!options.fNoVerify) {
        VerifyJob(*source.pImage, job, board, nLine);
    }
    job.dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Whether the image the stream has read matches its IMAGE.sha256 (waiting
// until the stream has hashed all of it); true without a sum to check.
bool SumAllows(WriteRun& run, std::string* pstrWhy) {
    if (!run.sum.fPresent) return true;
    std::string strHex, strError;
    const bool fHashed = run.pStream->WaitForDigest(&strHex, &strError);
    if (ws::StopRequested()) {
        *pstrWhy = std::string("stopped by ") + ws::StopSignalName(ws::StopSignal());
    } else if (!fHashed) {
        *pstrWhy = "the image " + strError + ", so it cannot be checked against " + run.sum.strFile;
    } else if (strHex != run.sum.strExpected) {
        *pstrWhy = "the image does not match " + run.sum.strFile;
    }
    return fHashed && strHex == run.sum.strExpected && pstrWhy->empty();
}

// One disk's writer: its cursor on the shared stream (through the repacked
// image when it has one), its table held back until the image matched.
void RunJob(WriteRun& run, DiskJob& job, ProgressBoard& board, size_t nLine) {
    const uint64_t qwLength = job.pRepacked ? job.pRepacked->Length() : run.image.reader.Length();
    StreamCursor cursor{run.pStream.get(), job.nConsumer, job.pRepacked, qwLength};
    DiskWriteSource source;
    source.pImage = &run.image;
    source.reader = ByteStore{&cursor, StreamCursor::ReadAt, nullptr, StreamCursor::Size, nullptr};
    source.fnReadEnd = [&cursor] { cursor.Done(); };
    source.fnTableAllowed = [&run](std::string* pstrWhy) { return SumAllows(run, pstrWhy); };
    WriteDisk(job, source, run.options, board, nLine);
}

// Where each disk's copy starts reading the image.
uint64_t FirstOffsetOf(const DiskJob& job) {
    return job.fFlat       ? job.flat.qwDataOffset
           : job.pRepacked ? job.pRepacked->FirstSourceOffset()
                           : job.plan.qwRootOffset;
}

// The stream of the image for every disk (from its first byte, hashed,
// unless --no-sum), then one writer thread each.
void WriteAll(WriteRun& run) {
    const bool fHash = !run.options.fNoSum;
    uint64_t qwStart = run.image.reader.Length();
    for (const auto& pJob : run.jobs) qwStart = std::min(qwStart, FirstOffsetOf(*pJob));
    run.pStream = std::make_unique<ImageStream>(run.image.reader.Fd(), fHash ? 0 : qwStart, run.image.reader.Length());
    if (fHash) run.pStream->HashAll();
    run.pStream->StopWhen([] { return ws::StopRequested(); });
    for (const auto& pJob : run.jobs) pJob->nConsumer = run.pStream->AddConsumer(FirstOffsetOf(*pJob));
    std::vector<std::string> labels;
    for (const auto& pJob : run.jobs) labels.push_back(TerminalText(pJob->strPath));
    ProgressBoard board(ProgressWanted(run.options.fQuiet, run.options.fJson), labels);
    run.pStream->Start();
    std::vector<std::thread> writers;
    for (size_t i = 0; i < run.jobs.size(); ++i) {
        writers.emplace_back([&run, &board, i] { RunJob(run, *run.jobs[i], board, i); });
    }
    for (std::thread& t : writers) t.join();
    board.Finish();
}

Json JobJson(const WriteRun& run, const DiskJob& job, bool fVerify) {
    Json j{{"disk", job.strPath}};
    j["model"] = job.description.fBlockDevice ? Json(job.description.strModel) : Json(nullptr);
    j["serial"] = job.description.strSerial.empty() ? Json(nullptr) : Json(job.description.strSerial);
    j["bytes"] = job.disk.Bytes();
    if (!job.strRefusal.empty()) {
        j["refused"] = job.strRefusal;
        return j;
    }
    j["kind"] = job.fFlat ? "flat" : "compact";
    if (job.fFlat) {
        j["layout"] = Json{{"sectorsWritten", job.flat.qwSectorCount}};
    } else {
        const RestoreLayout& layout = job.plan.layout;
        j["layout"] =
            Json{{"partitionStart", job.geometry.dwSectorsPerTrack},
                 {"partitionSectors", layout.dwPartitionSectors},
                 {"sectorsPerCluster", layout.bSecPerClus},
                 {"coverage", layout.dwPartitionSectors / static_cast<double>(job.disk.Bytes() / SECTOR_BYTES)},
                 {"repackedFrom", job.pRepacked ? Json(job.dwImageSpc) : Json(nullptr)}};
    }
    j["imageSha256"] = run.strDigest.empty() ? Json(nullptr) : Json(run.strDigest);
    j["written"] = job.fWritten;
    j["verified"] = fVerify && job.fWritten ? Json(job.fVerified) : Json(nullptr);
    j["error"] = job.strFailure.empty() ? Json(nullptr) : Json(job.strFailure);
    j["seconds"] = job.dSeconds;
    return j;
}

// Whether the image matched its sum, in JSON.
Json SumJson(const WriteRun& run, bool fWritten) {
    const bool fChecked = fWritten && run.sum.fPresent && !ws::StopRequested();
    Json j{{"file", run.sum.strFile}, {"present", run.sum.fPresent}, {"checked", fChecked}};
    j["matches"] = fChecked && run.strDigestError.empty() ? Json(run.strDigest == run.sum.strExpected) : Json(nullptr);
    j["expected"] = run.sum.fPresent ? Json(run.sum.strExpected) : Json(nullptr);
    j["error"] = fChecked && !run.strDigestError.empty() ? Json(run.strDigestError) : Json(nullptr);
    return j;
}

// After the writers: the image's digest, and the line that says that the
// image did not match its sum (which then held back every partition table).
void TakeDigest(WriteRun& run) {
    if (run.options.fNoSum) return;
    if (!run.pStream->WaitForDigest(&run.strDigest, &run.strDigestError)) run.strDigest.clear();
    if (!run.sum.fPresent || ws::StopRequested()) return;
    const std::string strImage = run.image.reader.Path();
    if (!run.strDigestError.empty()) {
        PrintError(strImage + ": cannot be checked against " + run.sum.strFile + ": it " + run.strDigestError +
                   "; no disk was given a partition table");
    } else if (run.strDigest != run.sum.strExpected) {
        PrintError(strImage + " does not match " + run.sum.strFile + ": the sum file holds " + run.sum.strExpected +
                   ", the image's bytes give " + run.strDigest + "; no disk was given a partition table");
    }
}

// One line per disk, or the JSON summary; the exit status.
int ReportResults(const WriteRun& run, bool fRefused) {
    const bool fVerify = !run.options.fNoVerify;
    bool fSound = !fRefused;
    Json disks = Json::array();
    for (const auto& pJob : run.jobs) {
        const DiskJob& job = *pJob;
        const bool fGood = !fRefused && job.fWritten && (!fVerify || job.fVerified);
        fSound = fSound && fGood;
        disks.push_back(JobJson(run, job, fVerify));
        if (run.options.fJson) continue;
        if (!job.strRefusal.empty()) {
            PrintError(job.strPath + ": " + job.strRefusal);
        } else if (fRefused) {
            PrintError(job.strPath + ": not written (another disk is refused)");
        } else if (!fGood) {
            PrintError(job.strPath + ": FAILED: " + job.strFailure);
        } else {
            char sz[32];
            snprintf(sz, sizeof(sz), "%.1f s", job.dSeconds);
            std::cout << job.strPath << ": written" << (fVerify ? " and verified" : "") << ": " << LayoutText(job)
                      << ", " << sz << "\n";
        }
    }
    if (run.options.fJson) {
        Json j{{"image", run.image.reader.Path()}, {"asUnit", run.options.fAsUnit}, {"disks", disks}};
        j["sum"] = SumJson(run, !fRefused);
        j["imageBytesRead"] = run.pStream ? Json(run.pStream->BytesStreamed()) : Json(0);
        j["imageBytesReadAgain"] = run.pStream ? Json(run.pStream->BytesReadAgain()) : Json(0);
        j["sound"] = fSound;
        PrintJson(j);
    }
    return fSound ? EXIT_GOOD : EXIT_FAILS;
}

// The image's IMAGE.sha256, unless --no-sum. False, with the failure
// reported, when it is there but holds no digest for the image.
bool ReadSum(WriteRun& run) {
    const std::string& strImage = run.options.strImage;
    run.sum.strFile = SumFilePath(strImage);
    if (run.options.fNoSum) return true;
    std::string strError;
    const int nRead = ReadSumFile(strImage, &run.sum.strExpected, &strError);
    if (nRead < 0) {
        ReportFailure(strImage, strError + ": give --no-sum to write the image without checking it", run.options.fJson);
        return false;
    }
    run.sum.fPresent = nRead == 1;
    return true;
}

// A stop signal that came while the disks were planned or the question
// was asked: nothing is written.
bool StoppedBeforeWriting(const WriteOptions& options) {
    if (!ws::StopRequested()) return false;
    const std::string strText =
        std::string("stopped by ") + ws::StopSignalName(ws::StopSignal()) + "; nothing was written";
    PrintError(strText);
    if (options.fJson) PrintJson(Json{{"image", options.strImage}, {"error", strText}});
    return true;
}

}  // namespace

int RunWrite(const WriteOptions& options) {
    // A stop signal from here on ends the run at its next disk request (or
    // before the first, with nothing written), never in the middle of one.
    ws::InstallStopHandlers();
    WriteRun run(options);
    std::string strError;
    if (!OpenImage(options.strImage, &run.image, &strError)) {
        ReportFailure(options.strImage, strError, options.fJson);
        return EXIT_FAILS;
    }
    if (!ReadSum(run)) return EXIT_FAILS;
    if (!run.image.fHeader) {
        // A headerless file is flat when it holds a disk, as verify takes it.
        ImageVolume probe;
        (void)OpenImageVolume(&run.image, &probe, &strError);
    }
    if (!PrepareJobs(run)) return ReportResults(run, true);
    int nExit = EXIT_GOOD;
    if (StoppedBeforeWriting(options)) return EXIT_FAILS;
    if (!Confirm(run, &nExit)) {
        if (StoppedBeforeWriting(options)) return EXIT_FAILS;
        if (options.fJson) PrintJson(Json{{"image", options.strImage}, {"error", "not confirmed"}});
        return nExit;
    }
    if (StoppedBeforeWriting(options)) return EXIT_FAILS;
    WriteAll(run);
    TakeDigest(run);
    return ReportResults(run, false);
}
