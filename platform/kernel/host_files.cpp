// Regular input files and whole-file replacement (see sim/host_files.h).
#include "sim/host_files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace sim {

namespace {

// Links followed before an output path is refused as a loop.
constexpr int kMaxLinks = 40;

const char* KindName(mode_t mode) {
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// The temporaries of live Replacements, for a signal handler to remove:
// each by its folder's descriptor and its name there, so that a folder
// moved meanwhile loses it too and no path's length limits it. A slot is
// claimed (kWriting), filled and published (kReady); it is withdrawn
// (kWriting) before its folder is closed or its name changes. The handler
// reads only kReady slots.
enum SlotState { kFree, kWriting, kReady };
constexpr int kSlots = 16;
std::atomic<int> g_SlotState[kSlots];
int g_SlotFolder[kSlots];
char g_SlotName[kSlots][NAME_MAX + 1];

int Track(int folder, const std::string& name) {
    if (name.size() > NAME_MAX) return -1;
    for (int slot = 0; slot < kSlots; slot++) {
        int expected = kFree;
        if (!g_SlotState[slot].compare_exchange_strong(expected, kWriting)) continue;
        g_SlotFolder[slot] = folder;
        std::memcpy(g_SlotName[slot], name.c_str(), name.size() + 1);
        g_SlotState[slot].store(kReady);
        return slot;
    }
    return -1;
}

void Untrack(int slot) {
    if (slot < 0) return;
    g_SlotState[slot].store(kWriting);
    g_SlotState[slot].store(kFree);
}

}  // namespace

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int OpenRegularFile(const std::string& path, std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        const int reason = errno;
        *error = "cannot open " + path + ": " + std::strerror(reason);
        if (fd >= 0) close(fd);
        errno = reason;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? path + " is a directory"
                                     : "cannot read " + path + ": it is " + KindName(st.st_mode) + ", not a regular file";
        close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool ReplacementTarget(const std::string& path, std::string* target, std::string* error) {
    std::string at = path;
    for (int links = 0;; links++) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0) {
            if (errno == ENOENT) break;  // a new file; a missing directory is named when it is created
            *error = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
        if (S_ISREG(st.st_mode)) break;
        if (S_ISDIR(st.st_mode)) {
            *error = path + " is a directory";
            return false;
        }
        if (!S_ISLNK(st.st_mode)) {
            *error = "cannot write " + path + ": it is " + KindName(st.st_mode) + ", not a regular file (left as it is)";
            return false;
        }
        std::vector<char> link((size_t)PATH_MAX + 1);
        const ssize_t n = readlink(at.c_str(), link.data(), link.size() - 1);
        if (n < 0 || links == kMaxLinks) {
            *error = "cannot write " + path + ": " + std::strerror(n < 0 ? errno : ELOOP);
            return false;
        }
        const std::string next(link.data(), (size_t)n);
        at = next[0] == '/' ? next : DirectoryOf(at) + "/" + next;
    }
    *target = at;
    return true;
}

Replacement::~Replacement() { Discard(); }

namespace {

// ".NAME.XXXXXXXX.tmp" around the output's name.
constexpr size_t kTemporaryExtra = sizeof(".") - 1 + sizeof(".XXXXXXXX.tmp") - 1;

// The part of base a temporary in folder takes: all of it where the name
// fits the folder's limit, else as much as fits, cut before a whole
// character (a UTF-8 sequence is not split).
std::string TemporaryStem(int folder, const std::string& base) {
    const long limit = fpathconf(folder, _PC_NAME_MAX);
    if (limit <= 0 || base.size() + kTemporaryExtra <= (size_t)limit) return base;
    size_t keep = (size_t)limit > kTemporaryExtra ? (size_t)limit - kTemporaryExtra : 0;
    while (keep > 0 && (base[keep] & 0xC0) == 0x80) keep--;
    return base.substr(0, keep);
}

// Renames from to to in folder unless to is taken there (a link and an
// unlink where the file system refuses the flag); 0 or the reason.
int RenameNoReplace(int folder, const char* from, const char* to) {
    if (renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    if (linkat(folder, from, folder, to, 0) != 0) return errno;
    unlinkat(folder, from, 0);
    return 0;
}

}  // namespace

int Replacement::Create(const std::string& target) {
    Discard();
    std::random_device seed;
    std::mt19937 random(seed());
    const size_t slash = target.find_last_of('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string prefix = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const int folder = open(prefix.empty() ? "." : prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return -1;
    const std::string stem = TemporaryStem(folder, base);
    struct stat st;
    const bool replaces = fstatat(folder, base.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
    for (int attempt = 0; attempt < 100; attempt++) {
        char tag[16];
        std::snprintf(tag, sizeof(tag), "%08x", (unsigned)random());
        const std::string temp = "." + stem + "." + tag + ".tmp";
        // Listed before it exists, so that no moment has it on disk and
        // off the list.
        const int slot = Track(folder, temp);
        const int fd = openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            const int reason = errno;
            Untrack(slot);
            errno = reason;
            if (reason == EEXIST) continue;
            close(folder);
            errno = reason;
            return -1;
        }
        // The replaced file's mode, not the umask's: a private file stays
        // private from its first byte on.
        if (replaces) fchmod(fd, st.st_mode & 07777);
        m_Target = target;
        m_Prefix = prefix;
        m_Name = base;
        m_TempName = temp;
        m_Dir = folder;
        m_Fd = fd;
        m_Slot = slot;
        return fd;
    }
    close(folder);
    errno = EEXIST;
    return -1;
}

bool Replacement::FolderInPlace() const {
    struct stat opened, now;
    return fstat(m_Dir, &opened) == 0 && stat(m_Prefix.empty() ? "." : m_Prefix.c_str(), &now) == 0 &&
           opened.st_dev == now.st_dev && opened.st_ino == now.st_ino;
}

std::string Replacement::PathNow(const std::string& name) const {
    if (FolderInPlace()) return m_Prefix + name;
    char link[PATH_MAX + 1];
    char proc[40];
    std::snprintf(proc, sizeof(proc), "/proc/self/fd/%d", m_Dir);
    const ssize_t n = readlink(proc, link, sizeof(link));
    const std::string now = n > 0 && (size_t)n < sizeof(link) ? std::string(link, (size_t)n) : "";
    const std::string deleted = " (deleted)";
    if (!now.empty() && now[0] == '/' &&
        (now.size() < deleted.size() || now.compare(now.size() - deleted.size(), deleted.size(), deleted) != 0))
        return now + (now.back() == '/' ? "" : "/") + name;
    const std::string first = m_Prefix.empty() ? "." : m_Prefix.size() == 1 ? m_Prefix : m_Prefix.substr(0, m_Prefix.size() - 1);
    return name + " in the folder first named " + first + ", since moved";
}

bool Replacement::Commit(std::string* error, std::string* kept) {
    if (m_Fd < 0) {
        *error = "cannot write " + m_Target + ": not open";
        return false;
    }
    const int closed = close(m_Fd);
    m_Fd = -1;
    if (closed != 0) {
        *error = "cannot write " + Temporary() + ": " + std::strerror(errno);
        Discard();
        return false;
    }
    if (FolderInPlace()) {
        if (renameat(m_Dir, m_TempName.c_str(), m_Dir, m_Name.c_str()) == 0) {
            Forget();
            return true;
        }
        *error = "cannot replace " + m_Target + ": " + std::strerror(errno);
    } else {
        // The folder was moved (and maybe another put at its path): the
        // take goes under its name in the folder it was written in, but
        // never over a file there, which nobody asked to replace.
        *error = "cannot write " + m_Target + ": its folder was moved during the run";
        const int placed = RenameNoReplace(m_Dir, m_TempName.c_str(), m_Name.c_str());
        if (placed == 0) {
            const std::string now = PathNow(m_Name);
            if (kept != nullptr) *kept = now;
            else *error += "; it was written to " + now;
            Forget();
            return false;
        }
        *error += placed == EEXIST ? " and holds a file of that name" : std::string(": ") + std::strerror(placed);
    }
    // The file is whole: where the rename alone was refused and it is
    // still there, it stays for the caller to name.
    struct stat st;
    if (kept != nullptr && fstatat(m_Dir, m_TempName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        *kept = PathNow(m_TempName);
        Forget();
        return false;
    }
    Discard();
    return false;
}

void Replacement::Forget() {
    Untrack(m_Slot);
    m_Slot = -1;
    m_TempName.clear();
    if (m_Dir >= 0) close(m_Dir);
    m_Dir = -1;
}

void Replacement::Discard() {
    if (m_Fd >= 0) close(m_Fd);
    m_Fd = -1;
    if (!m_TempName.empty()) unlinkat(m_Dir, m_TempName.c_str(), 0);
    Forget();
}

void RemoveTemporaries() {
    for (int slot = 0; slot < kSlots; slot++)
        if (g_SlotState[slot].load() == kReady) unlinkat(g_SlotFolder[slot], g_SlotName[slot], 0);
}

}  // namespace sim
