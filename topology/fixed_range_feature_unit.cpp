// Feature units and terminals of UAC 1.0 chip families A and B.
#include "topology/fixed_range_feature_unit.h"

#include "nt/pool.h"
#include "topology/db_curves.h"
#include "topology/level_nodes.h"
#include "topology/switch_nodes.h"
#include "topology/terminal_nodes.h"

namespace {

constexpr UCHAR kFeatureUnitSubtype = 6;
// Byte offsets in the descriptor: a feature unit's source id at 4, an output terminal's source at
// 7.
constexpr ULONG kSourceIdOffset = 4;
constexpr ULONG kOutputSourceOffset = 7;
// A device word of 0x8000 stands for minus infinity and maps to LEVEL_MINUS_INFINITY in both
// directions.
constexpr USHORT kDeviceMinusInfinity = 0x8000;
// One level step of a 1/256 dB device value, and of a 1/4 dB tone byte.
constexpr LONG kWordUnit = 256;
constexpr LONG kByteUnit = 16384;
// Levels count 0x10000 per dB, so 1.5 dB is 0x18000, one 1/256 dB device step is 256 and one 1/4
// dB byte step is 16384.
constexpr LONG kOneDb = 0x10000;
constexpr LONG kStep1_5Db = 0x18000;

bool IsTone(ULONG cs) { return cs == UAC_CS_BASS || cs == UAC_CS_MID || cs == UAC_CS_TREBLE; }

// Division rounding toward minus infinity (an arithmetic right shift by a
// power of two, without shifting a negative value).
LONG FloorDiv(LONG value, LONG divisor) {
    const LONG q = value / divisor;
    // C division truncates toward zero, so a nonzero remainder with mixed signs steps down one.
    // For example, FloorDiv(-300, 256) gives q = -1 and remainder -44, so the result is -2.
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? q - 1 : q;
}

// Only the low 16 bits are kept, as two's complement, so -256 becomes 0xFF00.
USHORT Word(LONG value) { return (USHORT)(ULONG)value; }

// ---- conversions ---------------------------------------------------------------

// Unit 9 of family A: the first curve point below the device value names
// the level of the point above it; below the curve the value is its own
// level.
LONG A9ToLevel(SHORT e) {
    // Scanning starts at the second point. A device value above point i yields point i-1's level.
    // If no point matches, the device value is taken as 1/256 dB steps.
    for (ULONG i = 1; i < DB_CURVE_TABLE_38_POINTS; ++i)
        if (e > DB_CURVE_TABLE_38[i].Device) return DB_CURVE_TABLE_38[i - 1].Level * kWordUnit;
    return e * kWordUnit;
}

USHORT A9ToDevice(LONG level) {
    // The level is first floored to whole 1/256 dB steps. The first point whose level is at or
    // below it supplies the device word.
    const LONG v = FloorDiv(level, kWordUnit);
    for (ULONG i = 0; i < DB_CURVE_TABLE_38_POINTS; ++i)
        if (v >= DB_CURVE_TABLE_38[i].Level) return Word(DB_CURVE_TABLE_38[i].Device);
    return Word(v);
}

// n: the signed high byte of the device value; the device gets n x 256.
LONG HighByte(SHORT e) { return FloorDiv(e, kWordUnit); }

// Each high-byte step is 1.5 dB (384 × 256 = 0x18000), offset by four steps. For example, device
// 0x0100 gives (1+4) × 0x18000 = 0x78000, i.e. 7.5 dB. A13ToDevice(0x78000) gives
// (0x78000+0x240000)/0x18000 = 29, then 29-28 = 1, so the device gets 0x0100. Plain division
// truncates toward zero here.
LONG A13ToLevel(SHORT e) { return (HighByte(e) + 4) * 384 * kWordUnit; }
USHORT A13ToDevice(LONG level) { return Word(((level + 0x240000) / kStep1_5Db - 28) * kWordUnit); }

LONG A10ToLevel(SHORT e) { return (HighByte(e) * 384 + 0x680) * kWordUnit; }
USHORT A10ToDevice(LONG level) { return Word(((level - 0x60000) / kStep1_5Db - 15) * kWordUnit); }

// Each 192 device steps make 1 dB. For example, device 176 gives (192/192) × 0x10000 = 1 dB, and
// B9ToDevice(0x10000) gives -16 - 192 × (-1) = 176. Device -208 maps to -1 dB and back.
LONG B9ToLevel(SHORT e) { return ((e + 16) / 192) * kOneDb; }
USHORT B9ToDevice(LONG level) { return Word(-16 - 192 * FloorDiv(-level, kOneDb)); }

LONG B13ToLevel(SHORT e) { return ((e - 3456) / 384) * kStep1_5Db; }
USHORT B13ToDevice(LONG level) { return Word((LONG)(384u * (((ULONG)level + 0xD8000u) / (ULONG)kStep1_5Db))); }

// The device word is already in 1/256 dB, so only the scale changes. Writes are floored to whole
// device steps.
LONG B10ToLevel(SHORT e) { return e * kWordUnit; }
USHORT B10ToDevice(LONG level) { return Word(FloorDiv(level, kWordUnit)); }

}  // namespace

// Each row fixes a unit's level range (maximum, minimum and step in 0x10000-per-dB units) and its
// two conversions. It also holds the two flags that say whether tone controls are written and read
// as one byte.
const FIXED_RANGE_ROW FIXED_RANGE_A9 = {0, (LONG)0xFFDF0000, 0x2000, A9ToLevel, A9ToDevice, TRUE, TRUE};
const FIXED_RANGE_ROW FIXED_RANGE_A10 = {0x00210000, (LONG)0xFFFA0000, 0x18000, A10ToLevel, A10ToDevice, TRUE, TRUE};
const FIXED_RANGE_ROW FIXED_RANGE_A13 = {0x00168000, (LONG)0xFFDC0000, 0x18000, A13ToLevel, A13ToDevice, TRUE, TRUE};
const FIXED_RANGE_ROW FIXED_RANGE_B9 = {0, (LONG)0xFFDB0000, 0x10000, B9ToLevel, B9ToDevice, FALSE, FALSE};
const FIXED_RANGE_ROW FIXED_RANGE_B10 = {0x00168000, 0, 0x18000, B10ToLevel, B10ToDevice, TRUE, FALSE};
const FIXED_RANGE_ROW FIXED_RANGE_B13 = {0x00090001, (LONG)0xFFF28000, 0x18000, B13ToLevel, B13ToDevice, FALSE,
                                         FALSE};

CUac1FixedRangeFeatureUnit::CUac1FixedRangeFeatureUnit(PUNKNOWN outer, ULONG index, const FIXED_RANGE_ROW* row)
    : CUacFeatureUnit(outer, index), m_Row(row) {}

NTSTATUS CUac1FixedRangeFeatureUnit::InitA(const BYTE* descriptor, IUnknown* device, IAudioHal* builder) {
    return InitWithTag(descriptor, device, builder, CHIP_A_NODE_TAG);
}

NTSTATUS CUac1FixedRangeFeatureUnit::InitB(const BYTE* descriptor, IUnknown* device, IAudioHal* builder) {
    return InitWithTag(descriptor, device, builder, CHIP_B_TAG);
}

// The descriptor must pass both checks and be stored before CreateNodes runs, because CreateNodes
// reads m_Descriptor. Nodes are chained only when every node was created.
NTSTATUS CUac1FixedRangeFeatureUnit::InitWithTag(const BYTE* descriptor, IUnknown* device, IAudioHal* builder,
                                                 ULONG nodeTag) {
    NTSTATUS status = CheckEntityDescriptor(descriptor, device, builder, kFeatureUnitSubtype, kSourceIdOffset + 2);
    if (NT_SUCCESS(status)) status = CheckControlLayout(descriptor, device);
    if (NT_SUCCESS(status)) status = SetDescriptor(descriptor, device);
    if (!NT_SUCCESS(status)) return status;
    m_NodeTag = nodeTag;
    status = CreateNodes(builder);
    if (NT_SUCCESS(status)) ChainNodes();
    return status;
}

// For a unit whose descriptor is already set: only the node tag is chosen before the nodes are
// made.
NTSTATUS CUac1FixedRangeFeatureUnit::CreateNodesA(IAudioHal* builder) {
    m_NodeTag = CHIP_A_NODE_TAG;
    return CreateNodes(builder);
}

NTSTATUS CUac1FixedRangeFeatureUnit::CreateNodesB(IAudioHal* builder) {
    m_NodeTag = CHIP_B_TAG;
    return CreateNodes(builder);
}

// The unit takes its source from the descriptor's source id byte. Node ids start at the builder's
// current unit count, and each CreateControlNode advances nextId. A unit without mute is refused.
// Nodes are made in the fixed order below and stop at the first failure.
NTSTATUS CUac1FixedRangeFeatureUnit::CreateNodes(IAudioHal* builder) {
    if (builder == NULL || m_Descriptor == NULL) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = TakeIdentity(1, m_Descriptor + kSourceIdOffset);
    if (!NT_SUCCESS(status)) return status;
    ULONG nextId = builder->GetUnitCount();
    if (!HasControl(UAC_CS_MUTE)) {
        LogEntityRefusal(m_Descriptor, m_Device, "a feature unit needs a mute control");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const ULONG order[] = {UAC_CS_MUTE, UAC_CS_VOLUME, UAC_CS_BASS, UAC_CS_MID, UAC_CS_TREBLE, UAC_CS_AGC,
                           UAC_CS_LOUDNESS};
    for (ULONG i = 0; i < sizeof(order) / sizeof(order[0]) && NT_SUCCESS(status); ++i)
        if (HasControl(order[i])) status = CreateControlNode(builder, order[i], &nextId);
    return status;
}

// ---- switches: channel 0 only -----------------------------------------------------

NTSTATUS CUac1FixedRangeFeatureUnit::GetBoolChannelCount(ULONG, ULONG* count) {
    // Only a class-specific feature unit descriptor is accepted, and a switch then always reports
    // the single master channel.
    if (count == NULL || m_Descriptor == NULL || m_Descriptor[1] != UAC_CS_INTERFACE ||
        m_Descriptor[2] != kFeatureUnitSubtype)
        return STATUS_INVALID_PARAMETER;
    *count = 1;
    return STATUS_SUCCESS;
}

NTSTATUS CUac1FixedRangeFeatureUnit::GetBool(ULONG cs, ULONG channelIndex, UCHAR* value) {
    if (channelIndex != 0 || value == NULL) return STATUS_INVALID_PARAMETER;
    UCHAR byte = 0;
    // wValue puts the control selector in the high byte and channel 0 in the low byte. *value is
    // written only on success.
    NTSTATUS status = SendRequest(UAC1_FU_GET_CUR_SWITCH, (USHORT)(cs << 8), &byte, 1);
    if (NT_SUCCESS(status)) *value = byte;
    return status;
}

NTSTATUS CUac1FixedRangeFeatureUnit::SetBool(ULONG cs, ULONG channelIndex, UCHAR value) {
    if (channelIndex != 0) return STATUS_INVALID_PARAMETER;
    return SendRequest(UAC1_FU_SET_CUR_SWITCH, (USHORT)(cs << 8), &value, 1);
}

// ---- levels ----------------------------------------------------------------------

NTSTATUS CUac1FixedRangeFeatureUnit::LevelChannel(ULONG cs, ULONG channelIndex, ULONG* channel) {
    // A channel index becomes a USB channel number. A single channel is the master channel 0; with
    // several, index i is channel i+1, so index 0 is channel 1. The descriptor must list the
    // control on that channel.
    ULONG count = 0;
    NTSTATUS status = GetLevelChannelCount(cs, &count);
    if (!NT_SUCCESS(status)) return status;
    if (channelIndex >= count) return STATUS_INVALID_PARAMETER;
    const ULONG ch = count > 1 ? channelIndex + 1 : 0;
    if (!EntryHasControl(cs, ch)) return STATUS_INVALID_PARAMETER;
    *channel = ch;
    return STATUS_SUCCESS;
}

// A GET of a level control: one byte when *isByte is set on entry (the
// row reads that tone control as a byte), else two. A tone control is one
// byte on the device, and a device may answer a 2-byte request for it with
// that byte alone: *isByte then says so. Any other short answer fails the
// request.
NTSTATUS CUac1FixedRangeFeatureUnit::GetLevelBytes(UAC_REQUEST request, ULONG cs, ULONG ch, UCHAR* bytes,
                                                   bool* isByte) {
    if (*isByte) return SendRequest(request, (USHORT)(cs << 8 | ch), bytes, 1);
    ULONG received = 0;
    NTSTATUS status = SendRequest(request, (USHORT)(cs << 8 | ch), bytes, 2, &received);
    if (!NT_SUCCESS(status)) return status;
    *isByte = received == 1 && IsTone(cs);
    return received == 2 || *isByte ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CUac1FixedRangeFeatureUnit::GetLevel(ULONG cs, ULONG channelIndex, LONG* level) {
    ULONG ch = 0;
    NTSTATUS status = LevelChannel(cs, channelIndex, &ch);
    // A NULL level is reported only after the channel was found valid; an earlier failure keeps
    // its own status.
    if (!NT_SUCCESS(status) || level == NULL) return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
    UCHAR bytes[2] = {0, 0};
    // ToneReadAsByte picks the one-byte read; GetLevelBytes may still switch to it when the device
    // answers a tone with one byte.
    bool byte = IsTone(cs) && m_Row->ToneReadAsByte;
    status = GetLevelBytes(UAC1_FU_GET_CUR_LEVEL, cs, ch, bytes, &byte);
    if (!NT_SUCCESS(status)) return status;
    if (byte) {
        *level = (LONG)(signed char)bytes[0] * kByteUnit;
        return status;
    }
    // The device word is little-endian.
    const USHORT value = (USHORT)(bytes[0] | bytes[1] << 8);
    *level = value == kDeviceMinusInfinity ? LEVEL_MINUS_INFINITY : m_Row->ToLevel((SHORT)value);
    return status;
}

NTSTATUS CUac1FixedRangeFeatureUnit::SetLevel(ULONG cs, ULONG channelIndex, LONG level) {
    ULONG ch = 0;
    NTSTATUS status = LevelChannel(cs, channelIndex, &ch);
    if (!NT_SUCCESS(status)) return status;
    // Writes use ToneAsByte, which may differ from the flag used for reads. The level is floored
    // to quarter-dB steps, so -0x10000 becomes -4 and is sent as 0xFC.
    if (IsTone(cs) && m_Row->ToneAsByte) {
        UCHAR byte = (UCHAR)FloorDiv(level, kByteUnit);
        return SendRequest(UAC1_FU_SET_CUR_LEVEL, (USHORT)(cs << 8 | ch), &byte, 1);
    }
    const USHORT value = level == LEVEL_MINUS_INFINITY ? kDeviceMinusInfinity : m_Row->ToDevice(level);
    UCHAR bytes[2] = {(UCHAR)value, (UCHAR)(value >> 8)};
    return SendRequest(UAC1_FU_SET_CUR_LEVEL, (USHORT)(cs << 8 | ch), bytes, 2);
}

// The three range requests must succeed (family B's tone controls may
// answer their one byte); their answers count only for family A's tone
// controls.
NTSTATUS CUac1FixedRangeFeatureUnit::GetLevelRange(ULONG cs, LONG* maximum, LONG* minimum, LONG* step) {
    if (maximum == NULL || minimum == NULL || step == NULL || m_Descriptor == NULL ||
        m_Descriptor[2] != kFeatureUnitSubtype)
        return STATUS_INVALID_PARAMETER;
    ULONG count = 0;
    NTSTATUS status = GetLevelChannelCount(cs, &count);
    if (!NT_SUCCESS(status)) return status;
    ULONG ch = 0;
    // The first channel from 1 upward that lists the control is queried. If none does, ch stays 0
    // and the master channel is asked.
    for (ULONG k = 1; k <= count && ch == 0; ++k)
        if (EntryHasControl(cs, k)) ch = k;
    const bool byte = IsTone(cs) && m_Row->ToneAsByte;
    const UAC_REQUEST requests[3] = {UAC1_FU_GET_MAX, UAC1_FU_GET_MIN, UAC1_FU_GET_RES};
    LONG values[3];
    for (ULONG i = 0; i < 3; ++i) {
        UCHAR bytes[2] = {0, 0};
        bool oneByte = byte;
        status = GetLevelBytes(requests[i], cs, ch, bytes, &oneByte);
        if (!NT_SUCCESS(status)) return status;
        // Each answer is read as a signed byte in quarter dB. These values are used only when tone
        // controls are written as bytes.
        values[i] = (LONG)(signed char)bytes[0] * kByteUnit;
    }
    *maximum = byte ? values[0] : m_Row->Maximum;
    *minimum = byte ? values[1] : m_Row->Minimum;
    *step = byte ? values[2] : m_Row->Step;
    return STATUS_SUCCESS;
}

// ---- terminals ---------------------------------------------------------------------

NTSTATUS CUac1ChipInputTerminal::CreateNodes(IAudioHal* builder) {
    if (builder == NULL || m_Descriptor == NULL) return STATUS_INVALID_PARAMETER;
    // An input terminal takes no source. Its pin node gets endpoint capabilities looked up for the
    // endpoint type mapped from the terminal type.
    NTSTATUS status = TakeIdentity(0, NULL);
    if (!NT_SUCCESS(status)) return status;
    ULONG nextId = builder->GetUnitCount();
    ENDPOINT_CAPS caps = {};
    builder->GetEndpointCapabilities(TRUE, InputTerminalTypeToEndpointType(TerminalType()), &caps);
    IUnknown* self = static_cast<ITerminal*>(this);
    // The lambda holds caps by reference, so it must run within this call while caps is alive.
    return CreateNode<CInputPinNode>(builder, m_NodeTag, &nextId, false,
                                     [self, &caps](CInputPinNode* pin) { return pin->InitFromEntity(self, &caps); });
}

NTSTATUS CUac1ChipOutputTerminal::CreateNodes(IAudioHal* builder) {
    if (builder == NULL || m_Descriptor == NULL) return STATUS_INVALID_PARAMETER;
    // An output terminal's source id sits at descriptor byte 7.
    NTSTATUS status = TakeIdentity(1, m_Descriptor + kOutputSourceOffset);
    if (!NT_SUCCESS(status)) return status;
    ULONG nextId = builder->GetUnitCount();
    // One type entry is kept, and the current type is stored in the cached word before it is read
    // back to query capabilities for the pin.
    status = AllocTypeArrays(1);
    if (!NT_SUCCESS(status)) return status;
    m_TypeList[0].UsbType = TerminalType();
    m_TypeList[0].Type = OutputTerminalTypeToEndpointType(TerminalType());
    m_CurrentType.Set(m_TypeList[0].Type);
    ENDPOINT_CAPS caps = {};
    builder->GetEndpointCapabilities(FALSE, m_CurrentType.Get(), &caps);
    IUnknown* self = static_cast<ITerminal*>(this);
    return CreateNode<COutputPinNode>(
        builder, m_NodeTag, &nextId, false,
        [self, &caps](COutputPinNode* pin) { return pin->InitFromEntity(self, &caps); }, (ULONG)0);
}
