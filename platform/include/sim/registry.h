// Test- and host-side control of the registry stand-in: reset, inspect and
// preset values by path, save the tree to a file and load it again (a
// "reboot" with the same registry).
//
// Paths are absolute registry paths ("\Registry\Machine\SYSTEM\..."),
// matched without case. Functions that write create missing keys on the
// way. All functions are thread-safe against the Zw calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nt/types.h"

namespace sim {

struct RegistryValue {
    ULONG type = 0;
    std::vector<uint8_t> data;
};

// Empties the tree, leaving "\Registry\Machine" with SYSTEM, SOFTWARE and
// HARDWARE below it, and "\Registry\User". Handles still open on the old
// tree fail their later calls with STATUS_KEY_DELETED. Clears the backing
// file.
void RegistryReset();

// A copy of the whole tree (volatile keys too), and putting it back: a
// world kept for many episodes (the descriptor fuzz targets) starts each
// one from the same registry. Handles still open on the tree when a copy
// is put back fail as after RegistryReset; the backing file stays.
struct RegistryCopy;
std::shared_ptr<const RegistryCopy> RegistryTakeCopy();
void RegistryRestoreCopy(const RegistryCopy& copy);
// Grows with every change of the tree (a reset, a load, a key created,
// written or deleted): a count that has not moved means the same tree.
uint64_t RegistryChangeCount();
bool RegistryKeyExists(const std::u16string& path);
NTSTATUS RegistryCreateKey(const std::u16string& path);
// Deletes a key with everything below it.
NTSTATUS RegistryDeleteTree(const std::u16string& path);
std::vector<std::u16string> RegistrySubkeys(const std::u16string& path);
std::vector<std::u16string> RegistryValueNames(const std::u16string& path);

std::optional<RegistryValue> RegistryGetValue(const std::u16string& path, const std::u16string& name);
NTSTATUS RegistrySetValue(const std::u16string& path, const std::u16string& name, ULONG type,
                          const std::vector<uint8_t>& data);
NTSTATUS RegistrySetDword(const std::u16string& path, const std::u16string& name, ULONG value);
// REG_SZ with the terminator counted in the data size.
NTSTATUS RegistrySetString(const std::u16string& path, const std::u16string& name, const std::u16string& value);
NTSTATUS RegistryDeleteValue(const std::u16string& path, const std::u16string& name);

// Registry image: non-volatile keys and their values as text.
//
//   registry-image 1
//   key "\Registry\Machine\SYSTEM\Settings"
//   value "Name" REG_BINARY 01020304
//   value "" REG_SZ 4100000000
//
// One key line per key, parents before children, siblings by name without
// case; each key's value lines follow it, by name without case. Names are
// in double quotes; a character outside printable ASCII, '"' and '%' are
// written as '%' and four hex digits of the UTF-16 code unit. Types are
// written by name (REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD,
// REG_DWORD_BIG_ENDIAN, REG_LINK, REG_MULTI_SZ, REG_QWORD) or as a decimal
// number; data as hex bytes, "-" when empty.
// Lines that are empty or begin with '#' are skipped. A key lies at most
// kRegistryMaxKeyDepth names below "\Registry"; a file holds at most
// kRegistryImageMaxBytes.
std::string RegistryImage();
inline constexpr size_t kRegistryMaxKeyDepth = 512;
inline constexpr size_t kRegistryImageMaxBytes = size_t(16) << 20;
// Replaces the tree with the image. A malformed image gives
// STATUS_REGISTRY_CORRUPT and leaves the tree as it was; *badLine (when
// given) then holds the 1-based number of the line that broke it (the
// last line when the header is missing) and *reason (when given) what is
// wrong with it.
NTSTATUS RegistryLoadImage(const std::string& image);
NTSTATUS RegistryLoadImage(const std::string& image, size_t* badLine, std::string* reason = nullptr);

// Writes the image through a temporary file beside the file (a unique
// name), renamed over it: a symbolic link is followed to its target, which
// is replaced and keeps its mode (the link stays). STATUS_REGISTRY_IO_FAILED
// when the file cannot be written; *reason (when given) then names the step
// and the system's reason.
NTSTATUS RegistrySave(const std::string& filePath);
NTSTATUS RegistrySave(const std::string& filePath, std::string* reason);
// STATUS_OBJECT_NAME_NOT_FOUND when the file does not exist;
// STATUS_REGISTRY_IO_FAILED with a reason for one that is not a regular
// file (or a link to one), refused without blocking; STATUS_REGISTRY_CORRUPT,
// with *badLine 0 and a reason, for a file larger than
// kRegistryImageMaxBytes, or as RegistryLoadImage says.
NTSTATUS RegistryLoad(const std::string& filePath);
NTSTATUS RegistryLoad(const std::string& filePath, size_t* badLine, std::string* reason = nullptr);
// Loads the file when it exists (an empty one holds no settings: the tree
// stays as it is and the file is not written) or writes the tree to it
// when not (under the lock RegistryFlush takes, unless another process
// made it meanwhile: then that file is loaded), then
// keeps it as the backing file: the changes go back to it on
// RegistryFlush and ZwFlushKey when the tree changed since it was last
// written, and when the file is detached or replaced (an empty path
// detaches it). Changes are not written one by one. Fails with the
// flush's status, attaching nothing, when the old file cannot take what
// it was owed.
NTSTATUS RegistrySetBackingFile(const std::string& filePath);
NTSTATUS RegistrySetBackingFile(const std::string& filePath, size_t* badLine, std::string* reason = nullptr);
// Writes to the backing file what the tree changed since the file was
// loaded or last given (values set, changed or deleted, keys made or
// deleted), merged into the image the file holds at that moment, as a
// registry keeps each value by itself: two processes on one file keep
// what each of them changed (where both changed one value, the later
// flush's stands). The merge holds an exclusive lock (flock) on the
// file's directory from the read to the rename. A missing or empty file
// gets the whole tree (an empty one not from RegistryFlushKeepingStored).
// Nothing is written, and no lock taken, when there is no backing file or
// the image is the one the file was loaded with or last given.
// STATUS_REGISTRY_IO_FAILED, the tree still marked as changed, when the
// file cannot be read, locked or written, or no longer holds an image
// (*reason as RegistrySave says, or naming the file's bad line).
NTSTATUS RegistryFlush(std::string* reason = nullptr);
// As RegistryFlush, except that a value this process made (one the file
// did not hold when loaded or last given) which another process stored
// meanwhile keeps the stored one: for the values a driver writes as its
// defaults while it starts, which fill in what the file lacks but never
// replace what another process set. An empty file stays empty (nothing is
// written or locked): the defaults reach it with the first change flushed.
NTSTATUS RegistryFlushKeepingStored(std::string* reason = nullptr);
// As RegistryFlush, except that an empty backing file gets the whole tree
// also when the tree holds what the file was given: for a value stored
// again that the defaults hold already, which an empty file holds not.
NTSTATUS RegistryFlushFillingEmpty(std::string* reason = nullptr);

// Key handles (objects) currently open: a test ends with none.
size_t RegistryOpenKeyCount();

}  // namespace sim
