// Registry calls of the kernel stand-in: key handles over the tree of
// registry_tree.h, the KEY_* and KEY_VALUE_* information records and their
// size protocol, access checks on handles.
#include <new>

#include "nt/ke.h"
#include "nt/rtl.h"
#include "nt/zw.h"
#include "registry_tree.h"
#include "sim/object.h"
#include "sim/registry.h"

namespace {

// Pool tag for key objects created by CreateKeyHandle.
constexpr ULONG kKeyObjectTag = MakePoolTag("Key ");
constexpr ACCESS_MASK kGenericExecute = 0x20000000;

// Body of a key object: one per open (every ZwOpenKey/ZwCreateKey makes a
// new object, as the platform does), owned by its handle.
struct KeyBody {
    // Shared ownership keeps the key alive for this handle even after it is unlinked from the
    // tree, so later calls can still see its deleted flag.
    std::shared_ptr<reg::Key> key;
    // Stored after MapGenericAccess, so generic bits have already been expanded into KEY_* rights.
    ACCESS_MASK access;
    bool kernel;  // opened with OBJ_KERNEL_HANDLE: access not checked
};

// Runs only the destructor, matching the placement new in CreateKeyHandle; the storage belongs to
// the object.
void DeleteKeyBody(PVOID body) { static_cast<KeyBody*>(body)->~KeyBody(); }

_OBJECT_TYPE g_keyObjectType{"Key", DeleteKeyBody};

// Adds the specific KEY_* rights each generic bit stands for while keeping the generic bits; for
// example, GENERIC_READ gains KEY_READ. MAXIMUM_ALLOWED is treated as GENERIC_ALL.
ACCESS_MASK MapGenericAccess(ACCESS_MASK desired) {
    if (desired & (MAXIMUM_ALLOWED | GENERIC_ALL)) desired |= KEY_ALL_ACCESS;
    if (desired & GENERIC_READ) desired |= KEY_READ;
    if (desired & GENERIC_WRITE) desired |= KEY_WRITE;
    if (desired & kGenericExecute) desired |= KEY_EXECUTE;
    return desired;
}

// A key handle referenced for the length of one call. Callers hold the
// tree lock while they use it.
class KeyRef {
public:
    // Drops the reference that Open took, whether or not Open succeeded.
    ~KeyRef() {
        if (body_) ObDereferenceObject(body_);
    }
    // body_ is set before the access and deleted checks, so a reference taken here is released by
    // the destructor on every failure path. A needed mask of 0 always passes the access check.
    NTSTATUS Open(HANDLE handle, ACCESS_MASK needed) {
        PVOID object = nullptr;
        NTSTATUS status = ObReferenceObjectByHandle(handle, needed, &g_keyObjectType, KernelMode, &object, nullptr);
        if (!NT_SUCCESS(status)) return status;
        body_ = static_cast<KeyBody*>(object);
        // Kernel handles skip the check; a user handle must hold every bit in needed.
        if (!body_->kernel && (body_->access & needed) != needed) return STATUS_ACCESS_DENIED;
        if (body_->key->deleted) return STATUS_KEY_DELETED;
        return STATUS_SUCCESS;
    }
    // Valid only after Open returned success.
    reg::Key& key() { return *body_->key; }
    const std::shared_ptr<reg::Key>& shared() { return body_->key; }
    bool kernel() const { return body_->kernel; }
    ACCESS_MASK access() const { return body_->access; }

private:
    KeyBody* body_ = nullptr;
};

// On success the new handle owns the only reference to the object; on pool failure nothing is
// created and *out is left untouched.
NTSTATUS CreateKeyHandle(const std::shared_ptr<reg::Key>& key, ACCESS_MASK access, bool kernel, PHANDLE out) {
    PVOID body = sim::ObCreateObject(&g_keyObjectType, sizeof(KeyBody), kKeyObjectTag);
    if (body == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    new (body) KeyBody{key, MapGenericAccess(access), kernel};
    *out = sim::ObCreateHandle(body);
    // ObCreateHandle took its own reference, so the creation reference is dropped here.
    ObDereferenceObject(body);  // the handle holds the object now
    return STATUS_SUCCESS;
}

// Length is in bytes and must be even: Length 6 is three characters. A null Buffer is accepted
// only for an empty name.
bool ValidName(PCUNICODE_STRING s) {
    return s != nullptr && s->Length % 2 == 0 && s->Length <= s->MaximumLength &&
           (s->Buffer != nullptr || s->Length == 0);
}

// Reads exactly Length/2 characters, so no terminating NUL is needed.
std::u16string_view View(PCUNICODE_STRING s) {
    return s->Buffer ? std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR)) : std::u16string_view();
}

// Where an open or create starts and the names it follows. The root handle
// (when given) stays referenced in `root` for the caller's access check.
NTSTATUS ResolveTarget(POBJECT_ATTRIBUTES oa, KeyRef& root, std::shared_ptr<reg::Key>& base,
                       reg::Names& names) {
    // A null ObjectName is allowed and means an empty path.
    if (oa == nullptr || (oa->ObjectName != nullptr && !ValidName(oa->ObjectName))) return STATUS_INVALID_PARAMETER;
    // An empty path with no root directory is handed to SplitAbsolute.
    std::u16string_view path = oa->ObjectName ? View(oa->ObjectName) : std::u16string_view();
    if (oa->RootDirectory == nullptr) {
        base = reg::Tree().root;
        return reg::SplitAbsolute(path, names);
    }
    // Opened with no required rights, which only validates the handle; the create-subkey right is
    // checked later by ZwCreateKey.
    NTSTATUS status = root.Open(oa->RootDirectory, 0);
    if (!NT_SUCCESS(status)) return status;
    // A path relative to a root handle must not start with a backslash.
    if (!path.empty() && path[0] == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    base = root.shared();
    return reg::SplitPath(path, names) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_INVALID;
}

// Size protocol of every information call: `record` is the complete answer,
// `fixedSize` its part before the variable array.
NTSTATUS Answer(const std::vector<uint8_t>& record, size_t fixedSize, PVOID out, ULONG length, PULONG resultLength) {
    // ResultLength is required; a null buffer is accepted only together with a length of 0.
    if (resultLength == nullptr || (out == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
    *resultLength = static_cast<ULONG>(record.size());
    if (length < fixedSize) return STATUS_BUFFER_TOO_SMALL;
    // Example: a 20-byte record with a 12-byte fixed part and length 16 copies 12 bytes and
    // returns STATUS_BUFFER_OVERFLOW; length 8 copies nothing and returns STATUS_BUFFER_TOO_SMALL.
    if (length < record.size()) {
        memcpy(out, record.data(), fixedSize);
        return STATUS_BUFFER_OVERFLOW;
    }
    memcpy(out, record.data(), record.size());
    return STATUS_SUCCESS;
}

// Builds records field by field in a byte vector.
struct RecordBuilder {
    // Fields are appended in native byte order, in the same order as the structure being built.
    std::vector<uint8_t> bytes;
    void U32(ULONG v) { Raw(&v, sizeof(v)); }
    void I64(LONGLONG v) { Raw(&v, sizeof(v)); }
    void Raw(const void* p, size_t n) {
        auto* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    void Text(const std::u16string& s) { Raw(s.data(), s.size() * sizeof(WCHAR)); }
    // Appends zero bytes up to the next multiple of alignment: 13 bytes padded to 8 become 16,
    // while 16 stays 16.
    void PadTo(size_t alignment) { bytes.resize((bytes.size() + alignment - 1) / alignment * alignment); }
};

// Byte length without a terminator, as the information records expect.
ULONG Bytes(const std::u16string& s) { return static_cast<ULONG>(s.size() * sizeof(WCHAR)); }

NTSTATUS DescribeKey(reg::Key& key, KEY_INFORMATION_CLASS cls, PVOID out, ULONG length, PULONG resultLength) {
    // Written into the class offset field, followed by a class length of 0, because keys here
    // carry no class.
    constexpr ULONG kNoClass = 0xFFFFFFFF;
    RecordBuilder r;
    size_t fixed;
    switch (cls) {
        case KeyBasicInformation:
            // LastWriteTime, TitleIndex 0, NameLength, then the name characters.
            r.I64(key.lastWrite); r.U32(0); r.U32(Bytes(key.name)); r.Text(key.name);
            fixed = offsetof(KEY_BASIC_INFORMATION, Name);
            break;
        case KeyNodeInformation:
            r.I64(key.lastWrite); r.U32(0); r.U32(kNoClass); r.U32(0); r.U32(Bytes(key.name)); r.Text(key.name);
            fixed = offsetof(KEY_NODE_INFORMATION, Name);
            break;
        // The maxima are byte lengths scanned over every child and value. This record has no
        // variable part, so the fixed size equals the whole record.
        case KeyFullInformation: {
            ULONG maxName = 0, maxValueName = 0, maxData = 0;
            for (auto& [folded, child] : key.children) maxName = std::max(maxName, Bytes(child->name));
            for (auto& v : key.values) {
                maxValueName = std::max(maxValueName, Bytes(v.name));
                maxData = std::max(maxData, static_cast<ULONG>(v.data.size()));
            }
            r.I64(key.lastWrite); r.U32(0); r.U32(kNoClass); r.U32(0);
            r.U32(static_cast<ULONG>(key.children.size())); r.U32(maxName); r.U32(0);
            r.U32(static_cast<ULONG>(key.values.size())); r.U32(maxValueName); r.U32(maxData);
            fixed = offsetof(KEY_FULL_INFORMATION, Class);
            break;
        }
        case KeyNameInformation: {
            // The key's absolute path, as built by reg::FullPath.
            std::u16string path = reg::FullPath(key);
            r.U32(Bytes(path)); r.Text(path);
            fixed = offsetof(KEY_NAME_INFORMATION, Name);
            break;
        }
        default:
            return STATUS_INVALID_INFO_CLASS;
    }
    return Answer(r.bytes, fixed, out, length, resultLength);
}

NTSTATUS ValueInformation(const reg::Value& v, KEY_VALUE_INFORMATION_CLASS cls, PVOID out, ULONG length,
                          PULONG resultLength) {
    RecordBuilder r;
    // Reserving once means the appends below do not reallocate the record.
    r.bytes.reserve(32 + Bytes(v.name) + v.data.size());  // one allocation for the record
    size_t fixed;
    ULONG dataLength = static_cast<ULONG>(v.data.size());
    switch (cls) {
        case KeyValueBasicInformation:
            r.U32(0); r.U32(v.type); r.U32(Bytes(v.name)); r.Text(v.name);
            fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
            break;
        case KeyValueFullInformation: {
            fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
            // The data starts at the first multiple of 8 after the name; with a fixed part of 20
            // bytes, a 4-byte name gives offset 24 and a 6-byte name gives 32.
            ULONG dataOffset = static_cast<ULONG>((fixed + Bytes(v.name) + 7) / 8 * 8);
            r.U32(0); r.U32(v.type); r.U32(dataOffset); r.U32(dataLength); r.U32(Bytes(v.name)); r.Text(v.name);
            // The record starts at offset 0, so padding it to 8 puts the data exactly at
            // dataOffset.
            r.PadTo(8);
            r.Raw(v.data.data(), v.data.size());
            break;
        }
        case KeyValuePartialInformation:
            // TitleIndex 0, Type, DataLength, then the raw data bytes.
            r.U32(0); r.U32(v.type); r.U32(dataLength); r.Raw(v.data.data(), v.data.size());
            fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
            break;
        default:
            return STATUS_INVALID_INFO_CLASS;
    }
    return Answer(r.bytes, fixed, out, length, resultLength);
}

}  // namespace

namespace reg {

// When knownPath matches the path and LiveKey yields a key from knownKey, the split and create
// steps are skipped; otherwise every missing key on the path is created and the cache is
// refreshed. The handle is not a kernel handle, so its access is checked.
NTSTATUS OpenCreatingPath(std::u16string_view path, ACCESS_MASK access, PHANDLE handle,
                          std::u16string* knownPath, std::weak_ptr<Key>* knownKey) {
    std::lock_guard<std::recursive_mutex> guard(Tree().lock);
    std::shared_ptr<Key> key;
    if (knownPath != nullptr && *knownPath == path) key = LiveKey(*knownKey);
    if (!key) {
        Names names;
        NTSTATUS status = SplitAbsolute(path, names);
        if (!NT_SUCCESS(status)) return status;
        key = CreatePath(names);
        if (knownPath != nullptr) {
            knownPath->assign(path);
            *knownKey = key;
        }
    }
    // Called on every open, including cache hits.
    Changed(*key);
    return CreateKeyHandle(key, access, false, handle);
}

}  // namespace reg

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    PAGED_CODE();
    if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
    // The tree lock is held across resolving, walking and handle creation, so the key found cannot
    // be unlinked in between.
    std::lock_guard<std::recursive_mutex> guard(reg::Tree().lock);
    KeyRef root;
    std::shared_ptr<reg::Key> base;
    reg::Names names;
    NTSTATUS status = ResolveTarget(ObjectAttributes, root, base, names);
    if (!NT_SUCCESS(status)) return status;
    std::shared_ptr<reg::Key> key = reg::Walk(base, names);
    if (!key) return STATUS_OBJECT_NAME_NOT_FOUND;
    // The OBJ_KERNEL_HANDLE bit becomes the kernel flag, so access checks are skipped for this
    // handle.
    return CreateKeyHandle(key, DesiredAccess, ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE, KeyHandle);
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(TitleIndex);
    UNREFERENCED_PARAMETER(Class);
    // Only the volatile and backup-restore options are accepted; any other bit fails with
    // STATUS_INVALID_PARAMETER.
    if (KeyHandle == nullptr || (CreateOptions & ~(REG_OPTION_VOLATILE | REG_OPTION_BACKUP_RESTORE)) != 0)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> guard(reg::Tree().lock);
    KeyRef root;
    std::shared_ptr<reg::Key> base;
    reg::Names names;
    NTSTATUS status = ResolveTarget(ObjectAttributes, root, base, names);
    if (!NT_SUCCESS(status)) return status;
    bool kernel = ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE;
    std::shared_ptr<reg::Key> key = reg::Walk(base, names);
    // An existing key is simply opened; the create-subkey right on the root handle is not checked
    // on this path.
    if (key) {
        status = CreateKeyHandle(key, DesiredAccess, kernel, KeyHandle);
        if (NT_SUCCESS(status) && Disposition) *Disposition = REG_OPENED_EXISTING_KEY;
        return status;
    }
    std::u16string leaf(names.back());
    names.pop_back();
    // Only the last name is created, so its parent must exist: for A\B\C with A\B missing, the
    // call returns STATUS_OBJECT_NAME_NOT_FOUND.
    std::shared_ptr<reg::Key> parent = reg::Walk(base, names);
    if (!parent) return STATUS_OBJECT_NAME_NOT_FOUND;
    bool isVolatile = CreateOptions & REG_OPTION_VOLATILE;
    // A volatile parent accepts only volatile children.
    if (parent->isVolatile && !isVolatile) return STATUS_CHILD_MUST_BE_VOLATILE;
    // The root handle's KEY_CREATE_SUB_KEY right is required only when the new key is a direct
    // child of the root handle's key and that handle is not a kernel handle.
    if (ObjectAttributes->RootDirectory && names.empty() && !root.kernel() && !(root.access() & KEY_CREATE_SUB_KEY))
        return STATUS_ACCESS_DENIED;
    // The handle object first, so a pool failure leaves the tree unchanged.
    auto child = std::make_shared<reg::Key>();
    status = CreateKeyHandle(child, DesiredAccess, kernel, KeyHandle);
    if (!NT_SUCCESS(status)) return status;
    child->name = leaf;
    child->parent = parent.get();
    child->isVolatile = isVolatile;
    // Children are keyed by Fold(leaf), while name keeps the caller's spelling for queries.
    parent->children[reg::Fold(leaf)] = child;
    reg::Changed(*child);
    if (Disposition) *Disposition = REG_CREATED_NEW_KEY;
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                    ULONG Length, PULONG ResultLength) {
    PAGED_CODE();
    std::lock_guard<std::recursive_mutex> guard(reg::Tree().lock);
    KeyRef ref;
    // KeyNameInformation needs no rights; every other class needs KEY_QUERY_VALUE.
    NTSTATUS status = ref.Open(KeyHandle, KeyInformationClass == KeyNameInformation ? 0 : KEY_QUERY_VALUE);
    if (!NT_SUCCESS(status)) return status;
    return DescribeKey(ref.key(), KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    PAGED_CODE();
    std::lock_guard<std::recursive_mutex> guard(reg::Tree().lock);
    KeyRef ref;
    NTSTATUS status = ref.Open(KeyHandle, KEY_ENUMERATE_SUB_KEYS);
    if (!NT_SUCCESS(status)) return status;
    auto& children = ref.key().children;
    // An index past the end ends the enumeration with STATUS_NO_MORE_ENTRIES.
    if (Index >= children.size()) return STATUS_NO_MORE_ENTRIES;
    auto it = children.begin();
    // Each call steps Index entries from begin, so a full enumeration costs quadratic time.
    std::advance(it, Index);
    return DescribeKey(*it->second, KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    PAGED_CODE();
    std::lock_guard<std::recursive_mutex> guard(reg::Tree().lock);
    KeyRef ref;
    NTSTATUS status = ref.Open(KeyHandle, KEY_QUERY_VALUE);
    if (!NT_SUCCESS(status)) return status;
    auto& values = ref.key().values;
    if (Index >= values.size()) return STATUS_NO_MORE_ENTRIES;
    // Values are indexed directly in their stored order.
    return ValueInformation(values[Index], KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength) {
    PAGED_CODE();
    if (!ValidName(ValueName)) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> guard(reg::Tree().lock);
    KeyRef ref;
    NTSTATUS status = ref.Open(KeyHandle, KEY_QUERY_VALUE);
    if (!NT_SUCCESS(status)) return status;
    reg::Value* v = ref.key().FindValue(View(ValueName));
    if (v == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    return ValueInformation(*v, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(TitleIndex);
    // Data may be null only when DataSize is 0.
    if (!ValidName(ValueName) || (Data == nullptr && DataSize != 0)) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> guard(reg::Tree().lock);
    KeyRef ref;
    NTSTATUS status = ref.Open(KeyHandle, KEY_SET_VALUE);
    if (!NT_SUCCESS(status)) return status;
    // The new data and type are written under the tree lock, and the key is then marked changed.
    reg::SetValue(ref.key(), View(ValueName), Type, static_cast<const uint8_t*>(Data), DataSize);
    reg::Changed(ref.key());
    return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    PAGED_CODE();
    if (!ValidName(ValueName)) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> guard(reg::Tree().lock);
    KeyRef ref;
    NTSTATUS status = ref.Open(KeyHandle, KEY_SET_VALUE);
    if (!NT_SUCCESS(status)) return status;
    reg::Value* v = ref.key().FindValue(View(ValueName));
    // A missing value fails with STATUS_OBJECT_NAME_NOT_FOUND; nothing changes and nothing is
    // marked.
    if (v == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    ref.key().EraseValue(v);
    reg::Changed(ref.key());
    return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
    PAGED_CODE();
    std::lock_guard<std::recursive_mutex> guard(reg::Tree().lock);
    KeyRef ref;
    NTSTATUS status = ref.Open(KeyHandle, DELETE);
    if (!NT_SUCCESS(status)) return status;
    reg::Key& key = ref.key();
    // Predefined keys and keys that still have children are refused.
    if (key.predefined || !key.children.empty()) return STATUS_CANNOT_DELETE;
    // The parent pointer is read before Unlink, so the parent can be marked changed afterwards.
    reg::Key* parent = key.parent;
    reg::Unlink(key);
    if (parent) reg::Changed(*parent);
    return STATUS_SUCCESS;
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle) {
    PAGED_CODE();
    std::lock_guard<std::recursive_mutex> guard(reg::Tree().lock);
    KeyRef ref;
    // The handle only has to be a valid key handle; the flush itself is sim::RegistryFlush.
    NTSTATUS status = ref.Open(KeyHandle, 0);
    if (!NT_SUCCESS(status)) return status;
    return sim::RegistryFlush();
}

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength) {
    PAGED_CODE();
    UNICODE_STRING name;
    // A null value name becomes an empty name.
    RtlInitUnicodeString(&name, ValueName ? ValueName : u"");
    // With RTL_REGISTRY_HANDLE set, Path carries an open key handle rather than a path.
    if (RelativeTo & RTL_REGISTRY_HANDLE)
        return ZwSetValueKey(const_cast<PWSTR>(Path), &name, 0, ValueType, ValueData, ValueLength);
    static const struct {
        ULONG relativeTo;
        const char16_t* prefix;
    } kRoots[] = {
        {RTL_REGISTRY_ABSOLUTE, u""},
        {RTL_REGISTRY_SERVICES, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\"},
        {RTL_REGISTRY_CONTROL, u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\"},
        {RTL_REGISTRY_DEVICEMAP, u"\\Registry\\Machine\\Hardware\\DeviceMap\\"},
    };
    // The optional bit is stripped before the table lookup; a base not found in the table fails
    // with STATUS_INVALID_PARAMETER.
    ULONG base = RelativeTo & ~RTL_REGISTRY_OPTIONAL;
    const char16_t* prefix = nullptr;
    for (const auto& root : kRoots)
        if (root.relativeTo == base) prefix = root.prefix;
    if (prefix == nullptr || Path == nullptr) return STATUS_INVALID_PARAMETER;
    // For example, RTL_REGISTRY_SERVICES with Path "MyDrv" gives
    // \Registry\Machine\System\CurrentControlSet\Services\MyDrv.
    std::u16string full = std::u16string(prefix) + Path;
    UNICODE_STRING keyName{static_cast<USHORT>(full.size() * sizeof(WCHAR)),
                           static_cast<USHORT>(full.size() * sizeof(WCHAR)), full.data()};
    OBJECT_ATTRIBUTES oa;
    // A kernel handle, so ZwCreateKey and ZwSetValueKey skip access checks.
    InitializeObjectAttributes(&oa, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key;
    // ZwCreateKey creates only the last name, so every key above it must already exist.
    NTSTATUS status = ZwCreateKey(&key, KEY_SET_VALUE, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
    if (!NT_SUCCESS(status)) return status;
    status = ZwSetValueKey(key, &name, 0, ValueType, ValueData, ValueLength);
    // The handle is closed whether or not the set succeeded, and the set's status is returned.
    ZwClose(key);
    return status;
}

namespace sim {

// Counts key objects still alive, that is, handles not yet closed plus any references still held.
size_t RegistryOpenKeyCount() { return ObLiveCount(&g_keyObjectType); }

}  // namespace sim
