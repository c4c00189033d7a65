// The host program against state and device files it cannot use or keep
// (a registry image it cannot write back, a key nested too deep, files too
// large or without end: exit 1 with the reason, nothing loaded, no crash),
// runs that share one state directory, a save cut short, a file that
// passes for MPEG audio, and `play` against a device that does not receive
// what was played.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "sim/registry.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/fakes/stream/formats.h"
#include "tools/host/host_cli.h"
#include "tools/host/host_stream.h"
#include "tools/host/wav_io.h"
#include "tests/e2e/host_run.h"

namespace e2etest {
namespace {

using ::testing::HasSubstr;

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A file of comment lines one byte longer than limit.
void WriteOversized(const std::string& path, size_t limit) {
    std::string text;
    const std::string comment = "# " + std::string(97, '-') + "\n";
    while (text.size() <= limit) text += comment;
    text.resize(limit + 1);
    WriteText(path, text);
}

struct StateCase {
    const char* name;
    // Fills the test's directory; args name it "DIR".
    std::function<void(const std::string& dir)> prepare;
    std::vector<std::string> args;
    int code;
    std::string reason;  // on stderr, "DIR" replaced
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

std::string Expand(std::string text, const std::string& dir) {
    for (size_t at = text.find("DIR"); at != std::string::npos; at = text.find("DIR", at + dir.size()))
        text.replace(at, 3, dir);
    return text;
}

class HostStateTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(HostStateTest, ExitsWithTheReason) {
    const StateCase& c = GetParam();
    const std::string dir = TestDirectory("state");
    ASSERT_TRUE(host::MakeDirectories(dir));
    c.prepare(dir);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(Expand(a, dir));
    std::ostringstream out, err;
    EXPECT_EQ(host::RunHost(args, out, err), c.code) << err.str();
    EXPECT_THAT(err.str(), HasSubstr(Expand(c.reason, dir)));
}

const std::string kImageHeader = "registry-image 1\n";

INSTANTIATE_TEST_SUITE_P(
    Files, HostStateTest,
    ::testing::Values(
        // The image can be neither read nor replaced (a link into a
        // "folder" that is a regular file), whoever runs it: the set is
        // refused with the reason.
        StateCase{"SetWhoseImageCannotBeWritten",
                  [](const std::string& dir) { ASSERT_TRUE(LinkIntoAFileAsAFolder(dir)); },
                  {"--state", "DIR", "set", "--volume", "-3"},
                  host::kExitBadInput,
                  "cannot open DIR/registry.txt: Not a directory\n"},
        StateCase{"KeyNestedFortyThousandDeep",
                  [](const std::string& dir) {
                      std::string key = "key \"\\Registry";
                      for (int i = 0; i < 40000; i++) key += "\\A";
                      WriteText(dir + "/registry.txt", kImageHeader + key + "\"\n");
                  },
                  {"--state", "DIR", "show"},
                  host::kExitBadInput,
                  "DIR/registry.txt:2: key nested 40000 deep (at most 512 below \\Registry); nothing was loaded"},
        StateCase{"ImageOverTheLimit",
                  [](const std::string& dir) { WriteOversized(dir + "/registry.txt", sim::kRegistryImageMaxBytes); },
                  {"--state", "DIR", "show"},
                  host::kExitBadInput,
                  "DIR/registry.txt: larger than 16 MiB, the largest registry image read; nothing was loaded"},
        // Files that are not regular are refused unread, without waiting
        // for a FIFO's writer.
        StateCase{"ImageWithoutEnd",
                  [](const std::string& dir) {
                      ASSERT_EQ(symlink("/dev/zero", (dir + "/registry.txt").c_str()), 0);
                  },
                  {"--state", "DIR", "show"},
                  host::kExitBadInput,
                  "cannot read DIR/registry.txt: it is a character device, not a regular file"},
        StateCase{"ImageThatIsAFifo",
                  [](const std::string& dir) { ASSERT_EQ(mkfifo((dir + "/registry.txt").c_str(), 0644), 0); },
                  {"--state", "DIR", "show"},
                  host::kExitBadInput,
                  "cannot read DIR/registry.txt: it is a FIFO, not a regular file"},
        StateCase{"DescriptorFileThatIsAFifo",
                  [](const std::string& dir) { ASSERT_EQ(mkfifo((dir + "/device.txt").c_str(), 0644), 0); },
                  {"--device", "DIR/device.txt", "show"},
                  host::kExitBadInput,
                  "cannot read DIR/device.txt: it is a FIFO, not a regular file"},
        StateCase{"WavFileThatIsAFifo",
                  [](const std::string& dir) { ASSERT_EQ(mkfifo((dir + "/in.wav").c_str(), 0644), 0); },
                  {"play", "--wav", "DIR/in.wav", "--out", "DIR/out.wav"},
                  host::kExitBadInput,
                  "cannot read DIR/in.wav: it is a FIFO, not a regular file"},
        StateCase{"MicrophoneFileThatIsAFifo",
                  [](const std::string& dir) { ASSERT_EQ(mkfifo((dir + "/mic.wav").c_str(), 0644), 0); },
                  {"--mic-wav", "DIR/mic.wav", "record", "--seconds", "0.1", "--out", "DIR/out.wav"},
                  host::kExitBadInput,
                  "cannot read DIR/mic.wav: it is a FIFO, not a regular file"},
        StateCase{"DescriptorFileOverTheLimit",
                  [](const std::string& dir) { WriteOversized(dir + "/device.txt", 1 << 20); },
                  {"--device", "DIR/device.txt", "show"},
                  host::kExitBadInput,
                  "DIR/device.txt: larger than 1024 KiB, the largest descriptor file read"},
        StateCase{"DescriptorFileWithoutEnd",
                  [](const std::string&) {},
                  {"--device", "/dev/zero", "show"},
                  host::kExitBadInput,
                  "cannot read /dev/zero: it is a character device, not a regular file"},
        // A speaker passed over (its rates are all above the driver's):
        // its feature units are on no render path, so `set --volume`
        // without --node names the nodes there are and sets nothing.
        StateCase{"VolumeWithoutAVolumeNodeOnTheRenderPath",
                  [](const std::string&) {},
                  {"--device", std::string(E2E_SOURCE_DIR) + "/tests/fixtures/usb/uac1_headset_speaker_100k_192k.txt",
                   "--state", "DIR", "set", "--volume", "-6"},
                  host::kExitBadInput,
                  "uachost: " + std::string(E2E_SOURCE_DIR) +
                      "/tests/fixtures/usb/uac1_headset_speaker_100k_192k.txt has no volume node on the render path; "
                      "its nodes: mute (0, 2), volume (1, 3); name one with --node; nothing was set\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// An image behind a link whose temporary, named by its path, would pass
// the system's limit on a path: written through its folder, so the set is
// stored in the link's target and read back.
TEST(HostStateLinkTest, SetThroughALinkToALongPathIsStored) {
    const std::string dir = TestDirectory("state-long-link");
    ASSERT_TRUE(host::MakeDirectories(dir));
    ASSERT_TRUE(LinkToAnImageAtALongPath(dir, kImageHeader));
    std::ostringstream out, err;
    EXPECT_EQ(host::RunHost({"--state", dir, "set", "--volume", "-3"}, out, err), host::kExitOk) << err.str();
    std::ostringstream shown, said;
    EXPECT_EQ(host::RunHost({"--state", dir, "show"}, shown, said), host::kExitOk) << said.str();
    EXPECT_THAT(shown.str(), HasSubstr("-3.00 dB"));
    struct stat st;
    ASSERT_EQ(lstat((dir + "/registry.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced, not its target";
}

// ---- runs in processes of their own ------------------------------------------

// How a run is started: as the unprivileged user (when the test runs as
// root, whom file modes do not stop), and with a file size limit under
// which a write fails (SIGXFSZ ignored) instead of ending the process.
struct Launch {
    bool unprivileged = false;
    rlim_t fileSizeLimit = RLIM_INFINITY;
};

constexpr uid_t kNobody = 65534;

struct Started {
    pid_t pid;
    std::string out, err;  // the files its stdout and stderr go to
};

// Starts the program with args; its stdout and stderr go to files named
// after tag in dir.
Started StartUachost(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                     const std::string& tag, const Launch& how = {}) {
    Started run{-1, dir + "/" + tag + ".out", dir + "/" + tag + ".err"};
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int out = open(run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int err = open(run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    EXPECT_TRUE(out >= 0 && err >= 0) << "cannot create " << run.out;
    const bool drop = how.unprivileged && geteuid() == 0;
    run.pid = fork();
    if (run.pid == 0) {
        // Only async-signal-safe calls until exec.
        dup2(out, 1);
        dup2(err, 2);
        if (how.fileSizeLimit != RLIM_INFINITY) {
            signal(SIGXFSZ, SIG_IGN);
            const struct rlimit limit = {how.fileSizeLimit, how.fileSizeLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        }
        if (drop && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out);
    close(err);
    EXPECT_GT(run.pid, 0) << "fork: " << std::strerror(errno);
    return run;
}

// The run's exit code (128 and the signal for one that ended it), its
// output and errors.
HostRun FinishUachost(const Started& run) {
    int status = 0;
    if (run.pid <= 0 || waitpid(run.pid, &status, 0) != run.pid) return {-1, "", "not started"};
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return {code, FileText(run.out), FileText(run.err)};
}

// The temporaries (".NAME.XXXXXXXX.tmp") in dir.
std::vector<std::string> TemporariesIn(const std::string& dir) {
    std::vector<std::string> found;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) found.push_back(name);
        }
        closedir(d);
    }
    return found;
}

const std::string kStateProgram = UACHOST_PROGRAM;

struct SharedStateCase {
    const char* name;
    int rounds;
    int secondAfterMs;  // the volume run starts this long after the mute run
    bool play;          // a `play` beside them
};
void PrintTo(const SharedStateCase& c, std::ostream* os) { *os << c.name; }

class SharedStateTest : public ::testing::TestWithParam<SharedStateCase> {};

// Each round sets a volume and a mute that differ from the round before,
// so a value lost in any round shows.
TEST_P(SharedStateTest, BothValuesAreStoredEveryRound) {
    const SharedStateCase& c = GetParam();
    const std::string dir = TestDirectory("shared"), state = dir + "/state";
    ASSERT_TRUE(host::MakeDirectories(state));
    for (int round = 0; round < c.rounds; round++) {
        const std::string volume = std::to_string(-1 - round), mute = round % 2 == 0 ? "1" : "0";
        const std::string at = "round " + std::to_string(round);
        const Started muting = StartUachost(kStateProgram, {"--state", state, "set", "--mute", mute, "--node", "0"}, dir, "mute");
        std::vector<Started> others;
        if (c.play)
            others.push_back(StartUachost(kStateProgram, {"--state", state, "play", "--tone", "1000:-20:0.2", "--out",
                                                          dir + "/played.wav"},
                                          dir, "play"));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.secondAfterMs));
        others.insert(others.begin(), StartUachost(kStateProgram, {"--state", state, "set", "--volume", volume}, dir, "volume"));
        const HostRun muted = FinishUachost(muting);
        EXPECT_EQ(muted.code, host::kExitOk) << at << "\n" << Describe(muted);
        for (const Started& other : others) {
            const HostRun r = FinishUachost(other);
            EXPECT_EQ(r.code, host::kExitOk) << at << "\n" << Describe(r);
        }
        const HostRun show = RunUachost({"--state", state, "show"});
        ASSERT_EQ(show.code, host::kExitOk) << Describe(show);
        EXPECT_THAT(show.out, HasSubstr("render volume (node 1): " + volume + ".00 dB\n")) << at;
        EXPECT_THAT(show.out, HasSubstr(std::string("render mute (node 0): ") + (mute == "1" ? "on" : "off") + "\n")) << at;
        EXPECT_THAT(TemporariesIn(state), ::testing::IsEmpty()) << at;
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, SharedStateTest,
                         ::testing::Values(SharedStateCase{"SideBySideWithAPlay", 20, 0, true},
                                           SharedStateCase{"TenMillisecondsApart", 5, 10, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder of mode 0755 in the system's temporary directory holding a copy
// of the program: the unprivileged user reaches both wherever the build
// tree lies. Removed with everything in it at the end.
class ReachableFolder {
public:
    ReachableFolder() {
        std::string pattern = ::testing::TempDir() + "uachost-state-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
            return;
        }
        path_ = pattern;
        chmod(path_.c_str(), 0755);
        program_ = path_ + "/uachost";
        std::error_code failed;
        std::filesystem::copy_file(kStateProgram, program_, failed);
        EXPECT_FALSE(failed) << failed.message();
        chmod(program_.c_str(), 0755);
    }
    ~ReachableFolder() {
        if (path_.empty()) return;
        std::error_code ignored;
        for (const auto& e : std::filesystem::recursive_directory_iterator(path_, ignored))
            if (e.is_directory(ignored)) chmod(e.path().c_str(), 0755);
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }
    const std::string& Program() const { return program_; }

private:
    std::string path_, program_;
};

void MakeReadOnly(const std::string& dir) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        chmod(e.path().c_str(), e.is_directory() ? 0555 : 0444);
    chmod(dir.c_str(), 0555);
}

// A run that changes nothing writes nothing: a read-only state serves
// `show`; `set` there says it stored nothing.
TEST(HostStateFolderTest, AReadOnlyStateServesShowAndRefusesSet) {
    ReachableFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const std::string state = folder.Path() + "/state", image = state + "/registry.txt";
    const HostRun prepared = RunUachost({"--state", state, "set", "--volume", "-6"});
    ASSERT_EQ(prepared.code, host::kExitOk) << Describe(prepared);
    const std::string before = FileText(image);
    MakeReadOnly(state);
    const Launch asUser = {true, RLIM_INFINITY};
    const HostRun show =
        FinishUachost(StartUachost(folder.Program(), {"--state", state, "show"}, folder.Path(), "show", asUser));
    EXPECT_EQ(show.code, host::kExitOk) << Describe(show);
    EXPECT_THAT(show.out, HasSubstr("render volume (node 1): -6.00 dB"));
    EXPECT_EQ(FileText(image), before);
    const HostRun set = FinishUachost(
        StartUachost(folder.Program(), {"--state", state, "set", "--volume", "-3"}, folder.Path(), "set", asUser));
    EXPECT_EQ(set.code, host::kExitBadInput) << Describe(set);
    EXPECT_THAT(set.err, HasSubstr("uachost: the settings were not stored in " + image + ": "));
    EXPECT_THAT(set.out, ::testing::Not(HasSubstr("stored")));
    EXPECT_EQ(FileText(image), before);
}

// What a run could change in a folder: each entry's kind, size, mode and
// modification time (to the nanosecond), the folder's own included, links
// not followed.
std::vector<std::string> FolderSnapshot(const std::string& dir) {
    std::vector<std::string> entries;
    const auto add = [&entries](const std::filesystem::path& path) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return;
        entries.push_back(path.string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                          std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
    };
    add(dir);
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) add(e.path());
    std::sort(entries.begin(), entries.end());
    return entries;
}

struct EmptyImageCase {
    const char* name;
    bool linked;  // registry.txt a link to an empty file in another read-only folder
};
void PrintTo(const EmptyImageCase& c, std::ostream* os) { *os << c.name; }

class EmptyImageTest : public ::testing::TestWithParam<EmptyImageCase> {};

// An empty image holds no settings: show reads it so, with the warning,
// and writes nothing (no new image, no temporary, no lock file), so a
// read-only state serves it. Run as the unprivileged user, whom the
// folder's mode binds.
TEST_P(EmptyImageTest, ShowInAReadOnlyStateWritesNothing) {
    ReachableFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const std::string state = folder.Path() + "/state", images = folder.Path() + "/images";
    ASSERT_TRUE(host::MakeDirectories(state + "/SystemRoot"));
    ASSERT_TRUE(host::MakeDirectories(images));
    if (GetParam().linked) {
        WriteText(images + "/empty.txt", "");
        ASSERT_EQ(symlink("../images/empty.txt", (state + "/registry.txt").c_str()), 0);
    } else {
        WriteText(state + "/registry.txt", "");
    }
    MakeReadOnly(state);
    MakeReadOnly(images);
    const std::vector<std::string> before = FolderSnapshot(state), imagesBefore = FolderSnapshot(images);
    const HostRun show =
        FinishUachost(StartUachost(folder.Program(), {"--state", state, "show"}, folder.Path(), "show", {true, RLIM_INFINITY}));
    EXPECT_EQ(show.code, host::kExitOk) << Describe(show);
    EXPECT_EQ(show.err, "uachost: warning: " + state + "/registry.txt is empty: starting without stored settings\n");
    EXPECT_THAT(show.out, HasSubstr("render volume (node 1): "));
    EXPECT_EQ(FolderSnapshot(state), before) << "the state folder changed";
    EXPECT_EQ(FolderSnapshot(images), imagesBefore) << "the link's folder changed";
}

INSTANTIATE_TEST_SUITE_P(Images, EmptyImageTest,
                         ::testing::Values(EmptyImageCase{"Regular", false}, EmptyImageCase{"Linked", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A set of the level the driver holds by default changes nothing in the
// registry, yet an empty image holds no level: the set writes the whole
// image, so that "stored" is true.
TEST(HostStateFolderTest, ASetOfTheDefaultLevelFillsAnEmptyImage) {
    const std::string dir = TestDirectory("empty-image-default"), image = dir + "/registry.txt";
    ASSERT_TRUE(host::MakeDirectories(dir));
    WriteText(image, "");
    const HostRun show = RunUachost({"--state", dir, "show"});
    std::smatch level;
    ASSERT_TRUE(std::regex_search(show.out, level, std::regex("render volume \\(node 1\\): (-?[0-9.]+) dB"))) << Describe(show);
    ASSERT_EQ(FileText(image), "") << "show wrote the image";
    const HostRun set = RunUachost({"--state", dir, "set", "--volume", level[1]});
    ASSERT_EQ(set.code, host::kExitOk) << Describe(set);
    EXPECT_THAT(set.out, HasSubstr(", stored in " + dir));
    EXPECT_THAT(FileText(image), ::testing::StartsWith("registry-image 1\n"));
    const HostRun again = RunUachost({"--state", dir, "show"});
    EXPECT_EQ(again.err, "") << "the image is still empty";
    EXPECT_EQ(again.out, show.out);
}

// A state folder that is there and that the user may not write: what
// could not be made is its SystemRoot, and the line names it and why.
// Run as the unprivileged user, so that it holds whoever runs the test.
TEST(HostStateFolderTest, AFolderTheUserMayNotWriteNamesWhatCouldNotBeMade) {
    ReachableFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const std::string state = folder.Path() + "/state";
    ASSERT_EQ(mkdir(state.c_str(), 0555), 0) << std::strerror(errno);
    const HostRun show = FinishUachost(
        StartUachost(folder.Program(), {"--state", state, "show"}, folder.Path(), "show", {true, RLIM_INFINITY}));
    EXPECT_EQ(show.code, host::kExitBadInput) << Describe(show);
    EXPECT_EQ(show.err, "uachost: cannot use the state directory " + state + ": cannot create " + state +
                            "/SystemRoot: Permission denied\n");
    EXPECT_EQ(show.out, "");
}

enum class LinkTarget { kImage, kNothing, kEmptyFile };

struct LinkCase {
    const char* name;
    LinkTarget target;
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class StateLinkTest : public ::testing::TestWithParam<LinkCase> {};

// A registry.txt that is a link: the set is stored in the link's target,
// and the link stays, whatever the target held (an empty one starts
// without settings, as an empty registry.txt does).
TEST_P(StateLinkTest, SetWritesTheTargetAndTheLinkStays) {
    const LinkTarget target = GetParam().target;
    const std::string dir = TestDirectory("link"), state = dir + "/state", kept = dir + "/kept";
    ASSERT_TRUE(host::MakeDirectories(state));
    ASSERT_TRUE(host::MakeDirectories(kept));
    if (target == LinkTarget::kImage) {
        ASSERT_EQ(RunUachost({"--state", kept, "set", "--mute", "1"}).code, host::kExitOk);
    }
    if (target == LinkTarget::kEmptyFile) WriteText(kept + "/registry.txt", "");
    ASSERT_EQ(symlink("../kept/registry.txt", (state + "/registry.txt").c_str()), 0);
    const HostRun set = RunUachost({"--state", state, "set", "--volume", "-7"});
    ASSERT_EQ(set.code, host::kExitOk) << Describe(set);
    EXPECT_EQ(set.err, target == LinkTarget::kEmptyFile
                           ? "uachost: warning: " + state + "/registry.txt is empty: starting without stored settings\n"
                           : "");
    struct stat st;
    ASSERT_EQ(lstat((state + "/registry.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    const HostRun show = RunUachost({"--state", kept, "show"});
    EXPECT_THAT(show.out, HasSubstr("render volume (node 1): -7.00 dB"));
    EXPECT_THAT(show.out, HasSubstr(std::string("render mute (node 0): ") + (target == LinkTarget::kImage ? "on" : "off")));
    EXPECT_THAT(TemporariesIn(state), ::testing::IsEmpty());
    EXPECT_THAT(TemporariesIn(kept), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Links, StateLinkTest,
                         ::testing::Values(LinkCase{"ToAnImage", LinkTarget::kImage},
                                           LinkCase{"ToNothing", LinkTarget::kNothing},
                                           LinkCase{"ToAnEmptyFile", LinkTarget::kEmptyFile}),
                         [](const auto& info) { return std::string(info.param.name); });

// A save cut short (the image cannot be written whole under a file size
// limit): the run says nothing was stored, the old image is whole and no
// temporary is left.
TEST(HostStateFolderTest, ASaveCutShortKeepsTheOldImage) {
    const std::string dir = TestDirectory("cut-save"), state = dir + "/state", image = state + "/registry.txt";
    ASSERT_TRUE(host::MakeDirectories(state));
    ASSERT_EQ(RunUachost({"--state", state, "set", "--volume", "-6"}).code, host::kExitOk);
    const std::string before = FileText(image);
    constexpr rlim_t kLimit = 1024;
    ASSERT_GT(before.size(), kLimit) << "the image must not fit under the limit";
    const HostRun cut = FinishUachost(
        StartUachost(kStateProgram, {"--state", state, "set", "--volume", "-20"}, dir, "cut", {false, kLimit}));
    EXPECT_EQ(cut.code, host::kExitBadInput) << Describe(cut);
    EXPECT_THAT(cut.err, ::testing::ContainsRegex("uachost: the settings were not stored in " + image +
                                                  ": cannot write [^ ]*/\\.registry\\.txt\\.[0-9a-f]{8}\\.tmp: File too large"));
    EXPECT_THAT(cut.out, ::testing::Not(HasSubstr("stored")));
    EXPECT_EQ(FileText(image), before) << "the old image was not kept whole";
    EXPECT_THAT(TemporariesIn(state), ::testing::IsEmpty());
    const HostRun show = RunUachost({"--state", state, "show"});
    EXPECT_THAT(show.out, HasSubstr("render volume (node 1): -6.00 dB"));
}

// Bytes that a decoder library would take for MPEG audio (and print its
// warnings about on stderr) are no WAV file, and the program's whole
// stderr is the one line that says so, for play and the microphone.
TEST(HostProcessTest, BytesThatPassForMpegAudioPrintOneLine) {
    const std::string dir = TestDirectory("mpeg-like"), path = dir + "/m.wav";
    ASSERT_TRUE(host::MakeDirectories(dir));
    WriteText(path, std::string("\xff\xfb\x90\x00", 4) + std::string(400, '\0'));
    const std::vector<std::vector<std::string>> runs = {
        {"play", "--wav", path, "--out", dir + "/x.wav"},
        {"--mic-wav", path, "record", "--seconds", "0.1", "--out", dir + "/x.wav"},
    };
    for (const std::vector<std::string>& args : runs) {
        const HostRun run = FinishUachost(StartUachost(kStateProgram, args, dir, "run"));
        EXPECT_EQ(run.code, host::kExitBadInput) << Describe(run);
        EXPECT_EQ(run.err, "uachost: " + path + ": not a WAV file (RIFF, RIFX, RF64 or Wave64)\n");
    }
}

// The headset whose speaker runs at 44100 Hz whatever rate it is asked
// for: a 48 kHz stream overfills it and frames are lost. The number of
// frames still adds up (silence follows at the end).
const std::string kFixedRateSpeaker = std::string(E2E_SOURCE_DIR) + "/tests/e2e/devices/uac1_speaker_fixed_rate.txt";
// The class 2.0 device with its 24-bit streaming setting numbered 0 beside
// the zero-bandwidth setting 0, and a 16-bit setting 2.
const std::string kTwoSettingsZero = std::string(E2E_SOURCE_DIR) + "/tests/e2e/devices/uac2_two_settings_zero.txt";

// 48 kHz stereo 16-bit frames that do not repeat within the run.
std::vector<uint8_t> StereoRamp(size_t frames) {
    std::vector<uint8_t> played(frames * 4);
    for (size_t n = 0; n < frames; n++) {
        const uint16_t left = (uint16_t)(n + 1), right = (uint16_t)~n;
        played[4 * n] = (uint8_t)left;
        played[4 * n + 1] = (uint8_t)(left >> 8);
        played[4 * n + 2] = (uint8_t)right;
        played[4 * n + 3] = (uint8_t)(right >> 8);
    }
    return played;
}

void WriteRampWav(const std::string& path, const WAVEFORMATEXTENSIBLE& format, const std::vector<uint8_t>& bytes) {
    host::WavWriter wav;
    std::string error;
    ASSERT_TRUE(wav.Open(path, format, &error)) << error;
    ASSERT_TRUE(wav.Write(bytes.data(), bytes.size()));
    ASSERT_TRUE(wav.Finish(&error)) << error;
}

TEST_F(E2eTest, PlayNamesThePlayedFrameTheDeviceDidNotReceive) {
    ASSERT_EQ(StartSession(kFixedRateSpeaker), STATUS_SUCCESS);
    const WAVEFORMATEXTENSIBLE format = streamfakes::PcmFormat(2, 48000, 16);
    const std::vector<uint8_t> played = StereoRamp(24000);
    host::StreamRun run = host::Play(Session(), format, played, nullptr);
    ASSERT_EQ(run.status, STATUS_SUCCESS) << run.error;
    EXPECT_EQ(run.signalFrames, run.playedFrames);
    ASSERT_GE(run.firstMissingFrame, 0);
    // The frame named is the first the device got otherwise.
    const size_t lead = run.leadFrames * 4, missing = (size_t)run.firstMissingFrame * 4;
    ASSERT_GE(run.bytes.size(), lead + played.size());
    EXPECT_EQ(memcmp(run.bytes.data() + lead, played.data(), missing), 0);
    EXPECT_NE(memcmp(run.bytes.data() + lead + missing, played.data() + missing, 4), 0);
    EXPECT_EQ(host::PlaybackShortfall(run), "played frame " + std::to_string(run.firstMissingFrame) +
                                                " is the first the device did not receive as played (in order, "
                                                "after the lead-in)");
}

// The check of what arrived, on 24 valid bits in 32-bit containers: a
// frame that differs in its padding arrived as played, one that differs in
// a valid bit did not.
struct CorruptCase {
    const char* name;
    size_t byte;  // of frame kCorruptFrame's first sample
    uint8_t flip;
    int64_t missing;
};
void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }
constexpr size_t kCorruptFrame = 5;

class ReceivedValidBitsTest : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(ReceivedValidBitsTest, ComparesTheValidBitsOnly) {
    const CorruptCase& c = GetParam();
    WAVEFORMATEXTENSIBLE format = streamfakes::PcmFormat(2, 48000, 32);
    format.Samples.wValidBitsPerSample = 24;
    std::vector<uint8_t> played(100 * 8);
    for (size_t i = 0; i < played.size(); i += 4) {
        const uint32_t v = (uint32_t)(i + 1) << 8;
        std::memcpy(&played[i], &v, 4);
    }
    std::vector<uint8_t> received = played;
    received[kCorruptFrame * 8 + c.byte] ^= c.flip;
    host::ReceivedSplit split(format);
    split.Played(played.data(), played.size());
    split.Received(received.data(), received.size());
    EXPECT_EQ(split.FirstMissingFrame(), c.missing);
}

INSTANTIATE_TEST_SUITE_P(Frames, ReceivedValidBitsTest,
                         ::testing::Values(CorruptCase{"PaddingDiffers", 0, 0xFF, -1},
                                           CorruptCase{"LowestValidBitDiffers", 1, 0x01, (int64_t)kCorruptFrame},
                                           CorruptCase{"SignBitDiffers", 3, 0x80, (int64_t)kCorruptFrame}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostPlayTest, ExitsTwoNamingTheFirstMissingFrame) {
    const std::string dir = TestDirectory("play");
    ASSERT_TRUE(host::MakeDirectories(dir));
    const WAVEFORMATEXTENSIBLE format = streamfakes::PcmFormat(2, 48000, 16);
    WriteRampWav(dir + "/tone.wav", format, host::ToneBytes(format, 997, -6, 0.5));
    std::ostringstream out, err;
    EXPECT_EQ(host::RunHost({"--quiet", "--device", kFixedRateSpeaker, "play", "--wav", dir + "/tone.wav", "--out",
                             dir + "/out.wav"},
                            out, err),
              host::kExitDriverFailure);
    EXPECT_THAT(err.str(), ::testing::ContainsRegex("uachost: played frame [0-9]+ is the first the device did not "
                                                    "receive as played"));
    // The headset as built plays the same file whole.
    std::ostringstream out2, err2;
    EXPECT_EQ(host::RunHost({"--quiet", "--device", std::string(E2E_SOURCE_DIR) + "/tests/fixtures/usb/uac1_headset.txt",
                             "play", "--wav", dir + "/tone.wav", "--out", dir + "/out.wav"},
                            out2, err2),
              host::kExitOk)
        << err2.str();
}

// Selecting the zero-bandwidth setting 0 starts the device's sink in the
// format of the other setting numbered 0 (24 bits in 4 bytes); the 16-bit
// setting 2 at the same rate restarts it in its own format, so every
// frame arrives.
TEST_F(E2eTest, ASettingOfAnotherFormatAtTheSameRatePlaysEveryFrame) {
    ASSERT_EQ(StartSession(kTwoSettingsZero, "", simusb::UsbSpeed::High), STATUS_SUCCESS);
    const WAVEFORMATEXTENSIBLE format = streamfakes::PcmFormat(2, 48000, 16);
    const std::vector<uint8_t> played = StereoRamp(24000);
    host::StreamRun run = host::Play(Session(), format, played, nullptr);
    ASSERT_EQ(run.status, STATUS_SUCCESS) << run.error;
    EXPECT_EQ(run.signalFrames, 24000u);
    EXPECT_LT(run.firstMissingFrame, 0) << host::PlaybackShortfall(run);
    const size_t lead = run.leadFrames * 4;
    ASSERT_GE(run.bytes.size(), lead + played.size());
    EXPECT_EQ(memcmp(run.bytes.data() + lead, played.data(), played.size()), 0);
}

TEST(HostPlayTest, ASettingOfAnotherFormatAtTheSameRateExitsZero) {
    const std::string dir = TestDirectory("play-two-settings-zero");
    ASSERT_TRUE(host::MakeDirectories(dir));
    WriteRampWav(dir + "/ramp.wav", streamfakes::PcmFormat(2, 48000, 16), StereoRamp(24000));
    std::ostringstream out, err;
    EXPECT_EQ(host::RunHost({"--quiet", "--device", kTwoSettingsZero, "--speed", "high", "play", "--wav",
                             dir + "/ramp.wav", "--out", dir + "/out.wav"},
                            out, err),
              host::kExitOk)
        << err.str();
}

}  // namespace
}  // namespace e2etest
