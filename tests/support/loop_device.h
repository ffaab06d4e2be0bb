// A loop device over a file for the tests that need a real block device:
// attached with losetup (root only), detached when the object goes.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

class LoopDevice {
  public:
    // Attaches a free loop device to strBacking, from byte qwOffset on
    // (with fPartitions, the kernel makes nodes for its partitions).
    // Device() is empty when that is not possible here; Why() then says why
    // (for GTEST_SKIP).
    explicit LoopDevice(const std::string& strBacking, bool fPartitions = false, uint64_t qwOffset = 0) {
        if (geteuid() != 0) {
            m_strWhy = "loop devices need root (losetup)";
            return;
        }
        std::vector<std::string> argv = {"losetup", "--find", "--show"};
        if (fPartitions) argv.push_back("--partscan");
        if (qwOffset != 0) argv.insert(argv.end(), {"--offset", std::to_string(qwOffset)});
        argv.push_back(strBacking);
        ProcessResult attach = RunProcess(argv);
        if (attach.nExitCode != 0) {
            m_strWhy = "no loop device: " + attach.strStderr;
            return;
        }
        m_strDevice = attach.strStdout.substr(0, attach.strStdout.find('\n'));
    }
    ~LoopDevice() {
        if (!m_strDevice.empty()) RunProcess({"losetup", "-d", m_strDevice});
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    const std::string& Device() const { return m_strDevice; }
    const std::string& Why() const { return m_strWhy; }

  private:
    std::string m_strDevice;
    std::string m_strWhy;
};

}  // namespace testsupport
