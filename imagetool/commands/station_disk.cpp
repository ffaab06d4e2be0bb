// One disk of the duplication station, from its arrival to its line in the
// log; see station.h.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "imagetool/commands/station.h"
#include "workstation/clock.h"
#include "workstation/stop.h"

namespace {

std::string SizeOf(uint64_t qwBytes) { return SizeText(static_cast<double>(qwBytes)); }

// "2025-01-04T10:22:33Z": now, in UTC.
std::string UtcNow() { return ws::FormatUtcNow("%Y-%m-%dT%H:%M:%SZ"); }

// Appends one line to the log, flushed: a line is never half there, and
// none is lost to a power cut after the disk it records was reported.
void AppendLog(Station& st, const Json& line) {
    if (!st.log.IsOpen()) return;
    const std::string strLine = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    errno = 0;
    if (ws::WriteFull(st.log.Handle(), strLine.data(), strLine.size()) && ws::SyncFileData(st.log.Handle())) return;
    const std::string strCause = strerror(errno ? errno : EIO);
    PrintError(*st.options.log + ": cannot be written: " + strCause + "; the line for " +
               line["device"].get<std::string>() + " is not in it");
    st.fLogFailed = true;
}

// The log's line for a disk: when, which disk, what it got and how it ended.
Json LogLine(const StationDisk& sd, const std::string& strResult, const std::string& strError) {
    Json j{{"time", UtcNow()}, {"device", sd.whole.strNode}};
    j["model"] = sd.facts.strModel.empty() ? Json(nullptr) : Json(sd.facts.strModel);
    j["serial"] = sd.facts.strSerial.empty() ? Json(nullptr) : Json(sd.facts.strSerial);
    j["bytes"] = sd.whole.qwBytes;
    const bool fPlanned = sd.job.strRefusal.empty();
    j["layout"] = fPlanned ? LayoutJson(sd.job) : Json(nullptr);
    j["imageSha256"] = sd.strDigest.empty() ? Json(nullptr) : Json(sd.strDigest);
    j["result"] = strResult;
    j["error"] = strError.empty() ? Json(nullptr) : Json(strError);
    j["seconds"] = sd.job.dSeconds;
    return j;
}

// The slot's line on the board: which disk is in it.
std::string SlotLabel(const StationDisk& sd) {
    return "slot " + std::to_string(sd.nSlot + 1) + "  " + sd.whole.strNode + "  " +
           (sd.facts.strSerial.empty() ? std::string("-") : sd.facts.strSerial) + "  " + SizeOf(sd.whole.qwBytes);
}

// The disk's writer thread: its own stream of the image (from its first
// byte, hashed, unless --no-sum), its partition table held back until the
// image read for it matched IMAGE.sha256.
void WriteSlot(Station& st, StationDisk& sd) {
    DiskJob& job = sd.job;
    const bool fHash = !st.options.fNoSum;
    const ImageReader& reader = st.image.image.reader;
    const uint64_t qwFirst = FirstOffsetOf(job);
    const size_t cSlots = st.slots.size();
    ImageStream stream(reader.Handle(), fHash ? 0 : qwFirst, reader.Length(), ImageStream::RingBlocksFor(cSlots, cSlots));
    if (fHash) stream.HashAll();
    stream.StopWhen([] { return ws::StopRequested(); });
    job.nConsumer = stream.AddConsumer(qwFirst);
    stream.Start();
    StreamCursor cursor{&stream, job.nConsumer, job.pRepacked, CopiedLengthOf(st.image, job)};
    DiskWriteSource source;
    source.pImage = &st.image.image;
    source.reader = cursor.Store();
    source.fnReadEnd = [&cursor] { cursor.Done(); };
    const SumCheck& sum = st.image.sum;
    source.fnTableAllowed = [&sum, &stream](std::string* pstrWhy) { return SumAllows(sum, stream, pstrWhy); };
    WriteDisk(job, source, st.writeOptions, *st.pBoard, sd.nSlot);
    std::string strError;
    if (fHash && job.fWritten && !stream.WaitForDigest(&sd.strDigest, &strError)) sd.strDigest.clear();
}

// The disks in the slots, for the check that a new one is none of them.
std::vector<const DiskJob*> RunningJobs(const Station& st) {
    std::vector<const DiskJob*> jobs;
    for (const auto& pSd : st.slots) {
        if (pSd) jobs.push_back(&pSd->job);
    }
    return jobs;
}

// The disk refused: said, logged and counted; its hold goes with it.
void Refuse(Station& st, const StationDisk& sd) {
    StationEvent(st, sd.whole.strNode + ": not written: " + sd.job.strRefusal);
    AppendLog(st, LogLine(sd, "refused", sd.job.strRefusal));
    ++st.counts.nRefused;
}

}  // namespace

void StationEvent(Station& st, const std::string& strText) {
    st.pBoard->Print(ws::FormatLocalNow("%H:%M:%S") + "  " + TerminalText(strText));
}

std::string WhyLeftAlone(const Station& st, const ws::WholeDisk& whole) {
    const StationOptions& o = st.options;
    if (whole.fLoop) {
        const std::string strWhy = WhyLoopLeftAlone(st, whole);
        if (!strWhy.empty()) return strWhy;
    } else if (!whole.fHardware) {
        return "not a disk on a bus (device mapper, md, zram, ram or nbd)";
    }
    if (o.minBytes && whole.qwBytes < *o.minBytes) return SizeOf(whole.qwBytes) + ", under --min-size";
    if (o.maxBytes && whole.qwBytes > *o.maxBytes) return SizeOf(whole.qwBytes) + ", over --max-size";
    return "";
}

void TakeDisk(Station& st, const ws::WholeDisk& whole, size_t nSlot) {
    auto pSd = std::make_unique<StationDisk>();
    StationDisk& sd = *pSd;
    sd.whole = whole;
    sd.facts = ws::DescribeWholeDisk(whole.qwDevice);
    sd.nSlot = nSlot;
    const DiskRules rules{st.options.fForce, st.options.fLoop, &st.image.image.reader.Key()};
    if (!OpenWholeDiskJob(whole, ws::FindSystemDisks(), rules, &sd.job)) return Refuse(st, sd);
    if (whole.fLoop && !st.strLoopDir.empty() && !BackingIsTheFile(sd)) {
        sd.job.strRefusal = "the file it reads is not " + whole.strBacking;
        return Refuse(st, sd);
    }
    if (!PlanDiskJob(st.image, RunningJobs(st), &sd.job)) return Refuse(st, sd);
    st.pBoard->SetLabel(nSlot, SlotLabel(sd), "starting");
    StationEvent(st, whole.strNode + ": slot " + std::to_string(nSlot + 1) + ": writing: " + DiskText(sd.job) + ": " +
                         LayoutText(sd.job));
    StationDisk* p = pSd.get();
    p->worker = std::thread([&st, p] {
        WriteSlot(st, *p);
        p->fDone = true;
        st.wait.Wake();
    });
    st.slots[nSlot] = std::move(pSd);
}

void FinishDisk(Station& st, size_t nSlot) {
    std::unique_ptr<StationDisk> pSd = std::move(st.slots[nSlot]);
    pSd->worker.join();
    const DiskJob& job = pSd->job;
    const bool fGood = job.fWritten && (st.options.fNoVerify || job.fVerified);
    const std::string strResult = fGood                 ? (st.options.fNoVerify ? "written" : "verified")
                                  : ws::StopRequested() ? "abandoned"
                                                        : "failed";
    char szSeconds[32];
    snprintf(szSeconds, sizeof(szSeconds), "%.1f s", job.dSeconds);
    if (fGood) {
        ++st.counts.nVerified;
        StationEvent(st, pSd->whole.strNode + ": " + strResult + " in " + szSeconds + ": " + LayoutText(job));
    } else {
        ++st.counts.nFailed;
        StationEvent(st, pSd->whole.strNode + ": " + (strResult == "failed" ? "FAILED" : strResult) + " after " +
                             szSeconds + ": " + job.strFailure);
    }
    AppendLog(st, LogLine(*pSd, strResult, fGood ? "" : job.strFailure));
    st.pBoard->SetLabel(nSlot, "slot " + std::to_string(nSlot + 1), "free");
}
