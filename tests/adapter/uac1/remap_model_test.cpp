// The remapped UAC 1.0 model through the adapter on the reference layout:
// what the chip id, the product rows and the stored switches make of
// InitHardware; the entity and stream classes the parsers choose; a
// descriptor of another layout refused; the codec registers.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <typeinfo>

#include "sim/debug.h"

#include "adapter/model/remap_products.h"
#include "stream/usb/usb_render_stream_ex.h"
#include "tests/adapter/uac1/remap_fixture.h"
#include "topology/remap_entities.h"

namespace uac1test {
namespace {

// The switches as 14 digits in registry order.
std::string Digits(const REMAP_SWITCHES& s) {
    std::string out;
    // Reads the switch struct as REMAP_SWITCH_COUNT consecutive bytes, one per switch, so a stored
    // 1 prints as '1' and each digit's place follows the field order listed in HardwareCase; a
    // byte above 9 would print as a non-digit.
    for (ULONG i = 0; i < REMAP_SWITCH_COUNT; ++i) out += (char)('0' + reinterpret_cast<const UCHAR*>(&s)[i]);
    return out;
}

// One row of the hardware table: the ids plugged, whether the chip-id request is answered, the
// registry switches written before the adapter starts, and what InitHardware must leave behind
// (status, switch digits, speaker feature mask, register 1 shadow, jack polling).
struct HardwareCase {
    const char* name;
    USHORT vendor, product;
    bool chipId;
    // Each pair is written with StoreSwitch before InitAdapter, so the product rows and chip id
    // act on top of these values.
    std::vector<std::pair<const char16_t*, ULONG>> stored;
    NTSTATUS status;
    const char* switches;  // MicT LineT SpdifT MicAA LineAA MicRec LineRec Mix HP SPDIF 2 4 6 8
    ULONG featureMask;
    USHORT register1;
    bool jackPoll;
};

// Lets gtest print a failing row by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const HardwareCase& c) { return out << c.name; }

class RemapHardwareTest : public RemapModelTest, public ::testing::WithParamInterface<HardwareCase> {};

TEST_P(RemapHardwareTest, SwitchesWordsAndRegisters) {
    const HardwareCase& c = GetParam();
    // The chip-id flag decides whether the product row applies at all: the polling product without
    // it matches the generic defaults exactly.
    PlugRemap(c.vendor, c.product, c.chipId);
    for (const auto& [name, value] : c.stored) StoreSwitch(name, value);
    ASSERT_EQ(InitAdapter(), c.status);
    // A failing row ends here, so its empty switch string and zero mask and register values are
    // never compared.
    if (!NT_SUCCESS(c.status)) return;
    ASSERT_NE(Remap(), nullptr);
    EXPECT_EQ(Digits(Remap()->Switches()), c.switches);
    ENDPOINT_CAPS caps = {};
    // The qualified call reaches the CAudioHal version directly, bypassing any override the
    // remapped model has, so the mask checked is the one the base class derives.
    ASSERT_EQ(Remap()->CAudioHal::GetEndpointCapabilities(FALSE, ENDPOINT_SPK, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.FeatureMask, c.featureMask);
    // Register 1 differs between rows only in its 0x30 bits: 0x3002 versus 0x3032.
    EXPECT_EQ(Remap()->ChipRegister(1).Value, c.register1);
    EXPECT_EQ(Remap()->JackPollEnabled(), (BOOLEAN)c.jackPoll);
}

// The first two rows differ only in the last digit, the 8-channel switch, which the chip id turns
// on; in NoStereoMeansNoOutputTypes the stored 0x101 shows as 1 in the 2-channel place while the
// HP and S/PDIF places drop to 0; turning off both 6 and 8 channels makes the start fail.
INSTANTIATE_TEST_SUITE_P(
    Rows, RemapHardwareTest,
    ::testing::Values(
        HardwareCase{"DefaultsWithoutChipId", kTestVendor, kTestProduct, false, {}, STATUS_SUCCESS,
                     "00000001110000", 0x3FE08F, 0x3002, false},
        HardwareCase{"ChipIdDropsEightChannels", kTestVendor, kTestProduct, true, {}, STATUS_SUCCESS,
                     "00000001110001", 0x3FE08F, 0x3002, false},
        HardwareCase{"PollingProduct", 0x1E7D, 0x3750, true, {}, STATUS_SUCCESS, "00100011000101", 0x3E0084, 0x3032,
                     true},
        HardwareCase{"PollingProductWithoutChipIdUnchanged", 0x1E7D, 0x3750, false, {}, STATUS_SUCCESS,
                     "00000001110000", 0x3FE08F, 0x3002, false},
        HardwareCase{"NoStereoSetting", 0x5131, 0x001C, true, {}, STATUS_SUCCESS, "00100001001101", 0, 0x3002, false},
        // Its LED mute node applies "unmuted" at start: register 1's LED bits 0x30.
        HardwareCase{"LineAndSpdifOffWithImpliedUnits", 0x28DA, 0x268E, false, {}, STATUS_SUCCESS, "01101011000000",
                     0x3E09F, 0x3032, false},
        HardwareCase{"ProductClearsStoredEightChannelSwitch", 0x0A6A, 0x0160, false,
                     {{u"Disable8ChOutSupported", 1}}, STATUS_SUCCESS, "01101011000000", 0x3FE08F, 0x3002, false},
        HardwareCase{"NoStereoMeansNoOutputTypes", kTestVendor, kTestProduct, false,
                     {{u"Disable2ChOutSupported", 0x101}}, STATUS_SUCCESS, "00000001001000", 0x3FE08F, 0x3002,
                     false},
        // The stereo mix as the only recording input: the recording
        // terminal takes it as its source, and the device starts.
        HardwareCase{"LoneStereoMixRecordingInputStarts", kTestVendor, kTestProduct, false,
                     {{u"DisableStereoMixRecUnit", 0}, {u"DisableMicInRecUnit", 1}, {u"DisableLineInRecUnit", 1},
                      {u"DisableSpdifInTerminal", 1}},
                     STATUS_SUCCESS, "00100110110000", 0x3FE08F, 0x3002, false},
        HardwareCase{"SixAndEightChannelsOffFail", kTestVendor, kTestProduct, false,
                     {{u"Disable8ChOutSupported", 1}, {u"Disable6ChOutSupported", 1}}, STATUS_UNSUCCESSFUL, "", 0, 0,
                     false}),
    [](const ::testing::TestParamInfo<HardwareCase>& info) { return std::string(info.param.name); });

TEST(RemapProductTable, SortedUniqueWithTheDefaultLast) {
    ASSERT_GE(REMAP_PRODUCT_TABLE_ROWS, 1u);
    const REMAP_PRODUCT_ROW& last = REMAP_PRODUCT_TABLE[REMAP_PRODUCT_TABLE_ROWS - 1];
    EXPECT_EQ(last.VendorId, 0);
    // The loop stops one short of the end, so the default row is kept out of the order check; each
    // key joins vendor and product as (vendor << 16) | product, so rows must rise by vendor first
    // and then by product.
    for (ULONG i = 1; i + 1 < REMAP_PRODUCT_TABLE_ROWS; ++i) {
        const auto& a = REMAP_PRODUCT_TABLE[i - 1];
        const auto& b = REMAP_PRODUCT_TABLE[i];
        EXPECT_LT((a.VendorId << 16) | a.ProductId, (b.VendorId << 16) | b.ProductId) << "row " << i;
    }
    // A known vendor with an unlisted product gets the default row back, not a near match.
    EXPECT_EQ(LookupRemapProduct(0x1E7D, 0x3751), &last);
    // Either the vendor or the product id alone keeps the channels unswapped.
    EXPECT_TRUE(RemapEntityFlags(0x28DA, 0x0001) & REMAP_ENTITY_NO_CHANNEL_SWAP);
    EXPECT_TRUE(RemapEntityFlags(0x1209, 0x268E) & REMAP_ENTITY_NO_CHANNEL_SWAP);
    // Neither id matches here, so channel swapping stays on.
    EXPECT_FALSE(RemapEntityFlags(0x1209, 0x7A20) & REMAP_ENTITY_NO_CHANNEL_SWAP);
}

// A switch value longer than its 4 bytes is no switch: the default stays,
// with the settings reader's line.
TEST_F(RemapModelTest, OversizedSwitchValueKeepsTheDefault) {
    PlugRemap();
    // Eight bytes where a 4-byte number is expected: the switch keeps its default of 1.
    StoreBytes(u"DisableStereoMixRecUnit", {0, 0, 0, 0, 0, 0, 0, 0});
    // Five bytes is the smallest oversize; the log line checked below names only this value.
    StoreBytes(u"SupportHPOut", {0, 0, 0, 0, 0});
    // Cleared so the search below sees only lines written during this start.
    sim::ClearDebugOutput();
    ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
    EXPECT_EQ(Remap()->Switches().DisableStereoMixRecUnit, 1);
    EXPECT_EQ(Remap()->Switches().SupportHPOut, 1);
    const std::vector<std::string> log = sim::DebugLog();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "Settings value SupportHPOut ignored: 5 bytes of type 3 do not fit a 4-byte number"),
              log.end())
        << ::testing::PrintToString(log);
}

// The parameter is the byte width of the stored value; 0 means nothing is stored.
class RemapSwitchWidthTest : public RemapModelTest, public ::testing::WithParamInterface<size_t> {};

// A switch is a number of 1 to 4 bytes (a settings file writes "0x01" as
// one byte): each width turns the 8-channel playback setting off. Width 0
// stores nothing: the 8-channel formats stay.
TEST_P(RemapSwitchWidthTest, EightChannelSwitchOfAnyWidthRemovesTheFormats) {
    PlugRemap();
    if (GetParam() != 0) {
        std::vector<uint8_t> value(GetParam(), 0);
        // The leading byte is 1 and every later byte is 0, so each width carries the same small
        // number.
        value[0] = 1;
        StoreBytes(u"Disable8ChOutSupported", value);
    }
    ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
    EXPECT_EQ(Remap()->Switches().Disable8ChOutSupported, GetParam() != 0 ? 1 : 0);
    std::set<USHORT> channels;
    // Formats of every playback engine are gathered into one set; capture engines are skipped.
    for (ULONG i = 0; i < Model()->GetStreamEngineCount(); ++i) {
        IStreamEngine* engine = Engine(i);
        ASSERT_NE(engine, nullptr);
        if (engine->IsCapture()) continue;
        for (ULONG k = 0; k < engine->GetFormatCount(); ++k) {
            WAVEFORMATEXTENSIBLE f;
            ASSERT_EQ(engine->GetFormat(k, &f), STATUS_SUCCESS);
            channels.insert(f.Format.nChannels);
        }
    }
    // 8-channel formats are present only when no switch was stored, while 6-channel ones must
    // survive in every case.
    EXPECT_EQ(channels.count(8), GetParam() != 0 ? 0u : 1u);
    EXPECT_EQ(channels.count(6), 1u) << "the 6-channel playback formats stay";
}

INSTANTIATE_TEST_SUITE_P(Bytes, RemapSwitchWidthTest, ::testing::Values(0, 1, 2, 3, 4),
                         [](const auto& info) { return std::to_string(info.param) + "Bytes"; });

TEST_F(RemapModelTest, OnlyTheSecondIdRequestFailingFailsTheStart) {
    // wIndex 9 is tried first, then 8; only the request with index 8 failing is allowed to fail
    // the start.
    for (USHORT stalled : {9, 8}) {
        PlugRemap();
        simusb::ControlRule rule;
        // The rule makes the control request with bRequest 0x81 and this wIndex fail.
        rule.bRequest = 0x81;
        rule.wIndex = stalled;
        Device().AddControlRule(rule);
        const NTSTATUS status = InitAdapter();
        if (stalled == 9)
            EXPECT_EQ(status, STATUS_SUCCESS);
        else
            EXPECT_FALSE(NT_SUCCESS(status));
        // Releasing the adapter and resetting the port gives the second pass a freshly plugged
        // device without the first pass's rule.
        ReleaseAdapter();
        m_Port.reset();
    }
}

TEST_F(RemapModelTest, AnotherLayoutIsRefusedWithNothingWritten) {
    DescriptorSet set = RemapReference();
    // A single byte of the reference configuration is changed; everything else stays as in the
    // accepted layout.
    set.configuration[0x34 + 3] = 7;  // feature unit 8 carries another id
    const Bytes before = set.configuration;
    Plug(set);
    // Both id requests are answered, so the refusal below can come only from the changed layout,
    // not from a failing request.
    Device().SetVendorAnswer(0xC3, 0x81, 0, 9, {0});
    Device().SetVendorAnswer(0xC3, 0x81, 0, 8, {0});
    EXPECT_EQ(InitAdapter(), STATUS_DEVICE_CONFIGURATION_ERROR);
    // After the refusal the model holds no entities at all.
    EXPECT_EQ(Model()->GetEntityCount(), 0u);
}

// ---- classes the parsers choose -------------------------------------------------------

struct ClassCase {
    const char* name;
    USHORT vendor, product;
    bool chipId;
    // Each pair is an entity id and its expected dynamic class; a null class means the entity must
    // not exist.
    std::vector<std::pair<UCHAR, const std::type_info*>> entities;
    bool jackNode;
};

std::ostream& operator<<(std::ostream& out, const ClassCase& c) { return out << c.name; }

class RemapClassTest : public RemapModelTest, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(RemapClassTest, EntitiesStreamsAndJackNode) {
    const ClassCase& c = GetParam();
    PlugRemap(c.vendor, c.product, c.chipId);
    ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
    for (const auto& [id, type] : c.entities) {
        CUacEntity* entity = nullptr;
        if (type == nullptr) {
            // Absence is checked only by FindEntityById failing; the failure code is not compared.
            EXPECT_FALSE(NT_SUCCESS(Remap()->FindEntityById(id, &entity))) << "entity " << (int)id;
            continue;
        }
        ASSERT_EQ(Remap()->FindEntityById(id, &entity), STATUS_SUCCESS) << "entity " << (int)id;
        // typeid on the dereferenced pointer gives the most-derived class, so a base class in the
        // table would not match a subclass.
        EXPECT_EQ(typeid(*entity), *type) << "entity " << (int)id << " is " << typeid(*entity).name();
    }
    IStreamEngine* render = nullptr;
    // If several playback engines exist, the last one found is the one checked.
    for (ULONG i = 0; Engine(i) != nullptr; ++i)
        if (!Engine(i)->IsCapture()) render = Engine(i);
    ASSERT_NE(render, nullptr);
    EXPECT_EQ(typeid(*render), typeid(CUsbRenderStreamEx));
    // Only the polling product rows expect a jack-state node.
    EXPECT_EQ(Remap()->JackStateNode() != nullptr, c.jackNode);
}

// Named null so the rows read as "no entity" instead of a bare nullptr.
const std::type_info* const kNone = nullptr;

// Rows other than Generic list only the entities whose class or presence differs from the generic
// layout.
INSTANTIATE_TEST_SUITE_P(
    Rows, RemapClassTest,
    ::testing::Values(
        ClassCase{"Generic", kTestVendor, kTestProduct, false,
                  {{1, &typeid(CUacInputTerminalEx)},
                   {3, &typeid(CSelectableOutputTerminal)},
                   {7, &typeid(CUacOutputTerminal)},
                   {8, &typeid(CFeatureUnitDbScaleB)},
                   {15, &typeid(CFeatureUnitDbScaleB)},
                   {9, &typeid(CFeatureUnitDbScaleA)},
                   {11, &typeid(CFeatureUnitDbScaleA)},
                   {13, &typeid(CFeatureUnitMuteLed)},
                   {16, &typeid(CFeatureUnitMuteOnly)},
                   {10, &typeid(CUacSelectorUnitEx)},
                   {2, kNone},
                   {14, kNone}},
                  false},
        ClassCase{"SoftMuteRecordingUnits", 0x5A3E, 0x0053, true,
                  {{8, &typeid(CFeatureUnitDbScaleBNodes)}, {15, kNone}, {11, kNone}}, false},
        ClassCase{"LedMuteRecordingUnits", 0x28DA, 0x268E, false, {{8, &typeid(CFeatureUnitDbScaleBLedMute)}}, false},
        ClassCase{"PollingProduct", 0x1E7D, 0x3750, true, {{11, &typeid(CFeatureUnitFixedBit)}, {16, kNone}}, true},
        ClassCase{"PollingProductWithoutChipId", 0x1E7D, 0x3750, false, {{11, &typeid(CFeatureUnitFixedBit)}}, true}),
    [](const ::testing::TestParamInfo<ClassCase>& info) { return std::string(info.param.name); });

// ---- the recording path ------------------------------------------------------------------

// What the capture engine presents and what feeds the stereo-mix unit (2)
// and the playback feature unit (13): the kind and type of the unit on
// each one's first node.
struct RecordingCase {
    const char* name;
    std::vector<std::pair<const char16_t*, ULONG>> stored;
    ULONG captureType;
    ULONG stereoMixSourceKind;  // kNoUnit: no stereo-mix unit
    ULONG stereoMixSourceType;  // the ITerminal type of that source, or kNoUnit
};
// Sentinel for both kind and type when there is no unit or the source is not a terminal.
constexpr ULONG kNoUnit = 0xFFFFFFFF;

std::ostream& operator<<(std::ostream& out, const RecordingCase& c) { return out << c.name; }

class RemapRecordingTest : public RemapModelTest, public ::testing::WithParamInterface<RecordingCase> {
protected:
    // The unit feeding an entity's first node: kind and ITerminal type.
    void SourceOf(UCHAR entityId, ULONG* kind, ULONG* type) {
        *kind = *type = kNoUnit;
        CUacEntity* entity = nullptr;
        IUacUnit* first = nullptr;
        // A missing entity returns with both outputs still at kNoUnit, which is how a row says "no
        // stereo-mix unit".
        if (!NT_SUCCESS(Remap()->FindEntityById(entityId, &entity))) return;
        // Fatal assertions in this helper return only from the helper, not from the test, and
        // leave the outputs at kNoUnit.
        ASSERT_EQ(entity->GetNode(0, &first), STATUS_SUCCESS);
        ULONG id = 0, one = 1;
        ASSERT_EQ(first->GetSourceCount(), 1u);
        // Capacity and result count are passed as 1, so exactly one source id is fetched into id.
        ASSERT_EQ(first->GetSourceIds(&one, &id), STATUS_SUCCESS);
        IUacUnit* source = nullptr;
        ASSERT_EQ(Remap()->FindUnitById(id, &source), STATUS_SUCCESS);
        *kind = source->GetKind();
        ITerminal* terminal = nullptr;
        // Only a source that answers for ITerminal gets a type; the extra reference from
        // QueryInterface is released at once.
        if (NT_SUCCESS(source->QueryInterface(IID_ITerminal, (PVOID*)&terminal)) && terminal != nullptr) {
            terminal->GetType(type);
            terminal->Release();
        }
    }
};

TEST_P(RemapRecordingTest, CaptureEndpointAndStereoMixSource) {
    const RecordingCase& c = GetParam();
    PlugRemap();
    for (const auto& [name, value] : c.stored) StoreSwitch(name, value);
    ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
    IStreamEngine* capture = nullptr;
    for (ULONG i = 0; Engine(i) != nullptr; ++i)
        if (Engine(i)->IsCapture()) capture = Engine(i);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->GetEndpointType(), c.captureType);
    ULONG kind = 0, type = 0;
    // Entity 2 is the stereo-mix unit; its source decides the row's last two fields.
    SourceOf(2, &kind, &type);
    EXPECT_EQ(kind, c.stereoMixSourceKind);
    EXPECT_EQ(type, c.stereoMixSourceType);
    // The playback path keeps its mixer whatever the recording takes.
    SourceOf(13, &kind, &type);
    // The playback feature unit's first node must be fed by a sum unit in every row.
    EXPECT_EQ(kind, (ULONG)UNIT_KIND_SUM);
}

// With only line input left the capture endpoint becomes a line endpoint; with only the stereo mix
// left, an input pin typed as stereo mix feeds it.
INSTANTIATE_TEST_SUITE_P(
    Rows, RemapRecordingTest,
    ::testing::Values(
        RecordingCase{"Defaults", {}, ENDPOINT_REC, kNoUnit, kNoUnit},
        // Beside other inputs the stereo mix is a selector input fed by
        // the mixer itself.
        RecordingCase{"StereoMixBesideOtherInputs", {{u"DisableStereoMixRecUnit", 0}}, ENDPOINT_REC,
                      UNIT_KIND_SUM, kNoUnit},
        RecordingCase{"LoneLineRecording",
                      {{u"DisableMicInRecUnit", 1}, {u"DisableSpdifInTerminal", 1}},
                      ENDPOINT_LINE, kNoUnit, kNoUnit},
        // Alone, it is fed by a StereoMix input pin, and the recording is a
        // StereoMix endpoint.
        RecordingCase{"LoneStereoMix",
                      {{u"DisableStereoMixRecUnit", 0},
                       {u"DisableMicInRecUnit", 1},
                       {u"DisableLineInRecUnit", 1},
                       {u"DisableSpdifInTerminal", 1}},
                      ENDPOINT_STEREOMIX, UNIT_KIND_INPUT_PIN, ENDPOINT_STEREOMIX}),
    [](const ::testing::TestParamInfo<RecordingCase>& info) { return std::string(info.param.name); });

// ---- registers -------------------------------------------------------------------------

class RemapRegisterTest : public RemapModelTest {
protected:
    // Each register test starts from an initialised adapter whose start-up writes are already
    // cleared from the log.
    void SetUp() override {
        RemapModelTest::SetUp();
        PlugRemap();
        ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
        ClearRegisterWrites();
    }
};

TEST_F(RemapRegisterTest, MaskedWriteMergesIntoTheShadow) {
    const auto before = Device().HidSetReports().size();
    // The merge keeps the shadow's bits outside the mask: (0x3002 & ~0x30) | (0x30 & 0x30) =
    // 0x3032, sent as one HID report.
    EXPECT_EQ(Remap()->WriteChipRegister(1, 0x30, 0x30), STATUS_SUCCESS);
    const auto reports = Device().HidSetReports();
    ASSERT_EQ(reports.size(), before + 1);
    EXPECT_EQ(reports.back(), (Bytes{0x20, 0x32, 0x30, 0x01}));
    EXPECT_EQ(Remap()->ChipRegister(1).Value, 0x3032);
    // Register 6 is refused outright.
    EXPECT_EQ(Remap()->WriteChipRegister(6, 1, 0xFFFF), STATUS_UNSUCCESSFUL);
    // A zero mask succeeds without sending anything: the report count stays at before + 1.
    EXPECT_EQ(Remap()->WriteChipRegister(2, 0x1234, 0), STATUS_SUCCESS);
    EXPECT_EQ(Device().HidSetReports().size(), before + 1);
}

TEST_F(RemapRegisterTest, RefusedWriteLeavesTheShadow) {
    simusb::ControlRule rule;
    // 0x09 is the HID SET_REPORT request; the rule makes it fail for register 3.
    rule.bRequest = 0x09;
    rule.wIndex = 3;
    Device().AddControlRule(rule);
    EXPECT_FALSE(NT_SUCCESS(Remap()->WriteChipRegister(3, 0x0001, 0xFFFF)));
    // The shadow keeps 0x143F, the same value InitChip replays below.
    EXPECT_EQ(Remap()->ChipRegister(3).Value, 0x143F);
}

TEST_F(RemapRegisterTest, InitChipPulsesRegisterFiveThenReplaysTheShadows) {
    std::vector<LONGLONG> times;
    // Records the virtual time of every HID report so the gap in the register-5 pulse can be
    // measured.
    Device().SetHidReportHook([&times](const simusb::SetupPacket&, const Bytes&) { times.push_back(sim::Now()); });
    // The replay below shows 0x6004: the shadow's 0x0004 bit lies outside the mask and survives
    // the write.
    ASSERT_EQ(Remap()->WriteChipRegister(0, 0x6000, 0x7000), STATUS_SUCCESS);
    ClearRegisterWrites();
    times.clear();
    ASSERT_EQ(Remap()->InitChip(), STATUS_SUCCESS);
    // Register 5 is pulsed low and then to 0x3000, and only afterwards are registers 0 through 4
    // replayed in ascending order from their shadows.
    EXPECT_EQ(RegisterWrites(), (std::vector<RegisterWrite>{{5, 0x0000},
                                                             {5, 0x3000},
                                                             {0, 0x6004},
                                                             {1, 0x3002},
                                                             {2, 0xE000},
                                                             {3, 0x143F},
                                                             {4, 0x0000}}));
    ASSERT_GE(times.size(), 2u);
    // The first two reports, the register-5 pulse, must lie at least a millisecond of virtual time
    // apart.
    EXPECT_GE(times[1] - times[0], sim::kTicksPerMillisecond);
    // The hook captures the local vector by reference, so it is removed before that vector goes
    // out of scope.
    Device().SetHidReportHook(nullptr);
}

TEST_F(RemapRegisterTest, ReturnToD0ReplaysWhatTheHostLastWrote) {
    // Sets only bit 0x8000; the rest of register 0's shadow stays.
    ASSERT_EQ(Remap()->WriteChipRegister(0, 0x8000, 0x8000), STATUS_SUCCESS);
    POWER_STATE d3, d0;
    d3.DeviceState = PowerDeviceD3;
    d0.DeviceState = PowerDeviceD0;
    Remap()->PowerChangeState(d3);
    ClearRegisterWrites();
    Remap()->PowerChangeState(d0);
    const auto writes = RegisterWrites();
    ASSERT_GE(writes.size(), 3u);
    // The first two writes are the register-5 pulse, as in InitChip; the third carries register 0
    // with the host's 0x8000 merged into the existing shadow bits.
    EXPECT_EQ(writes[2], (RegisterWrite{0, 0xA004}));
}

}  // namespace
}  // namespace uac1test
