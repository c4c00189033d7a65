// Tree operations of the registry stand-in (see registry_tree.h).
#include "registry_tree.h"

#include "nt/ke.h"
#include "nt/rtl.h"
#include "nt/status.h"

namespace reg {

namespace {

// SplitPath rejects any path component longer than this many characters, and any empty one.
constexpr size_t kMaxKeyNameChars = 255;

// Compares case-insensitively, one character at a time through the Rtl upcase table. Strings of
// different lengths are never equal.
bool SameName(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (RtlUpcaseUnicodeChar(a[i]) != RtlUpcaseUnicodeChar(b[i])) return false;
    return true;
}

// The system time from KeQuerySystemTime as one 64-bit count. AddChild and Changed stamp it into
// lastWrite.
LONGLONG Now() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

}  // namespace

// Key names are nearly always ASCII: those characters are folded here, the
// others by the Rtl table.
inline WCHAR Upcase(WCHAR c) {
    // ASCII fast path: only 'a' to 'z' move down by 0x20 (u'q', 0x71, becomes 0x51, 'Q'); every
    // other character below 0x80 stays as it is.
    if (c < 0x80) return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - (u'a' - u'A')) : c;
    return RtlUpcaseUnicodeChar(c);
}

// Raw-equal characters are skipped without folding, and the first pair that differs after folding
// decides. "abc" < "ABD" because c and D fold to C < D; "ab" against "AB" is false both ways, so
// they order as one name.
bool FoldedLess::operator()(std::u16string_view a, std::u16string_view b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    const char16_t* x = a.data();
    const char16_t* y = b.data();
    for (size_t i = 0; i < n; ++i) {
        if (x[i] == y[i]) continue;
        const WCHAR p = Upcase(x[i]);
        const WCHAR q = Upcase(y[i]);
        if (p != q) return p < q;
    }
    return a.size() < b.size();
}

// Built on first call and never destroyed. Every caller shares this one state and its root.
State& Tree() {
    static State* state = [] {
        auto* s = new State;  // outlives static destructors, as the pool does
        s->root = NewRoot();
        return s;
    }();
    return *state;
}

Value* Key::FindValue(std::u16string_view valueName) {
    auto it = valueIndex_.find(valueName);
    // valueIndex_ maps a name to its position in values, so the index must match the vector's
    // order.
    return it == valueIndex_.end() ? nullptr : &values[it->second];
}

const Value* Key::FindValue(std::u16string_view valueName) const {
    auto it = valueIndex_.find(valueName);
    return it == valueIndex_.end() ? nullptr : &values[it->second];
}

// No duplicate check is made; SetValue looks the name up first. The index records values.size()
// before push_back, which is the new element's position. The reference stays valid only until
// values next grows or shrinks.
Value& Key::AddValue(std::u16string_view valueName) {
    valueIndex_.emplace(valueName, values.size());
    values.push_back(Value{std::u16string(valueName), 0, {}});
    return values.back();
}

// value must point into this key's values. Erasing shifts later entries down (erasing position 1
// of 3 moves the old position 2 to 1), so the whole index is rebuilt.
void Key::EraseValue(Value* value) {
    values.erase(values.begin() + (value - values.data()));
    valueIndex_.clear();
    for (size_t i = 0; i < values.size(); ++i) valueIndex_.emplace(values[i].name, i);
}

void Key::CopyValues(const Key& from) {
    // Vector and index are copied together so that the positions stay matched.
    values = from.values;
    valueIndex_ = from.valueIndex_;
}

std::shared_ptr<Key> Key::FindChild(std::u16string_view childName) const {
    auto it = children.find(childName);
    return it == children.end() ? nullptr : it->second;
}

std::u16string Fold(std::u16string_view name) {
    // Uses the full Rtl table for every character; AddChild stores children under this folded
    // form.
    std::u16string out(name);
    for (auto& c : out) c = RtlUpcaseUnicodeChar(c);
    return out;
}

bool SplitPath(std::u16string_view path, Names& names) {
    names.clear();
    // An empty path yields no names and succeeds. A doubled or trailing backslash makes an empty
    // part and fails; "A\B" gives {A, B}.
    if (path.empty()) return true;
    size_t start = 0;
    for (;;) {
        size_t end = path.find(u'\\', start);
        std::u16string_view part = path.substr(start, end == std::u16string_view::npos ? path.npos : end - start);
        if (part.empty() || part.size() > kMaxKeyNameChars) return false;
        names.emplace_back(part);
        if (end == std::u16string_view::npos) return true;
        start = end + 1;
    }
}

NTSTATUS SplitAbsolute(std::u16string_view path, Names& names) {
    // "\Registry\Machine\Software" becomes {Machine, Software}, and "\Registry" alone becomes no
    // names, meaning the root. A lone "\" fails as path not found.
    if (path.empty() || path[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (!SplitPath(path.substr(1), names)) return STATUS_OBJECT_NAME_INVALID;
    if (names.empty() || !SameName(names[0], u"Registry")) return STATUS_OBJECT_PATH_NOT_FOUND;
    names.erase(names.begin());
    return STATUS_SUCCESS;
}

std::shared_ptr<Key> LiveKey(const std::weak_ptr<Key>& kept) {
    // Null when the key has expired, or when Unlink or MarkTreeDeleted has flagged it.
    std::shared_ptr<Key> key = kept.lock();
    return key && !key->deleted ? key : nullptr;
}

// The walks hold the parents' own pointers on the way: only the key
// reached is shared again.
std::shared_ptr<Key> Walk(const std::shared_ptr<Key>& from, const Names& names) {
    const std::shared_ptr<Key>* key = &from;
    for (const auto& name : names) {
        auto it = (*key)->children.find(name);
        if (it == (*key)->children.end()) return nullptr;
        key = &it->second;
    }
    return *key;
}

std::shared_ptr<Key> AddChild(Key& parent, std::u16string_view name, bool isVolatile) {
    // Any existing child under the same folded name is replaced, so callers check FindChild first.
    // The parent map owns the child; parent is a raw back-pointer.
    auto child = std::make_shared<Key>();
    child->name = name;
    child->parent = &parent;
    child->isVolatile = isVolatile;
    child->lastWrite = Now();
    parent.children[Fold(name)] = child;
    return child;
}

std::shared_ptr<Key> CreatePath(const Names& names) {
    // created keeps each new key alive while key points at it. Once one name is missing, every
    // later name is added.
    std::shared_ptr<Key> created;
    const std::shared_ptr<Key>* key = &Tree().root;
    for (const auto& name : names) {
        auto it = (*key)->children.find(name);
        if (it != (*key)->children.end()) {
            key = &it->second;
        } else {
            created = AddChild(**key, name, false);
            key = &created;
        }
    }
    return *key;
}

void Unlink(Key& key) {
    // Only the link to the parent is removed; the key keeps its children.
    if (key.parent) key.parent->children.erase(Fold(key.name));
    key.parent = nullptr;
    key.deleted = true;
}

void MarkTreeDeleted(Key& key) {
    // Recursion goes as deep as the tree. Outside holders of subkeys keep them, flagged deleted.
    for (auto& [folded, child] : key.children) MarkTreeDeleted(*child);
    key.children.clear();
    key.parent = nullptr;
    key.deleted = true;
}

std::shared_ptr<Key> NewRoot() {
    auto root = std::make_shared<Key>();
    root->name = u"REGISTRY";
    // The root, MACHINE, USER and MACHINE's three hives are marked predefined, so
    // RegistryDeleteTree and CarryChanges refuse to remove them.
    root->predefined = true;
    auto machine = AddChild(*root, u"MACHINE", false);
    AddChild(*root, u"USER", false)->predefined = true;
    machine->predefined = true;
    for (const char16_t* hive : {u"SYSTEM", u"SOFTWARE", u"HARDWARE"})
        AddChild(*machine, hive, false)->predefined = true;
    return root;
}

std::u16string FullPath(const Key& key) {
    std::vector<const Key*> chain;
    // The chain includes the root: SOFTWARE gives "\REGISTRY\MACHINE\SOFTWARE".
    for (const Key* k = &key; k != nullptr; k = k->parent) chain.push_back(k);
    std::u16string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) path += u"\\" + (*it)->name;
    return path;
}

void SetValue(Key& key, std::u16string_view name, ULONG type, const uint8_t* data, size_t size) {
    // An existing value keeps its position and is overwritten; a new name goes to the end.
    Value* v = key.FindValue(name);
    if (v == nullptr) v = &key.AddValue(name);
    v->type = type;
    v->data.assign(data, data + size);
}

void Changed(Key& key) {
    // Only this key's lastWrite moves. unsaved makes the next Flush merge into the file, and
    // changes feeds RegistryChangeCount.
    key.lastWrite = Now();
    Tree().unsaved = true;
    ++Tree().changes;
}

}  // namespace reg
