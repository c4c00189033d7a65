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
// a slot is claimed (kWriting), filled and published (kReady); it is
// withdrawn (kWriting) before its text changes. The handler reads only
// kReady slots.
enum SlotState { kFree, kWriting, kReady };
constexpr int kSlots = 16;
std::atomic<int> g_SlotState[kSlots];
char g_SlotPath[kSlots][PATH_MAX];

int Track(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int slot = 0; slot < kSlots; slot++) {
        int expected = kFree;
        if (!g_SlotState[slot].compare_exchange_strong(expected, kWriting)) continue;
        std::memcpy(g_SlotPath[slot], path.c_str(), path.size() + 1);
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

// The part of base a temporary in dir takes: all of it where the name fits
// the folder's limit, else as much as fits, cut before a whole character
// (a UTF-8 sequence is not split).
std::string TemporaryStem(const std::string& dir, const std::string& base) {
    const long limit = pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    if (limit <= 0 || base.size() + kTemporaryExtra <= (size_t)limit) return base;
    size_t keep = (size_t)limit > kTemporaryExtra ? (size_t)limit - kTemporaryExtra : 0;
    while (keep > 0 && (base[keep] & 0xC0) == 0x80) keep--;
    return base.substr(0, keep);
}

}  // namespace

int Replacement::Create(const std::string& target) {
    Discard();
    std::random_device seed;
    std::mt19937 random(seed());
    const size_t slash = target.find_last_of('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string stem = TemporaryStem(dir, base);
    struct stat st;
    const bool replaces = stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    for (int attempt = 0; attempt < 100; attempt++) {
        char tag[16];
        std::snprintf(tag, sizeof(tag), "%08x", (unsigned)random());
        const std::string temp = dir + "." + stem + "." + tag + ".tmp";
        // Listed before it exists, so that no moment has it on disk and
        // off the list.
        const int slot = Track(temp);
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            const int reason = errno;
            Untrack(slot);
            errno = reason;
            if (reason == EEXIST) continue;
            return -1;
        }
        // The replaced file's mode, not the umask's: a private file stays
        // private from its first byte on.
        if (replaces) fchmod(fd, st.st_mode & 07777);
        m_Target = target;
        m_Temp = temp;
        m_Fd = fd;
        m_Slot = slot;
        return fd;
    }
    errno = EEXIST;
    return -1;
}

bool Replacement::Commit(std::string* error, std::string* kept) {
    if (m_Fd < 0) {
        *error = "cannot write " + m_Target + ": not open";
        return false;
    }
    const int closed = close(m_Fd);
    m_Fd = -1;
    struct stat st;
    if (closed != 0) {
        *error = "cannot write " + m_Temp + ": " + std::strerror(errno);
    } else if (std::rename(m_Temp.c_str(), m_Target.c_str()) != 0) {
        *error = "cannot replace " + m_Target + ": " + std::strerror(errno);
        // The file is whole: where the rename alone was refused and it is
        // still there, it stays for the caller to name.
        if (kept != nullptr && lstat(m_Temp.c_str(), &st) == 0) {
            *kept = m_Temp;
            Forget();
            return false;
        }
    } else {
        Forget();
        return true;
    }
    Discard();
    return false;
}

void Replacement::Forget() {
    Untrack(m_Slot);
    m_Slot = -1;
    m_Temp.clear();
}

void Replacement::Discard() {
    if (m_Fd >= 0) close(m_Fd);
    m_Fd = -1;
    if (!m_Temp.empty()) unlink(m_Temp.c_str());
    Forget();
}

void RemoveTemporaries() {
    for (int slot = 0; slot < kSlots; slot++)
        if (g_SlotState[slot].load() == kReady) unlink(g_SlotPath[slot]);
}

}  // namespace sim
