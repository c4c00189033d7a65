// UAC 2.0 terminal, selector, mixer and extension-unit entities.
#include "topology/uac2_terminals.h"

#include "interfaces/usb_audio_device.h"
#include "topology/interface_ref.h"
#include "topology/node_settings.h"
#include "topology/switch_nodes.h"
#include "topology/terminal_nodes.h"

namespace {
// The subtype byte (descriptor[2]) of each entity handled here; IsSubtype and
// CheckEntityDescriptor compare it together with the class-specific interface type in
// descriptor[1].
constexpr UCHAR kInputTerminalSubtype = 2;
constexpr UCHAR kOutputTerminalSubtype = 3;
constexpr UCHAR kMixerSubtype = 4;
constexpr UCHAR kSelectorSubtype = 5;
constexpr UCHAR kExtensionSubtype = 9;
// Smallest bLength each terminal accepts; every offset below indexes the descriptor copy in
// m_Descriptor and lies inside that length.
constexpr ULONG kInputTerminalLength = 17;
constexpr ULONG kOutputTerminalLength = 12;
constexpr ULONG kInputClockOffset = 7;
constexpr ULONG kInputControlsOffset = 14;
constexpr ULONG kOutputSourceOffset = 7;
constexpr ULONG kOutputClockOffset = 8;
constexpr ULONG kOutputControlsOffset = 9;
// Readable bit of the connector control pair in a terminal's bmControls.
constexpr UCHAR kConnectorReadable = 0x04;
// Control selectors as OnControlChange receives them: connector and terminal type.
constexpr ULONG kConnectorSelector = 2;
constexpr ULONG kTerminalTypeSelector = 8;
// For the units the pin count byte sits just before the sources, and the descriptor must hold
// fixedBytes + p bytes: a selector with p = 2 needs bLength 9, a mixer with p = 2 needs 15.
constexpr ULONG kSelectorPinCountOffset = 4;
constexpr ULONG kSelectorFixedBytes = 7;
constexpr ULONG kMixerFixedBytes = 13;
constexpr ULONG kExtensionFixedBytes = 15;
constexpr ULONG kMixerPinCountOffset = 4;
constexpr ULONG kExtensionPinCountOffset = 6;
// Terminal-type RANGE: wNumSubRanges, then {MIN, MAX, RES} of two bytes.
constexpr ULONG kTypeSubrangeBytes = 6;

// Little-endian: bytes {0x02, 0x03} give 0x0302.
USHORT Le16(const BYTE* p) { return (USHORT)(p[0] | p[1] << 8); }

// A NULL descriptor gives false, so the request methods refuse with STATUS_INVALID_PARAMETER
// before SetDescriptor has stored a copy.
bool IsSubtype(const BYTE* descriptor, UCHAR subtype) {
    return descriptor != NULL && descriptor[1] == UAC_CS_INTERFACE && descriptor[2] == subtype;
}

// SetDescriptor must come first because CreateNodes reads m_Descriptor; ChainNodes runs only when
// CreateNodes succeeded and cannot change the result. Nodes added before a CreateNodes failure
// stay in the list.
template <class Entity>
NTSTATUS InitEntity(Entity* entity, const BYTE* descriptor, IUnknown* device, IAudioHal* builder) {
    NTSTATUS status = entity->SetDescriptor(descriptor, device);
    if (NT_SUCCESS(status)) status = entity->CreateNodes(builder);
    if (NT_SUCCESS(status)) entity->ChainNodes();
    return status;
}

// bNrInPins at pinCountOffset: at least 1, and the descriptor holds
// fixedBytes + p.
NTSTATUS CheckUnitWithSources(const BYTE* descriptor, IUnknown* device, IAudioHal* builder, UCHAR subtype,
                              ULONG pinCountOffset, ULONG fixedBytes) {
    // Checking fixedBytes + 1 first keeps the pin count byte inside the descriptor before it is
    // read; then a mixer with p = 3 and bLength 15 fails the second test (15 < 13 + 3) and is
    // logged.
    NTSTATUS status = CheckEntityDescriptor(descriptor, device, builder, subtype, fixedBytes + 1);
    if (NT_SUCCESS(status) &&
        (descriptor[pinCountOffset] == 0 || descriptor[0] < fixedBytes + descriptor[pinCountOffset])) {
        LogEntityRefusal(descriptor, device, "bNrInPins must be at least 1 and fit the descriptor");
        status = STATUS_INVALID_PARAMETER;
    }
    return status;
}

// The clock source ID is the single byte bCSourceID; a missing copy or one of another subtype
// gives STATUS_INVALID_PARAMETER and leaves *clockId untouched.
NTSTATUS ClockIdAt(const BYTE* descriptor, UCHAR subtype, ULONG offset, ULONG* clockId) {
    if (clockId == NULL || !IsSubtype(descriptor, subtype)) return STATUS_INVALID_PARAMETER;
    *clockId = descriptor[offset];
    return STATUS_SUCCESS;
}
}  // namespace

// ---- CUac2InputTerminal ----

NTSTATUS CUac2InputTerminal::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    // Adds IClockSourceId on top of the class 1.0 terminal's interfaces; a NULL out goes to the
    // base.
    if (out != NULL && IsEqualGUID(iid, IID_IClockSourceId))
        return ReturnInterface(static_cast<IClockSourceId*>(this), out);
    return CUacInputTerminal::NonDelegatingQueryInterface(iid, out);
}

// The descriptor is checked (NULL arguments, type, subtype, length) before SetDescriptor allocates
// anything.
NTSTATUS CUac2InputTerminal::Init(const BYTE* descriptor, IUnknown* device, IAudioHal* builder) {
    NTSTATUS status =
        CheckEntityDescriptor(descriptor, device, builder, kInputTerminalSubtype, kInputTerminalLength);
    return NT_SUCCESS(status) ? InitEntity(this, descriptor, device, builder) : status;
}

NTSTATUS CUac2InputTerminal::CreateNodes(IAudioHal* builder) {
    if (builder == NULL || m_Descriptor == NULL) return STATUS_INVALID_PARAMETER;
    // An input terminal has no source.
    NTSTATUS status = TakeIdentity(0, NULL);
    if (!NT_SUCCESS(status)) return status;
    // New node IDs continue after the units the builder already holds.
    ULONG nextId = builder->GetUnitCount();
    // Tests the readable bit of the connector pair in the low byte of bmControls.
    if (TerminalType() != UAC_TERMINAL_TYPE_STREAMING && (m_Descriptor[kInputControlsOffset] & kConnectorReadable)) {
        FreeJackArray(&m_Jacks);
        status = ReadJackList(this, TRUE, &m_Jacks);
        if (!NT_SUCCESS(status)) return status;
    }
    ENDPOINT_CAPS caps = {};
    // Its status is not checked; caps starts zeroed and is passed to the pin either way.
    builder->GetEndpointCapabilities(TRUE, InputTerminalTypeToEndpointType(TerminalType()), &caps);
    // caps is captured by reference, so the initializer must run before this method returns.
    IUnknown* self = static_cast<ITerminal*>(this);
    return CreateNode<CInputPinNode>(builder, UAC2_NODE_TAG, &nextId, false,
                                     [self, &caps](CInputPinNode* pin) { return pin->InitFromEntity(self, &caps); });
}

NTSTATUS CUac2InputTerminal::GetJackInfo(ULONG bufferSize, JACK_INFO* records, ULONG typeIndex) {
    UNREFERENCED_PARAMETER(typeIndex);
    // typeIndex is ignored, as an input terminal has one type; with no jacks read, or a buffer
    // under Count records (3 jacks need 3 * sizeof(JACK_INFO) bytes), the call is refused.
    if (records == NULL || m_Descriptor == NULL || m_Jacks.Count == 0 ||
        bufferSize < m_Jacks.Count * sizeof(JACK_INFO))
        return STATUS_INVALID_PARAMETER;
    return ReadJackConnections(this, TRUE, &m_Jacks, records);
}

NTSTATUS CUac2InputTerminal::OnControlChange(ULONG controlSelector, ULONG channel, ULONG* nodeId) {
    if (controlSelector != kConnectorSelector || channel != 0) return STATUS_UNSUCCESSFUL;
    IUacUnit* pin = FindNodeOfKind(UNIT_KIND_INPUT_PIN);
    if (pin == NULL) return STATUS_UNSUCCESSFUL;
    // nodeId may be NULL; the ID is set before the pin re-reads, whatever the re-read gives.
    if (nodeId != NULL) *nodeId = pin->GetId();
    pin->ReadBack();
    return STATUS_SUCCESS;
}

NTSTATUS CUac2InputTerminal::GetClockSourceId(ULONG* clockId) {
    return ClockIdAt(m_Descriptor, kInputTerminalSubtype, kInputClockOffset, clockId);
}

// ---- CUac2OutputTerminal ----

NTSTATUS CUac2OutputTerminal::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (out != NULL && IsEqualGUID(iid, IID_IClockSourceId))
        return ReturnInterface(static_cast<IClockSourceId*>(this), out);
    return CUacOutputTerminal::NonDelegatingQueryInterface(iid, out);
}

NTSTATUS CUac2OutputTerminal::Init(const BYTE* descriptor, IUnknown* device, IAudioHal* builder) {
    NTSTATUS status =
        CheckEntityDescriptor(descriptor, device, builder, kOutputTerminalSubtype, kOutputTerminalLength);
    return NT_SUCCESS(status) ? InitEntity(this, descriptor, device, builder) : status;
}

NTSTATUS CUac2OutputTerminal::GetClockSourceId(ULONG* clockId) {
    return ClockIdAt(m_Descriptor, kOutputTerminalSubtype, kOutputClockOffset, clockId);
}

// Same test as the input terminal's: it decides whether types and jacks come from the device;
// m_Descriptor must already be set.
bool CUac2OutputTerminal::AsksDevice() const {
    return TerminalType() != UAC_TERMINAL_TYPE_STREAMING && (m_Descriptor[kOutputControlsOffset] & kConnectorReadable);
}

void CUac2OutputTerminal::SelectUac2OnDevice(USHORT usbType) {
    // Sent as the two little-endian bytes of the type, e.g. 0x0302 becomes {0x02, 0x03}; the
    // request's status is dropped.
    UCHAR bytes[2] = {(UCHAR)usbType, (UCHAR)(usbType >> 8)};
    SendRequest(UAC2_OT_SET_TYPE, 0, bytes, sizeof(bytes));
}

// RANGE of control 8 gives the types (each subrange's MIN a USB terminal
// type): no answer or fewer than two leave the descriptor's type; more
// than TERMINAL_MAX_TYPES are refused before the list is read; the list
// must arrive whole and a second answer counting fewer types gives only
// those. Each type is selected on the device in turn so that its jack list
// can be read.
NTSTATUS CUac2OutputTerminal::ReadUac2TypeList() {
    // The first request asks for only wNumSubRanges; SendRequest without a transferred count fails
    // any short answer, so both requests must deliver every byte asked for.
    UCHAR countBytes[2] = {};
    // Sized for TERMINAL_MAX_TYPES subranges, so the second request fits any count accepted below.
    UCHAR list[2 + kTypeSubrangeBytes * TERMINAL_MAX_TYPES] = {};
    ULONG count = 1;
    if (NT_SUCCESS(SendRequest(UAC2_OT_GET_TYPE_RANGE, 0, countBytes, sizeof(countBytes))) && Le16(countBytes) >= 2) {
        count = Le16(countBytes);
        if (count > TERMINAL_MAX_TYPES) return STATUS_INSUFFICIENT_RESOURCES;
        // Three types ask for 2 + 6 * 3 = 20 bytes.
        NTSTATUS status = SendRequest(UAC2_OT_GET_TYPE_RANGE, 0, list, 2 + kTypeSubrangeBytes * count);
        if (!NT_SUCCESS(status)) return status;
        // A smaller second count is taken; if it drops to 0 or 1, the descriptor's type is used
        // below instead.
        if (Le16(list) < count) count = Le16(list);
    }
    // The descriptor's type goes where the first subrange's MIN would sit, so the loop reads it
    // the same way.
    if (count < 2) {
        count = 1;
        list[2] = (UCHAR)TerminalType();
        list[3] = (UCHAR)(TerminalType() >> 8);
    }
    NTSTATUS status = AllocTypeArrays(count);
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
        OUTPUT_TYPE& type = m_TypeList[i];
        // MIN of subrange i sits at offset 2 + 6i, e.g. 8 for i = 1.
        type.UsbType = Le16(list + 2 + kTypeSubrangeBytes * i);
        type.Type = OutputTypeMapping(type.UsbType);
        // Each type is selected before its jacks are read, so the device is left on the last
        // listed type and PrepareUac2Types selects the current one afterwards. With one type
        // nothing is sent.
        if (count > 1) SelectUac2OnDevice(type.UsbType);
        // The loop stops at the first failed read and returns its status.
        status = ReadJackList(this, TRUE, &type.Jacks);
    }
    return status;
}

NTSTATUS CUac2OutputTerminal::PrepareUac2Types(PDEVICE_OBJECT settings) {
    // stored starts as the descriptor's type mapped to an endpoint type; ReadTerminalType's status
    // is kept for the test below.
    ULONG stored = OutputTypeMapping(TerminalType());
    const NTSTATUS storedStatus = ReadTerminalType(settings, EntityId(), &stored);
    // Without the connector control: one type, no device requests.
    if (!AsksDevice()) {
        NTSTATUS status = AllocTypeArrays(1);
        if (NT_SUCCESS(status)) {
            // A stored number that names no endpoint type is not taken.
            m_TypeList[0].Type = stored < ENDPOINT_TYPE_COUNT ? stored : OutputTypeMapping(TerminalType());
            m_TypeList[0].UsbType = TerminalType();
            m_CurrentType.Set(m_TypeList[0].Type);
        }
        return status;
    }
    ULONG chosen = stored;
    UCHAR answer[2];
    // GET_TYPE is always sent here; its answer is used only when nothing is stored and the
    // settings switch is set.
    if (NT_SUCCESS(SendRequest(UAC2_OT_GET_TYPE, 0, answer, sizeof(answer))) &&
        storedStatus == STATUS_OBJECT_NAME_NOT_FOUND &&
        ReadSettingsSwitch(settings, SETTINGS_INIT_TYPE_BY_SELECTION) != 0)
        chosen = OutputTypeMapping(Le16(answer));
    NTSTATUS status = ReadUac2TypeList();
    if (!NT_SUCCESS(status)) return status;
    m_CurrentType.Set(ListedType(chosen, stored));
    // Needed because ReadUac2TypeList left the device on its last type; SelectType also stores the
    // type and re-reads the output pins.
    if (m_TypeCount > 1) SelectType(m_CurrentType.Get());
    return STATUS_SUCCESS;
}

NTSTATUS CUac2OutputTerminal::CreateNodes(IAudioHal* builder) {
    if (builder == NULL || m_Descriptor == NULL) return STATUS_INVALID_PARAMETER;
    // One source, bSourceID at offset 7.
    NTSTATUS status = TakeIdentity(1, m_Descriptor + kOutputSourceOffset);
    if (!NT_SUCCESS(status)) return status;
    // Types are settled first; nodes are created only when that succeeds.
    status = PrepareUac2Types(builder->GetDeviceObject());
    return NT_SUCCESS(status) ? CreateTypeNodes(builder, UAC2_NODE_TAG) : status;
}

NTSTATUS CUac2OutputTerminal::SelectType(ULONG type) {
    InterfaceRef<IUsbAudioDevice> usb(m_Device, IID_IUsbAudioDevice);
    InterfaceRef<IAudioHal> hal(m_Device, IID_IAudioHal);
    // Both interfaces are required; the USB one's failure is reported first.
    if (!NT_SUCCESS(usb.status()) || !NT_SUCCESS(hal.status()))
        return NT_SUCCESS(usb.status()) ? hal.status() : usb.status();
    // TypeIndex is negative for a type m_TypeList does not hold; nothing changes then.
    const LONG index = TypeIndex(type);
    if (index < 0) return STATUS_UNSUCCESSFUL;
    m_CurrentType.Set(type);
    SelectUac2OnDevice(m_TypeList[index].UsbType);
    WriteTerminalType(hal->GetDeviceObject(), EntityId(), type);
    ReadBackNodesOfKind(UNIT_KIND_OUTPUT_PIN, NULL);
    return STATUS_SUCCESS;
}

NTSTATUS CUac2OutputTerminal::GetJackInfo(ULONG bufferSize, JACK_INFO* records, ULONG typeIndex) {
    if (records == NULL || bufferSize == 0 || typeIndex >= m_TypeCount || m_Descriptor == NULL)
        return STATUS_INVALID_PARAMETER;
    JACK_ARRAY* jacks = &m_TypeList[typeIndex].Jacks;
    if (jacks->Count == 0 || bufferSize < jacks->Count * sizeof(JACK_INFO)) return STATUS_INVALID_PARAMETER;
    // Only the current type's jacks are read live from the device; another type's records come
    // from SetUnselectedJacks with the SETTINGS_SET_JACK_CONNECT switch and no request.
    if (m_TypeList[typeIndex].Type == m_CurrentType.Get()) return ReadJackConnections(this, TRUE, jacks, records);
    SetUnselectedJacks(jacks, ReadSettingsSwitch(SettingsDevice(), SETTINGS_SET_JACK_CONNECT), records);
    return STATUS_SUCCESS;
}

NTSTATUS CUac2OutputTerminal::OnControlChange(ULONG controlSelector, ULONG channel, ULONG* nodeId) {
    UNREFERENCED_PARAMETER(channel);
    UNREFERENCED_PARAMETER(nodeId);
    if (controlSelector != kConnectorSelector && controlSelector != kTerminalTypeSelector) return STATUS_UNSUCCESSFUL;
    InterfaceRef<IUsbAudioDevice> usb(m_Device, IID_IUsbAudioDevice);
    InterfaceRef<IAudioHal> hal(m_Device, IID_IAudioHal);
    if (!NT_SUCCESS(usb.status()) || !NT_SUCCESS(hal.status()))
        return NT_SUCCESS(usb.status()) ? hal.status() : usb.status();
    // result stays STATUS_UNSUCCESSFUL for the connector control unless a terminal-type node
    // exists or ReadBackNodesOfKind, which is handed its address, changes it.
    NTSTATUS result = STATUS_UNSUCCESSFUL;
    if (controlSelector == kTerminalTypeSelector) {
        UCHAR answer[2];
        // A failed GET_TYPE returns at once: no current type, setting or node changes.
        result = SendRequest(UAC2_OT_GET_TYPE, 0, answer, sizeof(answer));
        if (!NT_SUCCESS(result)) return result;
        const ULONG type = OutputTerminalTypeToEndpointType(Le16(answer));
        m_CurrentType.Set(type);
        WriteTerminalType(hal->GetDeviceObject(), EntityId(), type);
    }
    IUacUnit* typeNode = FindNodeOfKind(UNIT_KIND_TERMINAL_TYPE);
    if (typeNode != NULL) {
        typeNode->ReadBack();
        result = STATUS_SUCCESS;
    }
    ReadBackNodesOfKind(UNIT_KIND_OUTPUT_PIN, &result);
    return result;
}

// ---- CUac2SelectorUnit ----

NTSTATUS CUac2SelectorUnit::Init(const BYTE* descriptor, IUnknown* device, IAudioHal* builder) {
    NTSTATUS status = CheckUnitWithSources(descriptor, device, builder, kSelectorSubtype, kSelectorPinCountOffset,
                                           kSelectorFixedBytes);
    return NT_SUCCESS(status) ? InitEntity(this, descriptor, device, builder) : status;
}

NTSTATUS CUac2SelectorUnit::CreateNodes(IAudioHal* builder) {
    if (builder == NULL || m_Descriptor == NULL) return STATUS_INVALID_PARAMETER;
    // p sources from baSourceID at offset 5.
    NTSTATUS status = TakeIdentity(m_Descriptor[kSelectorPinCountOffset], m_Descriptor + kSelectorPinCountOffset + 1);
    if (!NT_SUCCESS(status)) return status;
    ULONG nextId = builder->GetUnitCount();
    IUnknown* self = static_cast<IMuxUnit*>(this);
    PDEVICE_OBJECT settings = builder->GetDeviceObject();
    // The selector node also gets the settings device object.
    return CreateNode<CSelectorNode>(builder, UAC2_NODE_TAG, &nextId, false, [self, settings](CSelectorNode* node) {
        return node->InitFromEntity(self, settings);
    });
}

NTSTATUS CUac2SelectorUnit::GetValue(ULONG* input) {
    if (input == NULL || !IsSubtype(m_Descriptor, kSelectorSubtype)) return STATUS_INVALID_PARAMETER;
    UCHAR byte = 0;
    // One byte, 1-based: SetValue accepts 1..p, e.g. 1, 2 or 3 when p = 3; a short answer fails.
    NTSTATUS status = SendRequest(UAC2_SU_GET_CUR, 0, &byte, 1);
    if (NT_SUCCESS(status)) *input = byte;
    return status;
}

NTSTATUS CUac2SelectorUnit::SetValue(ULONG input) {
    if (!IsSubtype(m_Descriptor, kSelectorSubtype) || input == 0 || input > m_Descriptor[kSelectorPinCountOffset])
        return STATUS_INVALID_PARAMETER;
    UCHAR byte = (UCHAR)input;
    return SendRequest(UAC2_SU_SET_CUR, 0, &byte, 1);
}

// ---- CUac2Unit ----

NTSTATUS CUac2Unit::InitMixerUnit(const BYTE* descriptor, IUnknown* device, IAudioHal* builder) {
    return InitUnit(descriptor, device, builder, kMixerSubtype, kMixerPinCountOffset, kMixerFixedBytes);
}

NTSTATUS CUac2Unit::InitExtensionUnit(const BYTE* descriptor, IUnknown* device, IAudioHal* builder) {
    return InitUnit(descriptor, device, builder, kExtensionSubtype, kExtensionPinCountOffset, kExtensionFixedBytes);
}

NTSTATUS CUac2Unit::InitUnit(const BYTE* descriptor, IUnknown* device, IAudioHal* builder, UCHAR subtype,
                             ULONG pinCountOffset, ULONG fixedBytes) {
    NTSTATUS status = CheckUnitWithSources(descriptor, device, builder, subtype, pinCountOffset, fixedBytes);
    if (!NT_SUCCESS(status)) return status;
    // Stored only after the checks and before InitEntity, since CreateNodes reads the pin count
    // through it: 4 for a mixer, 6 for an extension unit.
    m_PinCountOffset = pinCountOffset;
    return InitEntity(this, descriptor, device, builder);
}

NTSTATUS CUac2Unit::CreateNodes(IAudioHal* builder) {
    if (builder == NULL || m_Descriptor == NULL) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = TakeIdentity(m_Descriptor[m_PinCountOffset], m_Descriptor + m_PinCountOffset + 1);
    if (!NT_SUCCESS(status)) return status;
    ULONG nextId = builder->GetUnitCount();
    IUnknown* self = static_cast<IUacUnit*>(this);
    return CreateNode<CMixerNode>(builder, UAC2_NODE_TAG, &nextId, false,
                                  [self](CMixerNode* node) { return node->InitFromEntity(self); });
}
