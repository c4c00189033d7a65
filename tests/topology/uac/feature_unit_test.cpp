// The UAC 1.0 feature unit: which device channel a logical channel
// reaches, the nodes it creates, the vendor control block, and
// descriptors too short for what they claim.
#include <algorithm>

#include "sim/pool.h"
#include "tests/topology/uac/uac_fixture.h"
#include "topology/level_nodes.h"
#include "topology/switch_nodes.h"
#include "topology/uac1_feature_unit.h"

namespace uactest {
namespace {

// This id is not among the simulated device's units, so every request sent to it stalls and the
// log shows exactly which channel was asked.
constexpr UCHAR kUnknownId = 0x33;

// Feature unit 2 on 8 channels: master mute, bass, treble, AGC and
// loudness; volume on channels 1 to 8.
simusb::DescriptorSet BuildEightChannelDevice() {
    simusb::ConfigBuilder c;
    // There are nine entries, the master plus the eight channels of terminal 1. 0x0002 is the UAC
    // 1.0 volume bit, so each channel has volume; the master entry is overwritten just below.
    std::vector<USHORT> controls(9, 0x0002);
    // These are UAC 1.0 bits 0, 2, 4, 6 and 9: mute, bass, treble, AGC and loudness, all on the
    // master only.
    controls[0] = 0x0001 | 0x0004 | 0x0010 | 0x0040 | 0x0200;
    c.Configuration()
        .Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL, 0)
        .Uac1Header({})
        .Uac1InputTerminal(1, 0x0101, 8, 0x063F)
        .Uac1FeatureUnit(2, 1, 2, controls)
        .Uac1OutputTerminal(3, 0x0301, 2);
    // BuildTestDevice supplies the rest of the device; only the configuration descriptor is
    // replaced by the one built here.
    simusb::DescriptorSet set = BuildTestDevice();
    set.configuration = c.Build();
    return set;
}

// A vendor control block of `length` bytes whose L field says `field`,
// control size `size`, entry 0 with the switches 0x8B and 0x8C.
Bytes VendorBlock(size_t length, ULONG field, UCHAR size = 2) {
    // The block is built with at least 21 bytes so bytes 16 to 20 can be written, then cut to
    // `length`. A shorter block therefore loses the tail of these fields.
    Bytes block(std::max<size_t>(length, 21), 0x5A);
    // The L field is little-endian, low byte first.
    block[16] = (uint8_t)field;
    block[17] = (uint8_t)(field >> 8);
    block[18] = size;
    // Bytes 19 and 20 hold entry 0, low byte first, sized for the default control size of 2.
    block[19] = 0x00;
    block[20] = 0x0C;
    block.resize(length);
    return block;
}

class FeatureUnitTest : public UacTest {
protected:
    simusb::DescriptorSet Descriptors() override { return BuildEightChannelDevice(); }

    // Returns the node kinds of an entity in node order. The vector is empty when the entity is
    // absent or refuses its node count, so a comparison against the expected kinds fails instead
    // of crashing.
    std::vector<ULONG> NodeKinds(UCHAR entityId) {
        std::vector<ULONG> kinds;
        ULONG count = 0;
        CUacEntity* entity = Entity(entityId);
        if (entity == nullptr || !NT_SUCCESS(entity->GetNodeCount(&count))) return kinds;
        for (ULONG i = 0; i < count; ++i) {
            IUacUnit* node = nullptr;
            entity->GetNode(i, &node);
            kinds.push_back(node->GetKind());
        }
        return kinds;
    }
};

// ---- channel selection, on a unit the device does not know ----

struct ChannelCase {
    const char* name;
    UCHAR controlSize;
    std::vector<USHORT> controls;  // entry 0 first
    UCHAR iFeature;
    ULONG cs, index;
    // With -1, the unit must refuse with `status` and send nothing. Otherwise exactly one request
    // must carry this channel, and the status goes unchecked because the device stalls.
    int channel;  // the request's channel, or -1: no request
    NTSTATUS status;
};

// Lets gtest name the case in failure messages.
void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

// A feature unit the device does not know (every request stalls), fed by
// unit 1, with these control entries (entry 0 first).
class UnknownUnitTest : public UacTest {
protected:
    // MakeUnit gave the unit its own reference; it is released before the fixture tears down the
    // model.
    void TearDown() override {
        if (unit) unit->Release();
        UacTest::TearDown();
    }
    void MakeUnit(UCHAR controlSize, const std::vector<USHORT>& controls, UCHAR iFeature = 0) {
        // This is the feature unit body after bUnitID: bSourceID 1, bControlSize, the entries low
        // byte first, then iFeature.
        Bytes rest{1, controlSize};
        for (USHORT e : controls) {
            rest.push_back((uint8_t)e);
            if (controlSize == 2) rest.push_back((uint8_t)(e >> 8));
        }
        rest.push_back(iFeature);
        descriptor = Descriptor(6, kUnknownId, rest);
        // Only SetDescriptor is run on the unit, not the model's Init, so no nodes are built and
        // only the unit's requests are tested.
        unit = new (NonPagedPoolNx, UAC1_NODE_TAG) CUacFeatureUnit(NULL, 0);
        unit->AddRef();
        ASSERT_EQ(unit->SetDescriptor(descriptor.data(), static_cast<IAudioHal*>(m_Model)), STATUS_SUCCESS);
        // Drops whatever SetDescriptor sent, so each test sees only its own requests.
        ClearLog();
    }
    Bytes descriptor;
    CUacFeatureUnit* unit = nullptr;
};

class ChannelTest : public UnknownUnitTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(ChannelTest, LogicalIndexToDeviceChannel) {
    const ChannelCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(MakeUnit(c.controlSize, c.controls, c.iFeature));
    LONG level = 0x1234;
    UCHAR value = 0x56;
    // Mute goes through GetBool and every other control through GetLevel. Both outputs start at
    // sentinels, so a write on failure shows up.
    NTSTATUS status = c.cs == UAC_CS_MUTE ? unit->GetBool(c.cs, c.index, &value) : unit->GetLevel(c.cs, c.index, &level);
    auto log = Log();
    if (c.channel < 0) {
        EXPECT_EQ(status, c.status);
        EXPECT_TRUE(log.empty());
    } else {
        ASSERT_EQ(log.size(), 1u);
        // The control selector is in the high byte of wValue and the device channel in the low
        // byte, as in UAC 1.0 requests.
        EXPECT_EQ(log[0].setup.wValue, (USHORT)(c.cs << 8 | c.channel));
    }
    EXPECT_EQ(level, 0x1234);  // the device stalls: outputs untouched
    EXPECT_EQ(value, 0x56);
}

// With two channels, logical 0 and 1 reach device channels 1 and 2. Volume only on the master maps
// logical 0 to channel 0. A channel without the control ends the count, so GapAfterChannelOne has
// one channel. With eight channels, logical 0 to 3 reach 1 to 4, logical 4 and 5 reach 7 and 8,
// and logical 6 and 7 reach 5 and 6.
INSTANTIATE_TEST_SUITE_P(
    Channels, ChannelTest,
    ::testing::Values(
        ChannelCase{"TwoChannelsFirst", 1, {0x01, 0x02, 0x02}, 0xFF, UAC_CS_VOLUME, 0, 1, 0},
        ChannelCase{"TwoChannelsSecond", 1, {0x01, 0x02, 0x02}, 0xFF, UAC_CS_VOLUME, 1, 2, 0},
        ChannelCase{"IFeatureIsNoEntry", 1, {0x03, 0x00, 0x00}, 0x02, UAC_CS_VOLUME, 1, -1, STATUS_INVALID_PARAMETER},
        ChannelCase{"OnlyChannelZero", 1, {0x03, 0x01, 0x01}, 0, UAC_CS_VOLUME, 0, 0, 0},
        ChannelCase{"OnlyChannelOne", 1, {0x01, 0x02, 0x00}, 0, UAC_CS_VOLUME, 0, 1, 0},
        ChannelCase{"GapAfterChannelOne", 1, {0x01, 0x02, 0x00, 0x02}, 0, UAC_CS_VOLUME, 1, -1, STATUS_INVALID_PARAMETER},
        ChannelCase{"Absent", 1, {0x01, 0x00, 0x00}, 0, UAC_CS_BASS, 0, -1, STATUS_UNSUCCESSFUL},
        ChannelCase{"IndexBeyondCount", 1, {0x01, 0x02, 0x02}, 0, UAC_CS_VOLUME, 2, -1, STATUS_INVALID_PARAMETER},
        ChannelCase{"MuteMaster", 2, {0x0001, 0x0002}, 0, UAC_CS_MUTE, 0, 0, 0},
        ChannelCase{"EightIndex0", 2, {0x1, 2, 2, 2, 2, 2, 2, 2, 2}, 0, UAC_CS_VOLUME, 0, 1, 0},
        ChannelCase{"EightIndex4", 2, {0x1, 2, 2, 2, 2, 2, 2, 2, 2}, 0, UAC_CS_VOLUME, 4, 7, 0},
        ChannelCase{"EightIndex5", 2, {0x1, 2, 2, 2, 2, 2, 2, 2, 2}, 0, UAC_CS_VOLUME, 5, 8, 0},
        ChannelCase{"EightIndex6", 2, {0x1, 2, 2, 2, 2, 2, 2, 2, 2}, 0, UAC_CS_VOLUME, 6, 5, 0},
        ChannelCase{"EightIndex7", 2, {0x1, 2, 2, 2, 2, 2, 2, 2, 2}, 0, UAC_CS_VOLUME, 7, 6, 0}),
    [](const ::testing::TestParamInfo<ChannelCase>& info) { return std::string(info.param.name); });

// The range is asked on the first channel k in 1 .. count that has the
// control, numbered as the descriptor numbers it: unlike the value
// requests, channels 5 and 6 are not exchanged with 7 and 8. The unit has
// volume on channels first .. 2 x first - 1, so that count reaches first.
class RangeChannelTest : public UnknownUnitTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(RangeChannelTest, AskedOnTheFirstChannelWithTheControlAsNumbered) {
    const ULONG first = GetParam();
    // The vector has 2 x first entries: the master with mute only, channels 1 to first - 1 empty,
    // and channels first to 2 x first - 1 with volume. For first = 5 that is ten entries with
    // volume on 5 to 9, and GET_MAX must go to channel 5, not 7.
    std::vector<USHORT> controls(2 * first, 0);
    controls[0] = 0x0001;
    for (ULONG ch = first; ch < 2 * first; ++ch) controls[ch] = 0x0002;
    ASSERT_NO_FATAL_FAILURE(MakeUnit(2, controls));
    LONG maximum = 1, minimum = 2, step = 3;
    EXPECT_FALSE(NT_SUCCESS(unit->GetLevelRange(UAC_CS_VOLUME, &maximum, &minimum, &step)));
    auto log = Log();
    // 0x83 is GET_MAX. Its stall ends GetLevelRange before GET_MIN and GET_RES are sent, and the
    // outputs keep their sentinels.
    ASSERT_EQ(log.size(), 1u);  // GET_MAX, which the device stalls
    EXPECT_EQ(log[0].setup.bRequest, 0x83);
    EXPECT_EQ(log[0].setup.wValue, (USHORT)(UAC_CS_VOLUME << 8 | first));
    EXPECT_EQ(std::vector<LONG>({maximum, minimum, step}), std::vector<LONG>({1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Range, RangeChannelTest, ::testing::Values(1u, 2u, 4u, 5u, 6u, 7u, 8u),
                         [](const ::testing::TestParamInfo<ULONG>& info) {
                             return "Channel" + std::to_string(info.param);
                         });

// ---- the unit on the device ----

TEST_F(FeatureUnitTest, NodesInOrderWithConsecutiveIds) {
    // A 21-byte vendor block whose L field matches adds the two effect nodes at the end of the
    // node list.
    uac().SetMemory(2, VendorBlock(21, 21));
    ASSERT_EQ(BuildAll(), STATUS_SUCCESS);
    EXPECT_EQ(NodeKinds(2), (std::vector<ULONG>{UNIT_KIND_MUTE, UNIT_KIND_VOLUME, UNIT_KIND_BASS, UNIT_KIND_TREBLE,
                                                UNIT_KIND_AGC, UNIT_KIND_LOUDNESS, UNIT_KIND_EFFECT, UNIT_KIND_EFFECT}));
    // The input pin of terminal 1 is unit 0; the unit's nodes follow it,
    // each fed by the one before, the mute by the pin.
    CUacEntity* unit = Entity(2);
    // Node ids run consecutively from 1. Node i has id i + 1 and its single source is id i, so the
    // chain runs from pin 0 through mute to the last effect, and the model finds each node by its
    // id.
    for (ULONG i = 0; i < 8; ++i) {
        IUacUnit* node = nullptr;
        ASSERT_EQ(unit->GetNode(i, &node), STATUS_SUCCESS);
        EXPECT_EQ(node->GetId(), i + 1);
        // `one` tells GetSourceIds there is room for one id; 99 stays if nothing is written.
        ULONG source = 99, one = 1;
        node->GetSourceIds(&one, &source);
        EXPECT_EQ(source, i) << i;
        EXPECT_EQ(Unit(i + 1), node);
    }
    ULONG last = 0;
    EXPECT_EQ(unit->GetLastNodeId(&last), STATUS_SUCCESS);
    EXPECT_EQ(last, 8u);
}

TEST_F(FeatureUnitTest, RangeAskedOnChannelOneAsTheDeviceCountsIt) {
    ASSERT_EQ(BuildAll(), STATUS_SUCCESS);
    int ranges = 0;
    for (const auto& e : Log()) {
        // Only GET_MIN, GET_MAX and GET_RES (0x82 to 0x84) addressed to entity 2, the high byte of
        // wIndex, are counted.
        if ((e.setup.wIndex >> 8) != 2 || e.setup.bRequest < 0x82 || e.setup.bRequest > 0x84) continue;
        ++ranges;
        const UCHAR cs = e.setup.wValue >> 8;
        // Volume exists only on channels 1 to 8, so its range is asked on channel 1. Bass and
        // treble are master controls and are asked on channel 0.
        EXPECT_EQ(e.setup.wValue & 0xFF, cs == UAC_CS_VOLUME ? 1 : 0) << std::hex << e.setup.wValue;
    }
    EXPECT_EQ(ranges, 9);  // max, min and res of volume, bass and treble
}

TEST_F(FeatureUnitTest, LevelEncodingsReachTheDevice) {
    ASSERT_EQ(BuildAll(), STATUS_SUCCESS);
    auto* treble = As<ILevelUnit>(UnitOfKind(UNIT_KIND_TREBLE), IID_ILevelUnit);
    auto* volume = As<ILevelUnit>(UnitOfKind(UNIT_KIND_VOLUME), IID_ILevelUnit);
    ClearLog();
    // 0xFFFC0000 is -4 x 65536, i.e. -4 dB in 1/65536 dB. UAC 1.0 treble is one byte in quarter-dB
    // steps, so the unit sends -16 as 0xF0 on wValue 0x0500.
    EXPECT_EQ(treble->SetValue(0, (LONG)0xFFFC0000), STATUS_SUCCESS);
    EXPECT_EQ(Sets(2, 0x0500), std::vector<Bytes>{Bytes{0xF0}});
    EXPECT_EQ(volume->SetValue(3, LEVEL_MINUS_INFINITY), STATUS_SUCCESS);  // logical 3 is device channel 4
    // Minus infinity goes out as 0x8000, low byte first, on wValue 0x0204: volume, device channel
    // 4.
    EXPECT_EQ(Sets(2, 0x0204), (std::vector<Bytes>{Bytes{0x00, 0x80}}));
    uac().SetValue(2, UAC_CS_VOLUME, 7, -32768);  // logical 4 is device channel 7
    auto* control = As<ILevelControl>(static_cast<IUacUnit*>(Entity(2)), IID_ILevelControl);
    LONG level = 0;
    // The read goes through the entity's ILevelControl, so logical 4 is mapped. The device's
    // -32768 in 1/256 dB is -128 dB, which reads back as -128 x 65536 = 0xFF800000.
    EXPECT_EQ(control->GetLevel(UAC_CS_VOLUME, 4, &level), STATUS_SUCCESS);
    EXPECT_EQ(level, (LONG)0xFF800000);
}

TEST_F(FeatureUnitTest, NoMuteNoNodes) {
    const ULONG before = m_Model->GetUnitCount();
    // bmaControls here are 0x02 and 0x02: volume on the master and channel 1 but no mute. The unit
    // refuses with STATUS_INSUFFICIENT_RESOURCES and no node joins the model.
    EXPECT_EQ(InitEntity(Descriptor(6, 2, {1, 1, 0x02, 0x02, 0})), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(m_Model->GetUnitCount(), before);
}

struct VendorCase {
    const char* name;
    std::optional<Bytes> memory;
    std::optional<ULONG> firstAnswer;  // altered low byte of the length answer
    // When set, the GET_MEM answer at offset 0 is cut to this many bytes.
    std::optional<ULONG> secondShortTo;
    size_t vendorNodes;
};

void PrintTo(const VendorCase& c, std::ostream* os) { *os << c.name; }

class VendorBlockTest : public FeatureUnitTest, public ::testing::WithParamInterface<VendorCase> {};

TEST_P(VendorBlockTest, VendorSwitchesOnlyFromAWholeBlock) {
    const VendorCase& c = GetParam();
    // The block becomes entity 2's memory on the device, which the unit reads with GET_MEM (0x85).
    if (c.memory) uac().SetMemory(2, *c.memory);
    if (c.firstAnswer) {
        simusb::ControlRule rule;
        rule.bRequest = 0x85;
        // Alters the answer to the GET_MEM at wValue 0x0010, which is the read of the L field at
        // offset 16.
        rule.wValue = 0x0010;
        rule.action = simusb::ControlRule::AlterByte;
        rule.offset = 0;
        rule.value = (uint8_t)*c.firstAnswer;
        device().AddControlRule(rule);
    }
    if (c.secondShortTo) {
        simusb::ControlRule rule;
        rule.bRequest = 0x85;
        // Cuts the GET_MEM at offset 0, which reads the whole block.
        rule.wValue = 0x0000;
        rule.action = simusb::ControlRule::Short;
        rule.shortTo = *c.secondShortTo;
        device().AddControlRule(rule);
    }
    ASSERT_EQ(BuildAll(), STATUS_SUCCESS);
    const auto kinds = NodeKinds(2);
    EXPECT_EQ((size_t)std::count(kinds.begin(), kinds.end(), (ULONG)UNIT_KIND_EFFECT), c.vendorNodes);
    size_t vendorRequests = 0;
    // (bmRequestType & 0x60) == 0x40 selects vendor-type requests. Such requests to entity 2 must
    // appear when vendor nodes were built and never otherwise.
    for (const auto& e : Log()) vendorRequests += (e.setup.bmRequestType & 0x60) == 0x40 && (e.setup.wIndex >> 8) == 2;
    EXPECT_EQ(vendorRequests > 0, c.vendorNodes > 0);
}

// An absent block, an L field or first answer below 19, a second read cut to 17 bytes, or a
// control size of 1 gives no vendor nodes. An L field or first answer larger than the block still
// gives both.
INSTANTIATE_TEST_SUITE_P(
    Vendor, VendorBlockTest,
    ::testing::Values(VendorCase{"Whole", VendorBlock(21, 21), std::nullopt, std::nullopt, 2},
                      VendorCase{"Absent", std::nullopt, std::nullopt, std::nullopt, 0},
                      VendorCase{"LengthFieldBelow19", VendorBlock(21, 18), std::nullopt, std::nullopt, 0},
                      VendorCase{"LengthFieldBeyondTheBlock", VendorBlock(21, 40), std::nullopt, std::nullopt, 2},
                      VendorCase{"FirstAnswerLongerThanTheBlock", VendorBlock(21, 21), 200, std::nullopt, 2},
                      VendorCase{"FirstAnswerBelow19", VendorBlock(21, 21), 12, std::nullopt, 0},
                      VendorCase{"SecondReadShort", VendorBlock(40, 40), std::nullopt, 17, 0},
                      VendorCase{"ControlSizeOne", VendorBlock(21, 21, 1), std::nullopt, std::nullopt, 0}),
    [](const ::testing::TestParamInfo<VendorCase>& info) { return std::string(info.param.name); });

TEST_F(FeatureUnitTest, VendorSwitchesUseVendorRequests) {
    uac().SetMemory(2, VendorBlock(21, 21));
    ASSERT_EQ(BuildAll(), STATUS_SUCCESS);
    auto* effect = As<IEffectUnit>(UnitOfKind(UNIT_KIND_EFFECT), IID_IEffectUnit);
    ClearLog();
    // One vendor SET goes out: 0x41 is vendor, interface, host to device. Control 0x8B sits in the
    // high byte of wValue with channel 0, and the fake afterwards holds 1 for 0x8B.
    EXPECT_EQ(effect->SetValue(1), STATUS_SUCCESS);
    auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].setup.bmRequestType, 0x41);
    EXPECT_EQ(log[0].setup.wValue, 0x8B00);
    LONG value = 0;
    EXPECT_TRUE(uac().GetValue(2, 0x8B, 0, &value));
    EXPECT_EQ(value, 1);
}

// ---- descriptors that claim more than they hold ----

struct ShortCase {
    const char* name;
    Bytes descriptor;  // exactly bLength bytes, on the heap
};

void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

class ShortDescriptorTest : public UacTest, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortDescriptorTest, RefusedBeforeAnythingIsAllocatedOrSent) {
    const ShortCase& c = GetParam();
    ClearLog();
    // Each descriptor must be refused before anything is kept: no live UAC_ENTITY_TAG block, no
    // unit in the model, no request in the log.
    EXPECT_EQ(InitEntity(c.descriptor), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sim::PoolLiveBlocks(UAC_ENTITY_TAG), 0);
    EXPECT_EQ(m_Model->GetUnitCount(), 0u);
    EXPECT_TRUE(Log().empty());
}

// The feature cases break bControlSize (0 or 3), the minimum length, or an entry. A UAC 1.0 input
// terminal has 12 bytes and an output terminal 9, so each terminal case is one byte short.
// Selector and mixer cases declare sources they do not carry, or none. LengthTwo ends inside the
// header, and WrongType has descriptor type 0x04 instead of the class-specific 0x24.
INSTANTIATE_TEST_SUITE_P(
    Short, ShortDescriptorTest,
    ::testing::Values(ShortCase{"FeatureControlSizeZero", Descriptor(6, 2, {1, 0, 0x03})},
                      ShortCase{"FeatureControlSizeThree", Descriptor(6, 2, {1, 3, 0x03, 0, 0, 0})},
                      ShortCase{"FeatureBelowSeven", Descriptor(6, 2, {1, 1})},
                      ShortCase{"FeatureEntryCutShort", Descriptor(6, 2, {1, 2, 0x03})},
                      ShortCase{"FeatureNoControlSize", Descriptor(6, 2, {1})},
                      ShortCase{"InputTerminalEleven", Descriptor(2, 1, {0x01, 0x02, 0, 1, 0, 0, 0})},
                      ShortCase{"OutputTerminalEight", Descriptor(3, 3, {0x01, 0x03, 0, 1})},
                      ShortCase{"SelectorCutInItsSources", Descriptor(5, 6, {3, 1, 2})},
                      ShortCase{"SelectorWithoutInputs", Descriptor(5, 6, {0, 0})},
                      ShortCase{"MixerCutShort", Descriptor(4, 9, {2, 1, 2, 2, 3, 0, 0})},
                      ShortCase{"MixerWithoutInputs", Descriptor(4, 9, {0, 2, 3, 0, 0, 0, 0})},
                      ShortCase{"LengthTwo", Bytes{2, 0x24, 6}},
                      ShortCase{"WrongType", Bytes{9, 0x04, 3, 3, 0x01, 0x03, 0, 1, 0}}),
    [](const ::testing::TestParamInfo<ShortCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace uactest
