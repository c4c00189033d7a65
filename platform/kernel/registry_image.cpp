// Test and host control of the registry stand-in and its text image (format
// in sim/registry.h).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "nt/status.h"
#include "registry_tree.h"
#include "sim/host_files.h"
#include "sim/registry.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

constexpr char kImageHeader[] = "registry-image 1";

const struct {
    ULONG type;
    const char* name;
} kTypeNames[] = {
    {0, "REG_NONE"},          {1, "REG_SZ"},   {2, "REG_EXPAND_SZ"}, {3, "REG_BINARY"}, {4, "REG_DWORD"},
    {5, "REG_DWORD_BIG_ENDIAN"}, {6, "REG_LINK"}, {7, "REG_MULTI_SZ"},  {11, "REG_QWORD"},
};

std::string TypeName(ULONG type) {
    for (const auto& t : kTypeNames)
        if (t.type == type) return t.name;
    return std::to_string(type);
}

bool ParseType(const std::string& text, ULONG& type) {
    for (const auto& t : kTypeNames) {
        if (text == t.name) {
            type = t.type;
            return true;
        }
    }
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long long v = std::stoull(text);
    if (v > 0xFFFFFFFFull) return false;
    type = static_cast<ULONG>(v);
    return true;
}

std::string Quote(const std::u16string& name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (char16_t c : name) {
        if (c >= 0x20 && c < 0x7F && c != u'"' && c != u'%') {
            out += static_cast<char>(c);
            continue;
        }
        out += '%';
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
    }
    return out + "\"";
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a quoted name starting at line[pos]; pos ends after the quote.
bool Unquote(const std::string& line, size_t& pos, std::u16string& name) {
    if (pos >= line.size() || line[pos] != '"') return false;
    name.clear();
    for (++pos; pos < line.size(); ++pos) {
        char c = line[pos];
        if (c == '"') {
            ++pos;
            return true;
        }
        if (c != '%') {
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
            name += static_cast<char16_t>(c);
            continue;
        }
        if (pos + 4 >= line.size()) return false;
        unsigned v = 0;
        for (int i = 1; i <= 4; ++i) {
            int d = HexDigit(line[pos + i]);
            if (d < 0) return false;
            v = (v << 4) | static_cast<unsigned>(d);
        }
        name += static_cast<char16_t>(v);
        pos += 4;
    }
    return false;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>& data) {
    data.clear();
    if (text == "-") return true;
    if (text.empty() || text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        data.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

std::string HexOf(const std::vector<uint8_t>& data) {
    static const char kHex[] = "0123456789abcdef";
    if (data.empty()) return "-";
    std::string out;
    for (uint8_t b : data) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

void WriteValues(std::ostringstream& out, const reg::Key& key) {
    std::vector<std::pair<std::u16string, const reg::Value*>> values;
    values.reserve(key.values.size());
    for (const auto& v : key.values) values.emplace_back(reg::Fold(v.name), &v);
    std::sort(values.begin(), values.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [folded, v] : values)
        out << "value " << Quote(v->name) << ' ' << TypeName(v->type) << ' ' << HexOf(v->data) << '\n';
}

// Keys come in the order of their folded names (the children map), parents
// first, values sorted the same way, so equal trees give equal images. The
// walk keeps its own stack: a tree built through the Zw calls has no depth
// limit.
void WriteTree(std::ostringstream& out, const reg::Key& root) {
    std::vector<const reg::Key*> pending = {&root};
    while (!pending.empty()) {
        const reg::Key* key = pending.back();
        pending.pop_back();
        if (key->isVolatile) continue;
        out << "key " << Quote(reg::FullPath(*key)) << '\n';
        WriteValues(out, *key);
        for (auto it = key->children.rbegin(); it != key->children.rend(); ++it) pending.push_back(it->second.get());
    }
}

// Rest of the line after pos, split on single blanks, must hold exactly
// `count` fields.
bool Fields(const std::string& line, size_t pos, size_t count, std::vector<std::string>& fields) {
    fields.clear();
    std::istringstream in(line.substr(pos));
    std::string f;
    while (in >> f) fields.push_back(f);
    return fields.size() == count;
}

// The tree an image builds.
struct Loader {
    std::shared_ptr<reg::Key> root = reg::NewRoot();
    std::shared_ptr<reg::Key> current;
    std::string reason;

    bool KeyLine(const std::string& line);
    bool ValueLine(const std::string& line);
};

bool Loader::KeyLine(const std::string& line) {
    size_t pos = 4;
    std::u16string name;
    std::vector<std::string> fields;
    reg::Names names;
    if (!Unquote(line, pos, name) || !Fields(line, pos, 0, fields)) return false;
    if (!NT_SUCCESS(reg::SplitAbsolute(name, names))) return false;
    if (names.size() > sim::kRegistryMaxKeyDepth) {
        reason = "key nested " + std::to_string(names.size()) + " deep (at most " +
                 std::to_string(sim::kRegistryMaxKeyDepth) + " below \\Registry)";
        return false;
    }
    current = root;
    for (const auto& n : names) {
        std::shared_ptr<reg::Key> next = current->FindChild(n);
        current = next ? next : reg::AddChild(*current, n, false);
    }
    return true;
}

bool Loader::ValueLine(const std::string& line) {
    size_t pos = 6;
    std::u16string name;
    std::vector<std::string> fields;
    ULONG type;
    std::vector<uint8_t> data;
    if (!Unquote(line, pos, name) || !Fields(line, pos, 2, fields)) return false;
    if (!ParseType(fields[0], type) || !ParseHex(fields[1], data)) return false;
    reg::Value* v = current->FindValue(name);
    if (v == nullptr) v = &current->AddValue(name);
    v->type = type;
    v->data = std::move(data);
    return true;
}

// Builds the tree of an image into root; a malformed image as
// sim::RegistryLoadImage says.
NTSTATUS ParseImage(const std::string& image, std::shared_ptr<reg::Key>& root, size_t* badLine, std::string* reason) {
    std::istringstream in(image);
    std::string line;
    bool header = false;
    size_t number = 0;
    Loader loader;
    if (badLine) *badLine = 0;
    if (reason) reason->clear();
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        bool ok = !header                         ? line == kImageHeader
                  : line.rfind("key ", 0) == 0    ? loader.KeyLine(line)
                  : line.rfind("value ", 0) == 0  ? loader.current && loader.ValueLine(line)
                                                  : false;
        if (!ok) {
            reg::MarkTreeDeleted(*loader.root);
            if (badLine) *badLine = number;
            if (reason) *reason = loader.reason.empty() ? "not a registry image line" : loader.reason;
            return STATUS_REGISTRY_CORRUPT;
        }
        header = true;
    }
    if (!header) {
        if (badLine) *badLine = number ? number : 1;
        if (reason) *reason = "no registry image header";
        return STATUS_REGISTRY_CORRUPT;
    }
    root = loader.root;
    return STATUS_SUCCESS;
}

std::string ImageOf(const reg::Key& root) {
    std::ostringstream out;
    out << kImageHeader << '\n';
    WriteTree(out, root);
    return out.str();
}

std::shared_ptr<reg::Key> FindKey(const std::u16string& path) {
    reg::Names names;
    if (!NT_SUCCESS(reg::SplitAbsolute(path, names))) return nullptr;
    return reg::Walk(reg::Tree().root, names);
}

// Creates the key of an absolute path (and the keys on the way).
NTSTATUS CreateKey(const std::u16string& path, std::shared_ptr<reg::Key>& key) {
    reg::Names names;
    NTSTATUS status = reg::SplitAbsolute(path, names);
    if (!NT_SUCCESS(status)) return status;
    key = reg::CreatePath(names);
    return STATUS_SUCCESS;
}

}  // namespace

namespace sim {

void RegistryReset() {
    Guard guard(reg::Tree().lock);
    reg::MarkTreeDeleted(*reg::Tree().root);
    reg::Tree().root = reg::NewRoot();
    reg::Tree().backingFile.clear();
    reg::Tree().savedImage.clear();
    reg::Tree().unsaved = false;
    ++reg::Tree().changes;
}

struct RegistryCopy {
    std::shared_ptr<reg::Key> root;
};

namespace {

std::shared_ptr<reg::Key> CopyTree(const reg::Key& from, reg::Key* parent) {
    auto key = std::make_shared<reg::Key>();
    key->name = from.name;
    key->parent = parent;
    key->CopyValues(from);
    key->isVolatile = from.isVolatile;
    key->predefined = from.predefined;
    key->lastWrite = from.lastWrite;
    for (const auto& [folded, child] : from.children) key->children[folded] = CopyTree(*child, key.get());
    return key;
}

}  // namespace

std::shared_ptr<const RegistryCopy> RegistryTakeCopy() {
    Guard guard(reg::Tree().lock);
    auto copy = std::make_shared<RegistryCopy>();
    copy->root = CopyTree(*reg::Tree().root, nullptr);
    return copy;
}

void RegistryRestoreCopy(const RegistryCopy& copy) {
    Guard guard(reg::Tree().lock);
    reg::MarkTreeDeleted(*reg::Tree().root);
    reg::Tree().root = CopyTree(*copy.root, nullptr);
    reg::Tree().unsaved = true;
    ++reg::Tree().changes;
}

uint64_t RegistryChangeCount() {
    Guard guard(reg::Tree().lock);
    return reg::Tree().changes;
}

bool RegistryKeyExists(const std::u16string& path) {
    Guard guard(reg::Tree().lock);
    return FindKey(path) != nullptr;
}

NTSTATUS RegistryCreateKey(const std::u16string& path) {
    Guard guard(reg::Tree().lock);
    std::shared_ptr<reg::Key> key;
    NTSTATUS status = CreateKey(path, key);
    if (NT_SUCCESS(status)) reg::Changed(*key);
    return status;
}

NTSTATUS RegistryDeleteTree(const std::u16string& path) {
    Guard guard(reg::Tree().lock);
    std::shared_ptr<reg::Key> key = FindKey(path);
    if (!key) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (key->predefined) return STATUS_CANNOT_DELETE;
    reg::Key* parent = key->parent;
    reg::Unlink(*key);
    reg::MarkTreeDeleted(*key);
    reg::Changed(*parent);
    return STATUS_SUCCESS;
}

std::vector<std::u16string> RegistrySubkeys(const std::u16string& path) {
    Guard guard(reg::Tree().lock);
    std::vector<std::u16string> names;
    if (auto key = FindKey(path))
        for (const auto& [folded, child] : key->children) names.push_back(child->name);
    return names;
}

std::vector<std::u16string> RegistryValueNames(const std::u16string& path) {
    Guard guard(reg::Tree().lock);
    std::vector<std::u16string> names;
    if (auto key = FindKey(path))
        for (const auto& v : key->values) names.push_back(v.name);
    return names;
}

std::optional<RegistryValue> RegistryGetValue(const std::u16string& path, const std::u16string& name) {
    Guard guard(reg::Tree().lock);
    auto key = FindKey(path);
    reg::Value* v = key ? key->FindValue(name) : nullptr;
    if (v == nullptr) return std::nullopt;
    return RegistryValue{v->type, v->data};
}

NTSTATUS RegistrySetValue(const std::u16string& path, const std::u16string& name, ULONG type,
                          const std::vector<uint8_t>& data) {
    Guard guard(reg::Tree().lock);
    std::shared_ptr<reg::Key> key;
    NTSTATUS status = CreateKey(path, key);
    if (!NT_SUCCESS(status)) return status;
    reg::SetValue(*key, name, type, data.data(), data.size());
    reg::Changed(*key);
    return STATUS_SUCCESS;
}

NTSTATUS RegistrySetDword(const std::u16string& path, const std::u16string& name, ULONG value) {
    std::vector<uint8_t> data(4);
    for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
    return RegistrySetValue(path, name, 4 /* REG_DWORD */, data);
}

NTSTATUS RegistrySetString(const std::u16string& path, const std::u16string& name, const std::u16string& value) {
    std::vector<uint8_t> data((value.size() + 1) * sizeof(char16_t));
    memcpy(data.data(), value.c_str(), data.size());
    return RegistrySetValue(path, name, 1 /* REG_SZ */, data);
}

NTSTATUS RegistryDeleteValue(const std::u16string& path, const std::u16string& name) {
    Guard guard(reg::Tree().lock);
    auto key = FindKey(path);
    reg::Value* v = key ? key->FindValue(name) : nullptr;
    if (v == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    key->EraseValue(v);
    reg::Changed(*key);
    return STATUS_SUCCESS;
}

std::string RegistryImage() {
    Guard guard(reg::Tree().lock);
    return ImageOf(*reg::Tree().root);
}

NTSTATUS RegistryLoadImage(const std::string& image) { return RegistryLoadImage(image, nullptr); }

NTSTATUS RegistryLoadImage(const std::string& image, size_t* badLine, std::string* reason) {
    std::shared_ptr<reg::Key> root;
    NTSTATUS status = ParseImage(image, root, badLine, reason);
    if (!NT_SUCCESS(status)) return status;
    Guard guard(reg::Tree().lock);
    reg::MarkTreeDeleted(*reg::Tree().root);
    reg::Tree().root = root;
    ++reg::Tree().changes;
    return STATUS_SUCCESS;
}

NTSTATUS RegistrySave(const std::string& filePath) { return RegistrySave(filePath, nullptr); }

namespace {

NTSTATUS Failed(std::string* reason, const std::string& why) {
    if (reason) *reason = why;
    return STATUS_REGISTRY_IO_FAILED;
}

// Writes the image to target (a regular file or none, as
// ReplacementTarget gives it) through a temporary renamed over it: a write
// cut short leaves the old file whole. The temporary is unique, so two
// runs on one state never write into each other's file.
NTSTATUS WriteTarget(const std::string& target, const std::string& image, std::string* reason) {
    std::string error;
    Replacement file;
    if (file.Create(target) < 0)
        return Failed(reason, "cannot create a file beside " + target + ": " + std::strerror(errno));
    for (size_t done = 0; done < image.size();) {
        ssize_t n = write(file.Fd(), image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Failed(reason, "cannot write " + file.Temporary() + ": " + std::strerror(n < 0 ? errno : EIO));
        done += size_t(n);
    }
    if (!file.Commit(&error)) return Failed(reason, error);
    return STATUS_SUCCESS;
}

// A link is followed to its target, which is replaced (the link stays).
NTSTATUS WriteImage(const std::string& filePath, const std::string& image, std::string* reason) {
    std::string target, error;
    if (!ReplacementTarget(filePath, &target, &error)) return Failed(reason, error);
    return WriteTarget(target, image, reason);
}

// Reads a regular file (or a link to one) of at most
// kRegistryImageMaxBytes; STATUS_OBJECT_NAME_NOT_FOUND when there is none.
NTSTATUS ReadImageFile(const std::string& filePath, std::string& text, std::string* reason) {
    std::string error;
    const int fd = OpenRegularFile(filePath, &error);
    if (fd < 0 && errno == ENOENT) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (fd < 0) return Failed(reason, error);
    // Read no more than the limit and one byte: a file that grows while
    // it is read is refused as too large rather than read to the end of
    // memory. The text grows as it is read, so a small file costs little.
    text.clear();
    char buffer[64 * 1024];
    while (text.size() <= kRegistryImageMaxBytes) {
        const ssize_t n = read(fd, buffer, std::min(sizeof(buffer), kRegistryImageMaxBytes + 1 - text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return Failed(reason, "cannot read the file");
        }
        if (n == 0) break;
        text.append(buffer, size_t(n));
    }
    close(fd);
    if (text.size() > kRegistryImageMaxBytes) {
        if (reason)
            *reason = "larger than " + std::to_string(kRegistryImageMaxBytes >> 20) +
                      " MiB, the largest registry image read";
        return STATUS_REGISTRY_CORRUPT;
    }
    return STATUS_SUCCESS;
}

// An exclusive lock on the directory that holds an image file, taken by
// every process that merges into the file, for the read, the merge and
// the rename. The directory itself is locked: it stays the same file while
// the image is replaced, a missing image needs no file made for it, and
// nothing is written into the directory to take it. Released with the
// object or the process. A file system that cannot lock a directory (a
// network one may not) leaves the merge unlocked, as one process's would
// be.
class DirectoryLock {
public:
    ~DirectoryLock() {
        if (m_Fd >= 0) close(m_Fd);
    }
    bool Take(const std::string& dir, std::string* reason) {
        m_Fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int taken = m_Fd < 0 ? -1 : 0;
        while (m_Fd >= 0 && (taken = flock(m_Fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (taken == 0 || (m_Fd >= 0 && (errno == EBADF || errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL)))
            return true;
        if (reason) *reason = "cannot lock " + dir + ": " + std::strerror(errno);
        return false;
    }

private:
    int m_Fd = -1;
};

// The key of an absolute path below root: made with the keys on the way
// when make is set, else NULL when missing.
std::shared_ptr<reg::Key> KeyAt(const std::shared_ptr<reg::Key>& root, const std::u16string& path, bool make) {
    reg::Names names;
    if (!NT_SUCCESS(reg::SplitAbsolute(path, names))) return nullptr;
    std::shared_ptr<reg::Key> key = root;
    for (const auto& name : names) {
        std::shared_ptr<reg::Key> next = key->FindChild(name);
        if (!next && !make) return nullptr;
        key = next ? next : reg::AddChild(*key, name, false);
    }
    return key;
}

bool SameValue(const reg::Value& a, const reg::Value& b) { return a.type == b.type && a.data == b.data; }

// Carries one key's changes (mine against base, NULL when the key is new)
// to the key of the same path under onto. keepStored: a value new in mine
// that onto holds already keeps onto's.
void CarryKey(const reg::Key* base, const reg::Key& mine, const std::shared_ptr<reg::Key>& onto, bool keepStored) {
    const std::u16string path = reg::FullPath(mine);
    std::shared_ptr<reg::Key> key = base ? nullptr : KeyAt(onto, path, true);
    for (const reg::Value& v : mine.values) {
        const reg::Value* was = base ? base->FindValue(v.name) : nullptr;
        if (was && SameValue(*was, v)) continue;
        if (!key) key = KeyAt(onto, path, true);
        if (!was && keepStored && key->FindValue(v.name)) continue;
        reg::SetValue(*key, v.name, v.type, v.data.data(), v.data.size());
    }
    if (!base) return;
    for (const reg::Value& v : base->values) {
        if (mine.FindValue(v.name)) continue;
        if (!key) key = KeyAt(onto, path, false);
        if (!key) return;  // deleted meanwhile with its values
        if (reg::Value* there = key->FindValue(v.name)) key->EraseValue(there);
    }
}

// Applies to the tree under onto what turned base into mine: values set,
// changed or deleted, keys made or deleted. Every other key and value
// under onto stays as it is there: what another run stored meanwhile is
// kept unless this run changed the same value (or, with keepStored, made
// a value onto holds). Volatile keys are not stored, so they count as
// missing.
void CarryChanges(const reg::Key& base, const reg::Key& mine, const std::shared_ptr<reg::Key>& onto, bool keepStored) {
    std::vector<std::pair<const reg::Key*, const reg::Key*>> pending = {{&base, &mine}};
    while (!pending.empty()) {
        const auto [was, now] = pending.back();
        pending.pop_back();
        CarryKey(was, *now, onto, keepStored);
        for (const auto& [folded, child] : now->children) {
            if (child->isVolatile) continue;
            pending.emplace_back(was ? was->FindChild(folded).get() : nullptr, child.get());
        }
        if (!was) continue;
        for (const auto& [folded, child] : was->children) {
            const std::shared_ptr<reg::Key> kept = now->FindChild(folded);
            if (kept && !kept->isVolatile) continue;
            if (std::shared_ptr<reg::Key> gone = KeyAt(onto, reg::FullPath(*child), false); gone && !gone->predefined) {
                reg::Unlink(*gone);
                reg::MarkTreeDeleted(*gone);
            }
        }
    }
}

// Writes the changes the tree holds against baseImage (the image the
// file was loaded with or last given) into the file as it is on disk now,
// under the directory's lock: two runs on one state keep what each
// changed. A file that is missing gets the whole tree, and so does an
// empty one, but not for the defaults alone (keepStored): an empty file
// holds no settings and stays as it is until a change is saved.
NTSTATUS MergeIntoFile(const std::string& filePath, const std::string& baseImage, bool keepStored, std::string* reason) {
    std::string target, error;
    if (!ReplacementTarget(filePath, &target, &error)) return Failed(reason, error);
    std::string text;
    // The defaults leave an empty file as it is: nothing is written or
    // locked, so a read-only state serves the run.
    if (keepStored && ReadImageFile(target, text, nullptr) == STATUS_SUCCESS && text.empty()) return STATUS_SUCCESS;
    DirectoryLock lock;
    if (!lock.Take(DirectoryOf(target), reason)) return STATUS_REGISTRY_IO_FAILED;
    NTSTATUS status = ReadImageFile(target, text, reason);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || (NT_SUCCESS(status) && text.empty()))
        return WriteTarget(target, RegistryImage(), reason);
    if (!NT_SUCCESS(status)) return STATUS_REGISTRY_IO_FAILED;
    std::shared_ptr<reg::Key> onDisk, base;
    size_t line = 0;
    std::string why;
    if (!NT_SUCCESS(ParseImage(text, onDisk, &line, &why)))
        return Failed(reason, target + ":" + std::to_string(line) + ": " + why +
                                  "; it no longer holds a registry image, so nothing was merged into it");
    if (!NT_SUCCESS(ParseImage(baseImage, base, nullptr, nullptr))) base = reg::NewRoot();
    CarryChanges(*base, *reg::Tree().root, onDisk, keepStored);
    const std::string merged = ImageOf(*onDisk);
    reg::MarkTreeDeleted(*onDisk);
    reg::MarkTreeDeleted(*base);
    return WriteTarget(target, merged, reason);
}

// As RegistryLoad, except that an empty file (a run cut short while it
// first wrote it, say) holds no settings: the tree stays as it is and the
// file is not written here.
NTSTATUS LoadBackingFile(const std::string& filePath, size_t* badLine, std::string* reason) {
    if (badLine) *badLine = 0;
    if (reason) reason->clear();
    std::string text;
    const NTSTATUS status = ReadImageFile(filePath, text, reason);
    if (!NT_SUCCESS(status) || text.empty()) return status;
    return RegistryLoadImage(text, badLine, reason);
}

// A missing file is written under the lock, after a second look: another
// process may have made it (and stored its changes in it) meanwhile, and
// then that file is loaded instead.
NTSTATUS LoadOrCreate(const std::string& filePath, size_t* badLine, std::string* reason) {
    std::string target, error;
    if (!ReplacementTarget(filePath, &target, &error)) return Failed(reason, error);
    DirectoryLock lock;
    if (!lock.Take(DirectoryOf(target), reason)) return STATUS_REGISTRY_IO_FAILED;
    const NTSTATUS status = LoadBackingFile(filePath, badLine, reason);
    return status == STATUS_OBJECT_NAME_NOT_FOUND ? WriteTarget(target, RegistryImage(), reason) : status;
}

}  // namespace

NTSTATUS RegistrySave(const std::string& filePath, std::string* reason) {
    return WriteImage(filePath, RegistryImage(), reason);
}

NTSTATUS RegistryLoad(const std::string& filePath) { return RegistryLoad(filePath, nullptr); }

NTSTATUS RegistryLoad(const std::string& filePath, size_t* badLine, std::string* reason) {
    if (badLine) *badLine = 0;
    if (reason) reason->clear();
    // Only a regular file is read, opened without blocking: a FIFO would
    // wait for a writer and a device may never end.
    std::string text;
    const NTSTATUS status = ReadImageFile(filePath, text, reason);
    if (!NT_SUCCESS(status)) return status;
    return RegistryLoadImage(text, badLine, reason);
}

NTSTATUS RegistrySetBackingFile(const std::string& filePath) { return RegistrySetBackingFile(filePath, nullptr); }

NTSTATUS RegistrySetBackingFile(const std::string& filePath, size_t* badLine, std::string* reason) {
    Guard guard(reg::Tree().lock);
    if (badLine) *badLine = 0;
    if (reason) reason->clear();
    // What the old file has not taken yet goes to it first.
    NTSTATUS status = RegistryFlush(reason);
    reg::Tree().backingFile.clear();
    if (filePath.empty() || !NT_SUCCESS(status)) return status;
    status = LoadBackingFile(filePath, badLine, reason);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) status = LoadOrCreate(filePath, badLine, reason);
    if (NT_SUCCESS(status)) {
        reg::Tree().backingFile = filePath;
        reg::Tree().savedImage = RegistryImage();
        reg::Tree().unsaved = false;
    }
    return status;
}

namespace {

// Whether the backing file is there and empty (it then holds no settings).
bool BackingFileEmpty() {
    std::string text;
    return ReadImageFile(reg::Tree().backingFile, text, nullptr) == STATUS_SUCCESS && text.empty();
}

// fillEmpty: an empty file gets the whole tree even when the tree holds
// what it was given.
NTSTATUS Flush(bool keepStored, bool fillEmpty, std::string* reason) {
    Guard guard(reg::Tree().lock);
    if (reg::Tree().backingFile.empty()) return STATUS_SUCCESS;
    const bool fill = fillEmpty && BackingFileEmpty();
    if (!reg::Tree().unsaved && !fill) return STATUS_SUCCESS;
    // Writes that put back what the file holds (the same value stored
    // again, say) leave it alone: a run that changed nothing writes
    // nothing and locks nothing, so a read-only state serves it.
    std::string image = RegistryImage();
    NTSTATUS status = image == reg::Tree().savedImage && !fill
                          ? STATUS_SUCCESS
                          : MergeIntoFile(reg::Tree().backingFile, reg::Tree().savedImage, keepStored, reason);
    if (NT_SUCCESS(status)) {
        reg::Tree().savedImage = std::move(image);
        reg::Tree().unsaved = false;
    }
    return status;
}

}  // namespace

NTSTATUS RegistryFlush(std::string* reason) { return Flush(false, false, reason); }

NTSTATUS RegistryFlushKeepingStored(std::string* reason) { return Flush(true, false, reason); }

NTSTATUS RegistryFlushFillingEmpty(std::string* reason) { return Flush(false, true, reason); }

}  // namespace sim
