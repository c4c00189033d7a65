// End-to-end tests through the host library: the real driver loaded by
// the PnP harness on the built-in headset (or a descriptor file), driven
// as Windows and a user-mode client would, in virtual time. The session is
// removed before the kernel scope's leak checks run.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/executor.h"
#include "tests/support/kernel_test.h"
#include "tools/host/host_device.h"
#include "tools/host/host_session.h"
#include "tools/host/ks_names.h"

namespace e2etest {

constexpr LONGLONG kMs = sim::kTicksPerMillisecond;

class E2eTest : public sim::KernelTest {
protected:
    void TearDown() override {
        session_.reset();
        sim::KernelTest::TearDown();
    }

    // A new session on the device (the headset when file is empty),
    // started; the start's status.
    NTSTATUS StartSession(const std::string& file = "", const std::string& stateDir = "",
                          simusb::UsbSpeed speed = simusb::UsbSpeed::Full) {
        // The old session goes first: its end resets the stand-in's global
        // state (front-end hooks, registry file), which the new one sets up.
        session_.reset();
        session_ = std::make_unique<host::HostSession>();
        std::string error;
        if (!stateDir.empty()) {
            EXPECT_TRUE(session_->UseStateDirectory(stateDir, &error)) << error;
        }
        host::DeviceChoice choice;
        choice.descriptorFile = file;
        choice.speed = speed;
        EXPECT_TRUE(session_->PlugDevice(choice, &error)) << error;
        return session_->Start();
    }

    host::HostSession& Session() { return *session_; }
    std::vector<std::u16string> Filters() {
        std::vector<std::u16string> names;
        for (const auto& s : session_->Subdevices()) names.push_back(s.name);
        return names;
    }

    std::unique_ptr<host::HostSession> session_;
};

// The program's work folder: E2E_WORK_DIR (under the build tree), or, when
// the environment names E2E_WORK_ROOT, the folder of the same last name
// under it (for a run as a user who may not write the build tree).
std::string WorkDirectory();

// A fresh directory under the work folder for one test.
std::string TestDirectory(const std::string& name);

// A file's bytes; "" when it cannot be read.
std::string FileText(const std::string& path);

// Every descriptor file of the tree at sourceDir (under tests/fixtures and
// tests/e2e/devices: files with a "device:" line), relative to it, sorted;
// and a test name made of one.
std::vector<std::string> DescriptorFiles(const std::string& sourceDir);
std::string FileTestName(const ::testing::TestParamInfo<std::string>& info);

// 16-bit samples of the given channel count that never repeat within a
// run and are never silence (a run's split finds the signal by its first
// non-zero frame).
std::vector<uint8_t> NonSilentRamp(uint64_t frames, unsigned channels = 2);

// Makes the plugged device of the session (the remapped family's
// reference layout, tests/fixtures/uac1/remap_reference.txt) answer as a
// remapped-family device under these ids: the ids of its device descriptor, and the two
// chip identification requests (the matching chip when chipId is true,
// zeros otherwise), which a file device alone stalls.
void SetUpRemapDevice(host::HostSession& session, USHORT vendor, USHORT product, bool chipId);

}  // namespace e2etest
