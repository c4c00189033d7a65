// The backing file as a user keeps it: a symbolic link is followed and
// stays a link, a dangling one gets its target, the file keeps its mode,
// nothing is left beside it, and a run that changed nothing writes nothing.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>

#include "registry_test_util.h"

namespace {

using regtest::FileText;
using regtest::kSoftware;
using regtest::RegistryTest;

const std::u16string kSavedKey = std::u16string(kSoftware) + u"\\Saved";

// Returns only the file-type bits from lstat, which does not follow a link, so a symbolic link
// reads as S_IFLNK. A missing path gives 0, which the tests use to prove that no file was written.
mode_t LinkKind(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// Lists a directory's entries without "." and "..", so a temporary left beside the file shows up
// as an extra name. A directory that cannot be opened gives an empty set.
std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// Gives each test a fresh directory holding an empty "real" subdirectory, so links can point from
// the directory into it.
class RegistrySaveTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        dir_ = TempPath("dir");
        // Clears what an earlier run left, since mkdir fails on an existing directory.
        std::system(("rm -rf '" + dir_ + "'").c_str());
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0755), 0);
    }
    void TearDown() override {
        // Detaching first writes anything still owed while the directory exists, before it is
        // removed below.
        sim::RegistrySetBackingFile("");
        RegistryTest::TearDown();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string dir_;
};

TEST_F(RegistrySaveTest, ALinkIsFollowedToItsTargetWhichKeepsItsModeAndTheLinkStays) {
    const std::string link = dir_ + "/registry.txt", target = dir_ + "/real/registry.txt";
    // The target starts as an image with only its header line.
    std::ofstream(target) << "registry-image 1\n";
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    // The link's target is relative, so it is resolved against the link's own directory.
    ASSERT_EQ(symlink("real/registry.txt", link.c_str()), 0);
    ASSERT_EQ(sim::RegistrySetBackingFile(link), STATUS_SUCCESS);
    ASSERT_EQ(sim::RegistrySetDword(kSavedKey, u"Volume", 3), STATUS_SUCCESS);
    ASSERT_EQ(sim::RegistryFlush(), STATUS_SUCCESS);
    // lstat would show a regular file here if the write had replaced the link instead of writing
    // through it.
    EXPECT_EQ(LinkKind(link), (mode_t)S_IFLNK) << "the link was replaced";
    EXPECT_EQ(FileText(target), sim::RegistryImage());
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // The 07777 mask keeps the permission bits and the setuid, setgid and sticky bits. The 0600
    // set before the flush must survive it.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Names(dir_ + "/real"), std::set<std::string>{"registry.txt"}) << "a temporary was left";
    EXPECT_EQ(Names(dir_), (std::set<std::string>{"real", "registry.txt"}));
}

TEST_F(RegistrySaveTest, ADanglingLinkGetsItsTargetCreated) {
    const std::string link = dir_ + "/registry.txt", target = dir_ + "/real/registry.txt";
    ASSERT_EQ(symlink("real/registry.txt", link.c_str()), 0);
    ASSERT_EQ(sim::RegistrySetBackingFile(link), STATUS_SUCCESS);
    ASSERT_EQ(sim::RegistrySetDword(kSavedKey, u"Volume", 3), STATUS_SUCCESS);
    ASSERT_EQ(sim::RegistryFlush(), STATUS_SUCCESS);
    EXPECT_EQ(LinkKind(link), (mode_t)S_IFLNK);
    EXPECT_EQ(FileText(target), sim::RegistryImage());
}

// A value stored again as it was, or changed and put back, leaves the
// file alone (it is removed here to see whether anything writes it).
TEST_F(RegistrySaveTest, WritesThatChangeNothingWriteNoFile) {
    const std::string path = dir_ + "/registry.txt";
    ASSERT_EQ(sim::RegistrySetDword(kSavedKey, u"Volume", 3), STATUS_SUCCESS);
    // The file is written to match the tree before it is attached, so the tree owes it nothing.
    ASSERT_EQ(sim::RegistrySave(path), STATUS_SUCCESS);
    ASSERT_EQ(sim::RegistrySetBackingFile(path), STATUS_SUCCESS);
    // With the file gone, any later write would recreate it, and LinkKind would then report it.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    ASSERT_EQ(sim::RegistrySetDword(kSavedKey, u"Volume", 3), STATUS_SUCCESS);
    EXPECT_EQ(sim::RegistryFlush(), STATUS_SUCCESS);
    EXPECT_EQ(LinkKind(path), 0u) << "an unchanged image was written";
    // Going to 4 and back to 3 leaves the tree as the file last had it, so detaching owes nothing.
    ASSERT_EQ(sim::RegistrySetDword(kSavedKey, u"Volume", 4), STATUS_SUCCESS);
    ASSERT_EQ(sim::RegistrySetDword(kSavedKey, u"Volume", 3), STATUS_SUCCESS);
    EXPECT_EQ(sim::RegistrySetBackingFile(""), STATUS_SUCCESS);
    EXPECT_EQ(LinkKind(path), 0u) << "an image changed and put back was written";
    EXPECT_EQ(Names(dir_), std::set<std::string>{"real"});
}

}  // namespace
