// Switch, selector, clock, mixer and vendor-switch nodes.
#include "topology/switch_nodes.h"

#include <cstring>

#include "nt/pool.h"
#include "topology/mutex_hold.h"
#include "topology/interface_ref.h"

namespace {
constexpr ULONG kSelectorSourceTag = MakePoolTag("SelT");
constexpr ULONG kClockRateTag = MakePoolTag("cloc");
constexpr ULONG kMixerSourceTag = MakePoolTag("TMix");

// count ids of UNIT_ID_NONE (absent inputs until the parser connects them)
// given to setSources; the temporary array is freed afterwards.
template <class SetSources>
NTSTATUS SetAbsentSources(ULONG count, ULONG tag, SetSources setSources) {
    // With no inputs the callback gets a NULL array and nothing is allocated, so a unit with no
    // inputs never fails here with STATUS_INSUFFICIENT_RESOURCES.
    if (count == 0) {
        return setSources(0, static_cast<const ULONG*>(NULL));
    }
    ULONG* ids =
        static_cast<ULONG*>(ExAllocatePoolWithTag(NonPagedPoolNx, (SIZE_T)count * sizeof(ULONG), tag));
    if (ids == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < count; ++i) {
        ids[i] = UNIT_ID_NONE;
    }
    // The callback's status is returned as it is; the array is freed whether the callback
    // succeeded or failed.
    NTSTATUS status = setSources(count, static_cast<const ULONG*>(ids));
    ExFreePoolWithTag(ids, tag);
    return status;
}

}  // namespace

// ---- CBoolNode ----

CBoolNode::CBoolNode(PUNKNOWN outer, ULONG id, ULONG kind)
    : CBoolUnit(outer, id, kind), m_DeviceObject(NULL), m_Entity(NULL), m_ControlSelector(0) {
    // The request mutex starts unowned. A KMUTEX may be acquired again by the thread that owns it,
    // which SelectProfile and Apply rely on when they call SetValue while holding it.
    KeInitializeMutex(&m_RequestLock, 0);
}

NTSTATUS CBoolNode::InitFromEntity(IUnknown* entity, ULONG controlSelector,
                                   PDEVICE_OBJECT deviceObject) {
    m_Entity = entity;
    // A failed query returns before any field but m_Entity changes, so the node is left with no
    // channels.
    InterfaceRef<IBoolControl> control(entity, IID_IBoolControl);
    if (!NT_SUCCESS(control.status())) {
        return control.status();
    }
    ULONG count = 0;
    NTSTATUS status = control->GetBoolChannelCount(controlSelector, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_ControlSelector = controlSelector;
    status = CBoolUnit::Init(0, count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // m_DeviceObject must be set before the loop because Store() builds its key from it; reading
    // stored values any earlier would use a null device.
    m_DeviceObject = deviceObject;
    for (ULONG i = 0; i < count; ++i) {
        UCHAR value = 0;
        // A failed GetBool is ignored, so value stays 0 unless the store answers. For example, the
        // device fails and the store holds 1: the channel caches 1.
        control->GetBool(controlSelector, i, &value);
        Store().ReadChannel(m_Profile.Get(), i, &value, sizeof(BYTE));
        WriteValue(i, value);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CBoolNode::InitWithoutControl(IUnknown* entity, PDEVICE_OBJECT deviceObject) {
    m_Entity = entity;
    NTSTATUS status = CBoolUnit::Init(0, 1);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_DeviceObject = deviceObject;
    BYTE value = 0;
    // With no device control, the stored byte is read over 0, and 0 is cached when nothing is
    // stored.
    Store().ReadChannel(m_Profile.Get(), 0, &value, sizeof(BYTE));
    WriteValue(0, value);
    return STATUS_SUCCESS;
}

NTSTATUS CBoolNode::SendBool(ULONG channel, BYTE value) {
    InterfaceRef<IBoolControl> control(m_Entity, IID_IBoolControl);
    if (!NT_SUCCESS(control.status())) {
        return control.status();
    }
    return control->SetBool(m_ControlSelector, channel, value);
}

// Caches the value first, then stores it under the profile now in m_Profile. Callers hold
// m_RequestLock, so the two steps stay one.
void CBoolNode::KeepValue(ULONG channel, BYTE value) {
    WriteValue(channel, value);
    Store().WriteChannel(m_Profile.Get(), channel, &value, sizeof(BYTE));
}

NTSTATUS CBoolNode::SetValue(ULONG channel, BYTE value) {
    if (channel >= m_ChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    CMutexHold request(&m_RequestLock);
    // The device's status is dropped. The value is cached and stored even when the device refused
    // it, and any valid channel returns STATUS_SUCCESS.
    SendBool(channel, value);
    KeepValue(channel, value);
    return STATUS_SUCCESS;
}

NTSTATUS CBoolNode::SelectProfile(ULONG profile, PVOID callbackObject) {
    {
        CMutexHold request(&m_RequestLock);
        // m_Profile is switched before the restore, so the SetValue calls below store each channel
        // under the new profile rather than the old one.
        m_Profile.Set(profile);
        ULONG count = 0;
        GetChannelCount(&count);
        RestoreProfileValues<BYTE>(Store(), profile, count, NULL, [this](ULONG i) { return ReadValue(i); },
                                   [this](ULONG i, BYTE value) {
                                       WriteValue(i, value);
                                       // SetValue takes m_RequestLock again (recursively) and is
                                       // virtual, so a soft mute only stores the value and a
                                       // kind-18 switch keeps only what the device accepted.
                                       SetValue(i, value);
                                   });
    }
    // The notification is sent after the mutex scope closes, so listeners never run while the
    // request mutex is held.
    NotifyControlChange(callbackObject, m_Id);
    return STATUS_SUCCESS;
}

NTSTATUS CBoolNode::Apply() {
    if (m_ChannelCount == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    CMutexHold request(&m_RequestLock);
    for (ULONG i = 0; i < m_ChannelCount; ++i) {
        // Resends each cached value. Only an override that returns a failure ends the pass early,
        // and later channels are then not sent.
        NTSTATUS status = SetValue(i, ReadValue(i));
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CBoolNode::ReadBack() {
    CMutexHold request(&m_RequestLock);
    InterfaceRef<IBoolControl> control(m_Entity, IID_IBoolControl);
    if (!NT_SUCCESS(control.status())) {
        return control.status();
    }
    // Channels before a failing GetBool are already cached and stored; the remaining channels keep
    // their old values.
    for (ULONG i = 0; i < m_ChannelCount; ++i) {
        UCHAR value = 0;
        NTSTATUS status = control->GetBool(m_ControlSelector, i, &value);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        KeepValue(i, value);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CDspSwitchNode::SetValue(ULONG channel, BYTE value) {
    if (channel >= m_ChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    CMutexHold request(&m_RequestLock);
    // The device's answer decides whether the value is cached, yet the method still returns
    // STATUS_SUCCESS.
    if (NT_SUCCESS(SendBool(channel, value))) {
        KeepValue(channel, value);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CSoftMuteNode::SetValue(ULONG channel, BYTE value) {
    if (channel >= m_ChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    CMutexHold request(&m_RequestLock);
    // No device request is made: the cache and the store are this mute's whole state.
    KeepValue(channel, value);
    return STATUS_SUCCESS;
}

// ---- CMuteNodeEx ----

NTSTATUS CMuteNodeEx::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    NTSTATUS status = CMuteNode::NonDelegatingQueryInterface(iid, out);
    // The base interfaces are tried first. When out is NULL, the base's status is returned without
    // trying IMuxListener.
    if (NT_SUCCESS(status) || out == NULL) {
        return status;
    }
    if (IsEqualGUID(iid, IID_IMuxListener)) {
        return ReturnInterface(static_cast<IMuxListener*>(this), out);
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CMuteNodeEx::OnSelectionChanged(ULONG newInput) {
    m_CurrentSelection.Set(newInput);
    return STATUS_SUCCESS;
}

NTSTATUS CMuteNodeEx::SetInputIndex(ULONG input) {
    m_InputIndex.Set(input);
    return STATUS_SUCCESS;
}

// ---- CSelectorNode ----

NTSTATUS CSelectorNode::InitFromEntity(IUnknown* entity, PDEVICE_OBJECT deviceObject) {
    m_Entity = entity;
    InterfaceRef<IMuxUnit> mux(entity, IID_IMuxUnit);
    if (!NT_SUCCESS(mux.status())) {
        return mux.status();
    }
    ULONG count = 0;
    NTSTATUS status = mux->GetInputCount(&count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = SetAbsentSources(count, kSelectorSourceTag,
                              [this](ULONG n, const ULONG* ids) { return SetSourceIds(n, ids); });
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_DeviceObject = deviceObject;
    // Starts from the cached input, takes the device's answer when it gives one, and then reads
    // the stored input over both.
    ULONG input = m_CurrentInput.Get();
    ULONG device = input;
    if (NT_SUCCESS(mux->GetValue(&device))) {
        input = device;
    }
    NODE_STORE{m_DeviceObject, m_Id}.ReadUnit(&input, sizeof(ULONG));
    // Clamps to 1..count. For example, with count 4, a stored 7 becomes 4 and a stored 0 becomes
    // 1.
    if (input > count) {
        input = count;
    }
    if (input == 0) {
        input = 1;
    }
    m_CurrentInput.Set(input);
    return STATUS_SUCCESS;
}

NTSTATUS CSelectorNode::SetValue(ULONG input) {
    // Inputs are 1-based, so 0 and anything past the source count are refused before the device is
    // asked.
    if (input == 0 || input > m_SourceCount) {
        return STATUS_INVALID_PARAMETER;
    }
    InterfaceRef<IMuxUnit> mux(m_Entity, IID_IMuxUnit);
    if (!NT_SUCCESS(mux.status())) {
        return mux.status();
    }
    NTSTATUS status = mux->SetValue(input);
    if (NT_SUCCESS(status)) {
        // The cache, with its listeners, and the store are updated only after the device accepted
        // the input.
        CMuxUnit::SetValue(input);
        NODE_STORE{m_DeviceObject, m_Id}.WriteUnit(&input, sizeof(ULONG));
    }
    return status;
}

NTSTATUS CSelectorNode::ReadBack() {
    InterfaceRef<IMuxUnit> mux(m_Entity, IID_IMuxUnit);
    if (!NT_SUCCESS(mux.status())) {
        return mux.status();
    }
    ULONG input = 0;
    NTSTATUS status = mux->GetValue(&input);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (input == 0 || input > m_SourceCount) {
        return STATUS_UNSUCCESSFUL;
    }
    // Calls Set directly rather than CMuxUnit::SetValue, so no listener is called and nothing is
    // stored.
    m_CurrentInput.Set(input);
    return STATUS_SUCCESS;
}

// ---- CClockNode ----

NTSTATUS CClockNode::InitFromEntity(IUnknown* entity) {
    m_Entity = entity;
    InterfaceRef<IClockSource> clock(entity, IID_IClockSource);
    if (!NT_SUCCESS(clock.status())) {
        return clock.status();
    }
    ULONG count = 0;
    // A failed count query and an empty list both return STATUS_UNSUCCESSFUL before anything is
    // allocated.
    if (!NT_SUCCESS(clock->GetSampleRateCount(&count)) || count == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG* rates = static_cast<ULONG*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, (SIZE_T)count * sizeof(ULONG), kClockRateTag));
    if (rates == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // count is passed by address, so Init receives whatever count holds after GetSampleRates
    // returns.
    NTSTATUS status = clock->GetSampleRates(&count, rates);
    if (NT_SUCCESS(status)) {
        status = CClockUnit::Init(count, rates);
    }
    // The rate array is freed on every path that allocated it, after Init has returned.
    ExFreePoolWithTag(rates, kClockRateTag);
    return status;
}

NTSTATUS CClockNode::SetSampleRate(ULONG rate) {
    InterfaceRef<IClockSource> clock(m_Entity, IID_IClockSource);
    if (!NT_SUCCESS(clock.status())) {
        return clock.status();
    }
    NTSTATUS status = clock->SetSampleRate(rate);
    if (NT_SUCCESS(status)) {
        // The cached rate changes only when the device accepted the new rate.
        m_CurrentRate.Set(rate);
    }
    return status;
}

NTSTATUS CClockNode::GetClockValid(BYTE* valid) {
    InterfaceRef<IClockSource> clock(m_Entity, IID_IClockSource);
    if (!NT_SUCCESS(clock.status())) {
        return clock.status();
    }
    return clock->GetClockValid(valid);
}

// ---- CMixerNode ----

NTSTATUS CMixerNode::InitFromEntity(IUnknown* entity) {
    m_Entity = entity;
    InterfaceRef<IUacUnit> unit(entity, IID_IUacUnit);
    if (!NT_SUCCESS(unit.status())) {
        return unit.status();
    }
    return SetAbsentSources(unit->GetSourceCount(), kMixerSourceTag,
                            [this](ULONG n, const ULONG* ids) { return SetSourceIds(n, ids); });
}

// ---- CVendorSwitchNode ----

CVendorSwitchNode::CVendorSwitchNode(PUNKNOWN outer, ULONG id)
    : CEffectUnit(outer, id),
      m_DeviceObject(NULL),
      m_Entity(NULL),
      m_ControlSelector(0),
      m_Changed(0),
      m_Pending(0),
      m_SpinLock(0),
      m_EnabledLatch(0),
      m_Crossfade(0),
      m_StreamFormat() {
    KeInitializeSpinLock(&m_SpinLock);
}

NTSTATUS CVendorSwitchNode::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    NTSTATUS status = CEffectUnit::NonDelegatingQueryInterface(iid, out);
    if (NT_SUCCESS(status) || out == NULL) {
        return status;
    }
    if (IsEqualGUID(iid, IID_IDspNode)) {
        return ReturnInterface(static_cast<IDspNode*>(this), out);
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CVendorSwitchNode::Init(IUnknown* entity, ULONG controlSelector,
                                 PDEVICE_OBJECT deviceObject) {
    m_Entity = entity;
    m_ControlSelector = controlSelector;
    InterfaceRef<IBoolControl> control(entity, IID_IBoolControl);
    if (!NT_SUCCESS(control.status())) {
        return control.status();
    }
    // Both flags start clear and m_Crossfade starts at FADE_STEADY, so the audio path latches
    // nothing until the first switch.
    m_Changed = 0;
    m_Pending = 0;
    m_DeviceObject = deviceObject;
    m_Crossfade = 1;
    UCHAR value = 0;
    // A failed GetBool leaves 0; the stored byte is then read over the device's value.
    control->GetBool(controlSelector, 0, &value);
    Store().ReadUnit(&value, sizeof(value));
    m_Enabled = value;
    return CEffectUnit::Init(0);
}

// The render path latches m_Enabled under m_SpinLock while a control
// request or the status thread may be storing a newer byte: the store and
// every read of the control path take the same lock, for the copy only.
void CVendorSwitchNode::StoreEnabled(BYTE on) {
    CInStackLockHold hold(&m_SpinLock);
    m_Enabled = on;
}

BYTE CVendorSwitchNode::LoadEnabled() {
    CInStackLockHold hold(&m_SpinLock);
    return m_Enabled;
}

void CVendorSwitchNode::RaiseFlags() {
    // The pending flag is raised before the changed flag, so an audio path that sees the change
    // finds the pending value too. Because the exchange is 0 to 1, a flag that is already up stays
    // at 1, and several switches before the next block collapse into one latch of the newest byte.
    InterlockedCompareExchange(&m_Pending, 1, 0);
    InterlockedCompareExchange(&m_Changed, 1, 0);
}

NTSTATUS CVendorSwitchNode::SetValue(BYTE on) {
    CMutexHold hold(&m_Lock);
    InterfaceRef<IBoolControl> control(m_Entity, IID_IBoolControl);
    if (!NT_SUCCESS(control.status())) {
        return control.status();
    }
    NTSTATUS status = control->SetBool(m_ControlSelector, 0, on);
    if (NT_SUCCESS(status)) {
        // m_Enabled is stored before RaiseFlags; reversing these steps could let the audio path
        // latch the previous byte.
        StoreEnabled(on);
    }
    // The flags are raised even when the device refused the byte, so the next block restarts the
    // cross-fade towards the unchanged latch.
    RaiseFlags();
    if (NT_SUCCESS(status)) {
        Store().WriteUnit(&on, sizeof(on));
    }
    return status;
}

NTSTATUS CVendorSwitchNode::GetValue(BYTE* on) {
    if (on == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *on = LoadEnabled();
    return STATUS_SUCCESS;
}

NTSTATUS CVendorSwitchNode::ReadBack() {
    CMutexHold hold(&m_Lock);
    InterfaceRef<IBoolControl> control(m_Entity, IID_IBoolControl);
    if (!NT_SUCCESS(control.status())) {
        return control.status();
    }
    UCHAR value = 0;
    NTSTATUS status = control->GetBool(m_ControlSelector, 0, &value);
    if (NT_SUCCESS(status)) {
        // Unlike SetValue, a failed read raises no flags and leaves the cache and store untouched.
        StoreEnabled(value);
        RaiseFlags();
        Store().WriteUnit(&value, sizeof(value));
    }
    return status;
}

NTSTATUS CVendorSwitchNode::SetFormat(const WAVEFORMATEXTENSIBLE* format) {
    if (format == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Copies sizeof(WAVEFORMATEXTENSIBLE) bytes, so the caller's format must be at least that
    // large.
    memcpy(&m_StreamFormat, format, sizeof(m_StreamFormat));
    return STATUS_SUCCESS;
}

VOID CVendorSwitchNode::ApplyPendingValue() {
    CInStackLockHold hold(&m_SpinLock);
    // The exchange orders the read of m_Enabled after the control path's
    // store of it, which came before it raised the flag.
    if (InterlockedCompareExchange(&m_Pending, 0, 1) != 0) {
        // Only a pending switch updates the latch; without one, the latch keeps the byte taken
        // last time.
        m_EnabledLatch = m_Enabled;
    }
}

LONG CVendorSwitchNode::TakeSwitchChange(BOOLEAN engineExists) {
    // Reads and clears the flag in one step, so a change raised after this point is kept for the
    // next block.
    const LONG changed = InterlockedExchange(&m_Changed, 0);
    if (changed != 0) {
        if (engineExists) {
            // Without an engine the latch is not refreshed, and the fade below is chosen from the
            // older latched byte.
            ApplyPendingValue();
        }
        // For example, a latch of 1 starts FADE_TO_WET and a latch of 0 starts FADE_TO_DRY.
        InterlockedExchange(&m_Crossfade, m_EnabledLatch != 0 ? FADE_TO_WET : FADE_TO_DRY);
    }
    return changed;
}

// ---- CInStackLockHold ----

CInStackLockHold::CInStackLockHold(PKSPIN_LOCK lock)
    : m_Handle(), m_AtDpcLevel(KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    // At DISPATCH_LEVEL or above, the DPC-level variant takes the lock without changing the IRQL.
    // Below that level, the ordinary acquire raises to DISPATCH_LEVEL and keeps the old IRQL in
    // m_Handle.
    if (m_AtDpcLevel) {
        KeAcquireInStackQueuedSpinLockAtDpcLevel(lock, &m_Handle);
    } else {
        KeAcquireInStackQueuedSpinLock(lock, &m_Handle);
    }
}

CInStackLockHold::~CInStackLockHold() {
    // m_AtDpcLevel, fixed at construction, picks the release that matches the acquire, and the
    // ordinary release restores the saved IRQL.
    if (m_AtDpcLevel) {
        KeReleaseInStackQueuedSpinLockFromDpcLevel(&m_Handle);
    } else {
        KeReleaseInStackQueuedSpinLock(&m_Handle);
    }
}
