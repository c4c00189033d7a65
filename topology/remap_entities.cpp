// The remapped family's entities.
#include "topology/remap_entities.h"

#include "interfaces/settings.h"
#include "nt/pool.h"
#include "topology/chip_registers_registry.h"
#include "topology/db_curves.h"
#include "topology/interface_ref.h"
#include "topology/node_settings.h"
#include "topology/remap_nodes.h"
#include "topology/terminal_nodes.h"

namespace {

// Descriptor byte 2 must equal this in the feature-unit range queries and Init checks, and byte 1
// must be UAC_CS_INTERFACE.
constexpr UCHAR kFeatureUnitSubtype = 6;
constexpr UCHAR kSelectorSubtype = 5;
// Selector descriptor offsets: byte 4 holds the input count and the source ids start at byte 5, so
// the source of input i is byte 4 + i.
constexpr ULONG kPinCountOffset = 4;
constexpr ULONG kSourcesOffset = 5;
// Offset of the byte that an output terminal passes to TakeIdentity.
constexpr ULONG kOutputSourceOffset = 7;
constexpr ULONG kMaxSelectorInputs = 7;
// The 16-bit volume word used for minus infinity in both directions: GetLevel turns it into
// kMinusInfinity, and SetLevel sends it for kMinusInfinity.
constexpr USHORT kDeviceSilence = 0x8000;
// Minus infinity in 1/65536 dB, the smallest LONG; every conversion below passes it through
// unchanged.
constexpr LONG kMinusInfinity = (LONG)0x80000000;
constexpr LONG kLevelPer256 = 256;     // 1/65536 dB per 1/256 dB
constexpr LONG kLevelPerQuarter = 16384;  // 1/65536 dB per 1/4 dB
constexpr LONG kScaledStep = 0x18000;  // 1.5 dB
constexpr LONG kCurveStep = 0x4000;    // 1/4 dB
// Largest magnitude of a scaled range limit in 1/256 dB: 0x8001..0x7FFF,
// 0x8000 being minus infinity.
constexpr LONG kRangeLimit = 0x7FFF;

// LED: register 1, 0x30 lit, 0x10 dark.
constexpr ULONG kLedRegister = 1;
constexpr USHORT kLedMask = 0x30;
constexpr USHORT kLedOn = 0x30;
constexpr USHORT kLedOff = 0x10;

// Holds a CMutexLock for one scope.
class CHold {
public:
    // Locks on construction and unlocks when the scope ends, including on early returns.
    explicit CHold(CMutexLock& lock) : m_Lock(lock) { m_Lock.Lock(); }
    ~CHold() { m_Lock.Unlock(); }
    CHold(const CHold&) = delete;
    CHold& operator=(const CHold&) = delete;

private:
    CMutexLock& m_Lock;
};

// Bass, mid and treble; the code below treats these as one-byte values in 1/4 dB wherever it tells
// them apart.
bool IsTone(ULONG cs) { return cs == UAC_CS_BASS || cs == UAC_CS_MID || cs == UAC_CS_TREBLE; }
// Division rounded toward minus infinity: -1 / 16384 gives -1 rather than 0, and -16385 / 16384
// gives -2, while non-negative values truncate as usual.
LONG FloorDiv(LONG value, LONG divisor) {
    LONG q = value / divisor;
    return (value % divisor != 0 && value < 0) ? q - 1 : q;
}
// Little-endian signed 16-bit value; for example, bytes 0x00 0x80 give -32768.
SHORT Le16s(const UCHAR* p) { return (SHORT)(USHORT)(p[0] | p[1] << 8); }

// The output types: registers 2, 1 and 0, each value under its mask.
struct OUTPUT_TYPE_REGISTERS {
    ULONG Type;
    USHORT Register2, Register1, Register0;
};
constexpr OUTPUT_TYPE_REGISTERS kTypeRegisters[] = {
    {ENDPOINT_SPK, 0xE000, 0x0002, 0x0000},
    {ENDPOINT_HP, 0xFFE0, 0x0002, 0x0000},
    {ENDPOINT_SPDIF, 0xE7F8, 0x0000, 0x8000},
};
constexpr USHORT kRegister1TypeMask = 0x0002;
constexpr USHORT kRegister0TypeMask = 0x8000;

// Jack records of each type: ChannelMapping, Color, ConnectionType,
// GeoLocation, GenLocation, PortConnection.
struct JACK_ROW {
    ULONG Type;
    ULONG ChannelMapping, Color, ConnectionType;
    BOOLEAN EightChannelsOnly;
};
// A type may have several rows. A row marked EightChannelsOnly counts only when the terminal was
// set up for eight channels, so ENDPOINT_SPK reports three records or four.
constexpr JACK_ROW kJackRows[] = {
    {ENDPOINT_SPK, 0x3, 0x00FF00, 1, FALSE},   {ENDPOINT_SPK, 0xC, 0xFF8000, 1, FALSE},
    {ENDPOINT_SPK, 0x30, 0x000000, 1, FALSE},  {ENDPOINT_SPK, 0x600, 0x000000, 1, TRUE},
    {ENDPOINT_HP, 0x3, 0x00FF00, 1, FALSE},    {ENDPOINT_SPDIF, 0x3, 0x000000, 5, FALSE},
};

// Selector codes by source id.
UCHAR SelectorCode(UCHAR source) {
    // A source id not listed here gives code 0.
    switch (source) {
    case 8: return 1;
    case 15: return 2;
    case 16: return 3;
    case 2: return 4;
    default: return 0;
    }
}

}  // namespace

const DB_SCALE_ROW DB_SCALE_A = {2, 0x000F, FALSE};
const DB_SCALE_ROW DB_SCALE_B = {8, 0x00FF, TRUE};

// ---- CFeatureUnitDbScale -------------------------------------------------------------

// Multiplies, never shifts a negative value; 64-bit so no level overflows.
LONG CFeatureUnitDbScale::ToSystem(LONG level) const {
    // Non-negative levels are tripled; negative ones are tripled and divided by the row's Divisor,
    // truncating toward zero. With Divisor 2, -100 becomes -150 and 100 becomes 300.
    if (level == kMinusInfinity) return level;
    const LONGLONG x = level;
    return (LONG)(x >= 0 ? 3 * x : (3 * x) / m_Scale->Divisor);
}

LONG CFeatureUnitDbScale::ToDevice(LONG level) const {
    if (level == kMinusInfinity) return level;
    const LONGLONG y = level;
    // This is the inverse: 300 gives 100 and -150 gives -100. A value the division truncated, such
    // as -151, comes back as -100 (-302 / 3).
    return (LONG)(y >= 0 ? y / 3 : (m_Scale->Divisor * y) / 3);
}

NTSTATUS CFeatureUnitDbScale::GetLevel(ULONG cs, ULONG channelIndex, LONG* level) {
    NTSTATUS status = CUacFeatureUnit::GetLevel(cs, channelIndex, level);
    // Only a successful read is converted.
    if (NT_SUCCESS(status)) *level = ToSystem(*level);
    return status;
}

NTSTATUS CFeatureUnitDbScale::SetLevel(ULONG cs, ULONG channelIndex, LONG level) {
    // The system level is converted back to device units before the base class sends it.
    return CUacFeatureUnit::SetLevel(cs, channelIndex, ToDevice(level));
}

// Scaled in 32 bits and saturated to the signed 16-bit control range, so
// that a wide device range (3x leaves 16 bits below about -42.7 dB)
// neither wraps nor turns into minus infinity; where 3x fits in 16 bits
// this is the family's 16-bit result bit for bit.
LONG CFeatureUnitDbScale::RangeToSystem(SHORT device) const {
    // Example with Divisor 2: device -8192 (-32 dB in 1/256 dB) gives -12288, and times 256 that
    // is -3145728 (-48 dB). Device 12288 triples to 36864 and saturates at 0x7FFF before scaling.
    const LONG tripled = 3 * (LONG)device;
    LONG scaled = device >= 0 ? tripled : tripled / m_Scale->Divisor;
    if (scaled > kRangeLimit) scaled = kRangeLimit;
    if (scaled < -kRangeLimit) scaled = -kRangeLimit;
    return scaled * kLevelPer256;
}

NTSTATUS CFeatureUnitDbScale::GetLevelRange(ULONG cs, LONG* maximum, LONG* minimum, LONG* step) {
    // Only a class-specific feature-unit descriptor is accepted, and all three outputs must be
    // given.
    if (maximum == NULL || minimum == NULL || step == NULL || m_Descriptor == NULL ||
        m_Descriptor[1] != UAC_CS_INTERFACE || m_Descriptor[2] != kFeatureUnitSubtype)
        return STATUS_INVALID_PARAMETER;
    ULONG count = 0;
    NTSTATUS status = ChannelCount(cs, &count);
    if (!NT_SUCCESS(status)) return status;
    ULONG ch = 0;
    // Range requests go to the first channel entry from 1 up that has the control; when none has
    // it, ch stays 0.
    for (ULONG k = 1; k <= count && ch == 0; ++k) ch = EntryHasControl(cs, k) ? k : 0;
    const UAC_REQUEST requests[3] = {UAC1_FU_GET_MAX, UAC1_FU_GET_MIN, UAC1_FU_GET_RES};
    // For a row with ToneRangeAsBytes, tone ranges come back as one signed byte each in 1/4 dB;
    // every other range comes back as 16-bit little-endian words.
    const bool bytes = m_Scale->ToneRangeAsBytes && IsTone(cs);
    SHORT values[3];
    for (ULONG i = 0; i < 3; ++i) {
        UCHAR answer[2] = {};
        // wValue carries the control selector in the high byte and the channel in the low byte.
        status = SendRequest(requests[i], (USHORT)(cs << 8 | ch), answer, bytes ? 1 : 2);
        if (!NT_SUCCESS(status)) return status;
        values[i] = bytes ? (SHORT)(signed char)answer[0] : Le16s(answer);
    }
    // Byte answers are scaled directly, so 0xF4 (-12) gives -196608 (-3 dB). Word answers instead
    // clear MaximumClearBits from the maximum before RangeToSystem, and the step is fixed at 1.5
    // dB rather than taken from the device's resolution.
    if (bytes) {
        *maximum = values[0] * kLevelPerQuarter;
        *minimum = values[1] * kLevelPerQuarter;
        *step = values[2] * kLevelPerQuarter;
        return STATUS_SUCCESS;
    }
    *maximum = RangeToSystem((SHORT)(values[0] & ~m_Scale->MaximumClearBits));
    *minimum = RangeToSystem(values[1]);
    *step = kScaledStep;
    return STATUS_SUCCESS;
}

// ---- node-making feature units ---------------------------------------------------------

namespace {

// The processed volume node takes its entity through Init; the other
// control nodes through InitFromEntity.
template <class Node>
NTSTATUS InitControlNode(Node* node, IUnknown* entity, ULONG cs, PDEVICE_OBJECT settings) {
    return node->InitFromEntity(entity, cs, settings);
}

// For a CProcessedVolumeNode pointer, this non-template overload is the better match, so that node
// goes through Init while every other node uses InitFromEntity.
NTSTATUS InitControlNode(CProcessedVolumeNode* node, IUnknown* entity, ULONG cs, PDEVICE_OBJECT settings) {
    return node->Init(entity, cs, settings);
}

// Initialises a control node of the remapped units from its entity.
constexpr auto kInitControlNode = [](auto* node, IUnknown* entity, ULONG cs, PDEVICE_OBJECT settings) {
    // A generic lambda, so CreateMuteAndVolumeNodes can call one callable with either node type
    // and leave the choice of path to overload resolution.
    return InitControlNode(node, entity, cs, settings);
};

}  // namespace

NTSTATUS CFeatureUnitDbScaleBNodes::CreateNodes(IAudioHal* builder) {
    ULONG nextId = 0;
    // BeginNodes yields the first free id; if it fails, no node is created.
    NTSTATUS status = BeginNodes(builder, &nextId);
    if (!NT_SUCCESS(status)) return status;
    return CreateMuteAndVolumeNodes<CProcessedSoftMuteNode, CVolumeNode>(builder, REMAP_NODE_TAG, nextId, kInitControlNode);
}

NTSTATUS CFeatureUnitDbScaleBLedMute::Init(const BYTE* descriptor, IUnknown* device, IAudioHal* builder) {
    // Each step runs only after the previous one succeeded: the descriptor and control-layout
    // checks, then taking the descriptor, then the base nodes.
    NTSTATUS status = CheckEntityDescriptor(descriptor, device, builder, kFeatureUnitSubtype, 6);
    if (NT_SUCCESS(status)) status = CheckControlLayout(descriptor, device);
    if (NT_SUCCESS(status)) status = SetDescriptor(descriptor, device);
    if (NT_SUCCESS(status)) status = CUacFeatureUnit::CreateNodes(builder);
    if (!NT_SUCCESS(status)) return status;
    // The LED mute node takes the next id after every unit created so far.
    ULONG nextId = builder->GetUnitCount();
    // The node is bound to this unit through its IBoolControl face, with the settings object and
    // the builder captured for its Init.
    IUnknown* self = static_cast<IBoolControl*>(this);
    PDEVICE_OBJECT settings = builder->GetDeviceObject();
    status = CreateNode<CLedMuteNode>(builder, REMAP_NODE_TAG, &nextId, false,
                                      [self, settings, builder](CLedMuteNode* node) {
                                          return node->Init(self, settings, builder);
                                      });
    // Nodes are chained only when the LED mute node was created.
    if (NT_SUCCESS(status)) ChainNodes();
    return status;
}

NTSTATUS CFeatureUnitMuteOnly::CreateNodes(IAudioHal* builder) {
    ULONG nextId = 0;
    NTSTATUS status = BeginNodes(builder, &nextId);
    if (!NT_SUCCESS(status)) return status;
    IUnknown* self = static_cast<IBoolControl*>(this);
    PDEVICE_OBJECT settings = builder->GetDeviceObject();
    // This unit offers only a mute node, bound to UAC_CS_MUTE.
    return CreateNode<CProcessedMuteNodeEx>(builder, REMAP_NODE_TAG, &nextId, false,
                                            [self, settings](CProcessedMuteNodeEx* node) {
                                                return node->InitFromEntity(self, UAC_CS_MUTE, settings);
                                            });
}

// ---- CFeatureUnitFixedBit ------------------------------------------------------------------

NTSTATUS CFeatureUnitFixedBit::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    // IMuteOrBits is answered here; every other interface is left to the DB scale A base.
    if (out != NULL && IsEqualGUID(iid, IID_IMuteOrBits)) return ReturnInterface(static_cast<IMuteOrBits*>(this), out);
    return CFeatureUnitDbScaleA::NonDelegatingQueryInterface(iid, out);
}

// While OR bits are set the device's byte carries them, not the user's
// mute: the read then answers the user's mute, so that neither the node's
// reading nor its stored setting nor the mute re-sent when the bits clear
// takes the forced bit for the user's choice.
NTSTATUS CFeatureUnitFixedBit::GetBool(ULONG cs, ULONG channelIndex, UCHAR* value) {
    // Only channel 0 is served.
    if (channelIndex != 0 || value == NULL) return STATUS_INVALID_PARAMETER;
    UCHAR byte = 0;
    CHold hold(m_BitsLock);
    NTSTATUS status = SendRequest(UAC1_FU_GET_CUR_SWITCH, (USHORT)(cs << 8), &byte, 1);
    if (!NT_SUCCESS(status)) return status;
    // The cache follows the device only while no OR bits are set. For example, with user mute 0
    // and bits 0x01, the device byte reads 1 but the answer is 0.
    if (m_MuteOrBits == 0) m_CachedMute = byte;
    *value = m_CachedMute;
    return status;
}

NTSTATUS CFeatureUnitFixedBit::SetBool(ULONG cs, ULONG channelIndex, UCHAR value) {
    if (channelIndex != 0) return STATUS_INVALID_PARAMETER;
    CHold hold(m_BitsLock);
    // The user's value is cached even if the request fails, and the OR bits are merged only into
    // the byte sent: value 0 with bits 0x01 sends 1.
    m_CachedMute = value;
    UCHAR sent = (UCHAR)(value | m_MuteOrBits);
    return SendRequest(UAC1_FU_SET_CUR_SWITCH, (USHORT)(cs << 8), &sent, 1);
}

NTSTATUS CFeatureUnitFixedBit::SetMuteOrBits(BYTE bits) {
    CHold hold(m_BitsLock);
    m_MuteOrBits = bits;
    // Re-sends the cached user mute merged with the new bits so that they reach the device at
    // once; SetBool takes m_BitsLock again inside this hold.
    return SetBool(UAC_CS_MUTE, 0, m_CachedMute);
}

// ---- CFeatureUnitMuteLed -------------------------------------------------------------------

SHORT CFeatureUnitMuteLed::CurveToLevel(SHORT device) {
    // The scan starts at entry 1: the first entry whose Device is below the value gives the Level
    // of the entry before it, and a value matching no entry is returned as it is.
    for (ULONG i = 1; i < DB_CURVE_TABLE_39_POINTS; ++i)
        if (device > DB_CURVE_TABLE_39[i].Device) return DB_CURVE_TABLE_39[i - 1].Level;
    return device;
}

// Above entry 0's level the loudest device value is sent: the table is
// never read before its start.
SHORT CFeatureUnitMuteLed::CurveToDevice(LONG v) {
    for (ULONG i = 0; i < DB_CURVE_TABLE_39_POINTS; ++i) {
        // The first entry whose Level is below v gives the previous entry's Device (entry 0's when
        // i is 0), an exact Level match gives that entry's own Device, and a v matching no entry
        // is returned unchanged.
        if (v > DB_CURVE_TABLE_39[i].Level) return DB_CURVE_TABLE_39[i == 0 ? 0 : i - 1].Device;
        if (v == DB_CURVE_TABLE_39[i].Level) return DB_CURVE_TABLE_39[i].Device;
    }
    return (SHORT)v;
}

NTSTATUS CFeatureUnitMuteLed::Init(const BYTE* descriptor, IUnknown* device, IAudioHal* builder) {
    NTSTATUS status = CheckEntityDescriptor(descriptor, device, builder, kFeatureUnitSubtype, 6);
    if (NT_SUCCESS(status)) status = CheckControlLayout(descriptor, device);
    if (!NT_SUCCESS(status)) return status;
    // May be NULL, in which case SetBool writes no LED.
    m_pModel = QueryChipRegisters(builder);
    status = SetDescriptor(descriptor, device);
    if (!NT_SUCCESS(status)) return status;
    PDEVICE_OBJECT settings = builder->GetDeviceObject();
    UCHAR need = 0, reverse = 0;
    // Each switch is one byte; both start at 0, and the status of the reads is not checked.
    SettingsBinaryValue(settings, SETTINGS_OP_READ, &need, 1, u"NeedMuteLED");
    SettingsBinaryValue(settings, SETTINGS_OP_READ, &reverse, 1, u"ReverseMuteLED");
    m_bNeedMuteLed = need;
    m_bReverseMuteLed = reverse;
    status = CreateNodes(builder);
    if (NT_SUCCESS(status)) ChainNodes();
    return status;
}

NTSTATUS CFeatureUnitMuteLed::SetBool(ULONG cs, ULONG channelIndex, UCHAR value) {
    NTSTATUS status = CUacFeatureUnit::SetBool(cs, channelIndex, value);
    // The LED is written only after the device accepted the mute, and only when NeedMuteLED is set
    // and the register interface exists.
    if (!NT_SUCCESS(status) || !m_bNeedMuteLed || m_pModel == NULL) return status;
    bool on = value != 0;
    // Only a stored value of exactly 1 reverses the LED.
    if (m_bReverseMuteLed == 1) on = !on;
    // Written to register 1 under mask 0x30: mute on writes 0x30 and mute off 0x10, swapped when
    // the LED is reversed.
    m_pModel->WriteChipRegister(kLedRegister, on ? kLedOn : kLedOff, kLedMask);
    return status;
}

NTSTATUS CFeatureUnitMuteLed::CreateNodes(IAudioHal* builder) {
    ULONG nextId = 0;
    NTSTATUS status = BeginNodes(builder, &nextId);
    if (!NT_SUCCESS(status)) return status;
    // Processed mute and processed volume nodes; through kInitControlNode the volume node goes
    // through its own Init.
    return CreateMuteAndVolumeNodes<CProcessedMuteNode, CProcessedVolumeNode>(builder, REMAP_NODE_TAG, nextId,
                                                                               kInitControlNode);
}

NTSTATUS CFeatureUnitMuteLed::GetLevel(ULONG cs, ULONG channelIndex, LONG* level) {
    ULONG ch = 0;
    NTSTATUS status = DeviceChannel(cs, channelIndex, &ch);
    // A channel the control lacks returns DeviceChannel's error; a NULL level with a valid channel
    // gives STATUS_INVALID_PARAMETER.
    if (!NT_SUCCESS(status) || level == NULL) return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
    UCHAR answer[2] = {};
    const bool tone = IsTone(cs);
    status = SendRequest(UAC1_FU_GET_CUR_LEVEL, (USHORT)(cs << 8 | ch), answer, tone ? 1 : 2);
    if (!NT_SUCCESS(status)) return status;
    // Tone bytes are signed 1/4 dB, so 0xF4 gives -196608. A volume word of 0x8000 is minus
    // infinity; any other word goes through the curve into 1/256 dB and is then scaled by 256.
    if (tone) {
        *level = (signed char)answer[0] * kLevelPerQuarter;
    } else {
        const SHORT device = Le16s(answer);
        *level = (USHORT)device == kDeviceSilence ? kMinusInfinity : CurveToLevel(device) * kLevelPer256;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CFeatureUnitMuteLed::SetLevel(ULONG cs, ULONG channelIndex, LONG level) {
    ULONG ch = 0;
    NTSTATUS status = DeviceChannel(cs, channelIndex, &ch);
    if (!NT_SUCCESS(status)) return status;
    UCHAR bytes[2];
    ULONG width = 2;
    if (IsTone(cs)) {
        // FloorDiv keeps the byte from rounding up: -196608 gives -12 (0xF4), and -1 gives -1
        // rather than 0.
        bytes[0] = (UCHAR)FloorDiv(level, kLevelPerQuarter);
        width = 1;
    } else {
        // Volume levels are floored to 1/256 dB, mapped through the curve to a device word and
        // sent low byte first; minus infinity sends 0x8000.
        const USHORT word = level == kMinusInfinity ? kDeviceSilence : (USHORT)CurveToDevice(FloorDiv(level, kLevelPer256));
        bytes[0] = (UCHAR)word;
        bytes[1] = (UCHAR)(word >> 8);
    }
    return SendRequest(UAC1_FU_SET_CUR_LEVEL, (USHORT)(cs << 8 | ch), bytes, width);
}

NTSTATUS CFeatureUnitMuteLed::GetLevelRange(ULONG cs, LONG* maximum, LONG* minimum, LONG* step) {
    if (maximum == NULL || minimum == NULL || step == NULL || m_Descriptor == NULL ||
        m_Descriptor[1] != UAC_CS_INTERFACE || m_Descriptor[2] != kFeatureUnitSubtype)
        return STATUS_INVALID_PARAMETER;
    ULONG count = 0;
    NTSTATUS status = ChannelCount(cs, &count);
    if (!NT_SUCCESS(status)) return status;
    // Range requests always address channel 1. Maximum and minimum go through the curve, and the
    // step is fixed at 1/4 dB.
    const UAC_REQUEST requests[3] = {UAC1_FU_GET_MAX, UAC1_FU_GET_MIN, UAC1_FU_GET_RES};
    SHORT values[3];
    for (ULONG i = 0; i < 3; ++i) {
        UCHAR answer[2] = {};
        status = SendRequest(requests[i], (USHORT)(cs << 8 | 1), answer, 2);
        if (!NT_SUCCESS(status)) return status;
        values[i] = Le16s(answer);
    }
    *maximum = CurveToLevel(values[0]) * kLevelPer256;
    *minimum = CurveToLevel(values[1]) * kLevelPer256;
    *step = kCurveStep;
    return STATUS_SUCCESS;
}

// ---- CUacInputTerminalEx ----------------------------------------------------------------

NTSTATUS CUacInputTerminalEx::CreateNodes(IAudioHal* builder) {
    if (builder == NULL || m_Descriptor == NULL) return STATUS_INVALID_PARAMETER;
    // An input terminal has no source, so TakeIdentity gets none.
    NTSTATUS status = TakeIdentity(0, NULL);
    if (!NT_SUCCESS(status)) return status;
    ULONG nextId = builder->GetUnitCount();
    ENDPOINT_CAPS caps = {};
    // Asks for the capabilities of the endpoint type matching this terminal as an input. The
    // call's status is not checked, so caps stays zeroed if nothing is filled in.
    builder->GetEndpointCapabilities(TRUE, InputTerminalTypeToEndpointType(TerminalType()), &caps);
    IUnknown* self = static_cast<ITerminal*>(this);
    return CreateNode<CInputPinNode>(builder, REMAP_NODE_TAG, &nextId, false,
                                     [self, &caps](CInputPinNode* pin) { return pin->InitFromEntity(self, &caps); });
}

// ---- CSelectableOutputTerminal -----------------------------------------------------------

CSelectableOutputTerminal::CSelectableOutputTerminal(PUNKNOWN outer, ULONG index)
    : CUacOutputTerminal(outer, index), m_Types(), m_TypeChoices(0), m_pModel(NULL), m_bEightChannels(FALSE) {
    // ENDPOINT_SPK is the type in force until CreateNodes or SelectType changes it.
    m_CurrentType.Set(ENDPOINT_SPK);
}

NTSTATUS CSelectableOutputTerminal::Init(const BYTE* descriptor, IUnknown* device, IAudioHal* builder, BOOLEAN spdif,
                                         BOOLEAN headphones, BOOLEAN eightChannels) {
    if (descriptor == NULL || device == NULL || builder == NULL) return STATUS_INVALID_PARAMETER;
    m_TypeChoices = 0;
    // ENDPOINT_SPK always comes first, then ENDPOINT_HP and ENDPOINT_SPDIF when offered, so the
    // type indexes follow this order; with only spdif set, ENDPOINT_SPDIF is index 1.
    m_Types[m_TypeChoices++] = ENDPOINT_SPK;
    if (headphones) m_Types[m_TypeChoices++] = ENDPOINT_HP;
    if (spdif) m_Types[m_TypeChoices++] = ENDPOINT_SPDIF;
    m_pModel = QueryChipRegisters(builder);
    m_bEightChannels = eightChannels;
    NTSTATUS status = CUacOutputTerminal::Init(descriptor, device, builder);
    // The registers of the current type are written even when the base Init failed, and that Init
    // status is returned.
    WriteTypeRegisters(m_CurrentType.Get());
    return status;
}

NTSTATUS CSelectableOutputTerminal::CreateNodes(IAudioHal* builder) {
    if (builder == NULL || m_Descriptor == NULL) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = TakeIdentity(1, m_Descriptor + kOutputSourceOffset);
    if (!NT_SUCCESS(status)) return status;
    status = AllocTypeArrays(m_TypeChoices);
    if (!NT_SUCCESS(status)) return status;
    for (ULONG i = 0; i < m_TypeChoices; ++i) m_TypeList[i].Type = m_Types[i];
    // A stored type counts only when this terminal offers it.
    ULONG stored = ENDPOINT_SPK;
    m_CurrentType.Set(ENDPOINT_SPK);
    // A failed read, or a stored type this terminal does not offer, leaves ENDPOINT_SPK in force;
    // for example, a stored ENDPOINT_HP on a terminal set up without it.
    if (NT_SUCCESS(ReadTerminalType(builder->GetDeviceObject(), EntityId(), &stored)) && TypeIndex(stored) >= 0)
        m_CurrentType.Set(stored);
    return CreateTypeNodes(builder, REMAP_NODE_TAG);
}

void CSelectableOutputTerminal::WriteTypeRegisters(ULONG type) {
    if (m_pModel == NULL) return;
    // A type without a row writes nothing. A listed type writes register 2 whole, and registers 1
    // and 0 only under their type masks.
    for (const OUTPUT_TYPE_REGISTERS& row : kTypeRegisters) {
        if (row.Type != type) continue;
        m_pModel->WriteChipRegister(2, row.Register2, 0xFFFF);
        m_pModel->WriteChipRegister(1, row.Register1, kRegister1TypeMask);
        m_pModel->WriteChipRegister(0, row.Register0, kRegister0TypeMask);
    }
}

NTSTATUS CSelectableOutputTerminal::SelectType(ULONG type) {
    InterfaceRef<IAudioHal> hal(m_Device, IID_IAudioHal);
    // Without IAudioHal from the device, the change is refused with the query's status.
    if (hal.get() == NULL) return hal.status();
    // A type this terminal does not offer is refused before anything changes.
    if (TypeIndex(type) < 0) return STATUS_UNSUCCESSFUL;
    m_CurrentType.Set(type);
    WriteTypeRegisters(type);
    // The store's status is ignored; by this point the type has already taken effect.
    WriteTerminalType(hal->GetDeviceObject(), EntityId(), type);
    return STATUS_SUCCESS;
}

// The records of a type into out (when not NULL); their count.
ULONG CSelectableOutputTerminal::JackRecords(ULONG type, JACK_INFO* out) const {
    // Callers run this once with NULL to count and once to fill, so both passes must see the same
    // rows and the same current type.
    ULONG n = 0;
    for (const JACK_ROW& row : kJackRows) {
        if (row.Type != type || (row.EightChannelsOnly && !m_bEightChannels)) continue;
        if (out != NULL) {
            JACK_INFO& r = out[n];
            r.ChannelMapping = row.ChannelMapping;
            r.Color = row.Color;
            r.ConnectionType = row.ConnectionType;
            r.GeoLocation = 1;
            r.GenLocation = 0;
            r.PortConnection = 0;
            // Only the records of the type in force report a connection.
            r.IsConnected = type == m_CurrentType.Get() ? 1 : 0;
        }
        ++n;
    }
    return n;
}

NTSTATUS CSelectableOutputTerminal::GetJackCount(ULONG* count, ULONG typeIndex) {
    if (count == NULL) return STATUS_INVALID_PARAMETER;
    *count = typeIndex < m_TypeCount ? JackRecords(m_TypeList[typeIndex].Type, NULL) : 0;
    return STATUS_SUCCESS;
}

NTSTATUS CSelectableOutputTerminal::GetJackInfo(ULONG bufferSize, JACK_INFO* records, ULONG typeIndex) {
    if (records == NULL || bufferSize == 0) return STATUS_INVALID_PARAMETER;
    const ULONG type = typeIndex < m_TypeCount ? m_TypeList[typeIndex].Type : 0;
    const ULONG count = JackRecords(type, NULL);
    // The buffer must hold every record; for example, four ENDPOINT_SPK records need 4 *
    // sizeof(JACK_INFO) bytes.
    if (bufferSize < count * sizeof(JACK_INFO)) return STATUS_BUFFER_TOO_SMALL;
    InterfaceRef<IAudioHal> hal(m_Device, IID_IAudioHal);
    // A nonzero SetJackConnect switch marks every returned record connected; without IAudioHal the
    // switch counts as 0.
    const ULONG everyConnected = hal.get() != NULL ? ReadSettingsSwitch(hal->GetDeviceObject(), u"SetJackConnect") : 0;
    JackRecords(type, records);
    if (everyConnected != 0)
        for (ULONG i = 0; i < count; ++i) records[i].IsConnected = 1;
    return STATUS_SUCCESS;
}

NTSTATUS CSelectableOutputTerminal::OnControlChange(ULONG, ULONG, ULONG* nodeId) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PVOID data = NULL;
    // Every output-pin node is read back. nodeId receives the id of the last one, and when there
    // is none the result is STATUS_UNSUCCESSFUL.
    POSITION pos = m_Nodes != NULL ? m_Nodes->GetHeadPosition() : NULL;
    while (m_Nodes != NULL && m_Nodes->GetNext(pos, &data)) {
        IUacUnit* node = static_cast<IUacUnit*>(data);
        if (node->GetKind() != UNIT_KIND_OUTPUT_PIN) continue;
        if (nodeId != NULL) *nodeId = node->GetId();
        node->ReadBack();
        status = STATUS_SUCCESS;
    }
    return status;
}

// ---- CUacSelectorUnitEx -----------------------------------------------------------------------

NTSTATUS CUacSelectorUnitEx::CreateNodes(IAudioHal* builder) {
    if (m_Descriptor == NULL) return STATUS_INVALID_PARAMETER;
    const ULONG inputs = m_Descriptor[kPinCountOffset];
    // At most seven inputs are accepted; a descriptor with more is logged and refused.
    if (inputs > kMaxSelectorInputs) {
        LogEntityRefusal(m_Descriptor, m_Device, "the codec's selector takes at most 7 inputs");
        return STATUS_INVALID_PARAMETER;
    }
    // The codes exist before the selector node reads the device's input.
    for (ULONG i = 1; i <= inputs; ++i) m_InputCodes[i] = SelectorCode(m_Descriptor[kSourcesOffset + i - 1]);
    NTSTATUS status = CUacSelectorUnit::CreateNodes(builder);
    // Input 1 is sent to the device once the nodes exist; the send's status is not checked.
    if (NT_SUCCESS(status)) SetValue(1);
    return status;
}

// Sends SET_CUR with wValue 0 and the one-byte code.
NTSTATUS CUacSelectorUnitEx::SendCode(UCHAR code) { return SendRequest(UAC1_SU_SET_CUR, 0, &code, 1); }

NTSTATUS CUacSelectorUnitEx::GetValue(ULONG* input) {
    ULONG device = 0;
    NTSTATUS status = CUacSelectorUnit::GetValue(&device);
    if (!NT_SUCCESS(status)) return status;
    const ULONG inputs = m_Descriptor[kPinCountOffset];
    // The device's code maps back to the first input with that code: with sources 8 and 2 (codes 1
    // and 4), code 4 gives input 2.
    for (ULONG i = 1; i <= inputs; ++i) {
        if (m_InputCodes[i] == device) {
            *input = i;
            return STATUS_SUCCESS;
        }
    }
    *input = 1;
    // A code matching no input is reported as input 1, and input 1's code is sent so the device
    // agrees; the send's status is dropped.
    SendCode(m_InputCodes[1]);
    return STATUS_SUCCESS;
}

NTSTATUS CUacSelectorUnitEx::SetValue(ULONG input) {
    // Inputs are numbered from 1 to the descriptor's count. Input 0 or one above the count is
    // refused, as is a descriptor that is not a class-specific selector.
    if (m_Descriptor == NULL || m_Descriptor[1] != UAC_CS_INTERFACE || m_Descriptor[2] != kSelectorSubtype ||
        input == 0 || input > m_Descriptor[kPinCountOffset])
        return STATUS_INVALID_PARAMETER;
    return SendCode(m_InputCodes[input]);
}
