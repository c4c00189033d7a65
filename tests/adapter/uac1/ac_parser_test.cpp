// The Audio Control parser and the stream-path walk on built devices: what
// ends the walk, which subtypes it refuses, which entities it connects, the
// per-product descriptor correction and check, which units a render path
// takes, and the extra units short paths get.
#include <gtest/gtest.h>

#include <algorithm>

#include "interfaces/usb_audio_device.h"
#include "sim/debug.h"
#include "sim/system.h"
#include "stream/engine/stream_engine.h"
#include "tests/adapter/uac1/model_fixture.h"
#include "topology/terminal_units.h"
#include "topology/uac_entity.h"

namespace uac1test {
namespace {

// Collects an engine's unit ids in index order. A null engine gives an empty list, and an index
// where GetUnit fails is skipped rather than recorded.
std::vector<ULONG> EngineUnits(IStreamEngine* engine) {
    std::vector<ULONG> ids;
    for (ULONG i = 0; engine != nullptr && i < engine->GetUnitCount(); ++i) {
        IUacUnit* unit = nullptr;
        if (NT_SUCCESS(engine->GetUnit(i, &unit))) ids.push_back(unit->GetId());
    }
    return ids;
}

// The vector is sized from GetSourceCount. GetSourceIds is only called when the count is not zero,
// so the data pointer of an empty vector is never passed.
std::vector<ULONG> Sources(IUacUnit* unit) {
    ULONG count = unit->GetSourceCount();
    std::vector<ULONG> ids(count);
    if (count != 0) unit->GetSourceIds(&count, ids.data());
    return ids;
}

class AcParserTest : public ModelTest {
protected:
    // Gives nullptr instead of a status when the model has no unit with this id, so callers can
    // ASSERT_NE on the result.
    IUacUnit* Unit(ULONG id) {
        IUacUnit* unit = nullptr;
        return NT_SUCCESS(Model()->FindUnitById(id, &unit)) ? unit : nullptr;
    }
    // Looks up an entity by its descriptor id and returns the id of its last node, which the tests
    // compare against unit ids. Returns UNIT_ID_NONE when the entity is not found.
    ULONG LastNode(ULONG entityId) {
        CUacEntity* entity = nullptr;
        ULONG id = UNIT_ID_NONE;
        if (NT_SUCCESS(Model()->FindEntityById(entityId, &entity))) entity->GetLastNodeId(&id);
        return id;
    }
    // Reads the terminal type through ITerminal and releases the reference the query took. Returns
    // UNIT_ID_NONE when the unit answers no ITerminal. Unit(unitId) must not be null here.
    ULONG PinType(ULONG unitId) {
        ITerminal* terminal = nullptr;
        ULONG type = UNIT_ID_NONE;
        if (NT_SUCCESS(Unit(unitId)->QueryInterface(IID_ITerminal, reinterpret_cast<PVOID*>(&terminal)))) {
            terminal->GetType(&type);
            terminal->Release();
        }
        return type;
    }
    // The configuration the adapter holds.
    const UCHAR* HeldConfiguration() {
        IUsbAudioDevice* usb = nullptr;
        // The reference is released at once, as in the seams fixture. Reading the descriptor back
        // lets a test see bytes the parser changed in the adapter's copy.
        if (!NT_SUCCESS(m_Adapter->QueryInterface(IID_IUsbAudioDevice, reinterpret_cast<PVOID*>(&usb)))) return nullptr;
        usb->Release();
        return reinterpret_cast<const UCHAR*>(usb->GetConfigurationDescriptor());
    }
};

TEST_F(AcParserTest, InterfaceDescriptorAloneGivesNoEntities) {
    ConfigBuilder c;
    // Only the Audio Control interface descriptor is present, with no class-specific descriptors.
    // Init still succeeds, and the model has no entities, units or engines.
    c.Configuration().Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL, 0);
    Plug(MakeSet(c.Build()));
    ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
    EXPECT_EQ(Model()->GetEntityCount(), 0u);
    EXPECT_EQ(Model()->GetUnitCount(), 0u);
    EXPECT_EQ(Model()->GetStreamEngineCount(), 0u);
}

TEST_F(AcParserTest, WalkEndsAtTheNextInterface) {
    // An interface between the Audio Control descriptors and a unit that
    // would fail: the walk never reaches the unit.
    ConfigBuilder c;
    // Input terminal 1 is parsed. The descriptor with subtype byte 0x07 after interface 1 would
    // fail the init if it were read, so the single entity counted shows the walk stopped at the
    // interface.
    AudioControl(c, {}).Uac1InputTerminal(1, 0x0201, 1, 0).Interface(1, 0, 3, 0, 0).Descriptor({0x24, 0x07, 9, 0, 0});
    Plug(MakeSet(c.Build()));
    ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
    EXPECT_EQ(Model()->GetEntityCount(), 1u);
}

class UnsupportedSubtypeTest : public AcParserTest, public ::testing::WithParamInterface<UCHAR> {};

// Entity 9, carrying the parametrised subtype, sits between input terminal 1 and output terminal
// 3, so the walk has to read it. Each listed subtype fails the whole init with
// STATUS_UNSUCCESSFUL.
TEST_P(UnsupportedSubtypeTest, FailsTheParse) {
    ConfigBuilder c;
    AudioControl(c, {})
        .Uac1InputTerminal(1, 0x0201, 1, 0)
        .Descriptor({0x24, GetParam(), 9, 0x01, 0x00, 0x01, 0x01, 0x01, 0x03, 0x00, 0x00, 0x01, 0x01, 0x00})
        .Uac1OutputTerminal(3, 0x0101, 9);
    Plug(MakeSet(c.Build()));
    EXPECT_EQ(InitAdapter(), STATUS_UNSUCCESSFUL);
}

INSTANTIATE_TEST_SUITE_P(Subtypes, UnsupportedSubtypeTest, ::testing::Values(0x07, 0x08, 0x0A, 0x00, 0xFF));

// ---- source linking ------------------------------------------------------------

struct SelectorCase {
    const char* name;
    // Number of line-connector input terminals feeding selector 20.
    int inputs;
    // Expected InitAdapter result.
    NTSTATUS status;
    bool connected;      // the selector node got the inputs' pins
    size_t engineUnits;  // capture engine: pin, selector and the inputs it reaches
    const char* line;    // a debugger line holds this, or nullptr
};

// Lets gtest print a case by its name in failure messages.
std::ostream& operator<<(std::ostream& out, const SelectorCase& c) { return out << c.name; }

// True when any debug line contains text as a substring.
bool LogHolds(const char* text) {
    const std::vector<std::string> log = sim::DebugLog();
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

class SelectorSourcesTest : public AcParserTest, public ::testing::WithParamInterface<SelectorCase> {};

// Inputs 1..n (line connectors) -> selector 20 -> OT 21 USB streaming.
TEST_P(SelectorSourcesTest, ConnectsUpToTwelveSources) {
    const SelectorCase& k = GetParam();
    ConfigBuilder c;
    AudioControl(c, {1});
    std::vector<UCHAR> inputs;
    for (int i = 1; i <= k.inputs; ++i) {
        // Input terminals get ids 1..n, and the same ids in the same order become the selector's
        // source list.
        c.Uac1InputTerminal((UCHAR)i, 0x0603, 1, 0);
        inputs.push_back((UCHAR)i);
    }
    c.SelectorUnit(20, inputs).Uac1OutputTerminal(21, 0x0101, 20);
    Streaming(c, 1, 21, true, 1);
    Plug(MakeSet(c.Build()));
    // Cleared right before init so that LogHolds only sees lines from this parse.
    sim::ClearDebugOutput();
    ASSERT_EQ(InitAdapter(), k.status);
    if (k.line != nullptr) {
        EXPECT_TRUE(LogHolds(k.line)) << ::testing::PrintToString(sim::DebugLog());
    }
    // A refused device leaves no model to inspect.
    if (!NT_SUCCESS(k.status)) return;
    IUacUnit* selector = Unit(LastNode(20));
    ASSERT_NE(selector, nullptr);
    std::vector<ULONG> expected;
    // When connected is set, source i must be the last node of input terminal i, in the selector's
    // own order. Otherwise each slot must read UNIT_ID_NONE.
    for (int i = 1; i <= k.inputs; ++i) expected.push_back(k.connected ? LastNode((ULONG)i) : UNIT_ID_NONE);
    EXPECT_EQ(Sources(selector), expected);
    // The count is the output pin plus the selector plus every input. For example, Nine gives 1 +
    // 1 + 9 = 11, and Twelve gives 14.
    EXPECT_EQ(EngineUnits(Engine(0)).size(), k.engineUnits);
}

// Twelve sources is the largest count accepted. Thirteen fails with STATUS_INSUFFICIENT_RESOURCES,
// and the debug line names the selector and the limit.
INSTANTIATE_TEST_SUITE_P(
    Table, SelectorSourcesTest,
    ::testing::Values(SelectorCase{"Nine", 9, STATUS_SUCCESS, true, 11, nullptr},
                      SelectorCase{"Ten", 10, STATUS_SUCCESS, true, 12, nullptr},
                      SelectorCase{"Twelve", 12, STATUS_SUCCESS, true, 14, nullptr},
                      SelectorCase{"Thirteen", 13, STATUS_INSUFFICIENT_RESOURCES, false, 0,
                                   "(entity 20) has 13 sources, more than the 12 a stream path reads"}),
    [](const auto& info) { return std::string(info.param.name); });

// Inputs 1..12 -> selectors 30 and 31 (each of all twelve) -> selector 32
// -> OT 33 USB streaming: behind selector 31 the walk would queue twelve
// ids beside the twelve of selector 30, past its ring of twenty. The
// device is refused and the line names the unit and the limit.
TEST_F(AcParserTest, WalkPastItsRingIsRefusedWithItsLine) {
    ConfigBuilder c;
    AudioControl(c, {1});
    std::vector<UCHAR> inputs;
    for (UCHAR i = 1; i <= 12; ++i) {
        c.Uac1InputTerminal(i, 0x0603, 1, 0);
        inputs.push_back(i);
    }
    // Selector 32 takes 30 and 31, and each of those takes all twelve inputs. Walking back from OT
    // 33 queues 30's twelve ids, and adding 31's twelve would make 24, which is more than the 20
    // the walk holds.
    c.SelectorUnit(30, inputs).SelectorUnit(31, inputs).SelectorUnit(32, {30, 31}).Uac1OutputTerminal(33, 0x0101, 32);
    Streaming(c, 1, 33, true, 1);
    Plug(MakeSet(c.Build()));
    sim::ClearDebugOutput();
    EXPECT_EQ(InitAdapter(), STATUS_INSUFFICIENT_RESOURCES);
    // The line must name entity 31, the one that overflows, not 30.
    EXPECT_TRUE(LogHolds("(entity 31) do not fit beside the 12 unit ids queued, the walk holds 20"))
        << ::testing::PrintToString(sim::DebugLog());
}

TEST_F(AcParserTest, SourceNamingNoEntityFails) {
    ConfigBuilder c;
    // Output terminal 2 names source 9, which no descriptor defines, so the link fails the init.
    AudioControl(c, {}).Uac1InputTerminal(1, 0x0201, 1, 0).Uac1OutputTerminal(2, 0x0101, 9);
    Plug(MakeSet(c.Build()));
    EXPECT_EQ(InitAdapter(), STATUS_UNSUCCESSFUL);
}

// ---- the product rows ------------------------------------------------------------

struct TerminalPatchCase {
    const char* name;
    // The ids the plugged device reports; the correction depends on them.
    USHORT vendor, product;
    USHORT type;      // of output terminal 16
    USHORT heldType;  // what the held configuration says afterwards
    // Expected ITerminal type of the last node of terminal 16.
    ULONG pinType;
};

std::ostream& operator<<(std::ostream& out, const TerminalPatchCase& c) { return out << c.name; }

class TerminalPatchTest : public AcParserTest, public ::testing::WithParamInterface<TerminalPatchCase> {};

TEST_P(TerminalPatchTest, SpeakerSixteenBecomesHeadphones) {
    const TerminalPatchCase& k = GetParam();
    // FindEntity returns the offset of OT 16's descriptor. Bytes 4 and 5 are its little-endian
    // wTerminalType, and they are overwritten with the case's type.
    Bytes config = Terminals16And64();
    const size_t ot16 = FindEntity(config, UAC_OUTPUT_TERMINAL, 16);
    config[ot16 + 4] = (uint8_t)k.type;
    config[ot16 + 5] = (uint8_t)(k.type >> 8);
    Plug(MakeSet(config, k.vendor, k.product));
    ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
    // The adapter's held configuration is read at the same offset, so a corrected type shows up in
    // the held bytes, not only in the pin.
    const UCHAR* held = HeldConfiguration();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held[ot16 + 4] | held[ot16 + 5] << 8, k.heldType);
    EXPECT_EQ(PinType(LastNode(16)), k.pinType);
}

// Vendor 0x1B1C turns speaker 0x0301 into 0x0302 and a headphone pin, for any product. Another
// vendor keeps the speaker, and a non-speaker type (0x0603) is left as it is even for that vendor.
INSTANTIATE_TEST_SUITE_P(
    Table, TerminalPatchTest,
    ::testing::Values(TerminalPatchCase{"VendorWide", 0x1B1C, 0x1234, 0x0301, 0x0302, ENDPOINT_HP},
                      TerminalPatchCase{"CheckedProduct", 0x1B1C, 0x0A04, 0x0301, 0x0302, ENDPOINT_HP},
                      TerminalPatchCase{"OtherVendor", kTestVendor, kTestProduct, 0x0301, 0x0301, ENDPOINT_SPK},
                      TerminalPatchCase{"NotASpeaker", 0x1B1C, 0x1234, 0x0603, 0x0603, ENDPOINT_LINE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AcParserTest, OnlyTerminalSixteenIsPatched) {
    Bytes config = Terminals16And64();
    // Byte 3 of the terminal descriptor is its id. Renumbered to 17, the terminal escapes the
    // correction and its pin stays a speaker. AS_GENERAL byte 3, its terminal link, is set to 1.
    config[FindEntity(config, UAC_OUTPUT_TERMINAL, 16) + 3] = 17;
    config[FindClassSpecific(config, UAC_AS_GENERAL, 0) + 3] = 1;
    Plug(MakeSet(config, 0x1B1C, 0x1234));
    ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
    EXPECT_EQ(PinType(LastNode(17)), (ULONG)ENDPOINT_SPK);
}

struct EndCheckCase {
    const char* name;
    UCHAR secondId;       // id of the second output terminal (64 in the fine device)
    UCHAR secondSubtype;  // made an input terminal when 2
    // Expected InitAdapter result.
    NTSTATUS status;
};

std::ostream& operator<<(std::ostream& out, const EndCheckCase& c) { return out << c.name; }

class EndCheckTest : public AcParserTest, public ::testing::WithParamInterface<EndCheckCase> {};

TEST_P(EndCheckTest, ProductNeedsTerminals16And64) {
    const EndCheckCase& k = GetParam();
    ConfigBuilder c;
    // IT 1 (USB streaming) feeds OT 16 (speaker). The branch then adds either an input terminal
    // with secondId, or microphone IT 2 feeding an output terminal with secondId.
    AudioControl(c, {1}).Uac1InputTerminal(1, 0x0101, 2, 0x0003).Uac1OutputTerminal(16, 0x0301, 1);
    if (k.secondSubtype == UAC_INPUT_TERMINAL)
        c.Uac1InputTerminal(k.secondId, 0x0201, 1, 0);
    else
        c.Uac1InputTerminal(2, 0x0201, 1, 0).Uac1OutputTerminal(k.secondId, 0x0101, 2);
    Streaming(c, 1, 1, false);
    // Plugged with the checked product ids. Only the case with output terminal 64 present starts;
    // a missing 64, or 64 as an input terminal, fails with STATUS_UNSUCCESSFUL.
    Plug(MakeSet(c.Build(), 0x1B1C, 0x0A04));
    EXPECT_EQ(InitAdapter(), k.status);
}

INSTANTIATE_TEST_SUITE_P(Table, EndCheckTest,
                         ::testing::Values(EndCheckCase{"Both", 64, UAC_OUTPUT_TERMINAL, STATUS_SUCCESS},
                                           EndCheckCase{"SixtyFourMissing", 65, UAC_OUTPUT_TERMINAL,
                                                        STATUS_UNSUCCESSFUL},
                                           EndCheckCase{"SixtyFourNotOutput", 64, UAC_INPUT_TERMINAL,
                                                        STATUS_UNSUCCESSFUL}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- stream paths ----------------------------------------------------------------

TEST_F(AcParserTest, RenderPathStopsAtTheMixer) {
    // speaker 5 <- FU 4 [mute, volume] <- mixer 3 {1 USB streaming, 2 microphone}
    ConfigBuilder c;
    AudioControl(c, {1})
        .Uac1InputTerminal(1, 0x0101, 2, 0x0003)
        .Uac1InputTerminal(2, 0x0201, 1, 0)
        .Uac1MixerUnit(3, {1, 2}, 2, 0x0003, {0x00})
        .Uac1FeatureUnit(4, 3, 1, {0x03, 0x00, 0x00})
        .Uac1OutputTerminal(5, 0x0301, 4);
    Streaming(c, 1, 1, false);
    Plug(MakeSet(c.Build()));
    ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
    CUacEntity* feature = nullptr;
    ASSERT_EQ(Model()->FindEntityById(4, &feature), STATUS_SUCCESS);
    IUacUnit* mute = nullptr;
    IUacUnit* volume = nullptr;
    // Node 0 of FU 4 is taken as mute and node 1 as volume, matching its control bytes.
    ASSERT_EQ(feature->GetNode(0, &mute), STATUS_SUCCESS);
    ASSERT_EQ(feature->GetNode(1, &volume), STATUS_SUCCESS);
    // The engine lists units from the output pin backwards: pin 5, the volume node, the mute node,
    // then the mixer's last node. Nothing behind the mixer is included.
    EXPECT_EQ(EngineUnits(Engine(0)), (std::vector<ULONG>{LastNode(5), volume->GetId(), mute->GetId(), LastNode(3)}));
    EXPECT_EQ(Unit(LastNode(3))->GetKind(), (ULONG)UNIT_KIND_SUM);
}

TEST_F(AcParserTest, RenderWithoutReachablePinFails) {
    // The only speaker hangs off the microphone, not the streaming terminal.
    ConfigBuilder c;
    AudioControl(c, {1})
        .Uac1InputTerminal(1, 0x0101, 2, 0x0003)
        .Uac1InputTerminal(2, 0x0201, 1, 0)
        .Uac1OutputTerminal(3, 0x0301, 2);
    Streaming(c, 1, 1, false);
    Plug(MakeSet(c.Build()));
    // No output pin is reachable from streaming terminal 1, so the render engine is refused with
    // STATUS_INVALID_PARAMETER.
    EXPECT_EQ(InitAdapter(), STATUS_INVALID_PARAMETER);
}

// A render engine searches the first ten non-streaming output pins in unit
// order: `before` speakers fed by the microphone come first, then the one
// the streaming terminal reaches.
struct PinLimitCase {
    const char* name;
    // How many unreachable speakers precede OT 40 in unit order.
    int before;
    NTSTATUS status;
};

std::ostream& operator<<(std::ostream& out, const PinLimitCase& c) { return out << c.name; }

class PinLimitTest : public AcParserTest, public ::testing::WithParamInterface<PinLimitCase> {};

TEST_P(PinLimitTest, SearchesTheFirstTenPins) {
    ConfigBuilder c;
    AudioControl(c, {1}).Uac1InputTerminal(1, 0x0101, 2, 0x0003).Uac1InputTerminal(2, 0x0201, 1, 0);
    // Output terminals 20 and up are fed by microphone 2, so none of them is reachable from
    // streaming terminal 1. OT 40, listed after them, is the only reachable one.
    for (int i = 0; i < GetParam().before; ++i) c.Uac1OutputTerminal((UCHAR)(20 + i), 0x0301, 2);
    c.Uac1OutputTerminal(40, 0x0301, 1);
    Streaming(c, 1, 1, false);
    Plug(MakeSet(c.Build()));
    ASSERT_EQ(InitAdapter(), GetParam().status);
    if (NT_SUCCESS(GetParam().status)) {
        // The pin the search found comes first in the engine.
        EXPECT_EQ(EngineUnits(Engine(0)).front(), LastNode(40));
    }
}

// With 9 speakers before it, OT 40 is the tenth pin and inside the search. With 10 before it, OT
// 40 is eleventh, outside the search, and the init fails.
INSTANTIATE_TEST_SUITE_P(Table, PinLimitTest,
                         ::testing::Values(PinLimitCase{"ReachablePinTenth", 9, STATUS_SUCCESS},
                                           PinLimitCase{"ReachablePinEleventh", 10, STATUS_INVALID_PARAMETER}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- extra units ------------------------------------------------------------------

struct ExtraUnitsCase {
    const char* name;
    // Name of the device fixture that LoadFixture loads.
    const char* fixture;
    // When true, the simulated system version is set to XP SP3 before plugging.
    bool beforeVista;
    // Index of the engine whose units are checked.
    ULONG engine;
    // Added after the path walk, in order: "mute" a software mute node,
    // "mux" a selector; each fed by the one before, the first by the last
    // node of entity `feeder`, and the engine's output pin by the last.
    std::vector<const char*> added;
    ULONG feeder;
};

std::ostream& operator<<(std::ostream& out, const ExtraUnitsCase& c) { return out << c.name; }

class ExtraUnitsTest : public AcParserTest, public ::testing::WithParamInterface<ExtraUnitsCase> {
protected:
    // SetSystemVersion changes global simulator state. Restoring Windows 11 before the base
    // TearDown keeps a before-Vista case from leaking into later tests.
    void TearDown() override {
        sim::SetSystemVersion(sim::kWindows11);
        AcParserTest::TearDown();
    }
};

TEST_P(ExtraUnitsTest, ShortPathsGetSoftwareUnits) {
    const ExtraUnitsCase& k = GetParam();
    if (k.beforeVista) sim::SetSystemVersion(sim::kWindowsXpSp3);
    Plug(LoadFixture(k.fixture));
    ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
    const std::vector<ULONG> units = EngineUnits(Engine(k.engine));
    // The engine needs at least the output pin plus the added units.
    ASSERT_GE(units.size(), k.added.size() + 1);
    // previous starts at the feeder's last node and then follows the chain, so each added unit
    // must be fed by exactly the one before it.
    ULONG previous = LastNode(k.feeder);
    for (size_t i = 0; i < k.added.size(); ++i) {
        // The added units are the engine's last added.size() entries. For example, with four units
        // and {"mute", "mux"}, they sit at positions 2 and 3.
        IUacUnit* unit = Unit(units[units.size() - k.added.size() + i]);
        const std::string kind = k.added[i];
        EXPECT_EQ(unit->GetKind(), kind == "mux" ? (ULONG)UNIT_KIND_MUX : (ULONG)UNIT_KIND_MUTE) << kind;
        EXPECT_EQ(Sources(unit), std::vector<ULONG>{previous}) << kind;
        previous = unit->GetId();
    }
    // units[0], the output pin, must take its single source from the last added unit. When nothing
    // is added, that source is the feeder's last node.
    EXPECT_EQ(Sources(Unit(units[0])), std::vector<ULONG>{previous});
    // A software mute runs twice per block: as a unit and as a node.
    const bool mute = !k.added.empty() && std::string(k.added[0]) == "mute";
    // Two DSP nodes only when the first added unit is a mute. A mux alone, or no added unit, gives
    // zero.
    EXPECT_EQ(View(k.engine)->DspNodeCount(), mute ? 2u : 0u);
}

// Two-unit capture gets a mute, plus a mux only before Vista. Headset capture on engine 1 gets a
// mux only before Vista. Selector capture gets nothing added.
INSTANTIATE_TEST_SUITE_P(
    Table, ExtraUnitsTest,
    ::testing::Values(ExtraUnitsCase{"TwoUnitCapture", "class_example_microphone", false, 0, {"mute"}, 1},
                      ExtraUnitsCase{"TwoUnitCaptureBeforeVista", "class_example_microphone", true, 0, {"mute", "mux"}, 1},
                      ExtraUnitsCase{"TwoUnitRender", "many_alts", false, 0, {"mute"}, 1},
                      ExtraUnitsCase{"TwoUnitRenderBeforeVista", "many_alts", true, 0, {"mute"}, 1},
                      ExtraUnitsCase{"CaptureTwoPins", "headset", false, 1, {}, 5},
                      ExtraUnitsCase{"CaptureTwoPinsBeforeVista", "headset", true, 1, {"mux"}, 5},
                      ExtraUnitsCase{"CaptureWithSelectorBeforeVista", "selector_capture", true, 0, {}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace uac1test
