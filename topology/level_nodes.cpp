// Level nodes bound to a feature unit's ILevelControl.
#include "topology/level_nodes.h"

#include <new>

#include "topology/dsp_format.h"
#include "topology/interface_ref.h"
#include "topology/mutex_hold.h"
#include "topology/pow_table.h"

namespace {
// Pool tag of the gain block, used both when it is allocated and when it is freed, in the
// destructor and on a repeated InitFromEntity.
constexpr ULONG kGainTag = MakePoolTag("VTag");

// The gain block is raw pool memory with std::atomic<float> objects built in place, so each must
// be exactly a float wide, and Process must be able to load it at DISPATCH_LEVEL without any lock.
static_assert(sizeof(std::atomic<float>) == sizeof(float) && std::atomic<float>::is_always_lock_free,
              "gains are plain 32-bit stores");

// The entity's ILevelControl for one operation.
class LevelControlRef : public InterfaceRef<ILevelControl> {
public:
    // Each operation builds its own reference from the entity, and its status tells whether the
    // entity answered for IID_ILevelControl; callers check that status before using the control.
    explicit LevelControlRef(IUnknown* entity) : InterfaceRef(entity, IID_ILevelControl) {}
};
}  // namespace

float LevelToGain(LONG level) {
    // Minus infinity maps to a gain of exactly 0, so Process silences the channel rather than
    // computing a power of ten from the most negative level.
    if (level == LEVEL_MINUS_INFINITY) {
        return 0.0f;
    }
    // The factor is 1/65536, which turns the level into dB before the division by 20: 393216 (6
    // dB) gives 10^0.3, about 1.995, and -1310720 (-20 dB) gives 10^-1, which is 0.1.
    return PowTable(10.0f, (float)level * 1.52587890625e-5f / 20.0f);
}

// ---- CLevelNode ----

CLevelNode::CLevelNode(PUNKNOWN outer, ULONG id, ULONG kind)
    : CLevelUnit(outer, id, kind), m_DeviceObject(NULL), m_Entity(NULL), m_ControlSelector(0) {
    // The request mutex starts free, and every control operation waits on it through CMutexHold.
    KeInitializeMutex(&m_RequestLock, 0);
}

NTSTATUS CLevelNode::InitFromEntity(IUnknown* entity, ULONG controlSelector,
                                    PDEVICE_OBJECT deviceObject) {
    // The entity is recorded before any check, so it stays set even when the control query below
    // fails.
    m_Entity = entity;
    LevelControlRef control(entity);
    if (!NT_SUCCESS(control.status())) {
        return control.status();
    }
    ULONG count = 0;
    LONG maximum = 0, minimum = 0, step = 0;
    // The range is read only after the channel count was read successfully; if either request
    // fails, the node returns that status uninitialised.
    NTSTATUS status = control->GetLevelChannelCount(controlSelector, &count);
    if (NT_SUCCESS(status)) {
        status = control->GetLevelRange(controlSelector, &maximum, &minimum, &step);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_ControlSelector = controlSelector;
    status = CLevelUnit::Init(0, count, maximum, minimum, step);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Store() builds its key from m_DeviceObject, so this must be set before the first ReadChannel
    // in the loop below.
    m_DeviceObject = deviceObject;
    for (ULONG i = 0; i < count; ++i) {
        // Each channel's level is layered: first the cached value, then the device's answer when
        // GetLevel succeeds, then the current profile's stored 4-byte record when one is found.
        // The result is cached but not sent to the device.
        LONG level = ReadCachedLevel(m_Levels, i);
        LONG device = 0;
        if (NT_SUCCESS(control->GetLevel(controlSelector, i, &device))) {
            level = device;
        }
        Store().ReadChannel(m_Profile.Get(), i, &level, sizeof(LONG));
        WriteCachedLevel(m_Levels, i, level);
    }
    return status;
}

// The stored level goes into the cache before the node's SetValue sends it,
// so a level the device refuses is still the one the new profile shows.
void CLevelNode::RestoreLevels(ULONG profile, ULONG count) {
    RestoreProfileValues<LONG>(
        Store(), profile, count, NULL, [this](ULONG i) { return ReadCachedLevel(m_Levels, i); },
        [this](ULONG i, LONG level) {
            WriteCachedLevel(m_Levels, i, level);
            // SetValue is virtual, so a derived node's own SetValue runs for each restored
            // channel; the software volume node's override also refreshes its gain.
            SetValue(i, level);
        });
}

// Example with a range of -6553600 to 0 (-100 dB to 0 dB): 655360 (+10 dB) becomes 0, and -7864320
// (-120 dB) becomes -6553600.
LONG CLevelNode::Clamp(LONG level) const {
    if (level > m_Maximum) {
        return m_Maximum;
    }
    if (level < m_Minimum) {
        return m_Minimum;
    }
    return level;
}

// The remainder takes the sign of the level (division toward zero). A step
// of -1 is skipped too: its remainder is always 0, and INT_MIN % -1 is not
// defined.
LONG CLevelNode::Quantize(LONG level) const {
    if (m_Step == 0 || m_Step == -1) {
        return level;
    }
    // Example with a step of 98304 (1.5 dB): 100000 gives 98304, and -100000 gives -98304, since
    // -100000 % 98304 is -1696.
    return level - level % m_Step;
}

NTSTATUS CLevelNode::SendLevel(ULONG channel, LONG deviceLevel) {
    // A fresh ILevelControl reference is taken for each request; if the query fails, its status is
    // returned and the device is not touched.
    LevelControlRef control(m_Entity);
    if (!NT_SUCCESS(control.status())) {
        return control.status();
    }
    return control->SetLevel(m_ControlSelector, channel, deviceLevel);
}

NTSTATUS CLevelNode::ReadDeviceLevel(ULONG channel, LONG* level) {
    LevelControlRef control(m_Entity);
    if (!NT_SUCCESS(control.status())) {
        return control.status();
    }
    return control->GetLevel(m_ControlSelector, channel, level);
}

void CLevelNode::KeepLevel(ULONG channel, LONG level) {
    // The cache is written first, then the current profile's store. The store's status is not
    // checked, so a failed write still leaves the cache updated.
    WriteCachedLevel(m_Levels, channel, level);
    Store().WriteChannel(m_Profile.Get(), channel, &level, sizeof(LONG));
}

NTSTATUS CLevelNode::SetValue(ULONG channel, LONG level) {
    if (channel >= m_ChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    CMutexHold request(&m_RequestLock);
    const LONG kept = level == LEVEL_MINUS_INFINITY ? level : Clamp(level);
    // The device gets the minimum in place of minus infinity, after quantizing. With a minimum of
    // -6553600 and a step of 98304, it receives -6488064 (the remainder is -65536), while the
    // cache keeps minus infinity.
    const LONG sent = level == LEVEL_MINUS_INFINITY ? m_Minimum : kept;
    // Cache and store keep the clamped level, not the quantized one that was sent, and only when
    // SendLevel succeeds; a refusal leaves both at the previous level.
    if (NT_SUCCESS(SendLevel(channel, Quantize(sent)))) {
        KeepLevel(channel, kept);
    }
    return STATUS_SUCCESS;
}

void CLevelNode::SwitchProfile(ULONG profile) {
    m_Profile.Set(profile);
    ULONG count = 0;
    // The count starts at 0, so a call that fills nothing restores no channel.
    GetChannelCount(&count);
    RestoreLevels(profile, count);
}

NTSTATUS CLevelNode::SelectProfile(ULONG profile, PVOID callbackObject) {
    {
        CMutexHold request(&m_RequestLock);
        SwitchProfile(profile);
    }
    NotifyControlChange(callbackObject, m_Id);
    return STATUS_SUCCESS;
}

NTSTATUS CLevelNode::Apply() {
    if (m_ChannelCount == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // SetValue takes the same mutex again on this thread, which a kernel mutex allows. Holding it
    // across the loop keeps other requests from interleaving with the re-send.
    CMutexHold request(&m_RequestLock);
    for (ULONG i = 0; i < m_ChannelCount; ++i) {
        NTSTATUS status = SetValue(i, ReadCachedLevel(m_Levels, i));
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CLevelNode::ReadBack() {
    CMutexHold request(&m_RequestLock);
    for (ULONG i = 0; i < m_ChannelCount; ++i) {
        LONG level = 0;
        // A failing channel ends the pass with its status; the channels before it are already
        // cached and stored.
        NTSTATUS status = ReadDeviceLevel(i, &level);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        KeepLevel(i, level);
    }
    return STATUS_SUCCESS;
}

// ---- CVolumeNode ----

NTSTATUS CVolumeNode::SetValue(ULONG channel, LONG level) {
    if (channel >= m_ChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    CMutexHold request(&m_RequestLock);
    const LONG kept = level == LEVEL_MINUS_INFINITY ? level : Clamp(level);
    // Unlike the tone nodes, minus infinity reaches SendLevel unchanged. Other levels are clamped
    // and then quantized for sending, while the cache keeps the clamped value.
    const LONG sent = level == LEVEL_MINUS_INFINITY ? level : Quantize(kept);
    if (NT_SUCCESS(SendLevel(channel, sent))) {
        KeepLevel(channel, kept);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CVolumeNode::ReadBack() {
    CMutexHold request(&m_RequestLock);
    for (ULONG i = 0; i < m_ChannelCount; ++i) {
        LONG level = 0;
        NTSTATUS status = ReadDeviceLevel(i, &level);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // The cache holds the clamped request without quantizing, so it is quantized before the
        // comparison. For example, a cached 100000 with a step of 98304 matches a device level of
        // 98304.
        if (level == Quantize(ReadCachedLevel(m_Levels, i))) {
            return STATUS_UNSUCCESSFUL;
        }
        KeepLevel(i, level);
    }
    return STATUS_SUCCESS;
}

// ---- CInputGainPadNode ----

NTSTATUS CInputGainPadNode::GetValue(ULONG channel, LONG* level) {
    return CLevelNode::GetValue(channel == LEVEL_ALL_CHANNELS ? 0 : channel, level);
}

NTSTATUS CInputGainPadNode::SendAndKeep(ULONG channel, LONG level) {
    // The level is quantized for the device but kept as given. The send status is returned so that
    // the all-channel loop can stop.
    NTSTATUS status = SendLevel(channel, Quantize(level));
    if (NT_SUCCESS(status)) {
        KeepLevel(channel, level);
    }
    return status;
}

NTSTATUS CInputGainPadNode::SetValue(ULONG channel, LONG level) {
    // With no channels, even LEVEL_ALL_CHANNELS is refused.
    if (m_ChannelCount == 0 || (channel >= m_ChannelCount && channel != LEVEL_ALL_CHANNELS)) {
        return STATUS_INVALID_PARAMETER;
    }
    CMutexHold request(&m_RequestLock);
    // Minus infinity is replaced by the minimum before clamping, so the pad never keeps minus
    // infinity.
    const LONG kept = Clamp(level == LEVEL_MINUS_INFINITY ? m_Minimum : level);
    if (channel != LEVEL_ALL_CHANNELS) {
        // A single-channel request reports success whether or not the device accepted the level.
        SendAndKeep(channel, kept);
        return STATUS_SUCCESS;
    }
    for (ULONG i = 0; i < m_ChannelCount; ++i) {
        if (!NT_SUCCESS(SendAndKeep(i, kept))) {
            return STATUS_SUCCESS;
        }
    }
    // After every channel was accepted, channel 0 (the one GetValue reads for LEVEL_ALL_CHANNELS)
    // is written once more.
    KeepLevel(0, kept);
    return STATUS_SUCCESS;
}

// ---- CSoftwareVolumeNode ----

CSoftwareVolumeNode::CSoftwareVolumeNode(PUNKNOWN outer, ULONG id)
    : CVolumeNode(outer, id), m_InputIndex(0), m_CurrentSelection(0), m_Gains(NULL) {}

CSoftwareVolumeNode::~CSoftwareVolumeNode() {
    // The atomics have trivial destructors, so the block is freed without running any.
    if (m_Gains != NULL) {
        ExFreePoolWithTag(m_Gains, kGainTag);
    }
}

NTSTATUS CSoftwareVolumeNode::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    NTSTATUS status = CVolumeNode::NonDelegatingQueryInterface(iid, out);
    // A successful base answer, or a NULL out pointer, ends the query; only after that are this
    // class's two interfaces tried.
    if (NT_SUCCESS(status) || out == NULL) {
        return status;
    }
    if (IsEqualGUID(iid, IID_IDspNode)) {
        return ReturnInterface(static_cast<IDspNode*>(this), out);
    }
    if (IsEqualGUID(iid, IID_IMuxListener)) {
        return ReturnInterface(static_cast<IMuxListener*>(this), out);
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CSoftwareVolumeNode::InitFromEntity(IUnknown* entity, ULONG controlSelector,
                                             PDEVICE_OBJECT deviceObject) {
    NTSTATUS status = CVolumeNode::InitFromEntity(entity, controlSelector, deviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // There is one gain more than there are channels, and the extra slot starts at 0.
    const ULONG count = m_ChannelCount + 1;
    // The block is non-paged because Process reads the gains at DISPATCH_LEVEL.
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, (SIZE_T)count * sizeof(float), kGainTag);
    if (block == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The new block is allocated before the old one is freed. A failed allocation therefore keeps
    // the earlier gains, and a repeated InitFromEntity leaves no earlier block allocated.
    if (m_Gains != NULL) {
        ExFreePoolWithTag(m_Gains, kGainTag);
    }
    m_Gains = static_cast<std::atomic<float>*>(block);
    for (ULONG i = 0; i < count; ++i) {
        // Each gain comes from the level just cached; for example, a cached -1310720 (-20 dB)
        // gives 0.1.
        new (&m_Gains[i]) std::atomic<float>(i < m_ChannelCount ? LevelToGain(ReadCachedLevel(m_Levels, i)) : 0.0f);
    }
    return STATUS_SUCCESS;
}

void CSoftwareVolumeNode::SetGain(ULONG channel, LONG level) {
    if (m_Gains != NULL) {
        // A relaxed store is enough, since Process only needs each float whole. No index check is
        // made here; the only caller, SetValue, has already refused channels at or above
        // m_ChannelCount.
        m_Gains[channel].store(LevelToGain(level), std::memory_order_relaxed);
    }
}

NTSTATUS CSoftwareVolumeNode::SetValue(ULONG channel, LONG level) {
    if (channel >= m_ChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    CMutexHold request(&m_RequestLock);
    // The volume node's SetValue takes the same mutex again on this thread.
    CVolumeNode::SetValue(channel, level);
    // The gain follows the same clamp as the cached level, and minus infinity gives a gain of 0.
    SetGain(channel, level == LEVEL_MINUS_INFINITY ? level : Clamp(level));
    return STATUS_SUCCESS;
}

NTSTATUS CSoftwareVolumeNode::SelectProfile(ULONG profile, PVOID callbackObject) {
    {
        CMutexHold request(&m_RequestLock);
        SwitchProfile(profile);
        RestoreLevels(profile, m_ChannelCount);
    }
    NotifyControlChange(callbackObject, m_Id);
    NotifyControlChange(callbackObject, m_Id);
    return STATUS_SUCCESS;
}

NTSTATUS CSoftwareVolumeNode::ReadBack() {
    CMutexHold request(&m_RequestLock);
    for (ULONG i = 0; i < m_ChannelCount; ++i) {
        LONG level = 0;
        // Each device level goes back through SetValue, which re-sends it and refreshes the gain,
        // and is then kept unclamped. A failed read or SetValue stops the pass.
        NTSTATUS status = ReadDeviceLevel(i, &level);
        if (NT_SUCCESS(status)) {
            status = SetValue(i, level);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        KeepLevel(i, level);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CSoftwareVolumeNode::OnSelectionChanged(ULONG newInput) {
    // A relaxed store is enough because Process only compares the two values; a change takes
    // effect from Process's next call.
    m_CurrentSelection.store(newInput, std::memory_order_relaxed);
    return STATUS_SUCCESS;
}

NTSTATUS CSoftwareVolumeNode::SetInputIndex(ULONG input) {
    m_InputIndex.store(input, std::memory_order_relaxed);
    return STATUS_SUCCESS;
}

NTSTATUS CSoftwareVolumeNode::Process(const WAVEFORMATEXTENSIBLE* format, PVOID data,
                                      ULONG frames) {
    // While another input is selected, the stream passes through untouched with success, before
    // format and data are even checked.
    if (m_InputIndex.load(std::memory_order_relaxed) !=
        m_CurrentSelection.load(std::memory_order_relaxed)) {
        return STATUS_SUCCESS;
    }
    if (format == NULL || data == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Non-PCM formats, and a node whose gains were never allocated, pass through unscaled with
    // success.
    if (!DspIsPcm(format) || m_Gains == NULL) {
        return STATUS_SUCCESS;
    }
    // Channels beyond the node's count are left unscaled; for example, an 8-channel stream on a
    // 2-channel node has only channels 0 and 1 scaled.
    ULONG channels = DspChannelCount(format);
    if (channels > m_ChannelCount) {
        channels = m_ChannelCount;
    }
    // data is a table of per-channel float buffers. Each buffer is scaled on its own, with its
    // channel's gain loaded once per call.
    float* const* table = static_cast<float* const*>(data);
    for (ULONG ch = 0; ch < channels; ++ch) {
        DspScaleChannels(&table[ch], 1, frames, m_Gains[ch].load(std::memory_order_relaxed));
    }
    return STATUS_SUCCESS;
}
