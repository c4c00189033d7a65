// Terminal-type and pin nodes of the terminal entities.
#include "topology/terminal_nodes.h"

#include <cstring>

#include "interfaces/uac_hal.h"
#include "nt/pool.h"
#include "topology/interface_ref.h"

namespace {
// Pool tag of the blocks TemporaryArray allocates; the destructor frees with the same tag, so the
// two must stay in step.
constexpr ULONG kTemporaryTag = MakePoolTag("Term");

// A zeroed paged array for the length of one operation.
template <class T>
class TemporaryArray {
public:
    // A count of 0 allocates nothing and leaves get() NULL, so a NULL result means "no memory"
    // only when the count is nonzero. The byte size is formed in SIZE_T, so count times element
    // size is not cut to 32 bits.
    explicit TemporaryArray(ULONG count) : m_Data(NULL) {
        if (count != 0) {
            const SIZE_T bytes = (SIZE_T)count * sizeof(T);
            m_Data = static_cast<T*>(ExAllocatePoolWithTag(PagedPool, bytes, kTemporaryTag));
            if (m_Data != NULL) {
                memset(m_Data, 0, bytes);
            }
        }
    }
    // The block is freed when the array leaves scope, so every early return in the callers below
    // releases it without further code.
    ~TemporaryArray() {
        if (m_Data != NULL) {
            ExFreePoolWithTag(m_Data, kTemporaryTag);
        }
    }
    // Copying is deleted because two copies would free the same pool block twice.
    TemporaryArray(const TemporaryArray&) = delete;
    TemporaryArray& operator=(const TemporaryArray&) = delete;

    T* get() const { return m_Data; }

private:
    T* m_Data;
};

// A terminal must list between 1 and TERMINAL_MAX_TYPES types. For example, a count of 0 or of
// TERMINAL_MAX_TYPES + 1 is refused.
bool ValidTypeCount(ULONG count) { return count >= 1 && count <= TERMINAL_MAX_TYPES; }

}  // namespace

// ---- CTerminalTypeNode ----

CTerminalTypeNode::CTerminalTypeNode(PUNKNOWN outer, ULONG id)
    : CTerminalTypeUnit(outer, id), m_DeviceObject(NULL), m_Builder(NULL), m_Entity(NULL) {}

// Copies the terminal's type list and current type into this unit, then prefers the type kept in
// the node store if the terminal lists it. The device object and builder are kept only after every
// read succeeded, so a failure leaves them NULL.
NTSTATUS CTerminalTypeNode::InitFromEntity(IUnknown* entity, PDEVICE_OBJECT deviceObject,
                                           IAudioHal* builder) {
    m_Entity = entity;
    InterfaceRef<ITerminal> terminal(entity, IID_ITerminal);
    if (!NT_SUCCESS(terminal.status())) {
        return terminal.status();
    }
    ULONG count = 0;
    // A failing GetTypeCount and an out-of-range count both come back as
    // STATUS_INSUFFICIENT_RESOURCES, not as the call's own status.
    if (!NT_SUCCESS(terminal->GetTypeCount(&count)) || !ValidTypeCount(count)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    TemporaryArray<ULONG> types(count);
    // count is at least 1 here, so a NULL array can only mean the pool had no memory.
    if (types.get() == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = terminal->GetTypes(types.get());
    if (NT_SUCCESS(status)) {
        // The unit gets source id 0 and makes its own copy of the list, so the temporary array may
        // be freed at return.
        status = CTerminalTypeUnit::Init(0, count, types.get());
    }
    ULONG current = 0;
    if (NT_SUCCESS(status)) {
        status = terminal->GetType(&current);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_CurrentType.Set(current);
    m_DeviceObject = deviceObject;
    m_Builder = builder;
    // A stored type the terminal does not list would fail every Apply pass
    // (and with it the device's start): it is not taken.
    ULONG stored = current;
    // If the read fails, stored keeps the terminal's current type, which HasType accepts; the
    // cache then simply keeps what the terminal reported.
    NODE_STORE{m_DeviceObject, m_Id}.ReadUnit(&stored, sizeof(stored));
    if (HasType(stored)) {
        m_CurrentType.Set(stored);
    }
    return STATUS_SUCCESS;
}

// Asks the terminal rather than the cache and refreshes the cache with the answer; on failure the
// cache is left as it was.
NTSTATUS CTerminalTypeNode::GetType(ULONG* type) {
    if (type == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    InterfaceRef<ITerminal> terminal(m_Entity, IID_ITerminal);
    if (!NT_SUCCESS(terminal.status())) {
        return terminal.status();
    }
    NTSTATUS status = terminal->GetType(type);
    if (NT_SUCCESS(status)) {
        m_CurrentType.Set(*type);
    }
    return status;
}

// Steps after the device selection: the terminal's wave subdevices are
// re-registered, then every listener loads, applies and stores the values
// of the new type and notifies on the model's callback object.
NTSTATUS CTerminalTypeNode::SwitchListeners(ULONG type) {
    InterfaceRef<IUacUnit> unit(m_Entity, IID_IUacUnit);
    InterfaceRef<IUacHal> model(m_Builder, IID_IUacHal);
    if (!NT_SUCCESS(unit.status())) {
        return unit.status();
    }
    if (!NT_SUCCESS(model.status())) {
        return model.status();
    }
    // The changed flag is set before the subdevices are updated, so it stays set even when that
    // update fails.
    m_Changed.Set(1);
    NTSTATUS status = model->UpdateSubdevices(unit->GetId());
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID callbackObject = NULL;
    status = model->GetCallbackObject(&callbackObject);
    // Listeners are notified even when the callback object could not be fetched; they then receive
    // NULL, and the fetch's status becomes the result.
    NotifyListeners(type, callbackObject);
    return status;
}

// Selecting the type already cached returns at once, touching neither the device nor the
// listeners. Otherwise the terminal switches, the listeners follow, and only a full success is
// written to the node store.
NTSTATUS CTerminalTypeNode::SelectType(ULONG type) {
    InterfaceRef<ITerminal> terminal(m_Entity, IID_ITerminal);
    if (!NT_SUCCESS(terminal.status())) {
        return terminal.status();
    }
    const ULONG old = m_CurrentType.Get();
    if (type == old) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = terminal->SelectType(type);
    if (NT_SUCCESS(status)) {
        m_CurrentType.Set(type);
        status = SwitchListeners(type);
    }
    if (NT_SUCCESS(status)) {
        NODE_STORE{m_DeviceObject, m_Id}.WriteUnit(&type, sizeof(ULONG));
        return STATUS_SUCCESS;
    }
    // On any failure the cache and the terminal go back to the old type. The restore's own status
    // is dropped, so the caller sees the first failure.
    m_CurrentType.Set(old);
    terminal->SelectType(old);
    return status;
}

// Pushes the cached type to the terminal, as after a device start; it fails when the terminal does
// not list that type.
NTSTATUS CTerminalTypeNode::Apply() {
    InterfaceRef<ITerminal> terminal(m_Entity, IID_ITerminal);
    if (!NT_SUCCESS(terminal.status())) {
        return terminal.status();
    }
    return terminal->SelectType(m_CurrentType.Get());
}

NTSTATUS CTerminalTypeNode::ReadBack() {
    InterfaceRef<ITerminal> terminal(m_Entity, IID_ITerminal);
    if (!NT_SUCCESS(terminal.status())) {
        return terminal.status();
    }
    ULONG type = 0;
    NTSTATUS status = terminal->GetType(&type);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A type the device switched to on its own is stored first and then run through SelectType.
    // Since the cache still holds the old type at that point, SelectType makes the full switch,
    // listeners included, and its status is not returned.
    if (type != m_CurrentType.Get()) {
        NODE_STORE{m_DeviceObject, m_Id}.WriteUnit(&type, sizeof(ULONG));
        SelectType(type);
        m_CurrentType.Set(type);
    }
    return status;
}

// ---- pins ----

template <class PinUnit>
NTSTATUS CBoundPin<PinUnit>::RefreshJacks(ITerminal* terminal, ULONG typeIndex) {
    // Fetches the jack records of one type index again and replaces the unit's records with them.
    ULONG count = 0;
    if (!NT_SUCCESS(terminal->GetJackCount(&count, typeIndex))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // With no jacks the records are cleared directly, because a TemporaryArray of 0 would be NULL
    // and read as no memory.
    if (count == 0) {
        return this->ReplaceJacks(0, NULL);
    }
    TemporaryArray<JACK_INFO> records(count);
    if (records.get() == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The buffer size is count times the record size, so all records fit. A failure of
    // ReplaceJacks takes precedence; otherwise the read's status is returned.
    NTSTATUS status = terminal->GetJackInfo(count * sizeof(JACK_INFO), records.get(), typeIndex);
    NTSTATUS replaced = this->ReplaceJacks(count, records.get());
    return NT_SUCCESS(replaced) ? status : replaced;
}

// Explicit instantiations for the two pin units, since the template body lives in this file.
template class CBoundPin<CInputPinUnit>;
template class CBoundPin<COutputPinUnit>;

// An input pin presents every type the terminal lists, with the jacks of type index 0. The current
// type and capabilities are set only after Init succeeds.
NTSTATUS CInputPinNode::InitFromEntity(IUnknown* entity, const ENDPOINT_CAPS* capabilities) {
    m_Entity = entity;
    InterfaceRef<ITerminal> terminal(entity, IID_ITerminal);
    if (!NT_SUCCESS(terminal.status())) {
        return terminal.status();
    }
    ULONG typeCount = 0;
    if (!NT_SUCCESS(terminal->GetTypeCount(&typeCount)) || !ValidTypeCount(typeCount)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    TemporaryArray<ULONG> types(typeCount);
    if (types.get() == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = terminal->GetTypes(types.get());
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG jackCount = 0;
    if (!NT_SUCCESS(terminal->GetJackCount(&jackCount, 0))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    TemporaryArray<JACK_INFO> jacks(jackCount);
    // With a jack count of 0 the NULL array is expected and goes to Init as "no records".
    if (jackCount != 0 && jacks.get() == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (jackCount != 0) {
        status = terminal->GetJackInfo(jackCount * sizeof(JACK_INFO), jacks.get(), 0);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    ULONG current = 0;
    status = terminal->GetType(&current);
    if (NT_SUCCESS(status)) {
        status = Init(typeCount, types.get(), jackCount, jacks.get());
    }
    if (NT_SUCCESS(status)) {
        SetCurrentType(current);
        // Without a capability block the pin reports a zeroed ENDPOINT_CAPS.
        m_Capabilities = capabilities != NULL ? *capabilities : ENDPOINT_CAPS{};
    }
    return status;
}

NTSTATUS CInputPinNode::ReadBack() {
    InterfaceRef<ITerminal> terminal(m_Entity, IID_ITerminal);
    if (!NT_SUCCESS(terminal.status())) {
        return terminal.status();
    }
    ULONG type = 0;
    NTSTATUS status = terminal->GetType(&type);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The type is cached first, then the jack list of type index 0 is refreshed.
    SetCurrentType(type);
    return RefreshJacks(terminal.get(), 0);
}

// An output pin presents only the type at m_TypeIndex and that type's jacks, as a single-type
// terminal fed from source id 0.
NTSTATUS COutputPinNode::InitFromEntity(IUnknown* entity, const ENDPOINT_CAPS* capabilities) {
    m_Entity = entity;
    InterfaceRef<ITerminal> terminal(entity, IID_ITerminal);
    if (!NT_SUCCESS(terminal.status())) {
        return terminal.status();
    }
    ULONG typeCount = 0;
    ULONG jackCount = 0;
    // m_TypeIndex is checked against the count before it selects a jack list here and before it
    // indexes types below.
    if (!NT_SUCCESS(terminal->GetTypeCount(&typeCount)) || !ValidTypeCount(typeCount) ||
        m_TypeIndex >= typeCount || !NT_SUCCESS(terminal->GetJackCount(&jackCount, m_TypeIndex))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    TemporaryArray<ULONG> types(typeCount);
    if (types.get() == NULL || !NT_SUCCESS(terminal->GetTypes(types.get()))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    TemporaryArray<JACK_INFO> jacks(jackCount);
    if (jackCount != 0) {
        if (jacks.get() == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        NTSTATUS status = terminal->GetJackInfo(jackCount * sizeof(JACK_INFO), jacks.get(), m_TypeIndex);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    m_Capabilities = capabilities != NULL ? *capabilities : ENDPOINT_CAPS{};
    // Any Init failure is reported as STATUS_INSUFFICIENT_RESOURCES, whatever Init returned.
    if (!NT_SUCCESS(Init(0, 1, &types.get()[m_TypeIndex], jackCount, jacks.get()))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// Only the jacks are read back; the single type this pin presents does not change.
NTSTATUS COutputPinNode::ReadBack() {
    InterfaceRef<ITerminal> terminal(m_Entity, IID_ITerminal);
    if (!NT_SUCCESS(terminal.status())) {
        return terminal.status();
    }
    return RefreshJacks(terminal.get(), m_TypeIndex);
}
