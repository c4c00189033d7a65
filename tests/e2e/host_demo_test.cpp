// `uachost demo` as a user meets it: its files go where it is told (the
// state directory, or a new folder it names), every step the device can
// take runs, and the exit code is the first failed step's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/e2e/e2e_fixture.h"
#include "tools/host/host_cli.h"
#include "tools/host/host_session.h"

namespace e2etest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The exit code and the captured standard output and error of one RunHost call; Describe prints
// all three when an assertion fails.
struct DemoRun {
    int code;
    std::string out, err;
};

// The demo of device (a source-relative path) with short parts, run in dir
// as the current directory.
DemoRun Demo(const std::string& dir, const std::vector<std::string>& args) {
    // The current directory is saved and restored around RunHost, because the demo's relative
    // output names resolve against dir only while dir is current.
    char cwd[4096];
    EXPECT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(chdir(dir.c_str()), 0);
    std::ostringstream out, err;
    // RunHost writes to the streams it is given, not to the process's own, so each test reads the
    // demo's output from these strings.
    const int code = host::RunHost(args, out, err);
    // The directory is restored before returning, so later tests that build their paths from
    // TestDirectory do not run from inside dir.
    EXPECT_EQ(chdir(cwd), 0);
    return {code, out.str(), err.str()};
}

// Builds the failure message, e.g. "exit 1\nstdout:\n...stderr:\n...", so a failed check shows the
// whole run.
std::string Describe(const DemoRun& r) { return "exit " + std::to_string(r.code) + "\nstdout:\n" + r.out + "stderr:\n" + r.err; }

TEST(HostDemoTest, WithoutStateItKeepsItsFilesInANewFolderItNamesAndReplacesNothing) {
    const std::string dir = TestDirectory("demo-cwd");
    ASSERT_TRUE(host::MakeDirectories(dir));
    // The user's files take the names the demo writes. They must be unchanged at the end, which
    // shows that without --state the demo writes only into its own folder.
    const std::string mine = "a file of the user's, not a WAV";
    std::ofstream(dir + "/played.wav") << mine;
    std::ofstream(dir + "/recorded.wav") << mine;
    const DemoRun run = Demo(dir, {"--quiet", "demo", "--seconds", "0.1"});
    ASSERT_EQ(run.code, 0) << Describe(run);
    EXPECT_EQ(FileText(dir + "/played.wav"), mine);
    EXPECT_EQ(FileText(dir + "/recorded.wav"), mine);
    // The regex has no multiline flag, so ^ matches only the start of the output. Group 1 captures
    // the folder's name, and the checks below reuse it.
    std::smatch folder;
    // On the first line, before the device's.
    ASSERT_TRUE(std::regex_search(run.out, folder, std::regex("^demo files in (uachost-demo-[A-Za-z0-9]{6})/\n")))
        << Describe(run);
    EXPECT_THAT(run.out, HasSubstr("written to " + folder[1].str() + "/played.wav"));
    EXPECT_THAT(run.out, HasSubstr("written to " + folder[1].str() + "/recorded.wav"));
    EXPECT_GT(FileText(dir + "/" + folder[1].str() + "/played.wav").size(), 44u);
    EXPECT_GT(FileText(dir + "/" + folder[1].str() + "/recorded.wav").size(), 44u);
}

TEST(HostDemoTest, WithStateItsFilesGoToTheStateDirectory) {
    const std::string dir = TestDirectory("demo-state");
    ASSERT_TRUE(host::MakeDirectories(dir));
    // The state path is absolute, so the "written to" line names it in full, exactly as this test
    // builds it.
    const DemoRun run = Demo(dir, {"--quiet", "--state", dir + "/state", "demo", "--seconds", "0.1"});
    ASSERT_EQ(run.code, 0) << Describe(run);
    EXPECT_THAT(run.out, Not(HasSubstr("demo files in")));
    EXPECT_THAT(run.out, HasSubstr("written to " + dir + "/state/played.wav"));
    EXPECT_GT(FileText(dir + "/state/recorded.wav").size(), 44u);
}

struct DeviceCase {
    const char* name;
    const char* file;  // source-relative
    int code;
    std::vector<std::string> skipped;  // "skipped STEP: REASON" lines, REASON after the device's path
    std::vector<std::string> done;     // lines of the steps that ran
    const char* failure;               // part of stderr when code is not 0
};

void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class HostDemoDevices : public ::testing::TestWithParam<DeviceCase> {};

// Every step the device can take runs, also after one that failed; the
// ones it cannot take are named with the reason.
TEST_P(HostDemoDevices, RunsEachStepTheDeviceTakesAndNamesTheSkippedOnes) {
    const DeviceCase& c = GetParam();
    const std::string dir = TestDirectory(std::string("demo-") + c.name);
    ASSERT_TRUE(host::MakeDirectories(dir));
    // E2E_SOURCE_DIR makes the device file absolute, so it still resolves while Demo runs with dir
    // as the current directory.
    const std::string file = std::string(E2E_SOURCE_DIR "/") + c.file;
    const DemoRun run = Demo(dir, {"--device", file, "--quiet", "--state", dir + "/state", "demo", "--seconds", "0.5"});
    // EXPECT rather than ASSERT, so a wrong exit code still lets the step, failure and removal
    // checks report.
    EXPECT_EQ(run.code, c.code) << Describe(run);
    for (const std::string& step : c.skipped) {
        const size_t colon = step.find(": ");
        EXPECT_THAT(run.out, HasSubstr("skipped " + step.substr(0, colon) + ": " + file + step.substr(colon + 1) + "\n"))
            << Describe(run);
    }
    // Counts every occurrence of "skipped " in stdout, so a skipped step the case does not list is
    // caught. at++ moves past each match so it is not counted twice.
    size_t skippedLines = 0;
    for (size_t at = 0; (at = run.out.find("skipped ", at)) != std::string::npos; at++) skippedLines++;
    EXPECT_EQ(skippedLines, c.skipped.size()) << Describe(run);
    // Each expected line is only checked as a substring; their order is not checked.
    for (const std::string& line : c.done) EXPECT_THAT(run.out, HasSubstr(line)) << Describe(run);
    // failure is null for the cases that should exit 0; their stderr is not checked.
    if (c.failure) {
        EXPECT_THAT(run.err, HasSubstr(c.failure)) << Describe(run);
    }
    // Every case, including those with a failed step, must still end with the device removed
    // successfully.
    EXPECT_THAT(run.out, HasSubstr("device removed: STATUS_SUCCESS"));
}

// The volume and mute lines shared by most cases. ChipCSpeaker lists only the two mute lines,
// because its volume step is skipped.
const std::vector<std::string> kSetSteps = {"volume (node 1): -6.00 dB", "mute (node 0): on", "mute (node 0): off"};

// Takes lines by value, appends more, and returns the joined copy, so kSetSteps itself is never
// changed.
std::vector<std::string> With(std::vector<std::string> lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

// The lambda names each instance after DeviceCase::name, so names must be unique and made only of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    StartingDevices, HostDemoDevices,
    ::testing::Values(
        DeviceCase{"Uac1Headset", "tests/fixtures/usb/uac1_headset.txt", 0, {}, With({"played ", "recorded "}, kSetSteps),
                   nullptr},
        DeviceCase{"Uac1HeadsetCrlf", "tests/fixtures/usb/uac1_headset_replay_crlf.txt", 0, {},
                   With({"played ", "recorded "}, kSetSteps), nullptr},
        DeviceCase{"Uac2Async", "tests/fixtures/usb/uac2_async_device.txt", 0, {}, With({"played ", "recorded "}, kSetSteps),
                   nullptr},
        DeviceCase{"ChipASpeaker", "tests/fixtures/uac1/chip_a_speaker.txt", 0,
                   {"record: has no capture wave filter"}, With({"played "}, kSetSteps), nullptr},
        DeviceCase{"ChipCSpeaker", "tests/fixtures/uac1/chip_c_speaker.txt", 0,
                   {"record: has no capture wave filter", "volume -6 dB: has no volume node on the render path"},
                   {"played ", "mute (node 0): on", "mute (node 0): off"}, nullptr},
        DeviceCase{"RangeSpeaker", "tests/e2e/devices/uac1_speaker_range_44100_50000.txt", 0, {},
                   With({"played ", "recorded "}, kSetSteps), nullptr},
        DeviceCase{"RenderEightBytes", "tests/e2e/devices/uac1_headset_render_8_bytes.txt", 0,
                   {"play a 1 kHz tone at -20 dBFS: has no render wave filter",
                    "volume -6 dB: has no volume node on the render path", "mute on: has no mute node on the render path",
                    "mute off: has no mute node on the render path"},
                   {"recorded "}, nullptr},
        // Playback fails on these as the README says; the other steps run.
        DeviceCase{"TwoSettingsZero", "tests/e2e/devices/uac2_two_settings_zero.txt", host::kExitDriverFailure, {},
                   With({"recorded "}, kSetSteps), "did not start (KSSTATE_RUN): STATUS_INVALID_PARAMETER"},
        DeviceCase{"FixedRate", "tests/e2e/devices/uac1_speaker_fixed_rate.txt", host::kExitDriverFailure, {},
                   With({"played ", "recorded "}, kSetSteps), "is the first the device did not receive as played"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2etest
