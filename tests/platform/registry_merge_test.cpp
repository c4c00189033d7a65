// The backing file shared by processes: a flush writes only what this
// process changed, merged into the file as another process left it, under
// a lock, so that no process loses what another one stored.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "registry_test_util.h"

namespace {

using regtest::FileText;
using regtest::kSoftware;
using regtest::RegistryTest;
using regtest::WriteFileText;

const std::u16string kHost = std::u16string(kSoftware) + u"\\Host";

// Image lines under "\Registry\Machine\SOFTWARE\Host".
std::string Key(const std::string& below = "") { return "key \"\\Registry\\Machine\\SOFTWARE\\Host" + below + "\"\n"; }
std::string Dword(const std::string& name, int value) {
    return "value \"" + name + "\" REG_DWORD 0" + std::to_string(value) + "000000\n";
}
std::string Image(const std::string& lines) { return "registry-image 1\n" + lines; }

const std::string kBase = Image(Key() + Dword("A", 1) + Dword("B", 2) + Key("\\Old") + Dword("C", 3));

struct MergeCase {
    const char* name;
    std::function<void()> mine;  // this process's changes
    std::string theirs;          // the file as another process left it meanwhile
    std::string merged;          // what the file then holds
    bool keepStored = false;     // flushed as a driver's start-up values are
};
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class RegistryMergeTest : public RegistryTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(RegistryMergeTest, KeepsWhatEachProcessChanged) {
    const MergeCase& c = GetParam();
    const std::string path = TempPath("registry.txt");
    WriteFileText(path, kBase);
    ASSERT_EQ(sim::RegistrySetBackingFile(path), STATUS_SUCCESS);
    c.mine();
    WriteFileText(path, c.theirs);
    std::string reason;
    ASSERT_EQ(c.keepStored ? sim::RegistryFlushKeepingStored(&reason) : sim::RegistryFlush(&reason), STATUS_SUCCESS)
        << reason;
    const std::string written = FileText(path);
    ASSERT_EQ(sim::RegistrySetBackingFile(""), STATUS_SUCCESS);
    // The file is an image as this process writes it: compared with the
    // expected tree's own image, it loads in any reader of the format.
    ASSERT_EQ(sim::RegistryLoadImage(c.merged), STATUS_SUCCESS);
    EXPECT_EQ(written, sim::RegistryImage());
}

void SetA5() { ASSERT_EQ(sim::RegistrySetDword(kHost, u"A", 5), STATUS_SUCCESS); }

void SetNewAndB3() {
    ASSERT_EQ(sim::RegistrySetDword(kHost + u"\\New", u"D", 4), STATUS_SUCCESS);
    ASSERT_EQ(sim::RegistrySetDword(kHost, u"B", 3), STATUS_SUCCESS);
}
const std::string kNewAndB3 = Image(Key() + Dword("A", 1) + Dword("B", 3) + Key("\\Old") + Dword("C", 3));

INSTANTIATE_TEST_SUITE_P(
    Changes, RegistryMergeTest,
    ::testing::Values(
        MergeCase{"ChangedValue", SetA5, kBase, Image(Key() + Dword("A", 5) + Dword("B", 2) + Key("\\Old") + Dword("C", 3))},
        MergeCase{"NewKeys",
                  [] {
                      ASSERT_EQ(sim::RegistrySetDword(kHost + u"\\New", u"D", 4), STATUS_SUCCESS);
                      ASSERT_EQ(sim::RegistryCreateKey(kHost + u"\\Empty"), STATUS_SUCCESS);
                  },
                  kBase, kBase + Key("\\New") + Dword("D", 4) + Key("\\Empty")},
        MergeCase{"DeletedValue", [] { ASSERT_EQ(sim::RegistryDeleteValue(kHost, u"B"), STATUS_SUCCESS); }, kBase,
                  Image(Key() + Dword("A", 1) + Key("\\Old") + Dword("C", 3))},
        MergeCase{"DeletedKey", [] { ASSERT_EQ(sim::RegistryDeleteTree(kHost + u"\\Old"), STATUS_SUCCESS); }, kBase,
                  Image(Key() + Dword("A", 1) + Dword("B", 2))},
        // What the other process changed and this one did not stays.
        MergeCase{"AnotherValueChangedMeanwhile", SetA5,
                  Image(Key() + Dword("A", 1) + Dword("B", 9) + Key("\\Old") + Dword("C", 3) + Key("\\Theirs") +
                        Dword("E", 1)),
                  Image(Key() + Dword("A", 5) + Dword("B", 9) + Key("\\Old") + Dword("C", 3) + Key("\\Theirs") +
                        Dword("E", 1))},
        MergeCase{"KeyAndValueDeletedMeanwhileStayDeleted", SetA5, Image(Key() + Dword("A", 1)), Image(Key() + Dword("A", 5))},
        // Both changed one value: the later flush stands.
        MergeCase{"SameValueChangedMeanwhile", SetA5, Image(Key() + Dword("A", 7)), Image(Key() + Dword("A", 5))},
        // A value stored again as it was is no change.
        MergeCase{"ValueStoredAgainAsItWas",
                  [] {
                      ASSERT_EQ(sim::RegistrySetDword(kHost, u"A", 1), STATUS_SUCCESS);
                      ASSERT_EQ(sim::RegistrySetDword(kHost, u"B", 3), STATUS_SUCCESS);
                  },
                  Image(Key() + Dword("A", 7) + Dword("B", 2)), Image(Key() + Dword("A", 7) + Dword("B", 3))},
        // A deletion is a change too.
        MergeCase{"KeyDeletedHereAndChangedMeanwhile",
                  [] { ASSERT_EQ(sim::RegistryDeleteTree(kHost + u"\\Old"), STATUS_SUCCESS); },
                  Image(Key() + Dword("A", 1) + Key("\\Old") + Dword("C", 8) + Key("\\Old\\Below")), Image(Key() + Dword("A", 1))},
        MergeCase{"ValueDeletedHereOfAKeyDeletedMeanwhile",
                  [] { ASSERT_EQ(sim::RegistryDeleteValue(kHost, u"B"), STATUS_SUCCESS); }, Image(""), Image("")},
        // A value both made: the later flush stands, unless the values
        // are a driver's start-up ones, which only fill in what is missing;
        // a change of a value the file held is carried either way.
        MergeCase{"ValueMadeHereAndMeanwhile", SetNewAndB3, kBase + Key("\\New") + Dword("D", 7),
                  kNewAndB3 + Key("\\New") + Dword("D", 4)},
        MergeCase{"StartUpValueMadeHereAndMeanwhile", SetNewAndB3, kBase + Key("\\New") + Dword("D", 7),
                  kNewAndB3 + Key("\\New") + Dword("D", 7), true},
        MergeCase{"StartUpValueMadeHereOnly", SetNewAndB3, kBase, kNewAndB3 + Key("\\New") + Dword("D", 4), true}),
    [](const auto& info) { return std::string(info.param.name); });

// A file another program replaced with something else is left as it is,
// and the change stays owed until the file holds an image again.
TEST_F(RegistryTest, AFileThatNoLongerHoldsAnImageIsLeftAlone) {
    const std::string path = TempPath("registry.txt");
    WriteFileText(path, kBase);
    ASSERT_EQ(sim::RegistrySetBackingFile(path), STATUS_SUCCESS);
    SetA5();
    WriteFileText(path, "notes\n");
    std::string reason;
    EXPECT_EQ(sim::RegistryFlush(&reason), STATUS_REGISTRY_IO_FAILED);
    EXPECT_EQ(reason, path + ":1: not a registry image line; it no longer holds a registry image, so nothing was "
                             "merged into it");
    EXPECT_EQ(FileText(path), "notes\n");
    WriteFileText(path, kBase);
    EXPECT_EQ(sim::RegistryFlush(&reason), STATUS_SUCCESS) << reason;
    EXPECT_EQ(FileText(path), sim::RegistryImage());
    EXPECT_EQ(sim::RegistrySetBackingFile(""), STATUS_SUCCESS);
}

// Processes that flush at the same moment, each its own value: the lock
// keeps one process's read, merge and rename from overlapping another's.
TEST_F(RegistryTest, ProcessesFlushingAtOnceKeepEveryValue) {
    constexpr int kProcesses = 8, kRounds = 10;
    const std::string path = TempPath("registry.txt");
    WriteFileText(path, Image(Key()));
    for (int round = 1; round <= kRounds; round++) {
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; p++) {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(go[1]);
                bool ok = sim::RegistrySetBackingFile(path) == STATUS_SUCCESS &&
                          sim::RegistrySetDword(kHost, u"P" + std::u16string(1, u'0' + p), round) == STATUS_SUCCESS;
                char byte;
                ok = read(go[0], &byte, 1) == 0 && ok;  // every process starts once the pipe closes
                ok = sim::RegistryFlush() == STATUS_SUCCESS && ok;
                _exit(ok ? 0 : 1);
            }
            children.push_back(pid);
        }
        close(go[0]);
        close(go[1]);
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        ASSERT_EQ(sim::RegistryLoad(path), STATUS_SUCCESS);
        for (int p = 0; p < kProcesses; p++) {
            const auto value = sim::RegistryGetValue(kHost, u"P" + std::u16string(1, u'0' + p));
            ASSERT_TRUE(value.has_value()) << "round " << round << ": process " << p << "'s value was lost";
            EXPECT_EQ(value->data[0], round) << "round " << round << ": process " << p << "'s value was lost";
        }
    }
}

}  // namespace
