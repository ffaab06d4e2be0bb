// plxce-image station: a duplication station. The image (and its sum) is
// checked once; then every whole disk that appears, and that write would
// take, is written, flushed and verified as it arrives, several at once,
// each in a slot of its own with its own stream of the image (hashed, its
// partition table held back until the image read for it matched its
// IMAGE.sha256). The disks there at the start are never touched. Arrivals
// come on Linux from the kernel's uevents through libudev, or from
// /sys/block read at intervals, and on Windows from the disks enumerated
// again at intervals (StationWait, station.h); which disks are new is one
// reading of the system's list either way (station_arrivals.h).
//
// Stopping: the first interrupt (SIGINT, Ctrl+C) stops taking disks and
// lets the writes running end; then the workstation's stop handler
// (workstation/stop.h) takes over, so that a second one (or a first stop
// of another kind: SIGTERM, SIGHUP, Ctrl+Break, the console's closing)
// abandons them: every request of every disk fails from then on, and each
// is left without a partition table, which is written last.
#include <cerrno>
#include <cstring>

#include "imagetool/commands/station.h"
#include "imagetool/engine/new_file.h"
#include "imagetool/engine/sha256.h"
#include "workstation/stop.h"

namespace {

size_t Running(const Station& st) {
    size_t n = 0;
    for (const auto& pSd : st.slots) n += pSd ? 1 : 0;
    return n;
}

// The image, its sum, and what it is checked against, once: a sum that
// does not match, or an image plxce would not read, starts no station.
bool CheckImage(Station& st) {
    const std::string& strImage = st.options.strImage;
    std::string strError;
    if (!OpenWriteImage(strImage, &st.image, &strError) ||
        !ReadImageSum(strImage, st.options.fNoSum, &st.image.sum, &strError)) {
        return ReportFailure(strImage, strError, false);
    }
    st.image.fAsUnit = st.options.fAsUnit;
    ImageVolume volume;
    if (!OpenImageVolume(&st.image.image, &volume, &strError)) return ReportFailure(strImage, strError, false);
    if (volume.fCompactLayout && !volume.fLaid) {
        return ReportFailure(strImage, "plxce's restore refuses its directory tree: " + volume.strTreeRefusal, false);
    }
    st.imageOpen = ws::RegisterImageFile(st.image.image.reader.Handle(), &strError);
    if (!st.image.sum.fPresent) {
        PrintError(strImage + (st.options.fNoSum
                                   ? ": --no-sum: its data is not checked against " + st.image.sum.strFile
                                   : ": no " + st.image.sum.strFile +
                                         " beside it, so its data is not checked (plxce-image sum writes one)"));
        return true;
    }
    Progress progress(ProgressWanted(st.options.fQuiet, false));
    progress.Start(st.image.image.reader.Length());
    std::string strHex;
    if (!HashFile(st.image.image.reader, &progress, &strHex, &strError))
        return ReportFailure(strImage, strError, false);
    progress.Finish();
    if (strHex == st.image.sum.strExpected) return true;
    return ReportFailure(strImage,
                         "does not match " + st.image.sum.strFile + ": the sum file holds " + st.image.sum.strExpected +
                             ", the image's bytes give " + strHex + "; no disk is written",
                         false);
}

// The log, opened once to append: a regular file of its own name (never
// through a link), neither the image nor ever taken for a disk.
bool OpenLog(Station& st) {
    if (!st.options.log) return true;
    const std::string& strLog = *st.options.log;
    ws::FileFacts facts;
    if (ws::FactsOfPath(strLog, false, &facts) && facts.kind != ws::KIND_REGULAR) {
        return ReportFailure(strLog, std::string("is ") + NodeKind(facts.kind) + ": the log is a regular file", false);
    }
    if (SameFile(strLog, st.options.strImage)) return ReportFailure(strLog, "is the image", false);
    st.log.Reset(ws::OpenForAppending(strLog));
    std::string strReason;
    if (!st.log.IsOpen() || !ws::FactsOf(st.log.Handle(), &facts)) return ReportFailure(strLog, strerror(errno), false);
    if (facts.kind != ws::KIND_REGULAR) return ReportFailure(strLog, "is not a regular file", false);
    st.logOpen = ws::RegisterImageFile(st.log.Handle(), &strReason);
    return st.logOpen ? true : ReportFailure(strLog, strReason, false);
}

// "1 disk", "2 disks".
std::string Count(size_t n, const char* pszOne, const char* pszMany) {
    return std::to_string(n) + " " + (n == 1 ? pszOne : pszMany);
}

// What the station takes, said once it is ready.
void PrintStart(Station& st) {
    const StationOptions& o = st.options;
    std::string strTakes = o.fForce ? "every new disk" : "every new removable disk";
    if (o.fLoop) strTakes += o.loopDir ? " and loop devices of files in " + *o.loopDir : " and loop devices";
    if (o.minBytes) strTakes += ", from " + SizeText(static_cast<double>(*o.minBytes));
    if (o.maxBytes) strTakes += ", up to " + SizeText(static_cast<double>(*o.maxBytes));
    const std::string strImage = o.strImage + " (" + SizeText(static_cast<double>(st.image.image.reader.Length())) +
                                 (st.image.sum.fPresent ? ", matches " + st.image.sum.strFile : ", not checked") + ")";
    st.pBoard->Print(TerminalText("Station: " + strImage + " onto " + strTakes + ", " + std::to_string(o.uSlots) +
                                  (o.uSlots == 1 ? " at a time" : " at once") + (o.log ? "; log " + *o.log : "")));
    st.pBoard->Print("Waiting for disks (" + st.wait.SourceText() +
                     "); the disks here now are left alone; Ctrl+C stops");
}

void UpdateFooter(Station& st) {
    const StationCounts& c = st.counts;
    std::string str = std::to_string(c.nVerified) + (st.options.fNoVerify ? " written" : " verified") + ", " +
                      std::to_string(c.nFailed) + " failed, " + std::to_string(c.nRefused) + " refused";
    const size_t nWaiting = st.tracker.Pending();
    if (st.fAbandoning) {
        str += "; abandoning " + Count(Running(st), "write", "writes");
    } else if (st.fDraining) {
        str += "; stopping: " + Count(Running(st), "write to end", "writes to end") + " (Ctrl+C again abandons)";
    } else {
        str += nWaiting ? "; " + Count(nWaiting, "new disk waits", "new disks wait")
                        : "; waiting for disks (Ctrl+C stops)";
    }
    st.pBoard->SetFooter(str);
}

void HandleStop(Station& st) {
    bool fInterrupt = false;
    const int nStop = st.wait.TakeStop(&fInterrupt);
    if (nStop != 0) {
        st.fDraining = true;
        const size_t nRunning = Running(st);
        std::string strText = std::string("stopping (") + ws::StopSignalName(nStop) + "): no disk is taken any more";
        if (fInterrupt && nRunning > 0) {
            strText += "; " + Count(nRunning, "write runs to its end (Ctrl+C again abandons it)",
                                    "writes run to their end (Ctrl+C again abandons them)");
        }
        StationEvent(st, strText);
        st.wait.HandOver(nStop, fInterrupt);
    }
    if (ws::StopRequested() && !st.fAbandoning) {
        st.fAbandoning = true;
        if (Running(st) > 0) {
            StationEvent(st, "abandoning " + Count(Running(st), "write", "writes") + " (" +
                                 ws::StopSignalName(ws::StopSignal()) +
                                 "): each stops at its next request and is left without a partition table");
        }
    }
}

// The disks that arrived since the last look, each taken, left alone, or
// (no free slot, or its name still in a slot) left to a later look. Once
// the station is stopping, each is said to be left alone.
void TakeArrivals(Station& st) {
    for (const ws::WholeDisk& whole : st.tracker.Look(ws::ListWholeDisks())) {
        const std::string strWhy = st.fDraining ? "the station is stopping" : WhyLeftAlone(st, whole);
        if (!strWhy.empty()) {
            StationEvent(st, whole.strNode + ": left alone: " + strWhy);
            continue;
        }
        size_t nFree = st.slots.size();
        bool fBusy = false;
        for (size_t i = 0; i < st.slots.size(); ++i) {
            if (!st.slots[i] && nFree == st.slots.size()) nFree = i;
            fBusy = fBusy || (st.slots[i] && st.slots[i]->whole.strName == whole.strName);
        }
        if (fBusy || nFree == st.slots.size()) {
            st.tracker.Defer(whole.strName);
        } else {
            TakeDisk(st, whole, nFree);
        }
    }
}

int RunStationLoop(Station& st) {
    for (;;) {
        UpdateFooter(st);
        st.wait.Wait(st.tracker.Pending() > 0);
        HandleStop(st);
        for (size_t i = 0; i < st.slots.size(); ++i) {
            if (st.slots[i] && st.slots[i]->fDone) FinishDisk(st, i);
        }
        if (st.fDraining && Running(st) == 0) break;
        TakeArrivals(st);
    }
    st.pBoard->Finish();
    const StationCounts& c = st.counts;
    st.pBoard->Print("Stopped: " + Count(c.nVerified, "disk", "disks") +
                     (st.options.fNoVerify ? " written, " : " verified, ") + std::to_string(c.nFailed) + " failed, " +
                     std::to_string(c.nRefused) + " refused");
    return c.nFailed > 0 || st.fLogFailed ? EXIT_FAILS : EXIT_GOOD;
}

}  // namespace

int RunStation(const StationOptions& options) {
    Station st(options);
    st.writeOptions.fNoVerify = options.fNoVerify;
    std::string strError;
    if (!st.wait.CatchStop(&strError)) {
        PrintError(strError);
        return EXIT_FAILS;
    }
    if (options.minBytes && options.maxBytes && *options.minBytes > *options.maxBytes) {
        PrintError("--min-size is larger than --max-size: no disk could be taken");
        return EXIT_USAGE;
    }
    if (!ResolveLoopDir(st) || !CheckImage(st) || !OpenLog(st) || !st.wait.OpenArrivals(options.strEvents)) {
        return EXIT_FAILS;
    }
    std::vector<std::string> labels;
    for (unsigned i = 0; i < options.uSlots; ++i) labels.push_back("slot " + std::to_string(i + 1));
    st.pBoard = std::make_unique<ProgressBoard>(ProgressWanted(options.fQuiet, false), labels);
    st.slots.resize(options.uSlots);
    st.tracker.Start(ws::ListWholeDisks());
    PrintStart(st);
    for (size_t i = 0; i < labels.size(); ++i) st.pBoard->SetLabel(i, labels[i], "free");
    return RunStationLoop(st);
}
