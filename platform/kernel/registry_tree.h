// The registry stand-in's tree, shared by the Zw calls (registry.cpp) and
// the test/host control and image code (registry_image.cpp). Internal to
// platform/kernel.
//
// Every access to the tree happens under Tree().lock. Keys are held by
// shared_ptr: the parent holds its children, and every open key handle holds
// its key, so a deleted key stays valid (and marked deleted) until its last
// handle is closed.
#pragma once

#include <cstddef>
#include <map>
#include <memory_resource>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "nt/types.h"

namespace reg {

struct NamesArena {
    alignas(std::u16string_view) std::byte buffer[16 * sizeof(std::u16string_view)];
    std::pmr::monotonic_buffer_resource arena{buffer, sizeof(buffer)};
};

// Orders names without case, as their upper-cased forms compare; takes
// string views too, so a lookup needs no folded copy of the name.
struct FoldedLess {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const;
};

// The names of a key path: views into the text they were split from. The
// first sixteen sit in the object itself (a driver's key paths have about
// ten names, and it opens its keys for every value it touches).
class Names : private NamesArena, public std::pmr::vector<std::u16string_view> {
public:
    Names() : std::pmr::vector<std::u16string_view>(&arena) { reserve(16); }
    Names(const Names&) = delete;
    Names& operator=(const Names&) = delete;
};

struct Value {
    std::u16string name;  // as first written
    ULONG type = 0;
    std::vector<uint8_t> data;
};

struct Key {
    std::u16string name;  // as created
    Key* parent = nullptr;
    std::map<std::u16string, std::shared_ptr<Key>, FoldedLess> children;  // by folded name
    std::vector<Value> values;  // creation order; changed only through the calls below
    bool isVolatile = false;
    bool predefined = false;  // "\Registry" and the hive roots: never deleted
    bool deleted = false;
    LONGLONG lastWrite = 0;

    // Values by name (without case) through an index, so that a key of
    // thousands of values (a unit's stored channel levels) answers at once.
    Value* FindValue(std::u16string_view valueName);
    const Value* FindValue(std::u16string_view valueName) const;
    Value& AddValue(std::u16string_view valueName);  // the name must be new
    void EraseValue(Value* value);
    void CopyValues(const Key& from);

private:
    std::map<std::u16string, size_t, FoldedLess> valueIndex_;  // name -> position in values

public:
    std::shared_ptr<Key> FindChild(std::u16string_view childName) const;
};

struct State {
    std::recursive_mutex lock;
    std::shared_ptr<Key> root;
    std::string backingFile;
    bool unsaved = false;  // the tree was written to since the backing file was
    std::string savedImage;  // the image the backing file holds
    uint64_t changes = 0;  // grows with every change (sim::RegistryChangeCount)
};

State& Tree();

// Upper-cased copy used as the comparison form of names.
std::u16string Fold(std::u16string_view name);

// Splits "A\B\C" into its names. Empty text gives no names. An empty name
// (doubled, leading or trailing backslash) or one longer than 255
// characters gives false.
bool SplitPath(std::u16string_view path, Names& names);

// Splits an absolute path "\Registry\..." into the names below the root.
// Returns STATUS_OBJECT_PATH_SYNTAX_BAD without the leading backslash,
// STATUS_OBJECT_PATH_NOT_FOUND outside "\Registry", STATUS_OBJECT_NAME_INVALID
// for a bad name.
NTSTATUS SplitAbsolute(std::u16string_view path, Names& names);

// Opens a handle to the key of an absolute path for kernel code, creating
// it and the keys on the way when missing (IoOpenDeviceRegistryKey). With
// knownPath and knownKey, a key found before under the same path and not
// deleted since is opened without a walk; the key opened is kept there.
NTSTATUS OpenCreatingPath(std::u16string_view path, ACCESS_MASK access, PHANDLE handle,
                          std::u16string* knownPath = nullptr, std::weak_ptr<Key>* knownKey = nullptr);

// A key kept from an earlier lookup, or NULL once it is gone or deleted
// (deleting a key, or replacing the tree, marks the old keys deleted).
std::shared_ptr<Key> LiveKey(const std::weak_ptr<Key>& kept);

// Follows names from `from`; NULL when one is missing.
std::shared_ptr<Key> Walk(const std::shared_ptr<Key>& from, const Names& names);

// Links a new child key under parent.
std::shared_ptr<Key> AddChild(Key& parent, std::u16string_view name, bool isVolatile);

// Walks from the root, creating missing non-volatile keys.
std::shared_ptr<Key> CreatePath(const Names& names);

// Unlinks key from its parent and marks it (and, for a whole tree, every
// key below it) deleted.
void Unlink(Key& key);
void MarkTreeDeleted(Key& key);

// A fresh tree with the predefined keys.
std::shared_ptr<Key> NewRoot();

std::u16string FullPath(const Key& key);

// Sets or replaces a value (name matched without case).
void SetValue(Key& key, std::u16string_view name, ULONG type, const uint8_t* data, size_t size);

// Stamps key with the current system time and marks the tree as unsaved:
// the backing file is written on the next flush (sim::RegistryFlush,
// ZwFlushKey, detaching the file), once for any number of changes, and
// only when the image then differs from the one the file holds. Called
// with the lock held after a change.
void Changed(Key& key);

}  // namespace reg
