// plxce-image disks and station against real loop devices (root; skipped
// with the reason without it). The station runs in the background while
// the test attaches loop devices one after another, each over a disk file
// of this test's folder; the station is told to take only loop devices of
// files in that folder (--loop-dir), so that loop devices other programs
// attach meanwhile are left alone, and loop devices attached before it
// started are never touched. Every step waits for the line of the
// station's output that says the step before was done, never for a time.
// Each disk it wrote is judged by fsck.fat, mtools and plxce-image verify.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libudev.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/imagetool/imagetool_fixture.h"
#include "tests/imagetool/written_disks.h"
#include "tests/support/loop_device.h"

using namespace testsupport;

namespace {

constexpr uint64_t k64MiB = 64ull << 20;  // disk sizes in bytes
constexpr uint64_t k512MiB = 512ull << 20;
constexpr uint64_t k2GiB = 2ull << 30;
constexpr uint64_t k4GiB = 4ull << 30;

// The station (or any long run) in the background: its standard output
// watched as it grows, signals sent to it, its result once it ends.
class BackgroundRun {
  public:
    BackgroundRun(std::vector<std::string> args, ProcessOptions options) {
        options.onStart = [this](pid_t pid) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pid = pid;
        };
        options.onStdout = [this](pid_t, const std::string& strOut) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_strOut = strOut;
            m_changed.notify_all();
        };
        m_thread = std::thread([this, args = std::move(args), options = std::move(options)] {
            ProcessResult result = RunPlxceImage(args, options);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_result = std::move(result);
            m_fEnded = true;
            m_changed.notify_all();
        });
    }
    ~BackgroundRun() {
        if (m_thread.joinable()) {
            Signal(SIGKILL);
            m_thread.join();
        }
    }
    // Waits until standard output holds strText nTimes times, or the run
    // has ended; true in the first case.
    bool WaitFor(const std::string& strText, size_t nTimes = 1) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_fEnded || Count(strText) >= nTimes; });
        return Count(strText) >= nTimes;
    }
    void Signal(int nSignal) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pid > 0 && !m_fEnded) kill(m_pid, nSignal);
    }
    ProcessResult Finish() {
        m_thread.join();
        return m_result;
    }
    std::string Output() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strOut;
    }

  private:
    size_t Count(const std::string& strText) const {
        size_t n = 0;
        for (size_t i = m_strOut.find(strText); i != std::string::npos; i = m_strOut.find(strText, i + 1)) ++n;
        return n;
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    pid_t m_pid = -1;
    std::string m_strOut;
    bool m_fEnded = false;
    ProcessResult m_result;
    std::thread m_thread;
};

std::vector<Json> LogLines(const std::string& strLog) {
    std::vector<Json> lines;
    const std::vector<uint8_t> bytes = ReadFileBytes(strLog);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    for (std::string strLine; std::getline(in, strLine);) {
        lines.push_back(Json::parse(strLine, nullptr, false));
        EXPECT_FALSE(lines.back().is_discarded()) << strLine;
    }
    return lines;
}

const Json* LineFor(const std::vector<Json>& lines, const std::string& strDevice) {
    for (const Json& j : lines) {
        if (j.value("device", "") == strDevice) return &j;
    }
    return nullptr;
}

class Station : public ImageToolCaptures {
  protected:
    void SetUp() override {
        ImageToolCaptures::SetUp();
        ASSERT_EQ(Tool({"sum", "compact.plx"}).nExitCode, 0);
    }
    // A fresh sparse disk file of qwBytes in the test's folder.
    std::string Disk(const std::string& strName, uint64_t qwBytes) {
        const std::string strPath = m_dir.File(strName);
        unlink(strPath.c_str());
        MakeSparseFile(strPath, qwBytes);
        return strPath;
    }
    ProcessOptions StationOptions() {
        ProcessOptions options;
        options.strWorkDir = m_dir.Path();
        options.env["TZ"] = "UTC";
        return options;
    }
    std::vector<std::string> StationArgs(const std::vector<std::string>& more) {
        std::vector<std::string> args = {"station", "compact.plx", "--loop-dir", m_dir.Path(), "--log", "log.jsonl"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // The disk holds the image laid out for its size: sound, with the
    // image's tree, and what verify holds write to have made.
    void ExpectImageLaidOut(const std::string& strDisk, uint64_t qwBytes) {
        ExpectDiskHolds(strDisk, m_expected);
        EXPECT_GE(PartitionOf(strDisk).qwSectors, qwBytes / 512 * 99 / 100) << strDisk;
        const ProcessResult verify = Tool({"verify", "compact.plx", strDisk});
        EXPECT_EQ(verify.nExitCode, 0) << strDisk << ": " << verify.strStderr;
    }
};

// A unit's disk over a loop device is listed with what it holds and why
// write would refuse it; a blank one as having no table; a loop device
// only with --loop.
TEST_F(Station, DisksListsALoopDeviceOverAUnitDisk) {
    LoopDevice unit(m_unit.strPath);
    if (unit.Device().empty()) GTEST_SKIP() << unit.Why();
    LoopDevice blank(Disk("blank.img", k64MiB));
    ASSERT_FALSE(blank.Device().empty()) << blank.Why();
    const Json j = ToolJson({"disks", "--loop"});
    const Json* pUnit = nullptr;
    const Json* pBlank = nullptr;
    for (const Json& d : j["disks"]) {
        if (d["device"] == unit.Device()) pUnit = &d;
        if (d["device"] == blank.Device()) pBlank = &d;
    }
    ASSERT_TRUE(pUnit && pBlank) << j.dump(1);
    const Json& holds = (*pUnit)["holds"];
    EXPECT_EQ(holds["kind"], "unit") << pUnit->dump(1);
    EXPECT_EQ(holds["label"], "UNIT");
    EXPECT_EQ(holds["modDate"], UNIT_MODDATE);
    EXPECT_EQ(holds["plxbios"], "K21Q7,K21Q9");
    EXPECT_EQ((*pUnit)["transport"], "loop");
    EXPECT_EQ((*pUnit)["loop"]["backingFile"], m_unit.strPath);
    EXPECT_EQ((*pUnit)["bytes"], ReadFileBytes(m_unit.strPath).size());
    // write's own verdict: a loop device is a fixed disk to it.
    EXPECT_FALSE((*pUnit)["writable"].get<bool>());
    EXPECT_NE((*pUnit)["refusal"].get<std::string>().find("not a removable disk"), std::string::npos);
    EXPECT_EQ((*pBlank)["holds"]["kind"], "none");
    // Held by another program: write's refusal says so.
    const int fdHeld = open(blank.Device().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(fdHeld, 0);
    const ProcessResult text = Tool({"disks", "--loop"});
    close(fdHeld);
    EXPECT_EQ(text.nExitCode, 0);
    EXPECT_NE(text.strStdout.find(unit.Device() + "  loop  fixed  loop device of " + m_unit.strPath), std::string::npos)
        << text.strStdout;
    EXPECT_NE(text.strStdout.find("a unit's FAT16 volume \"UNIT\", ModDate " + std::string(UNIT_MODDATE) +
                                  ", PLXBIOS K21Q7,K21Q9"),
              std::string::npos)
        << text.strStdout;
    EXPECT_NE(text.strStdout.find(blank.Device() + "  loop  fixed"), std::string::npos);
    EXPECT_NE(text.strStdout.find("write refuses it: in use by another program"), std::string::npos) << text.strStdout;
    // Without --loop no loop device is listed.
    const Json withoutLoops = ToolJson({"disks"});
    for (const Json& d : withoutLoops["disks"]) EXPECT_NE(d["transport"], "loop") << d.dump(1);
}

// Three loop devices attached one after another after the station
// started, each over a blank disk file of its own size, are written,
// flushed and verified, each laid out for its size; one over a file on a
// tmpfs too small for it fails mid-write (its writes are lost) while the
// others go on; one larger than --max-size and one attached before the
// start are left alone; SIGINT ends the station, whose exit status says
// that a disk failed.
TEST_F(Station, WritesEachNewDiskLaidOutForItsSize) {
    LoopDevice before(Disk("before.img", k64MiB));
    if (before.Device().empty()) GTEST_SKIP() << before.Why();
    const std::string strSmallFs = m_dir.File("small-fs");
    mkdir(strSmallFs.c_str(), 0755);
    MountGuard guard{strSmallFs, mount("tmpfs", strSmallFs.c_str(), "tmpfs", 0, "size=160k") == 0};
    if (!guard.fMounted) GTEST_SKIP() << "a small tmpfs cannot be mounted here: " << strerror(errno);
    const std::string strFailing = strSmallFs + "/failing.img";
    MakeSparseFile(strFailing, k64MiB);
    const std::vector<std::pair<std::string, uint64_t>> disks = {
        {Disk("a.img", k64MiB), k64MiB}, {Disk("b.img", k512MiB), k512MiB}, {Disk("c.img", k2GiB), k2GiB}};
    const std::string strLarge = Disk("large.img", k4GiB);
    BackgroundRun run(StationArgs({"--max-size", "3G"}), StationOptions());
    ASSERT_TRUE(run.WaitFor("Waiting for disks")) << run.Output();
    std::vector<std::unique_ptr<LoopDevice>> loops;
    // The first alone, then the second beside the failing one, then the third.
    for (const std::string& strBacking : {disks[0].first, disks[1].first, strFailing, disks[2].first}) {
        loops.push_back(std::make_unique<LoopDevice>(strBacking));
        ASSERT_FALSE(loops.back()->Device().empty()) << loops.back()->Why();
        if (loops.size() != 2) {
            ASSERT_TRUE(run.WaitFor(loops.back()->Device() + ": slot ")) << run.Output();
        }
        if (loops.size() == 1) {
            ASSERT_TRUE(run.WaitFor(loops[0]->Device() + ": verified")) << run.Output();
        }
    }
    LoopDevice large(strLarge);
    ASSERT_TRUE(run.WaitFor(large.Device() + ": left alone: 4.0 GiB, over --max-size")) << run.Output();
    for (size_t i : {0, 1, 3}) ASSERT_TRUE(run.WaitFor(loops[i]->Device() + ": verified")) << run.Output();
    ASSERT_TRUE(run.WaitFor(loops[2]->Device() + ": FAILED")) << run.Output();
    run.Signal(SIGINT);
    const ProcessResult r = run.Finish();
    EXPECT_EQ(r.nExitCode, 1) << r.strStdout << r.strStderr;
    EXPECT_NE(r.strStdout.find("Stopped: 3 disks verified, 1 failed, 0 refused"), std::string::npos) << r.strStdout;
    EXPECT_EQ(r.strStdout.find(before.Device() + ": "), std::string::npos) << r.strStdout;

    const std::vector<Json> lines = LogLines(m_dir.File("log.jsonl"));
    EXPECT_EQ(lines.size(), 4u);
    const std::string strSha = Sha256sum(m_dir.File("compact.plx"));
    for (size_t i = 0; i < disks.size(); ++i) {
        const Json* pLine = LineFor(lines, loops[i == 2 ? 3 : i]->Device());
        ASSERT_NE(pLine, nullptr);
        const Json& j = *pLine;
        EXPECT_EQ(j["result"], "verified") << j.dump(1);
        EXPECT_EQ(j["model"], "loop device of " + disks[i].first);
        EXPECT_EQ(j["bytes"], disks[i].second);
        EXPECT_EQ(j["imageSha256"], strSha);
        EXPECT_EQ(j["layout"]["partitionSectors"], PartitionOf(disks[i].first).qwSectors);
        EXPECT_TRUE(j["serial"].is_null() && j["error"].is_null() && j["seconds"].get<double>() >= 0);
        EXPECT_EQ(j["time"].get<std::string>().size(), std::string("2025-01-04T10:22:33Z").size());
        ExpectImageLaidOut(disks[i].first, disks[i].second);
    }
    EXPECT_EQ(
        LineFor(lines, loops[3]->Device()) ? (*LineFor(lines, loops[3]->Device()))["layout"]["repackedFrom"] : Json(),
        4);
    const Json* pFailed = LineFor(lines, loops[2]->Device());
    ASSERT_NE(pFailed, nullptr);
    EXPECT_EQ((*pFailed)["result"], "failed");
    EXPECT_NE((*pFailed)["error"].get<std::string>().find("holds no partition table"), std::string::npos);
    EXPECT_FALSE(HasMbrSignature(strFailing));
    EXPECT_TRUE(Untouched(m_dir.File("before.img")));
    EXPECT_TRUE(Untouched(strLarge));
}

// What the station refuses before it waits for any disk: a log that is not
// a regular file of its own name (left as it is), the image as its log, an
// image that does not match its sum, limits that leave no disk.
TEST_F(Station, RefusesToStartOnABadLogOrImage) {
    const std::string strTarget = m_dir.File("target.txt");
    WriteFileBytes(strTarget, {'k', 'e', 'p', 't'});
    ASSERT_EQ(symlink(strTarget.c_str(), m_dir.File("link.jsonl").c_str()), 0);
    ASSERT_EQ(mkfifo(m_dir.File("fifo.jsonl").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(m_dir.File("folder.jsonl").c_str(), 0755), 0);
    const struct {
        std::vector<std::string> args;
        int nExit;
        const char* pszError;
    } rgCases[] = {
        {{"--log", "link.jsonl"}, 1, "link.jsonl: is a symbolic link: the log is a regular file"},
        {{"--log", "fifo.jsonl"}, 1, "fifo.jsonl: is a FIFO: the log is a regular file"},
        {{"--log", "folder.jsonl"}, 1, "folder.jsonl: is a folder: the log is a regular file"},
        {{"--log", "compact.plx"}, 1, "compact.plx: is the image"},
        {{"--min-size", "2G", "--max-size", "1G"}, 2, "--min-size is larger than --max-size"},
        {{"--min-size", "1X"}, 2, "--min-size"},
    };
    for (const auto& c : rgCases) {
        std::vector<std::string> args = {"station", "compact.plx", "--loop"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = Tool(args);
        SCOPED_TRACE(args[3]);
        EXPECT_EQ(r.nExitCode, c.nExit) << r.strStdout << r.strStderr;
        EXPECT_NE(r.strStderr.find(c.pszError), std::string::npos) << r.strStderr;
        EXPECT_EQ(r.strStdout.find("Waiting for disks"), std::string::npos) << r.strStdout;
    }
    EXPECT_EQ(ReadFileBytes(strTarget), std::vector<uint8_t>({'k', 'e', 'p', 't'}));
    // One byte of the image changed since its sum was written.
    const std::vector<uint8_t> image = ReadFileBytes(m_dir.File("compact.plx"));
    std::vector<uint8_t> changed = image;
    changed[changed.size() - 1] ^= 0x01;
    WriteFileBytes(m_dir.File("compact.plx"), changed);
    const ProcessResult r = Tool({"station", "compact.plx", "--loop"});
    EXPECT_EQ(r.nExitCode, 1);
    EXPECT_NE(r.strStderr.find("compact.plx: does not match compact.plx.sha256"), std::string::npos) << r.strStderr;
    EXPECT_NE(r.strStderr.find("no disk is written"), std::string::npos);
}

// A FIFO the record shim waits on before the station's third request to
// a disk (after sector 0 was cleared and flushed): the write is held
// there, mid-way, until the test lets it go.
struct HeldWrite {
    std::string strFifo;
    explicit HeldWrite(const std::string& strPath) : strFifo(strPath) { EXPECT_EQ(mkfifo(strPath.c_str(), 0600), 0); }
    void Add(ProcessOptions* pOptions) const {
        PreloadRecordShim(pOptions, "/dev");
        pOptions->env["PLXCE_SHIM_PAUSE"] = "3:" + strFifo;
    }
    void Release() const {
        const int fd = open(strFifo.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
    }
};

// The station started with the record shim, a loop device attached over
// a disk file, and its write held mid-way.
struct HeldStation {
    std::unique_ptr<HeldWrite> pHeld;
    std::unique_ptr<BackgroundRun> pRun;
    std::unique_ptr<LoopDevice> pDisk;
};

class StationHeldWrite : public Station {
  protected:
    void StartHeld(const std::string& strDisk, HeldStation* p) {
        unlink(m_dir.File("log.jsonl").c_str());
        unlink(m_dir.File("pause").c_str());
        p->pHeld = std::make_unique<HeldWrite>(m_dir.File("pause"));
        ProcessOptions options = StationOptions();
        p->pHeld->Add(&options);
        p->pRun = std::make_unique<BackgroundRun>(StationArgs({}), options);
        ASSERT_TRUE(p->pRun->WaitFor("Waiting for disks")) << p->pRun->Output();
        p->pDisk = std::make_unique<LoopDevice>(strDisk);
        ASSERT_FALSE(p->pDisk->Device().empty()) << p->pDisk->Why();
        ASSERT_TRUE(p->pRun->WaitFor("plxce-shim: paused")) << p->pRun->Output();
    }
};

// SIGINT while a disk is being written: the station takes no new disk
// (one attached then is said to be left alone, and is), lets the write
// end, verified, and exits 0.
TEST_F(StationHeldWrite, SigintLetsTheRunningWriteEnd) {
    LoopDevice probe(Disk("probe.img", k64MiB));
    if (probe.Device().empty()) GTEST_SKIP() << probe.Why();
    const std::string strDisk = Disk("disk.img", k512MiB), strLate = Disk("late.img", k64MiB);
    HeldStation h;
    StartHeld(strDisk, &h);
    if (HasFatalFailure()) return;
    BackgroundRun& run = *h.pRun;
    run.Signal(SIGINT);
    ASSERT_TRUE(run.WaitFor("stopping (SIGINT): no disk is taken any more; 1 write runs to its end")) << run.Output();
    LoopDevice late(strLate);
    ASSERT_TRUE(run.WaitFor(late.Device() + ": left alone: the station is stopping")) << run.Output();
    h.pHeld->Release();
    const ProcessResult r = run.Finish();
    EXPECT_EQ(r.nExitCode, 0) << r.strStdout << r.strStderr;
    EXPECT_NE(r.strStdout.find(h.pDisk->Device() + ": verified"), std::string::npos) << r.strStdout;
    EXPECT_NE(r.strStdout.find("Stopped: 1 disk verified, 0 failed, 0 refused"), std::string::npos) << r.strStdout;
    const std::vector<Json> lines = LogLines(m_dir.File("log.jsonl"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["result"], "verified");
    ExpectImageLaidOut(strDisk, k512MiB);
    EXPECT_TRUE(Untouched(strLate));
}

// A second SIGINT (or a first SIGTERM) abandons the write running: the
// disk is left without a partition table, logged as abandoned, and the
// station exits 1.
TEST_F(StationHeldWrite, ASecondSigintAbandonsTheRunningWrite) {
    LoopDevice probe(Disk("probe.img", k64MiB));
    if (probe.Device().empty()) GTEST_SKIP() << probe.Why();
    const struct {
        std::vector<int> signals;
        const char* pszName;
    } rgCases[] = {{{SIGINT, SIGINT}, "SIGINT"}, {{SIGTERM}, "SIGTERM"}};
    for (const auto& c : rgCases) {
        SCOPED_TRACE(c.pszName);
        const std::string strDisk = Disk("disk.img", k512MiB);
        HeldStation h;
        StartHeld(strDisk, &h);
        if (HasFatalFailure()) return;
        BackgroundRun& run = *h.pRun;
        for (size_t i = 0; i < c.signals.size(); ++i) {
            run.Signal(c.signals[i]);
            ASSERT_TRUE(run.WaitFor("stopping (")) << run.Output();
        }
        ASSERT_TRUE(run.WaitFor("abandoning 1 write (" + std::string(c.pszName) + ")")) << run.Output();
        h.pHeld->Release();
        const ProcessResult r = run.Finish();
        EXPECT_EQ(r.nExitCode, 1) << r.strStdout << r.strStderr;
        EXPECT_NE(r.strStdout.find("Stopped: 0 disks verified, 1 failed, 0 refused"), std::string::npos) << r.strStdout;
        const std::vector<Json> lines = LogLines(m_dir.File("log.jsonl"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["result"], "abandoned");
        EXPECT_NE(lines[0]["error"].get<std::string>().find(std::string("stopped by ") + c.pszName), std::string::npos)
            << lines[0].dump(1);
        EXPECT_FALSE(HasMbrSignature(strDisk));
    }
}

// Whether the kernel's uevents reach this process (not in every
// container): a loop device attached is announced within a few seconds.
bool KernelUeventsArrive(const std::string& strBacking) {
    struct udev* pUdev = udev_new();
    struct udev_monitor* pMonitor = pUdev ? udev_monitor_new_from_netlink(pUdev, "kernel") : nullptr;
    bool fArrived = false;
    if (pMonitor && udev_monitor_filter_add_match_subsystem_devtype(pMonitor, "block", "disk") >= 0 &&
        udev_monitor_enable_receiving(pMonitor) >= 0) {
        LoopDevice loop(strBacking);
        struct pollfd p = {udev_monitor_get_fd(pMonitor), POLLIN, 0};
        fArrived = !loop.Device().empty() && poll(&p, 1, 5000) > 0;
    }
    if (pMonitor) udev_monitor_unref(pMonitor);
    if (pUdev) udev_unref(pUdev);
    return fArrived;
}

// The station on the kernel's uevents (through libudev's monitor, without
// udevd) sees a disk arrive as the polling of /sys/block does.
TEST_F(Station, KernelUeventsBringTheDisksToo) {
    LoopDevice probe(Disk("probe.img", k64MiB));
    if (probe.Device().empty()) GTEST_SKIP() << probe.Why();
    if (!KernelUeventsArrive(Disk("probe2.img", k64MiB))) GTEST_SKIP() << "no kernel uevents reach this process";
    const std::string strDisk = Disk("disk.img", k64MiB);
    BackgroundRun run(StationArgs({"--events", "kernel"}), StationOptions());
    ASSERT_TRUE(run.WaitFor("Waiting for disks (the kernel's uevents)")) << run.Output();
    LoopDevice disk(strDisk);
    ASSERT_TRUE(run.WaitFor(disk.Device() + ": verified")) << run.Output();
    run.Signal(SIGINT);
    EXPECT_EQ(run.Finish().nExitCode, 0);
    ExpectImageLaidOut(strDisk, k64MiB);
}

}  // namespace
