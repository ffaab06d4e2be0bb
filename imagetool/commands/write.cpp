// plxce-image write: one image onto several disks in one run. Each disk is
// planned by plxce's own plans for the geometry plxce sees on it, and
// written by the restore's (or the flat write's) own phases; where the
// image's clusters would limit the partition, the disk is given the image
// repacked for its size (repacked_image.h) unless --as-unit. The image is
// read once for all disks (image_stream.h) and hashed as it is read; each
// disk has its writer thread, ends with a flush, the MBR written last (only
// once the whole image has matched its IMAGE.sha256, when it has one), and
// a verify.

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

#include "imagetool/commands/commands.h"
#include "imagetool/commands/disk_job.h"
#include "imagetool/engine/image_stream.h"
#include "imagetool/engine/output.h"
#include "imagetool/engine/progress.h"
#include "workstation/files.h"
#include "workstation/stop.h"

namespace {

struct WriteRun {
    explicit WriteRun(const WriteOptions& o) : options(o) { image.fAsUnit = o.fAsUnit; }
    const WriteOptions& options;
    WriteImage image;
    // After the writers: the SHA-256 of the image as the stream read it
    // ("" with --no-sum, or with strDigestError when it could not be made).
    std::string strDigest;
    std::string strDigestError;
    std::vector<std::unique_ptr<DiskJob>> jobs;
    std::unique_ptr<ImageStream> pStream;
};

std::string HumanBytes(uint64_t qw) { return SizeText(static_cast<double>(qw), "bytes"); }

// Opens every disk, refuses what must not be written, and plans the rest.
// False when any disk is refused.
bool PrepareJobs(WriteRun& run) {
    const SystemDisks systemDisks = FindSystemDisks();
    DiskRules rules;
    rules.fForce = run.options.fForce;
    rules.pImage = &run.image.image.reader.Key();
    bool fAllGood = true;
    std::vector<const DiskJob*> others;
    for (const std::string& strPath : run.options.disks) {
        auto pJob = std::make_unique<DiskJob>();
        if (OpenDiskJob(strPath, systemDisks, rules, pJob.get())) (void)PlanDiskJob(run.image, others, pJob.get());
        fAllGood = fAllGood && pJob->strRefusal.empty();
        others.push_back(pJob.get());
        run.jobs.push_back(std::move(pJob));
    }
    return fAllGood;
}

// What the image's bytes are checked against, under the listing.
void PrintSumPlan(const WriteRun& run) {
    const std::string strImage = run.image.image.reader.Path();
    if (run.image.sum.fPresent) {
        std::cerr << "Every byte is checked against " << TerminalText(run.image.sum.strFile)
                  << " as it is read: no disk is given its partition table unless all match\n";
    } else if (run.options.fNoSum) {
        PrintError(strImage + ": --no-sum: its data is not checked against " + run.image.sum.strFile);
    } else {
        PrintError(strImage + ": no " + run.image.sum.strFile +
                   " beside it, so its data is not checked (plxce-image sum writes one)");
    }
}

// The disks, what each is, and what it will get; then the question.
// False when the technician does not answer yes.
bool Confirm(const WriteRun& run, int* pnExit) {
    const size_t n = run.jobs.size();
    std::cerr << "Write " << run.image.image.reader.Path() << " (" << HumanBytes(run.image.image.reader.Length())
              << ") onto " << n << (n == 1 ? " disk:\n" : " disks:\n");
    for (const auto& pJob : run.jobs) {
        std::cerr << "  " << TerminalText(pJob->strPath) << "  " << TerminalText(DiskText(*pJob)) << ": "
                  << LayoutText(*pJob) << "\n";
    }
    PrintSumPlan(run);
    if (run.options.fYes) return true;
    if (!ws::IsTerminal(ws::StandardHandle(0))) {
        PrintError("standard input is not a terminal to ask on: give --yes to write without the question");
        *pnExit = EXIT_USAGE;
        return false;
    }
    std::cerr << "Write " << run.image.image.reader.Path() << " onto " << n << (n == 1 ? " disk" : " disks")
              << "? [y/N] ";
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

// One disk's writer: its cursor on the shared stream (through the repacked
// image when it has one), its table held back until the image matched.
void RunJob(WriteRun& run, DiskJob& job, ProgressBoard& board, size_t nLine) {
    StreamCursor cursor{run.pStream.get(), job.nConsumer, job.pRepacked, CopiedLengthOf(run.image, job)};
    DiskWriteSource source;
    source.pImage = &run.image.image;
    source.reader = cursor.Store();
    source.fnReadEnd = [&cursor] { cursor.Done(); };
    source.fnTableAllowed = [&run](std::string* pstrWhy) { return SumAllows(run.image.sum, *run.pStream, pstrWhy); };
    WriteDisk(job, source, run.options, board, nLine);
}

// The stream of the image for every disk (from its first byte, hashed,
// unless --no-sum), then one writer thread each.
void WriteAll(WriteRun& run) {
    const bool fHash = !run.options.fNoSum;
    uint64_t qwStart = run.image.image.reader.Length();
    for (const auto& pJob : run.jobs) qwStart = std::min(qwStart, FirstOffsetOf(*pJob));
    run.pStream = std::make_unique<ImageStream>(run.image.image.reader.Handle(), fHash ? 0 : qwStart,
                                                run.image.image.reader.Length(),
                                                ImageStream::RingBlocksFor(run.jobs.size(), 1));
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
    j["layout"] = LayoutJson(job);
    j["imageSha256"] = run.strDigest.empty() ? Json(nullptr) : Json(run.strDigest);
    j["written"] = job.fWritten;
    j["verified"] = fVerify && job.fWritten ? Json(job.fVerified) : Json(nullptr);
    j["error"] = job.strFailure.empty() ? Json(nullptr) : Json(job.strFailure);
    j["seconds"] = job.dSeconds;
    return j;
}

// Whether the image matched its sum, in JSON.
Json SumJson(const WriteRun& run, bool fWritten) {
    const bool fChecked = fWritten && run.image.sum.fPresent && !ws::StopRequested();
    Json j{{"file", run.image.sum.strFile}, {"present", run.image.sum.fPresent}, {"checked", fChecked}};
    j["matches"] =
        fChecked && run.strDigestError.empty() ? Json(run.strDigest == run.image.sum.strExpected) : Json(nullptr);
    j["expected"] = run.image.sum.fPresent ? Json(run.image.sum.strExpected) : Json(nullptr);
    j["error"] = fChecked && !run.strDigestError.empty() ? Json(run.strDigestError) : Json(nullptr);
    return j;
}

// After the writers: the image's digest, and the line that says that the
// image did not match its sum (which then held back every partition table).
void TakeDigest(WriteRun& run) {
    if (run.options.fNoSum) return;
    if (!run.pStream->WaitForDigest(&run.strDigest, &run.strDigestError)) run.strDigest.clear();
    if (!run.image.sum.fPresent || ws::StopRequested()) return;
    const std::string strImage = run.image.image.reader.Path();
    if (!run.strDigestError.empty()) {
        PrintError(strImage + ": cannot be checked against " + run.image.sum.strFile + ": it " + run.strDigestError +
                   "; no disk was given a partition table");
    } else if (run.strDigest != run.image.sum.strExpected) {
        PrintError(strImage + " does not match " + run.image.sum.strFile + ": the sum file holds " +
                   run.image.sum.strExpected + ", the image's bytes give " + run.strDigest +
                   "; no disk was given a partition table");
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
        Json j{{"image", run.image.image.reader.Path()}, {"asUnit", run.options.fAsUnit}, {"disks", disks}};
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
    std::string strError;
    if (ReadImageSum(run.options.strImage, run.options.fNoSum, &run.image.sum, &strError)) return true;
    ReportFailure(run.options.strImage, strError + ": give --no-sum to write the image without checking it",
                  run.options.fJson);
    return false;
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
    if (!OpenWriteImage(options.strImage, &run.image, &strError)) {
        ReportFailure(options.strImage, strError, options.fJson);
        return EXIT_FAILS;
    }
    if (!ReadSum(run)) return EXIT_FAILS;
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
