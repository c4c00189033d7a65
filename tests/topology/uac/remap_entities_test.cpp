// The remapped family's entities and nodes on a simulated device, with a
// recording stand-in for the model's codec registers: level curves and
// scalings both ways, the scaled ranges saturated to 16 bits, the volumes
// of the reference layout turned down and up, tone bytes, the mute LED,
// the OR bit of unit 11, the selectable output terminal and its pins'
// read-back, the selector's codes, descriptors the Inits refuse, and what
// the processed nodes do to a stream.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "stream/engine/dsp_node.h"
#include "tests/topology/uac/fake_entity.h"
#include "tests/topology/uac/uac_fixture.h"
#include "topology/chip_registers_registry.h"
#include "topology/db_curves.h"
#include "topology/jack_info.h"
#include "topology/level_nodes.h"
#include "topology/remap_entities.h"
#include "topology/remap_nodes.h"
#include "topology/switch_nodes.h"
#include "topology/unit_interfaces.h"

namespace uactest {
namespace {

// One register write as the chip registers receive it. Equality compares index, value and mask
// together, so comparing two vectors of writes checks both their content and their order.
struct Write {
    ULONG index;
    USHORT value, mask;
    bool operator==(const Write& o) const { return index == o.index && value == o.value && mask == o.mask; }
};
// Lets gtest print a Write as "{index, value, mask}" in decimal when a vector comparison fails;
// for example {1, 0x10, 0x30} prints as {1, 16, 48}.
void PrintTo(const Write& w, std::ostream* os) { *os << "{" << w.index << ", " << w.value << ", " << w.mask << "}"; }

// Chip registers that only record. Each WriteChipRegister appends its arguments to writes in call
// order and returns result. A test can set result to a failure status to see how the caller treats
// a refused write.
struct RecordingRegisters : IChipRegisters {
    NTSTATUS WriteChipRegister(ULONG index, USHORT value, USHORT mask) override {
        writes.push_back({index, value, mask});
        return result;
    }
    // Grows across a test; tests clear it after setup so that only the writes of the step under
    // test are compared.
    std::vector<Write> writes;
    // Returned by every write. It starts as success, and one test switches it to
    // STATUS_UNSUCCESSFUL partway through.
    NTSTATUS result = STATUS_SUCCESS;
};

// IT 1 -> FU 13 [mute master, volume ch 1, 2] -> OT 3 speaker; FU 11 and
// FU 8 [mute and volume master]; FU 16 [mute]; SU 10 {15, 16}; FU 14
// [mute and treble master].
constexpr UCHAR kLed = 13, kFixedBit = 11, kScaled = 8, kMuteOnly = 16, kSelector = 10, kTerminal = 3, kTone = 14;
// In UAC 1.0 feature-unit control bitmaps, bit 0 is mute and bit 4 is treble, so unit 14's master
// channel offers both.
constexpr UCHAR kMuteTreble = 0x01 | 0x10;

// Builds the body of a UAC 1.0 feature unit descriptor (subtype 6). The body holds the source id
// and bControlSize, then each channel's control bitmap in controlSize bytes (the high byte 0 when
// the size is 2), then a 0 for the string index. For example, source 1, size 1 and controls {0x03,
// 0, 0} give the body {1, 1, 3, 0, 0, 0}.
Bytes FeatureUnit(UCHAR id, UCHAR source, UCHAR controlSize, const std::vector<UCHAR>& controls) {
    Bytes rest{source, controlSize};
    for (UCHAR c : controls) {
        rest.push_back(c);
        if (controlSize == 2) rest.push_back(0);
    }
    rest.push_back(0);
    return Descriptor(6, id, rest);
}

// A simulated device with the units of the layout described above. The chip registers are routed
// to m_Registers, and every volume channel of units 13, 11 and 8 is given a wide range.
class RemapEntityTest : public UacTest {
protected:
    // Keeps the base test device and swaps in one audio-control configuration. Every feature unit
    // except 13's downstream terminal takes terminal 1 as its source.
    simusb::DescriptorSet Descriptors() override {
        simusb::DescriptorSet set = BuildTestDevice();
        simusb::ConfigBuilder c;
        c.Configuration()
            .Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL, 0)
            .Uac1Header({})
            .Uac1InputTerminal(1, 0x0101, 2, 0x0003)
            .Uac1FeatureUnit(kLed, 1, 1, {0x01, 0x02, 0x02})
            .Uac1OutputTerminal(kTerminal, 0x0301, kLed)
            .Uac1FeatureUnit(kFixedBit, 1, 1, {0x03, 0, 0})
            .Uac1FeatureUnit(kScaled, 1, 1, {0x03, 0, 0})
            .Uac1FeatureUnit(kMuteOnly, 1, 1, {0x01, 0, 0})
            .SelectorUnit(kSelector, {15, 16})
            .Uac1FeatureUnit(kTone, 1, 1, {kMuteTreble, 0, 0});
        // Only the configuration is replaced; the rest of the base device's descriptors stay as
        // BuildTestDevice made them.
        set.configuration = c.Build();
        return set;
    }
    // The base SetUp runs first because m_Model must exist before the registers can be registered
    // with it. The ranges cover master (0) and channels 1 and 2, from -32767 to 32767 in steps of
    // 1 in the device's units.
    void SetUp() override {
        UacTest::SetUp();
        ASSERT_EQ(RegisterChipRegisters(static_cast<IAudioHal*>(m_Model), &m_Registers), STATUS_SUCCESS);
        for (UCHAR id : {kLed, kFixedBit, kScaled})
            for (UCHAR ch : {0, 1, 2}) uac().SetRange(id, UAC_CS_VOLUME, ch, -32767, 32767, 1);
    }
    // Undoes SetUp in reverse order: the registers are unregistered before the base fixture tears
    // the model down.
    void TearDown() override {
        UnregisterChipRegisters(static_cast<IAudioHal*>(m_Model));
        UacTest::TearDown();
    }

    // An entity of class E over the descriptor, initialised as its row does.
    template <class E, class... Extra>
    E* Make(const Bytes& d, NTSTATUS expected = STATUS_SUCCESS, Extra... extra) {
        // The id is the entity list's size before the push, so each entity's id equals its
        // position in m_Model->entities. The reference is taken before the entity is handed to the
        // list.
        E* e = new (NonPagedPoolNx, REMAP_ENTITY_TAG) E(NULL, (ULONG)m_Model->entities.size());
        e->AddRef();
        m_Model->entities.push_back(e);
        // The check does not stop the test, so an Init that fails as expected still returns the
        // entity. Extra arguments go after the two model pointers; the terminal's three flags
        // travel this way.
        EXPECT_EQ(e->Init(d.data(), static_cast<IAudioHal*>(m_Model), m_Model, extra...), expected);
        return e;
    }
    // A feature unit fed by input terminal 1 with one or two bytes per channel bitmap.
    Bytes Unit(UCHAR id, const std::vector<UCHAR>& controls, UCHAR size = 1) { return FeatureUnit(id, 1, size, controls); }
    // The unit of kind `kind` the entity made, as T.
    template <class T>
    T* NodeOf(CUacEntity* entity, ULONG kind, REFIID iid) {
        // Walks the entity's nodes in order and returns the first one of the given kind, viewed
        // through iid. It returns nullptr when no node matches; a node whose GetNode fails is
        // skipped.
        ULONG count = 0;
        entity->GetNodeCount(&count);
        for (ULONG i = 0; i < count; i++) {
            IUacUnit* node = nullptr;
            if (NT_SUCCESS(entity->GetNode(i, &node)) && node->GetKind() == kind) return As<T>(node, iid);
        }
        return nullptr;
    }

    // A fixture member, so it exists for as long as the model that was told to write to it in
    // SetUp.
    RecordingRegisters m_Registers;
};

// ---- curves, scalings, ranges -----------------------------------------------------------

TEST(RemapCurveTable, EntriesAndSums) {
    EXPECT_EQ(DB_CURVE_TABLE_39[0].Device, 0);
    EXPECT_EQ(DB_CURVE_TABLE_39[1].Level, -62);
    EXPECT_EQ(DB_CURVE_TABLE_39[36].Device, -9216);
    EXPECT_EQ(DB_CURVE_TABLE_39[37].Device, -9728);
    EXPECT_EQ(DB_CURVE_TABLE_39[38].Level, -32768);
    long device = 0, level = 0;
    for (const auto& p : DB_CURVE_TABLE_39) device += p.Device, level += p.Level;
    // The expected sum is that of device values 0, -256, ... , -9216 for entries 0 to 36, plus
    // -9728 for each of entries 37 and 38: -256 x 666 - 19456 = -189952.
    EXPECT_EQ(device, -256L * (36 * 37 / 2) - 2 * 9728);
    EXPECT_EQ(level, -122765L);
}

// toLevel chooses CurveToLevel (device value in, level out) over CurveToDevice (level in, device
// value out).
struct CurveCase {
    bool toLevel;
    LONG in, out;
};
void PrintTo(const CurveCase& c, std::ostream* os) { *os << (c.toLevel ? "level of " : "device of ") << c.in; }
class RemapCurveTest : public ::testing::TestWithParam<CurveCase> {};
TEST_P(RemapCurveTest, BothWays) {
    const CurveCase& c = GetParam();
    // The curve maps both ways. For example, device -256 gives level -62 and level -62 gives
    // device -256, while device -9216 gives -8500.
    EXPECT_EQ(c.toLevel ? CFeatureUnitMuteLed::CurveToLevel((SHORT)c.in) : CFeatureUnitMuteLed::CurveToDevice(c.in), c.out);
}
INSTANTIATE_TEST_SUITE_P(Examples, RemapCurveTest,
                         ::testing::Values(CurveCase{true, -256, -62}, CurveCase{true, -9216, -8500},
                                           CurveCase{true, -9728, -9728}, CurveCase{true, 0, 0},
                                           CurveCase{false, -62, -256}, CurveCase{false, -100, -256},
                                           CurveCase{false, 0, 0},
                                           // Above 0 dB: the loudest device value, never a read before the table.
                                           CurveCase{false, 256, 0}));

// b chooses DB_SCALE_B over DB_SCALE_A; toSystem chooses ToSystem (device to system) over
// ToDevice.
struct ScaleCase {
    bool b, toSystem;
    LONG in, out;
};
void PrintTo(const ScaleCase& c, std::ostream* os) { *os << (c.b ? "B " : "A ") << (c.toSystem ? "get " : "set ") << c.in; }
class RemapScaleTest : public ::testing::TestWithParam<ScaleCase> {};
TEST_P(RemapScaleTest, Conversion) {
    const ScaleCase& c = GetParam();
    CFeatureUnitDbScale unit(NULL, 0, c.b ? &DB_SCALE_B : &DB_SCALE_A);
    EXPECT_EQ(c.toSystem ? unit.ToSystem(c.in) : unit.ToDevice(c.in), c.out);
}
// Row A triples a positive level (+2 dB becomes +6 dB) and scales a negative one by 3/2 (-3 dB
// becomes -4.5 dB). Row B scales a negative level by 3/8 (-8 dB becomes -3 dB).
// LEVEL_MINUS_INFINITY passes unchanged in both directions.
INSTANTIATE_TEST_SUITE_P(Examples, RemapScaleTest,
                         ::testing::Values(ScaleCase{false, true, Db(-3), Db(-4.5)}, ScaleCase{false, true, Db(2), Db(6)},
                                           ScaleCase{false, false, Db(-4.5), Db(-3)}, ScaleCase{false, false, Db(6), Db(2)},
                                           ScaleCase{true, true, Db(-8), Db(-3)}, ScaleCase{true, false, Db(-3), Db(-8)},
                                           ScaleCase{true, true, LEVEL_MINUS_INFINITY, LEVEL_MINUS_INFINITY},
                                           ScaleCase{false, false, LEVEL_MINUS_INFINITY, LEVEL_MINUS_INFINITY}));

// Device range +6 dB .. -60 dB: 3 x -60 dB leaves 16 bits, and the scaled
// minimum is computed in 32 bits (DbScaleA -90 dB, DbScaleB -22.5 dB)
// instead of wrapping to a gain above the maximum; a device at the ends of
// the 16-bit range gets limits saturated to +-0x7FFF x 1/256 dB.
TEST_F(RemapEntityTest, ScaledRangesSaturateToSixteenBits) {
    // Limits are in 1/256 dB, the device's unit. The expected values are multiplied by 256 on
    // comparison because levels are reported in 1/65536 dB.
    struct RangeCase {
        LONG deviceMaximum, deviceMinimum;
        LONG aMaximum, aMinimum, bMaximum, bMinimum;  // 1/256 dB
    };
    // Case 1: max 1536 + 0x4F is 6 dB plus a fraction, and min -15360 is -60 dB, giving A -90 dB
    // and B -22.5 dB. Case 2: A's -32767 x 3/2 = -49150 lies below -0x7FFF and is saturated, while
    // B's -32767 x 3/8 = -12287 fits.
    const RangeCase cases[] = {
        {1536 + 0x4F, -15360, (1536 + 0x40) * 3, -15360 * 3 / 2, 1536 * 3, -15360 * 3 / 8},
        {32767, -32767, 0x7FFF, -0x7FFF, 0x7FFF, -32767 * 3 / 8},
    };
    auto* a = Make<CFeatureUnitDbScaleA>(Unit(kScaled, {0x03, 0, 0}));
    // B is given its descriptor through SetDescriptor rather than Init, with id 9, and is still
    // pushed into the model's entity list.
    auto* b = new (NonPagedPoolNx, REMAP_ENTITY_TAG) CFeatureUnitDbScaleB(NULL, 9);
    b->AddRef();
    m_Model->entities.push_back(b);
    const Bytes d = Unit(kScaled, {0x03, 0, 0});
    ASSERT_EQ(b->SetDescriptor(d.data(), static_cast<IAudioHal*>(m_Model)), STATUS_SUCCESS);
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.deviceMinimum);
        // The range is rewritten on master and channel 1 before each case, in steps of 256 (1 dB),
        // so each GetLevelRange reads that case's limits.
        for (UCHAR ch : {0, 1}) uac().SetRange(kScaled, UAC_CS_VOLUME, ch, c.deviceMinimum, c.deviceMaximum, 256);
        LONG max = 0, min = 0, step = 0;
        ASSERT_EQ(a->GetLevelRange(UAC_CS_VOLUME, &max, &min, &step), STATUS_SUCCESS);
        EXPECT_EQ(max, c.aMaximum * 256);  // low 4 bits cleared
        EXPECT_EQ(min, c.aMinimum * 256);
        // 0x18000 is 1.5 dB in 1/65536 dB: the device's 1 dB step scaled by A's factor of 3/2.
        EXPECT_EQ(step, 0x18000);
        ASSERT_EQ(b->GetLevelRange(UAC_CS_VOLUME, &max, &min, &step), STATUS_SUCCESS);
        EXPECT_EQ(max, c.bMaximum * 256);  // low 8 bits cleared
        EXPECT_EQ(min, c.bMinimum * 256);
    }
}

// Every device limit whose triple fits in 16 bits scales as the family's
// 16-bit arithmetic always scaled it; the others saturate, in order.
TEST(RemapRangeScaleTest, SixteenBitResultWhereItDoesNotWrap) {
    // Sweeps every 16-bit device limit through both rows. Each scaled value must never drop as x
    // rises and must stay within +-0x7FFF x 256.
    for (const DB_SCALE_ROW* row : {&DB_SCALE_A, &DB_SCALE_B}) {
        CFeatureUnitDbScale unit(NULL, 0, row);
        LONG previous = INT32_MIN;
        for (LONG x = -32768; x <= 32767; ++x) {
            const LONG scaled = unit.RangeToSystem((SHORT)x);
            ASSERT_GE(scaled, previous) << x;
            previous = scaled;
            ASSERT_GE(scaled, -0x7FFF * 256) << x;
            ASSERT_LE(scaled, 0x7FFF * 256) << x;
            // Where 3x leaves 16 bits, only saturation and order are checked; for example, x =
            // 10923 gives 3x = 32769.
            if (3 * x < -32768 || 3 * x > 32767) continue;
            const SHORT tripled = (SHORT)(x * 3);
            // C++ division truncates toward zero. With row A (divisor 2), x = -100 gives -300 / 2
            // = -150, or -38400 after the x 256. With row B, x = -1 gives -3 / 8 = 0.
            const LONG sixteenBit = (x >= 0 ? tripled : (SHORT)(tripled / row->Divisor)) * 256;
            ASSERT_EQ(scaled, sixteenBit) << x;
        }
    }
}

// DbScaleB asks and reports tone ranges as the device's bytes (the
// simulated treble: -12..+12 dB in 1 dB steps).
TEST_F(RemapEntityTest, ToneRangeOfDbScaleBInBytes) {
    auto* b = Make<CFeatureUnitDbScaleB>(Unit(kTone, {kMuteTreble, 0, 0}));
    // Clears the log so that it holds only the requests made by this range query.
    ClearLog();
    LONG max = 0, min = 0, step = 0;
    ASSERT_EQ(b->GetLevelRange(UAC_CS_TREBLE, &max, &min, &step), STATUS_SUCCESS);
    // The device's treble byte counts quarter decibels, and 16384 is 1/4 dB in 1/65536 dB. So +-12
    // dB is +-48 quarters, and the 1 dB step is 4 quarters.
    EXPECT_EQ(max, 48 * 16384);
    EXPECT_EQ(min, -48 * 16384);
    EXPECT_EQ(step, 4 * 16384);
    const auto log = Log();
    // Three requests for the range, each asking for a single byte.
    ASSERT_EQ(log.size(), 3u);
    for (const auto& e : log) EXPECT_EQ(e.setup.wLength, 1u);
}

// The LED unit sends a tone level as its byte of 1/4 dB rounded toward
// minus infinity.
TEST_F(RemapEntityTest, LedUnitToneLevelFloorsToQuarterDecibels) {
    // The byte is level / 16384, floored and taken as two's complement. For example, -16385 /
    // 16384 floors to -2, giving 0xFE, and Db(-3) = -196608 gives exactly -12, which is 0xF4.
    const std::pair<LONG, UCHAR> cases[] = {
        {0, 0x00}, {-1, 0xFF}, {-16384, 0xFF}, {-16385, 0xFE}, {16383, 0x00}, {16384, 0x01}, {Db(-3), 0xF4},
    };
    auto* led = Make<CFeatureUnitMuteLed>(Unit(kTone, {kMuteTreble, 0, 0}));
    for (const auto& [level, byte] : cases) {
        ClearLog();
        ASSERT_EQ(led->SetLevel(UAC_CS_TREBLE, 0, level), STATUS_SUCCESS) << level;
        EXPECT_EQ(Sets(kTone, UAC_CS_TREBLE << 8), std::vector<Bytes>{Bytes{byte}}) << level;
    }
}

TEST_F(RemapEntityTest, CurveRangeOfTheLedUnit) {
    // The range is set on channel 1 because unit 13 has volume only on channels 1 and 2. It is set
    // before Make so that the entity is built over it.
    uac().SetRange(kLed, UAC_CS_VOLUME, 1, -9216, 0, 256);
    auto* led = Make<CFeatureUnitMuteLed>(Unit(kLed, {0x01, 0x02, 0x02}));
    LONG max = 1, min = 0, step = 0;
    ASSERT_EQ(led->GetLevelRange(UAC_CS_VOLUME, &max, &min, &step), STATUS_SUCCESS);
    EXPECT_EQ(max, 0);
    // -9216 device units (-36 dB) map to -8500 on the curve, as the curve cases show; the step
    // 0x4000 is 1/4 dB.
    EXPECT_EQ(min, -8500 * 256);
    EXPECT_EQ(step, 0x4000);
}

// bControlSize 0 would divide by zero in the channel count.
TEST_F(RemapEntityTest, ControlSizeZeroIsRefusedByEveryInit) {
    // Feature unit 13 with source 1 and bControlSize 0, followed by two bitmap bytes.
    const Bytes bad = Descriptor(6, kLed, {1, 0, 0x01, 0x02});
    const ULONG units = m_Model->GetUnitCount();
    Make<CFeatureUnitMuteLed>(bad, STATUS_INVALID_PARAMETER);
    Make<CFeatureUnitDbScaleBNodes>(bad, STATUS_INVALID_PARAMETER);
    Make<CFeatureUnitDbScaleBLedMute>(bad, STATUS_INVALID_PARAMETER);
    Make<CFeatureUnitMuteOnly>(bad, STATUS_INVALID_PARAMETER);
    // Make still adds every refused entity to the entity list; the check is that none of them
    // added units to the model.
    EXPECT_EQ(m_Model->GetUnitCount(), units);
}

// ---- LED, OR bits ------------------------------------------------------------------------

struct LedCase {
    // need and reverse are stored under NeedMuteLED and ReverseMuteLED before the entity is made.
    // value is the mute set on the master, and writes are the register writes expected from it.
    UCHAR need, reverse, value;
    std::vector<Write> writes;
};
void PrintTo(const LedCase& c, std::ostream* os) {
    *os << "need " << (int)c.need << " reverse " << (int)c.reverse << " value " << (int)c.value;
}
class RemapLedTest : public RemapEntityTest, public ::testing::WithParamInterface<LedCase> {};
TEST_P(RemapLedTest, MuteDrivesTheLed) {
    const LedCase& c = GetParam();
    // Stored before Make, so the settings are in place while the entity is made and initialised.
    Store(u"NeedMuteLED", {c.need});
    Store(u"ReverseMuteLED", {c.reverse});
    auto* led = Make<CFeatureUnitMuteLed>(Unit(kLed, {0x01, 0x02, 0x02}));
    // Clearing after Make leaves out whatever Init wrote, so only the SetBool's writes are
    // compared.
    m_Registers.writes.clear();
    ASSERT_EQ(led->SetBool(UAC_CS_MUTE, 0, c.value), STATUS_SUCCESS);
    EXPECT_EQ(m_Registers.writes, c.writes);
}
// With reverse set, muting writes what muting without reverse writes when unmuting. With need at
// 0, muting writes nothing at all.
INSTANTIATE_TEST_SUITE_P(Table, RemapLedTest,
                         ::testing::Values(LedCase{1, 0, 1, {{1, 0x30, 0x30}}}, LedCase{1, 0, 0, {{1, 0x10, 0x30}}},
                                           LedCase{1, 1, 1, {{1, 0x10, 0x30}}}, LedCase{0, 0, 1, {}}));

TEST_F(RemapEntityTest, OrBitsStayInEveryMuteUntilCleared) {
    // Unit 11 offers mute and volume on its master channel only (bitmap 0x03).
    auto* unit = Make<CFeatureUnitFixedBit>(Unit(kFixedBit, {0x03, 0, 0}));
    IMuteOrBits* bits = nullptr;
    ASSERT_EQ(static_cast<IBoolControl*>(unit)->QueryInterface(IID_IMuteOrBits, reinterpret_cast<PVOID*>(&bits)),
              STATUS_SUCCESS);
    bits->Release();
    ClearLog();
    ASSERT_EQ(unit->SetBool(UAC_CS_MUTE, 0, 0), STATUS_SUCCESS);
    ASSERT_EQ(bits->SetMuteOrBits(1), STATUS_SUCCESS);
    ASSERT_EQ(unit->SetBool(UAC_CS_MUTE, 0, 0), STATUS_SUCCESS);
    ASSERT_EQ(bits->SetMuteOrBits(0), STATUS_SUCCESS);
    // 0x0100 is the mute control selector in the high byte with channel 0. While the OR bit is
    // set, a user unmute still goes out as 1, and clearing the bit sends 0 again.
    EXPECT_EQ(Sets(kFixedBit, 0x0100), (std::vector<Bytes>{{0}, {1}, {1}, {0}}));
    // Channel 1 has no mute on this unit, so the request is refused.
    EXPECT_EQ(unit->SetBool(UAC_CS_MUTE, 1, 1), STATUS_INVALID_PARAMETER);
}

// ---- the user's mute under the OR bits -------------------------------------------------------

// What happens to unit 11 and its mute node, and what the device's mute,
// the node's reading and the node's stored setting are after it.
enum class MuteStep {
    Mute,       // the user mutes through the node
    Unmute,     // the user unmutes through the node
    JackOut,    // the poller sets the OR bit
    JackBack,   // the poller clears it
    DeviceMutes,  // the device mutes itself (its own control)
    ReadBack,   // a status interrupt reads the mute back into the node
    Restart,    // the driver starts again; the device keeps its byte
};
// The device's mute byte, the node's reading and the stored byte expected after the step; 0x77 in
// any of them means the value could not be read.
struct MuteAfter {
    MuteStep step;
    UCHAR device, node, stored;
};
// A named sequence of steps, each followed by the three values expected after it.
struct FixedBitCase {
    const char* name;
    std::vector<MuteAfter> steps;
};
void PrintTo(const FixedBitCase& c, std::ostream* os) { *os << c.name; }

class RemapFixedBitTest : public RemapEntityTest, public ::testing::WithParamInterface<FixedBitCase> {
protected:
    // The node is the model's first unit, and no output type lies
    // downstream: its setting is stored under unit 0, profile 0.
    static constexpr const char16_t* kMuteSetting = u"Unit00_ 0_0";

    // Unit 11 made as the polling product's model makes it, then the
    // Apply pass, which sends the stored mute.
    void Start() {
        // Each call makes a fresh unit 11 and finds its mute node. ASSERT failures here return
        // only from this helper; the test's HasFatalFailure check after each step is what stops
        // the sequence.
        m_Unit = Make<CFeatureUnitFixedBit>(Unit(kFixedBit, {0x03, 0, 0}));
        m_Node = NodeOf<IUacUnit>(m_Unit, UNIT_KIND_MUTE, IID_IUacUnit);
        ASSERT_NE(m_Node, nullptr);
        ASSERT_EQ(m_Model->ConnectUnits(), STATUS_SUCCESS);
    }
    void Restart() {
        // Read before the registers are unregistered, while the old model is still in place.
        const UCHAR kept = DeviceMute();
        UnregisterChipRegisters(static_cast<IAudioHal*>(m_Model));
        Replug();
        // Registered again before Start, so the new entity's register writes reach m_Registers
        // just as the first one's did.
        ASSERT_EQ(RegisterChipRegisters(static_cast<IAudioHal*>(m_Model), &m_Registers), STATUS_SUCCESS);
        // The byte saved from before the replug is written back into the simulated device, so the
        // new start begins from it.
        uac().SetValue(kFixedBit, UAC_CS_MUTE, 0, kept);
        Start();
    }
    void Run(MuteStep step) {
        // DeviceMutes changes only the simulated device and bypasses the driver; the other steps
        // go through the node or the entity.
        IBoolUnit* value = As<IBoolUnit>(m_Node, IID_IBoolUnit);
        switch (step) {
        case MuteStep::Mute: ASSERT_EQ(value->SetValue(0, 1), STATUS_SUCCESS); break;
        case MuteStep::Unmute: ASSERT_EQ(value->SetValue(0, 0), STATUS_SUCCESS); break;
        case MuteStep::JackOut: ASSERT_EQ(static_cast<IMuteOrBits*>(m_Unit)->SetMuteOrBits(1), STATUS_SUCCESS); break;
        case MuteStep::JackBack: ASSERT_EQ(static_cast<IMuteOrBits*>(m_Unit)->SetMuteOrBits(0), STATUS_SUCCESS); break;
        case MuteStep::DeviceMutes: uac().SetValue(kFixedBit, UAC_CS_MUTE, 0, 1); break;
        case MuteStep::ReadBack: ASSERT_EQ(m_Node->ReadBack(), STATUS_SUCCESS); break;
        case MuteStep::Restart: Restart(); break;
        }
    }
    UCHAR DeviceMute() {
        // 0x77 is neither 0 nor 1, so a read that leaves mute untouched fails the comparison.
        LONG mute = 0x77;
        uac().GetValue(kFixedBit, UAC_CS_MUTE, 0, &mute);
        return (UCHAR)mute;
    }
    UCHAR NodeMute() {
        BYTE mute = 0x77;
        EXPECT_EQ(As<IBoolUnit>(m_Node, IID_IBoolUnit)->GetValue(0, &mute), STATUS_SUCCESS);
        return mute;
    }
    UCHAR StoredMute() {
        const std::optional<Bytes> stored = Stored(kMuteSetting);
        // A missing setting, or one not exactly one byte long, reads as 0x77.
        return stored && stored->size() == 1 ? (*stored)[0] : 0x77;
    }

    CFeatureUnitFixedBit* m_Unit = nullptr;
    IUacUnit* m_Node = nullptr;
};

// The OR bit forces the device's mute on while it is set; the user's mute
// is what the node reads, what it stores, what the next start applies and
// what the device holds once the bit clears.
TEST_P(RemapFixedBitTest, UserMuteOutlivesTheOrBit) {
    Start();
    int n = 0;
    for (const MuteAfter& after : GetParam().steps) {
        // Steps are numbered from 1 in failure messages.
        SCOPED_TRACE("step " + std::to_string(++n));
        Run(after.step);
        if (HasFatalFailure()) return;
        EXPECT_EQ(DeviceMute(), after.device);
        EXPECT_EQ(NodeMute(), after.node);
        EXPECT_EQ(StoredMute(), after.stored);
    }
}

using S = MuteStep;
// Each row lists the step, then the device's mute, the node's reading and the stored byte. In
// UnmutedReadBackWhileJackOut, the device reads 1 while the bit is set, yet the read-back leaves
// the node at 0 and the device returns to 0 at JackBack.
INSTANTIATE_TEST_SUITE_P(
    Table, RemapFixedBitTest,
    ::testing::Values(
        FixedBitCase{"UnmutedReadBackWhileJackOut",
                     {{S::Unmute, 0, 0, 0}, {S::JackOut, 1, 0, 0}, {S::ReadBack, 1, 0, 0}, {S::JackBack, 0, 0, 0}}},
        FixedBitCase{"MutedReadBackWhileJackOut",
                     {{S::Mute, 1, 1, 1}, {S::JackOut, 1, 1, 1}, {S::ReadBack, 1, 1, 1}, {S::JackBack, 1, 1, 1}}},
        FixedBitCase{"MutedWhileJackOut",
                     {{S::Unmute, 0, 0, 0},
                      {S::JackOut, 1, 0, 0},
                      {S::Mute, 1, 1, 1},
                      {S::ReadBack, 1, 1, 1},
                      {S::JackBack, 1, 1, 1}}},
        FixedBitCase{"UnmutedWhileJackOut",
                     {{S::Mute, 1, 1, 1},
                      {S::JackOut, 1, 1, 1},
                      {S::Unmute, 1, 0, 0},
                      {S::ReadBack, 1, 0, 0},
                      {S::JackBack, 0, 0, 0}}},
        FixedBitCase{"DeviceMuteReadBackWithoutOrBit",
                     {{S::Unmute, 0, 0, 0},
                      {S::DeviceMutes, 1, 0, 0},
                      {S::ReadBack, 1, 1, 1},
                      {S::JackOut, 1, 1, 1},
                      {S::JackBack, 1, 1, 1}}},
        FixedBitCase{"UnmutedRestartAfterReadBackWhileJackOut",
                     {{S::Unmute, 0, 0, 0},
                      {S::JackOut, 1, 0, 0},
                      {S::ReadBack, 1, 0, 0},
                      {S::Restart, 0, 0, 0},
                      {S::JackOut, 1, 0, 0},
                      {S::ReadBack, 1, 0, 0},
                      {S::JackBack, 0, 0, 0}}},
        FixedBitCase{"MutedRestartAfterReadBackWhileJackOut",
                     {{S::Mute, 1, 1, 1},
                      {S::JackOut, 1, 1, 1},
                      {S::ReadBack, 1, 1, 1},
                      {S::Restart, 1, 1, 1},
                      {S::JackOut, 1, 1, 1},
                      {S::JackBack, 1, 1, 1}}}),
    [](const ::testing::TestParamInfo<FixedBitCase>& info) { return std::string(info.param.name); });

// ---- the output terminal -------------------------------------------------------------------

class RemapTerminalTest : public RemapEntityTest {
protected:
    // A UAC 1.0 output terminal (subtype 3) with terminal type 0x0301, speaker, little-endian;
    // association 0; source unit 13; string index 0. The three flags go through Make to Init.
    CSelectableOutputTerminal* Terminal(bool spdif, bool hp, bool eight) {
        const Bytes d = Descriptor(3, kTerminal, {0x01, 0x03, 0, kLed, 0});
        return Make<CSelectableOutputTerminal>(d, STATUS_SUCCESS, (BOOLEAN)spdif, (BOOLEAN)hp, (BOOLEAN)eight);
    }
};

TEST_F(RemapTerminalTest, InitWritesTheCurrentTypeAndSelectTypeStoresIt) {
    auto* t = Terminal(true, true, true);
    // Init alone writes three registers for the current type, which is the speaker when nothing is
    // stored.
    EXPECT_EQ(m_Registers.writes, (std::vector<Write>{{2, 0xE000, 0xFFFF}, {1, 0x0002, 0x0002}, {0, 0, 0x8000}}));
    m_Registers.writes.clear();
    ASSERT_EQ(t->SelectType(ENDPOINT_SPDIF), STATUS_SUCCESS);
    EXPECT_EQ(m_Registers.writes, (std::vector<Write>{{2, 0xE7F8, 0xFFFF}, {1, 0, 0x0002}, {0, 0x8000, 0x8000}}));
    // The selected type is stored as a 32-bit little-endian value under the unit's id, 3.
    EXPECT_EQ(Stored(u"UACUnit03"), Le32(ENDPOINT_SPDIF));
}

TEST_F(RemapTerminalTest, UnofferedTypeChangesNothing) {
    auto* t = Terminal(true, false, true);
    m_Registers.writes.clear();
    // Headphones are not offered here, so the request is refused before any register is written.
    EXPECT_EQ(t->SelectType(ENDPOINT_HP), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(m_Registers.writes.empty());
    ULONG type = 0;
    ASSERT_EQ(t->GetType(&type), STATUS_SUCCESS);
    EXPECT_EQ(type, (ULONG)ENDPOINT_SPK);
}

TEST_F(RemapTerminalTest, StoredTypeCountsOnlyWhenOffered) {
    // Headphones are not offered and 25 is no type offered, so each stored value falls back to the
    // speaker. Each round makes a fresh terminal so that the stored value is read again.
    for (ULONG stored : {(ULONG)ENDPOINT_HP, 25u}) {
        Store(u"UACUnit03", Le32(stored));
        auto* t = Terminal(true, false, true);
        ULONG type = 0;
        ASSERT_EQ(t->GetType(&type), STATUS_SUCCESS);
        EXPECT_EQ(type, (ULONG)ENDPOINT_SPK) << "stored " << stored;
    }
}

// A device-reported change makes every output pin re-read its records
// (here "SetJackConnect" turned on meanwhile) and names the last pin.
TEST_F(RemapTerminalTest, ControlChangeRereadsEveryOutputPin) {
    auto* t = Terminal(false, true, false);
    std::vector<IUacUnit*> pins;
    ULONG count = 0;
    ASSERT_EQ(t->GetNodeCount(&count), STATUS_SUCCESS);
    for (ULONG i = 0; i < count; i++) {
        IUacUnit* node = nullptr;
        ASSERT_EQ(t->GetNode(i, &node), STATUS_SUCCESS);
        if (node->GetKind() == UNIT_KIND_OUTPUT_PIN) pins.push_back(node);
    }
    // With only headphones offered beside the speaker, the terminal makes two output pins.
    ASSERT_EQ(pins.size(), 2u);  // speakers (selected), headphones
    // Reads one record of the pin, with 0 as the last argument, and returns its IsConnected.
    auto connected = [&](IUacUnit* pin) {
        JACK_INFO record = {};
        EXPECT_EQ(As<ITerminal>(pin, IID_ITerminal)->GetJackInfo(sizeof(record), &record, 0), STATUS_SUCCESS);
        return record.IsConnected;
    };
    EXPECT_EQ(connected(pins[1]), 0u);
    Store(u"SetJackConnect", Le32(1));
    EXPECT_EQ(connected(pins[1]), 0u);  // kept until a read-back
    ClearLog();
    ULONG named = 0;
    // The change reaches every output pin: the count of USB requests stays zero, and both pins now
    // report the stored connect setting.
    ASSERT_EQ(t->OnControlChange(0, 0, &named), STATUS_SUCCESS);
    EXPECT_EQ(named, pins[1]->GetId());
    EXPECT_EQ(connected(pins[0]), 1u);
    EXPECT_EQ(connected(pins[1]), 1u);
    EXPECT_TRUE(Log().empty());  // no request to the device
}

TEST_F(RemapTerminalTest, JackRecordsOfEachType) {
    Store(u"UACUnit03", Le32(ENDPOINT_HP));
    // Headphones are stored and every type is offered, so the jack count is 4.
    auto* t = Terminal(true, true, true);
    ULONG count = 0;
    ASSERT_EQ(t->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 4u);
    JACK_INFO records[5] = {};
    // The fifth record gets a marker that must survive, which shows that only four records are
    // written.
    records[4].Color = 0xCAFE;
    ASSERT_EQ(t->GetJackInfo(sizeof(records), records, 0), STATUS_SUCCESS);
    EXPECT_EQ(records[1].ChannelMapping, 0xCu);
    EXPECT_EQ(records[1].Color, 0xFF8000u);
    EXPECT_EQ(records[3].ChannelMapping, 0x600u);
    for (int i = 0; i < 4; i++) EXPECT_EQ(records[i].IsConnected, 0u);
    EXPECT_EQ(records[4].Color, 0xCAFEu);
    // With 1 and then 2 as the last argument, one record is asked for each time; they differ in
    // IsConnected and in connection type.
    ASSERT_EQ(t->GetJackInfo(sizeof(JACK_INFO), records, 1), STATUS_SUCCESS);
    EXPECT_EQ(records[0].IsConnected, 1u);
    ASSERT_EQ(t->GetJackInfo(sizeof(JACK_INFO), records, 2), STATUS_SUCCESS);
    EXPECT_EQ(records[0].ConnectionType, 5u);
    EXPECT_EQ(records[0].IsConnected, 0u);
    Store(u"SetJackConnect", Le32(1));
    ASSERT_EQ(t->GetJackInfo(sizeof(records), records, 0), STATUS_SUCCESS);
    for (int i = 0; i < 4; i++) EXPECT_EQ(records[i].IsConnected, 1u);
    // Short of the records: refused, nothing written.
    JACK_INFO one = {};
    one.Color = 0xBEEF;
    // One record's space is short of four, so the call fails with too small and the marker in the
    // buffer shows nothing was written.
    EXPECT_EQ(t->GetJackInfo(sizeof(one), &one, 0), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(one.Color, 0xBEEFu);
    // A size of zero fails with a different status than a buffer that is too small.
    EXPECT_EQ(t->GetJackInfo(0, &one, 0), STATUS_INVALID_PARAMETER);
}

// ---- selector -------------------------------------------------------------------------------

TEST_F(RemapEntityTest, SelectorSendsTheCodecCodes) {
    // A UAC 1.0 selector unit (subtype 5), id 10, with two inputs (15 and 16) and string index 0.
    auto* s = Make<CUacSelectorUnitEx>(Descriptor(5, kSelector, {2, 15, 16, 0}));
    ClearLog();
    ASSERT_EQ(s->SetValue(1), STATUS_SUCCESS);
    ASSERT_EQ(s->SetValue(2), STATUS_SUCCESS);
    // Here input 1 goes out as code 2 and input 2 as code 3.
    EXPECT_EQ(Sets(kSelector, 0), (std::vector<Bytes>{{2}, {3}}));
    ASSERT_TRUE(uac().SetValue(kSelector, 0, 0, 1));
    ClearLog();
    ULONG input = 0;
    ASSERT_EQ(s->GetValue(&input), STATUS_SUCCESS);
    EXPECT_EQ(input, 1u);
    // With the device holding 1, reading back yields input 1 and sends that input's code, 2, once.
    EXPECT_EQ(Sets(kSelector, 0), (std::vector<Bytes>{{2}}));
    EXPECT_EQ(s->SetValue(3), STATUS_INVALID_PARAMETER);
    // A selector declaring eight inputs with this body is refused.
    Make<CUacSelectorUnitEx>(Descriptor(5, 12, {8, 15, 16, 2, 8, 15, 16, 2, 0}), STATUS_INVALID_PARAMETER);
}

// ---- nodes on the stream ---------------------------------------------------------------------

WAVEFORMATEXTENSIBLE Pcm(WORD channels) {
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.wFormatTag = WAVE_FORMAT_PCM;
    f.Format.nChannels = channels;
    f.Format.nBlockAlign = (WORD)(channels * 3);
    f.Format.wBitsPerSample = 24;
    return f;
}

class RemapNodeTest : public RemapEntityTest {
protected:
    // Stereo float channels of 1.0 through the node; what channel ch holds.
    std::vector<float> Run(IDspNode* node, WORD channels = 2) {
        // Each channel is 8 frames of 1.0. Process gets one pointer per channel and a count of 8
        // frames, and only the last frame of each channel is returned.
        std::vector<std::vector<float>> data(channels, std::vector<float>(8, 1.0f));
        std::vector<float*> table;
        for (auto& c : data) table.push_back(c.data());
        const WAVEFORMATEXTENSIBLE f = Pcm(channels);
        node->Process(&f, table.data(), 8);
        std::vector<float> out;
        for (auto& c : data) out.push_back(c[7]);
        return out;
    }
};

TEST_F(RemapNodeTest, ProcessedMuteAndVolumeActOnlyOnSpdif) {
    auto* led = Make<CFeatureUnitMuteLed>(Unit(kLed, {0x01, 0x02, 0x02}));
    IDspNode* mute = NodeOf<IDspNode>(led, UNIT_KIND_MUTE, IID_IDspNode);
    IDspNode* volume = NodeOf<IDspNode>(led, UNIT_KIND_VOLUME, IID_IDspNode);
    ASSERT_NE(mute, nullptr);
    ASSERT_NE(volume, nullptr);
    auto* muteValue = NodeOf<IBoolUnit>(led, UNIT_KIND_MUTE, IID_IBoolUnit);
    auto* levels = NodeOf<ILevelUnit>(led, UNIT_KIND_VOLUME, IID_ILevelUnit);
    ASSERT_EQ(levels->SetValue(0, Db(-6)), STATUS_SUCCESS);
    ASSERT_EQ(levels->SetValue(1, 0), STATUS_SUCCESS);
    ASSERT_EQ(muteValue->SetValue(0, 1), STATUS_SUCCESS);
    // Before the profile is S/PDIF, both nodes leave the samples at 1.0, even though the mute is
    // on and channel 0 is set to -6 dB.
    EXPECT_EQ(Run(mute), (std::vector<float>{1, 1}));
    EXPECT_EQ(Run(volume), (std::vector<float>{1, 1}));
    for (auto* p : {NodeOf<IUnitProfile>(led, UNIT_KIND_MUTE, IID_IUnitProfile),
                    NodeOf<IUnitProfile>(led, UNIT_KIND_VOLUME, IID_IUnitProfile)})
        p->SelectProfile(ENDPOINT_SPDIF, NULL);
    EXPECT_EQ(Run(mute), (std::vector<float>{0, 0}));
    const auto scaled = Run(volume);
    // 10^(-6/20) is about 0.501, channel 0's -6 dB; channel 1 was set to 0 dB and keeps 1.0.
    EXPECT_NEAR(scaled[0], std::pow(10.0, -6.0 / 20.0), 1e-4);
    EXPECT_NEAR(scaled[1], 1.0, 1e-6);
    // A raw (non-PCM) stream: frames x nBlockAlign bytes zeroed while muted.
    WAVEFORMATEXTENSIBLE raw = Pcm(2);
    raw.Format.wFormatTag = 0x0092;
    // Eight frames of 6 bytes make 48, and 4 more bytes after them must keep 0x55.
    std::vector<uint8_t> bytes(8 * 6 + 4, 0x55);
    mute->Process(&raw, bytes.data(), 8);
    EXPECT_EQ(std::count(bytes.begin(), bytes.begin() + 48, 0), 48);
    EXPECT_EQ(bytes[48], 0x55);
}

// A master-only volume (one channel) gives its gain to every channel of
// the stream, eight included.
TEST_F(RemapNodeTest, MasterVolumeScalesEveryChannel) {
    FakeEntity* entity = FakeEntity::Create(1);
    auto* node = new (NonPagedPoolNx, REMAP_NODE_TAG) CProcessedVolumeNode(NULL, 70);
    node->AddRef();
    ASSERT_EQ(node->Init(static_cast<IBoolControl*>(entity), UAC_CS_VOLUME, Fdo()), STATUS_SUCCESS);
    // -20 dB is a gain of 10^(-20/20) = 0.1, which every one of the eight channels must carry.
    ASSERT_EQ(node->SetValue(0, Db(-20)), STATUS_SUCCESS);
    node->SelectProfile(ENDPOINT_SPDIF, NULL);
    const auto out = Run(static_cast<IDspNode*>(node), 8);
    for (float v : out) EXPECT_NEAR(v, 0.1, 1e-4);
    node->Release();
    entity->Release();
}

TEST_F(RemapNodeTest, MuteOnSelectorInputActsWhileSelected) {
    auto* unit = Make<CFeatureUnitMuteOnly>(Unit(kMuteOnly, {0x01, 0, 0}));
    auto* listener = NodeOf<IMuxListener>(unit, UNIT_KIND_MUTE, IID_IMuxListener);
    auto* value = NodeOf<IBoolUnit>(unit, UNIT_KIND_MUTE, IID_IBoolUnit);
    IDspNode* node = NodeOf<IDspNode>(unit, UNIT_KIND_MUTE, IID_IDspNode);
    ASSERT_NE(node, nullptr);
    // The node's input on the selector is 2. The samples are zeroed only while the selector's
    // choice equals that index.
    listener->SetInputIndex(2);
    value->SetValue(0, 1);
    listener->OnSelectionChanged(1);
    EXPECT_EQ(Run(node), (std::vector<float>{1, 1}));
    listener->OnSelectionChanged(2);
    EXPECT_EQ(Run(node), (std::vector<float>{0, 0}));
}

TEST_F(RemapNodeTest, SoftMuteSilencesWhateverTheProfile) {
    auto* unit = Make<CFeatureUnitDbScaleBNodes>(Unit(kScaled, {0x03, 0, 0}));
    auto* value = NodeOf<IBoolUnit>(unit, UNIT_KIND_MUTE, IID_IBoolUnit);
    ASSERT_NE(value, nullptr);
    ClearLog();
    ASSERT_EQ(value->SetValue(0, 1), STATUS_SUCCESS);
    // No mute request with selector 0x0100, channel 0, reaches the device.
    EXPECT_TRUE(Sets(kScaled, 0x0100).empty());  // kept in the driver
    // No profile was selected, and the samples are still zeroed.
    EXPECT_EQ(Run(NodeOf<IDspNode>(unit, UNIT_KIND_MUTE, IID_IDspNode)), (std::vector<float>{0, 0}));
    EXPECT_EQ(value->SetValue(1, 1), STATUS_INVALID_PARAMETER);
}

TEST_F(RemapNodeTest, LedMuteStoresOnlyWhatTheRegisterTook) {
    auto* unit = Make<CFeatureUnitDbScaleBLedMute>(Unit(kScaled, {0x03, 0, 0}));
    IBoolUnit* led = nullptr;
    ULONG count = 0;
    unit->GetNodeCount(&count);
    IUacUnit* last = nullptr;
    // The LED mute node is taken to be the entity's last node.
    ASSERT_EQ(unit->GetNode(count - 1, &last), STATUS_SUCCESS);
    led = As<IBoolUnit>(last, IID_IBoolUnit);
    ASSERT_NE(led, nullptr);
    m_Registers.writes.clear();
    ASSERT_EQ(led->SetValue(0, 1), STATUS_SUCCESS);
    EXPECT_EQ(m_Registers.writes, (std::vector<Write>{{1, 0x10, 0x30}}));
    BYTE value = 0;
    ASSERT_EQ(led->GetValue(0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1);
    m_Registers.result = STATUS_UNSUCCESSFUL;
    // The register refuses the write, SetValue returns that failure, and the value read afterwards
    // stays 1.
    EXPECT_EQ(led->SetValue(0, 0), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(led->GetValue(0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(led->SetValue(1, 1), STATUS_INVALID_PARAMETER);
}

// ---- the reference layout's volumes -------------------------------------------------------------

// Feature units 8, 9, 11 and 15 of tests/fixtures/uac1/remap_reference.txt
// as the remapped model makes them for a product without a row of its own
// (8 and 15 DbScaleB, 9 and 11 DbScaleA), on the simulated device's volume
// range of -60..0 dB.
class RemapReferenceVolumeTest : public UacTest, public ::testing::WithParamInterface<UCHAR> {
protected:
    // The empty ConfigureDevice replaces whatever the base class would configure, so the simulated
    // device keeps its own ranges.
    simusb::DescriptorSet Descriptors() override { return LoadUac1DeviceFile("remap_reference.txt"); }
    void ConfigureDevice() override {}

    // The volume node of the unit's entity.
    IUacUnit* VolumeNode(CUacEntity* entity) {
        // Returns the entity's first volume node, or nullptr if it has none.
        ULONG count = 0;
        entity->GetNodeCount(&count);
        for (ULONG i = 0; i < count; i++) {
            IUacUnit* node = nullptr;
            if (NT_SUCCESS(entity->GetNode(i, &node)) && node->GetKind() == UNIT_KIND_VOLUME) return node;
        }
        return nullptr;
    }
};

// Turned to -40, -20 and 0 dB, each channel's device value rises each
// time, and the level the unit reads back from the device is the one set
// (clamped to the unit's range: DbScaleB's reaches down to -22.5 dB here)
// within a step.
TEST_P(RemapReferenceVolumeTest, TurnedDownAndUpTheDeviceFollows) {
    const UCHAR id = GetParam();
    const Bytes& config = device().descriptors().configuration;
    // Finds the feature unit (subtype 6) with this id in the configuration. The copy takes
    // config[at] bytes, the descriptor's bLength.
    const size_t at = FindAudioControlEntity(config, 6, id);
    ASSERT_NE(at, SIZE_MAX);
    const Bytes d(config.begin() + at, config.begin() + at + config[at]);
    CUacEntity* entity = nullptr;
    const NTSTATUS made = id == 8 || id == 15 ? InitEntityAs<CFeatureUnitDbScaleB>(d, &entity)
                                              : InitEntityAs<CFeatureUnitDbScaleA>(d, &entity);
    ASSERT_EQ(made, STATUS_SUCCESS);
    IUacUnit* node = VolumeNode(entity);
    ILevelUnit* volume = As<ILevelUnit>(node, IID_ILevelUnit);
    ASSERT_NE(volume, nullptr);
    auto* control = As<ILevelControl>(entity, IID_ILevelControl);  // reads the device
    ASSERT_NE(control, nullptr);
    ULONG channels = 0;
    ASSERT_EQ(volume->GetChannelCount(&channels), STATUS_SUCCESS);
    ASSERT_GE(channels, 1u);
    LONG maximum = 0, minimum = 0, step = 0;
    ASSERT_EQ(volume->GetRange(&maximum, &minimum, &step), STATUS_SUCCESS);
    // The range must reach at least -20 dB and 0 dB, so the two higher settings fall inside it.
    EXPECT_LE(minimum, Db(-20));
    EXPECT_GE(maximum, 0);
    for (ULONG ch = 0; ch < channels; ch++) {
        SCOPED_TRACE(ch);
        std::vector<LONG> sent;
        for (double db : {-40.0, -20.0, 0.0}) {
            SCOPED_TRACE(db);
            ClearLog();
            ASSERT_EQ(volume->SetValue(ch, Db(db)), STATUS_SUCCESS);
            // UAC 1.0 numbers channels from 1 with 0 as master. A multichannel unit's channel ch
            // is therefore sent as ch + 1, and a master-only unit as 0.
            const auto sets = Sets(id, (USHORT)(UAC_CS_VOLUME << 8 | (channels > 1 ? ch + 1 : 0)));
            ASSERT_EQ(sets.size(), 1u);
            ASSERT_EQ(sets[0].size(), 2u);
            // The two bytes are a little-endian signed 16-bit value; for example, {0x00, 0xC4} is
            // -15360.
            sent.push_back((SHORT)(sets[0][0] | sets[0][1] << 8));
            LONG level = 0;
            ASSERT_EQ(control->GetLevel(UAC_CS_VOLUME, ch, &level), STATUS_SUCCESS);
            // Settings outside the range are compared at the nearest limit; with DbScaleB's -22.5
            // dB minimum, -40 dB is expected back as -22.5 dB.
            const LONG expected = std::clamp(Db(db), minimum, maximum);
            EXPECT_LE(std::abs(level - expected), step) << level;
        }
        // Each higher setting must send a strictly higher device value, even where two settings
        // clamp to the same level.
        EXPECT_LT(sent[0], sent[1]);
        EXPECT_LT(sent[1], sent[2]);
    }
}

INSTANTIATE_TEST_SUITE_P(Units, RemapReferenceVolumeTest, ::testing::Values(8, 9, 11, 15),
                         [](const ::testing::TestParamInfo<UCHAR>& info) { return "Unit" + std::to_string(info.param); });

}  // namespace
}  // namespace uactest
