// UAC 1.0 feature unit entity.
#include "topology/uac1_feature_unit.h"

#include "nt/pool.h"
#include "topology/level_nodes.h"
#include "topology/switch_nodes.h"

namespace {
// Subtype that Init checks, and that ChannelCount and GetLevelRange check again before they read
// the control entries.
constexpr UCHAR kFeatureUnitSubtype = 6;
// bmaControls(0) starts here, and entry k lies at 6 + k × bControlSize; with size 2, entry 2 is
// bytes 10 and 11.
constexpr ULONG kControlsOffset = 6;
constexpr ULONG kControlSizeOffset = 5;
// bSourceID, the single source that BeginNodes hands to TakeIdentity.
constexpr ULONG kSourceIdOffset = 4;
// bLength, type, subtype, id, source, control size and iFeature.
constexpr ULONG kFixedBytes = 7;
// The only vendor control size whose entries the presence tests decode bit by bit.
constexpr ULONG kVendorControlSize = 2;
constexpr ULONG kMemLengthBytes = 2;

// Little-endian read: bytes 0x34, 0x12 give 0x1234.
ULONG Le16(const BYTE* p) { return (ULONG)p[0] | (ULONG)p[1] << 8; }

// Bass, mid and treble are one signed byte of 1/4 dB; every other level
// two bytes of 1/256 dB.
bool IsByteLevel(ULONG cs) { return cs == UAC_CS_BASS || cs == UAC_CS_MID || cs == UAC_CS_TREBLE; }

// Bit of a control selector in an entry: cs - 1, vendor selectors by
// (cs AND 0x7F) - 1; 32 for selectors that have no bit.
ULONG ControlBit(ULONG cs) {
    // Example: 0x8B keeps 0x0B = 11 and so bit 10 of a vendor entry; volume (2) gives bit 1; 0x00
    // and 0x80 both give number 0 and so 32.
    const ULONG number = cs >= 0x80 ? (cs & 0x7F) : cs;
    return number >= 1 && number <= 16 ? number - 1 : 32;
}

// Device channels 5, 6 and 7, 8 are exchanged.
ULONG ExchangeChannel(ULONG idx) {
    // DeviceChannel applies this to the entry index. With eight channels, logical index 4 is entry
    // 5 and is addressed as device channel 7; index 6 (entry 7) becomes 5. GetLevelRange does not
    // apply it.
    switch (idx) {
    case 5: return 7;
    case 6: return 8;
    case 7: return 5;
    case 8: return 6;
    default: return idx;
    }
}
}  // namespace

// The vendor block starts absent, and only ReadVendorBlock sets it.
CUacFeatureUnit::CUacFeatureUnit(PUNKNOWN outer, ULONG index)
    : CUacEntity(outer, index), m_VendorBlock(NULL), m_VendorLength(0) {}

CUacFeatureUnit::~CUacFeatureUnit() {
    // A unit built by InitSimple, or whose vendor read was refused, holds no block here.
    if (m_VendorBlock != NULL) {
        ExFreePoolWithTag(m_VendorBlock, UAC1_NODE_TAG);
    }
}

// The entity's own interfaces come first. Only when the base refuses and out is non-NULL are
// IBoolControl and ILevelControl tried; anything else gets STATUS_INVALID_PARAMETER.
NTSTATUS CUacFeatureUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    NTSTATUS status = CUacEntity::NonDelegatingQueryInterface(iid, out);
    if (NT_SUCCESS(status) || out == NULL) {
        return status;
    }
    if (IsEqualGUID(iid, IID_IBoolControl)) {
        return ReturnInterface(static_cast<IBoolControl*>(this), out);
    }
    if (IsEqualGUID(iid, IID_ILevelControl)) {
        return ReturnInterface(static_cast<ILevelControl*>(this), out);
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CUacFeatureUnit::Init(const BYTE* descriptor, IUnknown* device, IAudioHal* builder) {
    NTSTATUS status = CheckEntityDescriptor(descriptor, device, builder, kFeatureUnitSubtype,
                                            kControlsOffset);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Checked before SetDescriptor keeps the descriptor, so EntryCount never divides by zero and
    // always finds at least bmaControls(0).
    status = CheckControlLayout(descriptor, device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = SetDescriptor(descriptor, device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Its status is ignored, and it runs before CreateNodes because HasControl reads the block for
    // 0x8B and 0x8C. Without a block, every vendor selector counts as absent and no vendor node is
    // made.
    ReadVendorBlock();
    status = CreateNodes(builder);
    if (NT_SUCCESS(status)) {
        // Nodes are chained only once all of them exist; a failed CreateNodes skips this.
        ChainNodes();
    }
    return status;
}

// m_VendorBlock stays NULL here, so HasControl and ChannelCount treat every vendor selector as
// absent.
NTSTATUS CUacFeatureUnit::InitSimple(const BYTE* descriptor, IUnknown* device, IAudioHal* builder) {
    NTSTATUS status = CheckEntityDescriptor(descriptor, device, builder, kFeatureUnitSubtype, kControlsOffset);
    if (NT_SUCCESS(status)) status = CheckControlLayout(descriptor, device);
    if (NT_SUCCESS(status)) status = SetDescriptor(descriptor, device);
    if (NT_SUCCESS(status)) status = CreateNodes(builder);
    if (NT_SUCCESS(status)) ChainNodes();
    return status;
}

NTSTATUS CUacFeatureUnit::CheckControlLayout(const BYTE* descriptor, IUnknown* device) {
    const ULONG controlSize = descriptor[kControlSizeOffset];
    // Example: bControlSize 2 needs bLength of at least 9, which holds just bmaControls(0) and
    // iFeature; bControlSize 0 or 3 is refused whatever the length.
    if ((controlSize != 1 && controlSize != 2) || descriptor[0] < kFixedBytes + controlSize) {
        LogEntityRefusal(descriptor, device, "bControlSize must be 1 or 2 and bmaControls(0) present");
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// GET_MEM of the block length, then of the block. What counts is the least
// of that length, the bytes the device delivered and the block's own L;
// a block shorter than 19 bytes is dropped (the vendor controls are then
// absent, as when the device delivers none).
NTSTATUS CUacFeatureUnit::ReadVendorBlock() {
    UCHAR lengthBytes[kMemLengthBytes];
    // wValue 0, and the reply is read into two bytes as a little-endian length.
    NTSTATUS status = SendRequest(UAC1_FU_GET_MEM_LENGTH, 0, lengthBytes, sizeof(lengthBytes));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const ULONG announced = Le16(lengthBytes);
    // A block announced shorter than 19 bytes cannot reach its first entry, so nothing is
    // allocated.
    if (announced < UAC1_VENDOR_BLOCK_ENTRIES_OFFSET) {
        return STATUS_UNSUCCESSFUL;
    }
    BYTE* block = static_cast<BYTE*>(ExAllocatePoolWithTag(NonPagedPoolNx, announced, UAC1_NODE_TAG));
    if (block == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG received = 0;
    // The buffer has the announced size; received can be less.
    status = SendRequest(UAC1_FU_GET_MEM, 0, block, announced, &received);
    ULONG usable = received;
    // L is only read when both of its bytes, 16 and 17, were delivered. Example: announced 40,
    // received 30, L 25 gives usable 25; L 60 leaves usable at 30.
    if (NT_SUCCESS(status) && usable >= UAC1_VENDOR_BLOCK_LENGTH_OFFSET + 2) {
        const ULONG own = Le16(block + UAC1_VENDOR_BLOCK_LENGTH_OFFSET);
        usable = own < usable ? own : usable;
    }
    // Every refusal frees the block here, so m_VendorBlock is either NULL or holds at least 19
    // usable bytes.
    if (!NT_SUCCESS(status) || usable < UAC1_VENDOR_BLOCK_ENTRIES_OFFSET) {
        ExFreePoolWithTag(block, UAC1_NODE_TAG);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    m_VendorBlock = block;
    m_VendorLength = usable;
    return STATUS_SUCCESS;
}

ULONG CUacFeatureUnit::EntryCount() const {
    if (m_Descriptor == NULL) {
        return 0;
    }
    // Trailing bytes that fill no whole entry are dropped: bLength 12 with size 2 gives (12 - 7) /
    // 2 = 2 entries, the master and channel 1.
    return (m_Descriptor[0] - kFixedBytes) / m_Descriptor[kControlSizeOffset];
}

ULONG CUacFeatureUnit::EntryBits(ULONG entry) const {
    const ULONG size = m_Descriptor[kControlSizeOffset];
    // Callers keep entry below EntryCount. A one-byte entry carries bits 0 to 7 only, so a
    // selector above 8 is never present when bControlSize is 1.
    const BYTE* p = m_Descriptor + kControlsOffset + entry * size;
    return size == 1 ? p[0] : Le16(p);
}

ULONG CUacFeatureUnit::VendorEntryCount() const {
    if (m_VendorBlock == NULL) {
        return 0;
    }
    // Example: m_VendorLength 25 gives (25 - 19) / 2 = 3 vendor entries.
    return (m_VendorLength - UAC1_VENDOR_BLOCK_ENTRIES_OFFSET) / kVendorControlSize;
}

ULONG CUacFeatureUnit::VendorEntryBits(ULONG entry) const {
    // Vendor entry k starts at 19 + 2k.
    return Le16(m_VendorBlock + UAC1_VENDOR_BLOCK_ENTRIES_OFFSET + entry * kVendorControlSize);
}

BOOLEAN CUacFeatureUnit::EntryHasControl(ULONG cs, ULONG entry) const {
    // bit is only shifted by after bit < 32 is confirmed, because shifting a 32-bit value by 32 is
    // undefined.
    const ULONG bit = ControlBit(cs);
    if (cs >= 0x80) {
        // Reads the block without a NULL test; HasControl and ChannelCount refuse a NULL block
        // before they get here, and DeviceChannel and GetLevelRange pass through ChannelCount
        // first.
        if (m_VendorBlock[UAC1_VENDOR_BLOCK_SIZE_OFFSET] != kVendorControlSize) {
            return TRUE;
        }
        return entry < VendorEntryCount() && bit < 32 && (VendorEntryBits(entry) >> bit & 1) != 0;
    }
    return entry < EntryCount() && bit < 32 && (EntryBits(entry) >> bit & 1) != 0;
}

BOOLEAN CUacFeatureUnit::HasControl(ULONG cs) {
    // The master entry 0 is included in the walk below, so a control present only for the whole
    // cluster still makes this TRUE.
    if (m_Descriptor == NULL || (cs >= 0x80 && m_VendorBlock == NULL)) {
        return FALSE;
    }
    // A block of another control size reports no vendor control here, although EntryHasControl
    // would pass each of its entries.
    if (cs >= 0x80 && m_VendorBlock[UAC1_VENDOR_BLOCK_SIZE_OFFSET] != kVendorControlSize) {
        return FALSE;
    }
    const ULONG entries = cs >= 0x80 ? VendorEntryCount() : EntryCount();
    for (ULONG k = 0; k < entries; ++k) {
        if (EntryHasControl(cs, k)) {
            return TRUE;
        }
    }
    return FALSE;
}

NTSTATUS CUacFeatureUnit::ChannelCount(ULONG cs, ULONG* count) {
    // The descriptor must still be a class-specific feature unit before any entry is read.
    if (count == NULL || m_Descriptor == NULL || m_Descriptor[1] != UAC_CS_INTERFACE ||
        m_Descriptor[2] != kFeatureUnitSubtype) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG entries = EntryCount();
    if (cs >= 0x80) {
        if (m_VendorBlock == NULL) {
            return STATUS_INVALID_PARAMETER;
        }
        // A block of another control size gives 0 entries, which ends in STATUS_UNSUCCESSFUL
        // below.
        entries = m_VendorBlock[UAC1_VENDOR_BLOCK_SIZE_OFFSET] == kVendorControlSize ? VendorEntryCount() : 0;
    }
    const ULONG bit = ControlBit(cs);
    // Vendor bits use slots 16 to 31, so 0x8B uses slot 26. A selector without a bit gets no slot
    // and is counted again on every call.
    CCachedWord* cached = bit < 16 ? &m_Counts[(cs >= 0x80 ? 16 : 0) + bit] : NULL;
    const ULONG n = CountOnce(cached, [&] {
        ULONG found = 0;
        // Only channel entries 1 and up are counted. Example: entries {mute, mute|volume,
        // mute|volume} give volume 2 and mute 2; entries {volume, 0, 0} give volume 1, the master
        // alone.
        for (ULONG k = 1; k < entries; ++k) {
            found += EntryHasControl(cs, k) ? 1 : 0;
        }
        if (found == 0 && entries != 0 && EntryHasControl(cs, 0)) {
            found = 1;
        }
        return found;
    });
    *count = n;
    // *count is written even on failure; 0 means no entry has the control.
    return n >= 1 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CUacFeatureUnit::GetBoolChannelCount(ULONG cs, ULONG* count) { return ChannelCount(cs, count); }

NTSTATUS CUacFeatureUnit::GetLevelChannelCount(ULONG cs, ULONG* count) { return ChannelCount(cs, count); }

NTSTATUS CUacFeatureUnit::DeviceChannel(ULONG cs, ULONG channelIndex, ULONG* channel) {
    ULONG count = 0;
    NTSTATUS status = ChannelCount(cs, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (channelIndex >= count) {
        return STATUS_INVALID_PARAMETER;
    }
    // With several channels, index i is entry i + 1, so index 0 is channel 1. With one, index 0 is
    // first tried as the master entry 0.
    ULONG idx = count > 1 ? channelIndex + 1 : channelIndex;
    if (!EntryHasControl(cs, idx)) {
        // A control present only on channel 1 and not on channel 0.
        if (count != 1 || !EntryHasControl(cs, idx + 1)) {
            return STATUS_INVALID_PARAMETER;
        }
        ++idx;
    }
    *channel = ExchangeChannel(idx);
    return STATUS_SUCCESS;
}

NTSTATUS CUacFeatureUnit::GetBool(ULONG cs, ULONG channelIndex, UCHAR* value) {
    ULONG ch = 0;
    NTSTATUS status = DeviceChannel(cs, channelIndex, &ch);
    // value is checked after the channel mapping, so an index with no channel reports that status
    // first.
    if (!NT_SUCCESS(status) || value == NULL) {
        return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
    }
    UCHAR byte = 0;
    // wValue carries the selector in the high byte and the device channel in the low byte: mute
    // (1) on channel 2 gives 0x0102.
    status = SendRequest(UAC1_FU_GET_CUR_SWITCH, (USHORT)(cs << 8 | ch), &byte, 1);
    if (NT_SUCCESS(status)) {
        *value = byte;
    }
    return status;
}

NTSTATUS CUacFeatureUnit::SetBool(ULONG cs, ULONG channelIndex, UCHAR value) {
    ULONG ch = 0;
    NTSTATUS status = DeviceChannel(cs, channelIndex, &ch);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return SendRequest(UAC1_FU_SET_CUR_SWITCH, (USHORT)(cs << 8 | ch), &value, 1);
}

NTSTATUS CUacFeatureUnit::GetLevel(ULONG cs, ULONG channelIndex, LONG* level) {
    ULONG ch = 0;
    NTSTATUS status = DeviceChannel(cs, channelIndex, &ch);
    if (!NT_SUCCESS(status) || level == NULL) {
        return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
    }
    UCHAR bytes[2];
    // Bass, mid and treble read one byte; every other level reads two, low byte first.
    const ULONG width = IsByteLevel(cs) ? 1 : 2;
    status = SendRequest(UAC1_FU_GET_CUR_LEVEL, (USHORT)(cs << 8 | ch), bytes, width);
    if (NT_SUCCESS(status)) {
        *level = width == 1 ? DeviceByteToLevel(bytes[0]) : DeviceWordToLevel((USHORT)Le16(bytes));
    }
    return status;
}

NTSTATUS CUacFeatureUnit::SetLevel(ULONG cs, ULONG channelIndex, LONG level) {
    ULONG ch = 0;
    NTSTATUS status = DeviceChannel(cs, channelIndex, &ch);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UCHAR bytes[2];
    ULONG width = 1;
    if (IsByteLevel(cs)) {
        bytes[0] = LevelToDeviceByte(level);
    } else {
        const USHORT word = LevelToDeviceWord(level);
        // Low byte first, matching Le16 in GetLevel.
        bytes[0] = (UCHAR)word;
        bytes[1] = (UCHAR)(word >> 8);
        width = 2;
    }
    return SendRequest(UAC1_FU_SET_CUR_LEVEL, (USHORT)(cs << 8 | ch), bytes, width);
}

NTSTATUS CUacFeatureUnit::GetLevelRange(ULONG cs, LONG* maximum, LONG* minimum, LONG* step) {
    if (maximum == NULL || minimum == NULL || step == NULL || m_Descriptor == NULL ||
        m_Descriptor[2] != kFeatureUnitSubtype) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG count = 0;
    NTSTATUS status = ChannelCount(cs, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const bool vendorSized = cs < 0x80 || m_VendorBlock[UAC1_VENDOR_BLOCK_SIZE_OFFSET] == kVendorControlSize;
    ULONG ch = 0;
    // Asks the first entry from 1 to count that has the control. When none has it, ch stays 0 and
    // the master is asked.
    for (ULONG k = 1; k <= count && ch == 0; ++k) {
        ch = vendorSized && EntryHasControl(cs, k) ? k : 0;
    }
    const UAC_REQUEST requests[3] = {UAC1_FU_GET_MAX, UAC1_FU_GET_MIN, UAC1_FU_GET_RES};
    const ULONG width = IsByteLevel(cs) ? 1 : 2;
    LONG values[3];
    // MAX, MIN and RES are asked in that order. The first failure returns at once and writes none
    // of the three outputs.
    for (ULONG i = 0; i < 3; ++i) {
        UCHAR bytes[2];
        status = SendRequest(requests[i], (USHORT)(cs << 8 | ch), bytes, width);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        values[i] = width == 1 ? DeviceByteToLevel(bytes[0]) : DeviceWordToLevel((USHORT)Le16(bytes));
    }
    *maximum = values[0];
    *minimum = values[1];
    *step = values[2];
    return STATUS_SUCCESS;
}

NTSTATUS CUacFeatureUnit::CreateNodes(IAudioHal* builder) {
    // Nodes are allocated with m_NodeTag, which starts as UAC1_NODE_TAG.
    return CreateNodesWithTag(builder, m_NodeTag);
}

NTSTATUS CUacFeatureUnit::BeginNodes(IAudioHal* builder, ULONG* nextId) {
    if (builder == NULL || m_Descriptor == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = TakeIdentity(1, m_Descriptor + kSourceIdOffset);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *nextId = builder->GetUnitCount();
    // Tested after TakeIdentity, so a unit without mute has already taken its identity when it is
    // refused.
    if (!HasControl(UAC_CS_MUTE)) {
        LogEntityRefusal(m_Descriptor, m_Device, "a feature unit needs a mute control");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUacFeatureUnit::CreateNodesWithTag(IAudioHal* builder, ULONG tag) {
    ULONG nextId = 0;
    NTSTATUS status = BeginNodes(builder, &nextId);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A failed mute node is not tested here; the loop condition below stops before any optional
    // node.
    status = CreateControlNode(builder, UAC_CS_MUTE, tag, &nextId);
    // The optional nodes in their order, each only where the unit has it.
    const ULONG order[] = {UAC_CS_VOLUME, UAC_CS_BASS,     UAC_CS_MID,             UAC_CS_TREBLE,
                           UAC_CS_AGC,    UAC_CS_LOUDNESS, UAC_CS_VENDOR_SWITCH_B, UAC_CS_VENDOR_SWITCH_C};
    for (ULONG i = 0; i < sizeof(order) / sizeof(order[0]) && NT_SUCCESS(status); ++i) {
        if (HasControl(order[i])) {
            status = CreateControlNode(builder, order[i], tag, &nextId);
        }
    }
    return status;
}

// The node of one control, bound to this entity. Only the mute node is
// required: the others are skipped when there is no memory for them.
NTSTATUS CUacFeatureUnit::CreateControlNode(IAudioHal* builder, ULONG cs, ULONG tag, ULONG* nextId) {
    // Every node receives the entity as IUnknown through its IBoolControl base, level nodes
    // included.
    IUnknown* self = static_cast<IBoolControl*>(this);
    PDEVICE_OBJECT settings = builder->GetDeviceObject();
    const bool optional = cs != UAC_CS_MUTE;
    auto boolInit = [self, cs, settings](CBoolNode* node) { return node->InitFromEntity(self, cs, settings); };
    auto levelInit = [self, cs, settings](CLevelNode* node) { return node->InitFromEntity(self, cs, settings); };
    switch (cs) {
    case UAC_CS_MUTE:
        return CreateNode<CMuteNode>(builder, tag, nextId, optional, boolInit);
    case UAC_CS_VOLUME:
        return CreateNode<CVolumeNode>(builder, tag, nextId, optional, levelInit);
    case UAC_CS_BASS:
        return CreateNode<CBassNode>(builder, tag, nextId, optional, levelInit);
    case UAC_CS_MID:
        return CreateNode<CMidNode>(builder, tag, nextId, optional, levelInit);
    case UAC_CS_TREBLE:
        return CreateNode<CTrebleNode>(builder, tag, nextId, optional, levelInit);
    case UAC_CS_AGC:
        return CreateNode<CAgcNode>(builder, tag, nextId, optional, boolInit);
    case UAC_CS_LOUDNESS:
        return CreateNode<CLoudnessNode>(builder, tag, nextId, optional, boolInit);
    // Any selector other than the seven standard ones goes to the virtual CreateVendorNode, which
    // a derived class can replace.
    default:
        return CreateVendorNode(builder, cs, tag, nextId);
    }
}

NTSTATUS CUacFeatureUnit::CreateVendorNode(IAudioHal* builder, ULONG cs, ULONG tag, ULONG* nextId) {
    IUnknown* self = static_cast<IBoolControl*>(this);
    PDEVICE_OBJECT settings = builder->GetDeviceObject();
    // Vendor switch nodes are always optional, and they are set up through Init rather than
    // InitFromEntity.
    return CreateNode<CVendorSwitchNode>(builder, tag, nextId, true, [self, cs, settings](CVendorSwitchNode* node) {
        return node->Init(self, cs, settings);
    });
}
