// The remapped family's processed and LED nodes.
#include "topology/remap_nodes.h"

#include <cstring>

#include "primitives/convert/entry_table_a.h"
#include "topology/chip_registers_registry.h"
#include "topology/dsp_format.h"
#include "topology/mutex_hold.h"

namespace {

// Level (1/65536 dB) / 1310720 is the exponent of 10 in a linear gain.
constexpr float kLevelPerDecade = 20.0f * 65536.0f;
// The LED lives in chip register 1. CLedMuteNode::SetValue writes it through the chip-register
// model, and the mask limits the write to the bits in 0x30.
constexpr ULONG kLedRegister = 1;
constexpr USHORT kLedMask = 0x30;
// Muted writes 0x10 within the 0x30 mask, which clears bit 0x20. Unmuted sets both bits.
constexpr USHORT kLedMuted = 0x10;
constexpr USHORT kLedUnmuted = 0x30;

// The base interface answer comes first. Only when it fails and out is non-null is IID_IDspNode
// answered, with an AddRef so the caller owns a reference. Any other iid replaces the base's
// failure with STATUS_INVALID_PARAMETER.
template <class Node>
NTSTATUS AnswerDspNode(Node* node, NTSTATUS baseStatus, REFIID iid, PVOID* out) {
    if (NT_SUCCESS(baseStatus) || out == NULL) return baseStatus;
    if (IsEqualGUID(iid, IID_IDspNode)) {
        *out = static_cast<IDspNode*>(node);
        static_cast<IDspNode*>(node)->AddRef();
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

}  // namespace

// A null format or null data leaves the buffer alone. PCM data is treated as per-channel float
// pointers and zeroed channel by channel. Other data is zeroed as one block of frames x
// nBlockAlign bytes, with the product widened to size_t before multiplying.
void SilenceStream(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) {
    if (format == NULL || data == NULL) return;
    if (DspIsPcm(format))
        DspZeroChannels(static_cast<float* const*>(data), DspChannelCount(format), frames);
    else
        memset(data, 0, (size_t)frames * format->Format.nBlockAlign);
}

// ---- CProcessedSoftMuteNode ------------------------------------------------------------

NTSTATUS CProcessedSoftMuteNode::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    return AnswerDspNode(this, CMuteNode::NonDelegatingQueryInterface(iid, out), iid, out);
}

NTSTATUS CProcessedSoftMuteNode::SetValue(ULONG channel, BYTE value) {
    // The channel is checked before the lock is taken. The value is only kept; no request goes to
    // the device, and Process applies it.
    if (channel >= m_ChannelCount) return STATUS_INVALID_PARAMETER;
    CMutexHold request(&m_RequestLock);
    KeepValue(channel, value);
    return STATUS_SUCCESS;
}

NTSTATUS CProcessedSoftMuteNode::Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) {
    // Only the first channel's mute decides, and it silences every channel of the stream.
    if (FirstChannelMuted()) SilenceStream(format, data, frames);
    return STATUS_SUCCESS;
}

// ---- CProcessedMuteNode ------------------------------------------------------------------

NTSTATUS CProcessedMuteNode::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    return AnswerDspNode(this, CMuteNode::NonDelegatingQueryInterface(iid, out), iid, out);
}

NTSTATUS CProcessedMuteNode::Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) {
    // Under any profile other than ENDPOINT_SPDIF, the buffer passes through untouched even when
    // muted.
    if (m_Profile.Get() == ENDPOINT_SPDIF && FirstChannelMuted()) SilenceStream(format, data, frames);
    return STATUS_SUCCESS;
}

// ---- CProcessedMuteNodeEx ------------------------------------------------------------------

NTSTATUS CProcessedMuteNodeEx::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    return AnswerDspNode(this, CMuteNodeEx::NonDelegatingQueryInterface(iid, out), iid, out);
}

NTSTATUS CProcessedMuteNodeEx::Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) {
    // The mute silences the stream only while the selector's current selection is this node's
    // input.
    if (m_CurrentSelection.Get() == m_InputIndex.Get() && FirstChannelMuted()) SilenceStream(format, data, frames);
    return STATUS_SUCCESS;
}

// ---- CProcessedVolumeNode ------------------------------------------------------------------

CProcessedVolumeNode::CProcessedVolumeNode(PUNKNOWN outer, ULONG id) : CVolumeNode(outer, id) {
    // Every gain starts at unity, so Process running before any level is computed leaves the audio
    // unchanged.
    for (std::atomic<float>& gain : m_Gains) gain.store(1.0f, std::memory_order_relaxed);
}

NTSTATUS CProcessedVolumeNode::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    return AnswerDspNode(this, CVolumeNode::NonDelegatingQueryInterface(iid, out), iid, out);
}

// gain = 10^(L / 1310720) of the cached levels of channels first ..
// first + count - 1 (at most eight).
void CProcessedVolumeNode::LevelGains(ULONG first, ULONG count, float* gains) {
    // The arrays hold REMAP_MAX_GAINS entries, so count must not exceed that. For example, a level
    // of -393216 (-6 dB) gives an exponent of -0.3 and a gain of about 0.501.
    int32_t levels[REMAP_MAX_GAINS] = {};
    float exponents[REMAP_MAX_GAINS] = {};
    float tens[REMAP_MAX_GAINS] = {};
    for (ULONG i = 0; i < count; ++i) levels[i] = ReadCachedLevel(m_Levels, first + i);
    spI32ToF32(levels, exponents, (int)count);
    spDivConstF32InPlace(kLevelPerDecade, exponents, (int)count);
    for (ULONG i = 0; i < count; ++i) tens[i] = 10.0f;
    spPowF32(tens, exponents, gains, (int)count);
}

// A node of one channel (a master volume) gives its gain to every channel
// of the stream; one of several leaves the channels it has no level for at
// unity. The request mutex is held.
void CProcessedVolumeNode::ComputeGains() {
    // The count is clamped to the gain array. A node with no cached levels or no channels keeps
    // its previous gains.
    const ULONG count = m_ChannelCount < REMAP_MAX_GAINS ? m_ChannelCount : REMAP_MAX_GAINS;
    if (m_Levels == NULL || count == 0) return;
    float gains[REMAP_MAX_GAINS];
    LevelGains(0, count, gains);
    // For example, a one-channel node at gain 0.5 fills all eight slots with 0.5. A two-channel
    // node sets slots 0 and 1 from its own levels and slots 2 through 7 to 1.0.
    for (ULONG i = 0; i < REMAP_MAX_GAINS; ++i)
        m_Gains[i].store(count == 1 ? gains[0] : i < count ? gains[i] : 1.0f, std::memory_order_relaxed);
}

// The gain of the one channel whose level changed: a request for another
// channel at the same moment keeps its own. The request mutex is held.
void CProcessedVolumeNode::ComputeGain(ULONG channel) {
    // A single-channel node's gain fills every slot, so the full recomputation is needed.
    if (m_ChannelCount == 1) {
        ComputeGains();
        return;
    }
    // A channel beyond the gain array keeps its cached level but gets no gain.
    if (m_Levels == NULL || channel >= REMAP_MAX_GAINS) return;
    float gain = 1.0f;
    LevelGains(channel, 1, &gain);
    m_Gains[channel].store(gain, std::memory_order_relaxed);
}

NTSTATUS CProcessedVolumeNode::Init(IUnknown* entity, ULONG controlSelector, PDEVICE_OBJECT deviceObject) {
    NTSTATUS status = InitFromEntity(entity, controlSelector, deviceObject);
    if (!NT_SUCCESS(status)) return status;
    ULONG count = 0;
    // The count itself is not used. Only the status of GetChannelCount decides whether the initial
    // gains are computed.
    status = GetChannelCount(&count);
    if (NT_SUCCESS(status)) ComputeGains();
    return status;
}

NTSTATUS CProcessedVolumeNode::SetValue(ULONG channel, LONG level) {
    // The lock spans the base SetValue and ComputeGain, so the gains always match the cached
    // levels a concurrent request sees.
    CMutexHold request(&m_RequestLock);
    NTSTATUS status = CVolumeNode::SetValue(channel, level);
    if (!NT_SUCCESS(status)) return status;
    ComputeGain(channel);
    return STATUS_SUCCESS;
}

NTSTATUS CProcessedVolumeNode::SelectProfile(ULONG profile, PVOID callbackObject) {
    {
        CMutexHold request(&m_RequestLock);
        SwitchProfile(profile);
        ComputeGains();
    }
    // The notification is sent after the lock is released.
    NotifyControlChange(callbackObject, m_Id);
    return STATUS_SUCCESS;
}

NTSTATUS CProcessedVolumeNode::ReadBack() {
    CMutexHold request(&m_RequestLock);
    NTSTATUS status = CVolumeNode::ReadBack();
    if (NT_SUCCESS(status)) ComputeGains();
    return status;
}

NTSTATUS CProcessedVolumeNode::Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) {
    // Only S/PDIF-profile PCM is scaled. Channels beyond the eighth pass through unscaled.
    if (m_Profile.Get() != ENDPOINT_SPDIF || format == NULL || data == NULL || !DspIsPcm(format)) return STATUS_SUCCESS;
    auto* const* channels = static_cast<float* const*>(data);
    ULONG count = DspChannelCount(format);
    if (count > REMAP_MAX_GAINS) count = REMAP_MAX_GAINS;
    for (ULONG i = 0; i < count; ++i) DspScaleChannels(&channels[i], 1, frames, m_Gains[i].load(std::memory_order_relaxed));
    return STATUS_SUCCESS;
}

// ---- CLedMuteNode --------------------------------------------------------------------------

NTSTATUS CLedMuteNode::Init(IUnknown* entity, PDEVICE_OBJECT deviceObject, IAudioHal* builder) {
    NTSTATUS status = InitWithoutControl(entity, deviceObject);
    // The model is queried even when the base init failed, and the init status is returned. A null
    // model makes every SetValue fail with STATUS_INVALID_PARAMETER.
    m_pModel = QueryChipRegisters(builder);
    return status;
}

NTSTATUS CLedMuteNode::SetValue(ULONG channel, BYTE value) {
    if (m_pModel == NULL || channel != 0) return STATUS_INVALID_PARAMETER;
    CMutexHold request(&m_RequestLock);
    // The LED is written before the soft mute is kept. If the register write fails, the stored
    // mute value stays unchanged.
    NTSTATUS status = m_pModel->WriteChipRegister(kLedRegister, value != 0 ? kLedMuted : kLedUnmuted, kLedMask);
    if (!NT_SUCCESS(status)) return status;
    return CSoftMuteNode::SetValue(channel, value);
}

NTSTATUS CLedMuteNode::GetValue(ULONG channel, BYTE* value) {
    // Only channel 0 is answered, and a null output pointer is refused.
    if (channel != 0 || value == NULL) return STATUS_INVALID_PARAMETER;
    return CSoftMuteNode::GetValue(channel, value);
}
