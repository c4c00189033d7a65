// Services of the PnP manager on physical device objects: device
// interfaces (registration, enabling and disabling, the lookup a user-mode
// open goes through), device properties and device registry keys.
//
// Properties and keys live in the registry stand-in: the properties are
// values of the instance's Enum key (the PnP harness writes them, a driver
// may change them), the keys are opened there and below the class key.
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

#include "nt/ke.h"
#include "nt/pool.h"
#include "nt/zw.h"
#include "platform/kernel/io_internal.h"
#include "platform/kernel/registry_tree.h"
#include "sim/iomgr.h"
#include "sim/registry.h"
#include "sim/strings.h"

namespace {

// Pool tag of the buffers CopyLink allocates for the symbolic link name returned to a registering
// driver.
constexpr ULONG kLinkTag = MakePoolTag("IoSl");

// One registered interface. The folded key makes lookups ignore ASCII case, so two links differing
// only in letter case name the same record.
struct InterfaceRecord {
    sim::DeviceInterface info;
    std::u16string key;  // symbolic link folded to upper case
};

// g_lock guards g_interfaces. A record pointer from FindLocked is only usable while the lock is
// held, because push_back or erase may move the records.
std::mutex g_lock;
std::vector<InterfaceRecord> g_interfaces;

std::u16string Fold(std::u16string text) {
    for (auto& c : text)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return text;
}

std::u16string GuidText(const GUID& g) {
    // A braced GUID in lower-case hex is 38 characters, so it fits in 40 with the terminator.
    char text[40];
    std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return sim::FromUtf8(text);
}

// "\??\USB#VID_0B05&PID_17F3#5&1a2b3c4d&0&1#{guid}\Reference"
std::u16string LinkName(const std::u16string& instancePath, const GUID& cls,
                        const std::u16string& reference) {
    // Each backslash of the instance path becomes '#', so the whole path forms one name component.
    // An empty reference adds no trailing "\".
    std::u16string link = u"\\??\\";
    for (char16_t c : instancePath) link += c == u'\\' ? u'#' : c;
    link += u"#" + GuidText(cls);
    if (!reference.empty()) link += u"\\" + reference;
    return link;
}

// Linear search comparing folded forms. The caller must hold g_lock.
InterfaceRecord* FindLocked(const std::u16string& link) {
    std::u16string key = Fold(link);
    for (auto& record : g_interfaces)
        if (record.key == key) return &record;
    return NULL;
}

NTSTATUS CopyLink(const std::u16string& link, PUNICODE_STRING out) {
    // UNICODE_STRING sizes are USHORT, so the text plus its terminator must fit in 0xFFFF bytes.
    // For a 100-character link, Length is 200 and MaximumLength is 202, since Length leaves out
    // the terminator.
    SIZE_T bytes = (link.size() + 1) * sizeof(WCHAR);
    if (bytes > 0xFFFF) return STATUS_INVALID_PARAMETER;
    auto* buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, bytes, kLinkTag));
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    __builtin_memcpy(buffer, link.data(), link.size() * sizeof(WCHAR));
    buffer[link.size()] = 0;
    out->Buffer = buffer;
    out->Length = static_cast<USHORT>(link.size() * sizeof(WCHAR));
    out->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

// The reference is placed after a single backslash in the link, so a separator or NUL inside it
// would change the link's structure.
bool ValidReference(const std::u16string& reference) {
    for (char16_t c : reference)
        if (c == u'\\' || c == u'/' || c == 0) return false;
    return true;
}

}  // namespace

// Registering the same link again (in any ASCII case) succeeds and returns a fresh copy, but adds
// no record, so the existing enabled state and counters are kept. The copy is made before g_lock
// is taken, so an allocation failure leaves nothing registered.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                   const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString,
                                   PUNICODE_STRING SymbolicLinkName) {
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "IoRegisterDeviceInterface");
    if (InterfaceClassGuid == NULL || SymbolicLinkName == NULL) return STATUS_INVALID_PARAMETER;
    sim::PhysicalDevice* physical = sim::PhysicalDeviceOf(PhysicalDeviceObject);
    if (physical == NULL) return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string reference;
    // A zero Length counts as no reference, even when Buffer is NULL.
    if (ReferenceString != NULL && ReferenceString->Length != 0) {
        if (ReferenceString->Buffer == NULL) return STATUS_INVALID_PARAMETER;
        reference = sim::ToU16(*ReferenceString);
    }
    if (!ValidReference(reference)) return STATUS_INVALID_PARAMETER;

    std::u16string link = LinkName(physical->instancePath, *InterfaceClassGuid, reference);
    NTSTATUS status = CopyLink(link, SymbolicLinkName);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard<std::mutex> guard(g_lock);
    if (FindLocked(link) == NULL) {
        // A new interface starts disabled with both counters at zero.
        sim::DeviceInterface info{*InterfaceClassGuid, reference, link, PhysicalDeviceObject, false, 0, 0};
        g_interfaces.push_back(InterfaceRecord{info, Fold(link)});
    }
    return STATUS_SUCCESS;
}

// The counters only count real transitions. Enabling an enabled interface returns
// STATUS_OBJECT_NAME_EXISTS, and disabling a disabled one returns STATUS_OBJECT_NAME_NOT_FOUND;
// neither changes any state.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "IoSetDeviceInterfaceState");
    if (SymbolicLinkName == NULL || SymbolicLinkName->Buffer == NULL || SymbolicLinkName->Length == 0)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(g_lock);
    InterfaceRecord* record = FindLocked(sim::ToU16(*SymbolicLinkName));
    if (record == NULL) return STATUS_OBJECT_NAME_NOT_FOUND;
    sim::DeviceInterface& info = record->info;
    if (Enable) {
        if (info.enabled) return STATUS_OBJECT_NAME_EXISTS;
        info.enabled = true;
        ++info.timesEnabled;
    } else {
        if (!info.enabled) return STATUS_OBJECT_NAME_NOT_FOUND;
        info.enabled = false;
        ++info.timesDisabled;
    }
    return STATUS_SUCCESS;
}

namespace sim {

// Returns copies in registration order. A NULL class returns every interface.
std::vector<DeviceInterface> IoDeviceInterfaces(const GUID* classGuid) {
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<DeviceInterface> out;
    for (const auto& record : g_interfaces)
        if (classGuid == nullptr || IsEqualGUID(record.info.classGuid, *classGuid))
            out.push_back(record.info);
    return out;
}

bool IoFindDeviceInterface(const std::u16string& symbolicLink, DeviceInterface* found) {
    std::lock_guard<std::mutex> guard(g_lock);
    InterfaceRecord* record = FindLocked(symbolicLink);
    if (record == NULL) return false;
    if (found != nullptr) *found = record->info;
    return true;
}

bool IoForgetDeviceInterface(const std::u16string& symbolicLink) {
    std::lock_guard<std::mutex> guard(g_lock);
    InterfaceRecord* record = FindLocked(symbolicLink);
    if (record == NULL) return false;
    // The record's index is derived from its address in the vector. This holds because FindLocked
    // and erase run under the same lock.
    g_interfaces.erase(g_interfaces.begin() + (record - g_interfaces.data()));
    return true;
}

// Rebuilds the list with only the records of other PDOs, in their original order.
void ForgetDeviceInterfaces(PDEVICE_OBJECT Pdo) {
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<InterfaceRecord> kept;
    for (auto& record : g_interfaces)
        if (record.info.pdo != Pdo) kept.push_back(std::move(record));
    g_interfaces.swap(kept);
}

}  // namespace sim

// ------------------------------------------------ properties and keys

namespace {

const char16_t kHardwareProfileRoot[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current";
const char16_t kControlSet[] = u"\\Registry\\Machine\\System\\CurrentControlSet";

// A non-PDO is treated as fatal rather than as an error status, so callers never continue with a
// NULL physical device.
sim::PhysicalDevice* RequirePdo(PDEVICE_OBJECT DeviceObject, const char* function) {
    sim::PhysicalDevice* physical = sim::PhysicalDeviceOf(DeviceObject);
    if (physical == NULL)
        sim::Bugcheck(PNP_DETECTED_FATAL_ERROR,
                      std::string(function) + ": " + sim::Hex(DeviceObject) +
                          " is not a physical device object");
    return physical;
}

// The Enum value that holds a property, or NULL for properties of another kind.
const char16_t* ValueNameOf(DEVICE_REGISTRY_PROPERTY property) {
    // Any property not listed here, apart from the enumerator name handled earlier, leads
    // ReadProperty to return STATUS_INVALID_PARAMETER_2.
    switch (property) {
    case DevicePropertyDeviceDescription: return u"DeviceDesc";
    case DevicePropertyHardwareID: return u"HardwareID";
    case DevicePropertyCompatibleIDs: return u"CompatibleIDs";
    case DevicePropertyClassName: return u"Class";
    case DevicePropertyClassGuid: return u"ClassGUID";
    case DevicePropertyDriverKeyName: return u"Driver";
    case DevicePropertyManufacturer: return u"Mfg";
    case DevicePropertyFriendlyName: return u"FriendlyName";
    case DevicePropertyLocationInformation: return u"LocationInformation";
    default: return NULL;
    }
}

std::vector<uint8_t> TerminatedText(const std::u16string& text) {
    // Adds one zero char16 as the terminator: "USB" becomes 8 bytes.
    std::vector<uint8_t> bytes((text.size() + 1) * sizeof(char16_t), 0);
    std::memcpy(bytes.data(), text.data(), text.size() * sizeof(char16_t));
    return bytes;
}

// The property's bytes; false when the device does not have it.
NTSTATUS ReadProperty(PDEVICE_OBJECT pdo, const sim::PhysicalDevice& physical,
                      DEVICE_REGISTRY_PROPERTY property, std::vector<uint8_t>* data) {
    // The enumerator is the instance path up to its first backslash, e.g. "USB". With no
    // backslash, find returns npos and the whole path is used.
    if (property == DevicePropertyEnumeratorName) {
        *data = TerminatedText(physical.instancePath.substr(0, physical.instancePath.find(u'\\')));
        return STATUS_SUCCESS;
    }
    const char16_t* valueName = ValueNameOf(property);
    if (valueName == NULL) return STATUS_INVALID_PARAMETER_2;
    // The Enum value's bytes are returned exactly as stored, whatever their registry type.
    auto value = sim::RegistryGetValue(sim::IoEnumKeyPath(pdo), valueName);
    if (!value) return STATUS_OBJECT_NAME_NOT_FOUND;
    *data = value->data;
    return STATUS_SUCCESS;
}

// The driver key name ("{class guid}\0001") as text without its terminator.
// The paths below are built in place, in buffers each thread keeps: a
// driver opens its keys for every value it reads or writes, thousands of
// times in one start.
bool DriverKeyName(sim::PhysicalDevice& physical, std::u16string* name) {
    // The recursive tree lock covers both the cached enumKey and the walk. LiveKey gives an empty
    // pointer once the key is gone, and the key is then looked up again from the root.
    std::lock_guard<std::recursive_mutex> guard(reg::Tree().lock);
    std::shared_ptr<reg::Key> key = reg::LiveKey(physical.enumKey);
    if (!key) {
        std::u16string enumPath;
        // std::size counts the array's terminator, and the extra room covers "\Enum\", so the
        // appends need no reallocation.
        enumPath.reserve(std::size(kControlSet) + 8 + physical.instancePath.size());
        enumPath.append(kControlSet).append(u"\\Enum\\").append(physical.instancePath);
        reg::Names names;
        if (!NT_SUCCESS(reg::SplitAbsolute(enumPath, names))) return false;
        key = reg::Walk(reg::Tree().root, names);
        if (!key) return false;
        physical.enumKey = key;
    }
    const reg::Value* value = key->FindValue(u"Driver");
    // A value shorter than one character counts as absent. Trailing NULs are stripped, and an odd
    // final byte is dropped by the division. A value holding only NULs gives false.
    if (value == NULL || value->data.size() < sizeof(char16_t)) return false;
    name->assign(reinterpret_cast<const char16_t*>(value->data.data()),
                 value->data.size() / sizeof(char16_t));
    while (!name->empty() && name->back() == 0) name->pop_back();
    return !name->empty();
}

NTSTATUS DeviceKeyPath(sim::PhysicalDevice& physical, ULONG type, std::u16string* path) {
    // The profile flag picks the root, and the remaining bits pick the key. Without the flag, a
    // device key is "...\CurrentControlSet\Enum\<instance>\Device Parameters". With the flag, the
    // key sits under the hardware profile and has no "Device Parameters". Any other remaining bits
    // give STATUS_INVALID_PARAMETER.
    bool profile = (type & PLUGPLAY_REGKEY_CURRENT_HWPROFILE) != 0;
    path->clear();
    path->reserve(std::size(kHardwareProfileRoot) + std::size(kControlSet) + 32 + physical.instancePath.size());
    if (profile) path->append(kHardwareProfileRoot).append(u"\\System\\CurrentControlSet");
    else path->append(kControlSet);
    switch (type & ~ULONG(PLUGPLAY_REGKEY_CURRENT_HWPROFILE)) {
    case PLUGPLAY_REGKEY_DEVICE:
        path->append(u"\\Enum\\").append(physical.instancePath);
        if (!profile) path->append(u"\\Device Parameters");
        return STATUS_SUCCESS;
    case PLUGPLAY_REGKEY_DRIVER: {
        // Kept per thread so that repeated driver-key opens reuse one buffer.
        thread_local std::u16string driverKey;
        if (!DriverKeyName(physical, &driverKey)) return STATUS_OBJECT_NAME_NOT_FOUND;
        path->append(u"\\Control\\Class\\").append(driverKey);
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

}  // namespace

// ResultLength is set to the full size even when the buffer is too small, so a caller can ask for
// the size with a zero length. A NULL buffer is accepted only when the property is empty.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) {
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceProperty");
    sim::PhysicalDevice* physical = RequirePdo(DeviceObject, "IoGetDeviceProperty");
    if (ResultLength == NULL) return STATUS_INVALID_PARAMETER;
    *ResultLength = 0;
    std::vector<uint8_t> data;
    NTSTATUS status = ReadProperty(DeviceObject, *physical, DeviceProperty, &data);
    if (!NT_SUCCESS(status)) return status;
    *ResultLength = static_cast<ULONG>(data.size());
    if (BufferLength < data.size() || (PropertyBuffer == NULL && !data.empty()))
        return STATUS_BUFFER_TOO_SMALL;
    if (!data.empty()) std::memcpy(PropertyBuffer, data.data(), data.size());
    return STATUS_SUCCESS;
}

// Clears the handle first, so every failure leaves it NULL. The path is built in a per-thread
// buffer. The PDO's openedPath and openedKey are passed along so that opening the same path again
// can reuse the last key.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                 ACCESS_MASK DesiredAccess, PHANDLE DeviceRegKey) {
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey");
    sim::PhysicalDevice* physical = RequirePdo(DeviceObject, "IoOpenDeviceRegistryKey");
    if (DeviceRegKey == NULL) return STATUS_INVALID_PARAMETER;
    *DeviceRegKey = NULL;
    thread_local std::u16string path;
    NTSTATUS status = DeviceKeyPath(*physical, DevInstKeyType, &path);
    if (!NT_SUCCESS(status)) return status;
    return reg::OpenCreatingPath(path, DesiredAccess, DeviceRegKey, &physical->openedPath,
                                 &physical->openedKey);
}
