// Reserved unit kinds, wrong property sets, the values
// KSPROPERTY_AUDIO_DEV_SPECIFIC hands to the gain pad and the switches, and
// terminals whose jack records fail, shrink or change while they are read.
#include <atomic>
#include <string>

#include "sim/executor.h"
#include "tests/topology/jack_fixture.h"
#include "tests/topology/property_graph.h"
#include "topology/topo_tables.h"

namespace topotest {
namespace {

// Short names for the three verbs the tests below pass to Node and Call; only SET makes Node send
// a value buffer.
const ULONG GET = KSPROPERTY_TYPE_GET, SET = KSPROPERTY_TYPE_SET, BASIC = KSPROPERTY_TYPE_BASICSUPPORT;

// One unit class for the reserved kinds: it answers the interface of the
// kind it reports. Values are kept in memory; Effect24 reports failure to
// show that the handler ignores it.
class CReservedUnit : public IDevSwitch15Unit,
                      public IDevControl17Unit,
                      public IDevSwitch19Unit,
                      public IDevParams20Unit,
                      public IDevEffect24Unit,
                      public CUacUnitBase {
public:
    // The kind given here is what GetKind reports, and NonDelegatingQueryInterface uses it to
    // decide which single reserved interface the unit answers.
    CReservedUnit(PUNKNOWN outer, ULONG id, ULONG kind) : CUacUnitBase(outer, id, kind) {}
    DECLARE_FORWARDING_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* out) override {
        // The base class is asked first, and the reserved interfaces are tried only when it fails.
        // Each one is handed out only when the reported kind matches, so a kind-17 unit refuses
        // IID_IDevSwitch15Unit. Any other request ends in RefuseInterface.
        NTSTATUS status = CUacUnitBase::NonDelegatingQueryInterface(iid, out);
        if (NT_SUCCESS(status)) return status;
        ULONG kind = GetKind();
        if (kind == 15 && IsEqualGUID(iid, IID_IDevSwitch15Unit)) return ReturnInterface(static_cast<IDevSwitch15Unit*>(this), out);
        if (kind == 17 && IsEqualGUID(iid, IID_IDevControl17Unit)) return ReturnInterface(static_cast<IDevControl17Unit*>(this), out);
        if (kind == 19 && IsEqualGUID(iid, IID_IDevSwitch19Unit)) return ReturnInterface(static_cast<IDevSwitch19Unit*>(this), out);
        if (kind == 20 && IsEqualGUID(iid, IID_IDevParams20Unit)) return ReturnInterface(static_cast<IDevParams20Unit*>(this), out);
        if (kind == 24 && IsEqualGUID(iid, IID_IDevEffect24Unit)) return ReturnInterface(static_cast<IDevEffect24Unit*>(this), out);
        return RefuseInterface(out);
    }
    // Stores the value and succeeds, so a SET through the handler can be checked by reading Value
    // directly (77 in the switch test).
    NTSTATUS SetValue(ULONG value) override { Value = value; return STATUS_SUCCESS; }
    // Writes the stored value even when it reports failure: a kind-24 unit answers
    // STATUS_UNSUCCESSFUL. The Effect24 test still gets success and 9 back, so the handler ignores
    // this status.
    NTSTATUS GetValue(ULONG* value) override { *value = Value; return GetKind() == 24 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS; }
    // Stores the value but always reports STATUS_UNSUCCESSFUL, so a caller that succeeds after
    // reaching this overload shows it ignored the status.
    NTSTATUS SetValue(const ULONG* value) override { Value = *value; return STATUS_UNSUCCESSFUL; }
    NTSTATUS Unused() override { return STATUS_SUCCESS; }
    // Maximum comes first in the argument list. The basic-support answer for node 1 places the
    // minimum (5) at offset 56 and the maximum (50) at offset 60.
    NTSTATUS GetRange(ULONG* maximum, ULONG* minimum) override { *maximum = 50; *minimum = 5; return STATUS_SUCCESS; }
    NTSTATUS GetNameGuid(GUID* name) override { *name = NODENAME_DEV_PARAMS_20; return STATUS_SUCCESS; }
    // Two values, so index plus count may not pass 2. The parameter test's instance {2, 1} is
    // refused for that reason.
    NTSTATUS GetValueCount(ULONG* count) override { *count = 2; return STATUS_SUCCESS; }
    // Value i of a read is 500 + index + i, so index 1, count 1 yields 501, the word the parameter
    // test finds at offset 8.
    NTSTATUS GetValues(ULONG index, ULONG count, ULONG* values) override {
        for (ULONG i = 0; i < count; ++i) values[i] = 500 + index + i;
        return STATUS_SUCCESS;
    }
    // Records index, count and the first value in Log, so a test can tell whether the handler
    // reached the unit at all and with which arguments.
    NTSTATUS SetValues(ULONG index, ULONG count, const ULONG* values) override {
        Log += "set(" + std::to_string(index) + "," + std::to_string(count) + "," + std::to_string(values[0]) + ")";
        return STATUS_SUCCESS;
    }
    // The first output echoes the index and the other two are fixed; the parameter test reads the
    // 7 at offset 4.
    NTSTATUS GetValueRange(ULONG index, ULONG* a, ULONG* b, ULONG* c) override {
        *a = index; *b = 7; *c = 8;
        return STATUS_SUCCESS;
    }
    // Value is the last value stored through either SetValue overload. Log gathers every SetValues
    // call.
    ULONG Value = 0;
    std::string Log;
};

// Nodes 0..4: kinds 15, 17, 19, 20, 24; node 5: a kind-15 unit without
// its interface.
class ReservedTest : public TopoTest {
protected:
    // Builds the chain input pin 1 → units 10..14 → scripted unit 15 → output pin 2. Each new unit
    // is fed by the previous one. Trace: kind 15 id 10 takes source 1, kind 17 id 11 takes source
    // 10, and so on to kind 24 id 14. The loop then leaves id 15 and source 14 for the scripted
    // unit.
    void SetUp() override {
        TopoTest::SetUp();
        AddInputPin(1, ENDPOINT_MIC);
        ULONG id = 10, source = 1;
        for (ULONG kind : {15u, 17u, 19u, 20u, 24u}) {
            CReservedUnit* unit = NewUnit<CReservedUnit>(id, kind);
            // A failed ASSERT here returns from SetUp, and the gtest framework then skips the test
            // body.
            ASSERT_EQ(unit->SetSourceIds(1, &source), STATUS_SUCCESS);
            units.push_back(Add(unit));
            source = id++;
        }
        AddScripted(id, 15, {source});
        AddOutputPin(2, id, ENDPOINT_SPK);
        ASSERT_EQ(Build(), STATUS_SUCCESS);
    }
    // Sends one node request on `node`. The value vector goes out only for SET; GET and BASIC pass
    // NULL and rely on outLen alone.
    KsPropertyResult Node(ULONG node, const GUID& set, ULONG id, ULONG verb, std::initializer_list<ULONG> instance,
                          ULONG outLen, std::vector<UCHAR> value = {}) {
        return Send(NodeRequest(set, id, verb, node, instance), outLen, verb == SET ? &value : NULL);
    }
    std::vector<CReservedUnit*> units;
};

// Nodes 0, 1 and 2 are kinds 15, 17 and 19. A 3-byte GET and a 2-byte SET are both refused, which
// holds the four-byte minimum.
TEST_F(ReservedTest, SwitchesAndControlCarryOneUlongWithAFourByteMinimum) {
    for (ULONG node : {0u, 1u, 2u}) {
        SCOPED_TRACE("node " + std::to_string(node));
        EXPECT_EQ(Node(node, KSPROPSETID_Audio, 28, SET, {}, 4, Bytes({77})).Status, STATUS_SUCCESS);
        EXPECT_EQ(units[node]->Value, 77u);
        KsPropertyResult get = Node(node, KSPROPSETID_Audio, 28, GET, {}, 4);
        EXPECT_EQ(get.Status, STATUS_SUCCESS);
        EXPECT_EQ(WordAt(get.Output, 0), 77u);
        KsPropertyResult shortGet = Node(node, KSPROPSETID_Audio, 28, GET, {}, 3);
        EXPECT_EQ(shortGet.Status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Node(node, KSPROPSETID_Audio, 28, SET, {}, 2, Bytes({1})).Status, STATUS_INVALID_PARAMETER);
    }
    // The basic-support answer carries the node-name GUID at offset 60 and the VARTYPE at 24. Kind
    // 19 reports NODENAME_DEV_SWITCH, not a kind-specific name.
    KsPropertyResult guid15 = Node(0, KSPROPSETID_Audio, 28, BASIC, {}, 80);
    EXPECT_EQ(GuidAt(guid15.Output, 60), NODENAME_DEV_SWITCH_15);
    EXPECT_EQ(WordAt(guid15.Output, 24), (ULONG)VT_BOOL);
    KsPropertyResult guid19 = Node(2, KSPROPSETID_Audio, 28, BASIC, {}, 80);
    EXPECT_EQ(GuidAt(guid19.Output, 60), NODENAME_DEV_SWITCH);
    // The kind-17 control answers with a 64-byte range description, with the unit's minimum and
    // maximum at offsets 56 and 60.
    KsPropertyResult range = Node(1, KSPROPSETID_Audio, 28, BASIC, {}, 64);
    ASSERT_EQ(range.Status, STATUS_SUCCESS);
    EXPECT_EQ(range.ValueSize, 64u);
    EXPECT_EQ(WordAt(range.Output, 0), 0x203u);
    EXPECT_EQ(WordAt(range.Output, 24), (ULONG)VT_UI4);
    EXPECT_EQ(WordAt(range.Output, 40), 1u);
    EXPECT_EQ(WordAt(range.Output, 56), 5u);
    EXPECT_EQ(WordAt(range.Output, 60), 50u);
    // A 3-byte buffer gets STATUS_BUFFER_TOO_SMALL while ValueSize still reports the 64 bytes
    // needed.
    KsPropertyResult tooSmall = Node(1, KSPROPSETID_Audio, 28, BASIC, {}, 3);
    EXPECT_EQ(tooSmall.Status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(tooSmall.ValueSize, 64u);
    KsPropertyResult name17 = Node(1, KSPROPSETID_NodeEffectGuid, 1, GET, {}, 16);
    EXPECT_EQ(GuidAt(name17.Output, 0), NODENAME_DEV_CONTROL_17);
}

// Node 3 is the kind-20 unit, and each property id maps to one of its methods: 1 is the name, 2
// the count, 4 the values, 5 the range and 3 the set.
TEST_F(ReservedTest, ParameterBlockMirrorsTheEffectValues) {
    const GUID& set = KSPROPSETID_DevParams20;
    EXPECT_EQ(GuidAt(Node(3, set, 1, GET, {}, 16).Output, 0), NODENAME_DEV_PARAMS_20);
    EXPECT_EQ(WordAt(Node(3, set, 2, GET, {}, 4).Output, 0), 2u);
    // Instance {index 1, count 1}. The 12-byte answer carries its own size at offset 0 and value
    // 501 at offset 8.
    KsPropertyResult run = Node(3, set, 4, GET, {1, 1}, 12);
    ASSERT_EQ(run.Status, STATUS_SUCCESS);
    EXPECT_EQ(WordAt(run.Output, 0), 12u);
    EXPECT_EQ(WordAt(run.Output, 8), 501u);
    EXPECT_EQ(Node(3, set, 4, GET, {2, 1}, 12).Status, STATUS_INVALID_PARAMETER);
    KsPropertyResult range = Node(3, set, 5, GET, {1}, 12);
    EXPECT_EQ(WordAt(range.Output, 4), 7u);
    EXPECT_EQ(Node(3, set, 5, GET, {2}, 12).Status, STATUS_INVALID_PARAMETER);
    // The out-of-range first instance word still gets STATUS_SUCCESS, yet Log stays empty: the
    // handler answers without calling SetValues.
    EXPECT_EQ(Node(3, set, 3, SET, {0xFFFFFFFF, 2, 1, 2}, 4).Status, STATUS_SUCCESS);
    EXPECT_EQ(units[3]->Log, "");
    EXPECT_EQ(Node(3, set, 3, SET, {1, 1, 42}, 4).Status, STATUS_SUCCESS);
    EXPECT_EQ(units[3]->Log, "set(1,1,42)");
    // DEV_SPECIFIC also reaches a kind-20 node. Its basic support reports the params name GUID and
    // VT_I4.
    EXPECT_EQ(Node(3, KSPROPSETID_Audio, 28, SET, {}, 4, Bytes({1})).Status, STATUS_SUCCESS);
    KsPropertyResult basic = Node(3, KSPROPSETID_Audio, 28, BASIC, {}, 80);
    EXPECT_EQ(GuidAt(basic.Output, 60), NODENAME_DEV_PARAMS_20);
    EXPECT_EQ(WordAt(basic.Output, 24), (ULONG)VT_I4);
}

// Node 4 is kind 24. SET stores 9 and echoes a 4-byte size, and GET returns 9 even though the unit
// reports failure.
TEST_F(ReservedTest, Effect24SucceedsWhateverTheUnitAnswersButNeedsFourBytes) {
    const GUID& set = KSPROPSETID_DevEffect24;
    KsPropertyResult set1 = Node(4, set, 1, SET, {}, 4, Bytes({9}));
    EXPECT_EQ(set1.Status, STATUS_SUCCESS);
    EXPECT_EQ(set1.ValueSize, 4u);
    EXPECT_EQ(units[4]->Value, 9u);
    KsPropertyResult get = Node(4, set, 1, GET, {}, 4);
    EXPECT_EQ(get.Status, STATUS_SUCCESS);
    EXPECT_EQ(WordAt(get.Output, 0), 9u);
    EXPECT_EQ(Node(4, set, 1, GET, {}, 3).Status, STATUS_INVALID_PARAMETER);
    // A kind-24 node refuses the DEV_SPECIFIC and effect-value sets.
    EXPECT_EQ(Node(4, KSPROPSETID_Audio, 28, GET, {}, 4).Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Node(4, KSPROPSETID_EffectValues, 2, GET, {}, 4).Status, STATUS_UNSUCCESSFUL);
    // The effect-GUID query on this node returns the property-set GUID KSPROPSETID_DevEffect24
    // itself.
    EXPECT_EQ(GuidAt(Node(4, KSPROPSETID_NodeEffectGuid, 1, GET, {}, 16).Output, 0), KSPROPSETID_DevEffect24);
}

// Node 5 reports kind 15 but answers no reserved interface. Both GET and basic support return
// STATUS_INVALID_PARAMETER.
TEST_F(ReservedTest, UnitWithoutItsInterfaceGivesTheQueryFailure) {
    EXPECT_EQ(Node(5, KSPROPSETID_Audio, 28, GET, {}, 4).Status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Node(5, KSPROPSETID_Audio, 28, BASIC, {}, 80).Status, STATUS_INVALID_PARAMETER);
}

// KSPROPERTY_AUDIO_DEV_SPECIFIC on the gain pad and the switches, checked
// on the units themselves.
class GainPadAndSwitchTest : public PropertyGraphTest {
protected:
    static constexpr ULONG kDevSpecific = KSPROPERTY_AUDIO_DEV_SPECIFIC;

    // Returns the first unit of `kind` that answers `iid`, or NULL. The reference QueryInterface
    // added is dropped at once, so the pointer stays valid only while the adapter keeps the unit.
    template <class I>
    I* UnitOfKind(ULONG kind, REFIID iid) {
        for (ULONG i = 0; i < hal->GetUnitCount(); ++i) {
            IUacUnit* unit = NULL;
            I* out = NULL;
            if (NT_SUCCESS(hal->GetUnit(i, &unit)) && unit->GetKind() == kind &&
                NT_SUCCESS(unit->QueryInterface(iid, reinterpret_cast<PVOID*>(&out)))) {
                out->Release();  // the adapter keeps it
                return out;
            }
        }
        return NULL;
    }
};

// The gain pad's channel is the request's id field: a SET reaches
// that channel only, and a GET reads it.
TEST_F(GainPadAndSwitchTest, GainPadTakesItsChannelFromTheRequest) {
    ILevelUnit* pad = UnitOfKind<ILevelUnit>(UNIT_KIND_INPUT_GAIN_PAD, IID_ILevelUnit);
    ASSERT_NE(pad, nullptr);
    // Channel 1, then 0, then 1 again. After each SET both channels are read from the unit, so a
    // write that leaked into the other channel fails against `expected`.
    const struct {
        ULONG channel;
        LONG level;
    } cases[] = {{1, -5 * 65536}, {0, 3 * 65536}, {1, 7 * 65536}};
    LONG expected[2] = {0, 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        const std::vector<UCHAR> value = Bytes({(ULONG)c.level});
        ASSERT_EQ(Send(NodeRequest(KSPROPSETID_Audio, kDevSpecific, SET, kNodeGainPad, {c.channel}), 4, &value).Status,
                  STATUS_SUCCESS);
        // Tracks what each channel should now hold; channels never set stay at 0.
        expected[c.channel] = c.level;
        for (ULONG ch = 0; ch < 2; ++ch) {
            LONG level = 0;
            ASSERT_EQ(pad->GetValue(ch, &level), STATUS_SUCCESS);
            EXPECT_EQ(level, expected[ch]) << "channel " << ch;
        }
        KsPropertyResult get = Send(NodeRequest(KSPROPSETID_Audio, kDevSpecific, GET, kNodeGainPad, {c.channel}), 4);
        ASSERT_EQ(get.Status, STATUS_SUCCESS);
        EXPECT_EQ((LONG)WordAt(get.Output, 0), c.level);
    }
}

// A switch SET turns the switch on for any non-zero ULONG, off for 0.
TEST_F(GainPadAndSwitchTest, SwitchSetTakesAnyNonZeroValueAsOn) {
    // Both the device switch and the soft mute are driven through DEV_SPECIFIC on their own nodes.
    for (ULONG kind : {(ULONG)UNIT_KIND_DEV_SWITCH, (ULONG)UNIT_KIND_SOFT_MUTE}) {
        IBoolUnit* unit = UnitOfKind<IBoolUnit>(kind, IID_IBoolUnit);
        ASSERT_NE(unit, nullptr);
        const ULONG node = kind == UNIT_KIND_DEV_SWITCH ? kNodeSwitch : kNodeSoftMute;
        // Each non-zero value follows a 0, so every one must turn the switch on from off. The high
        // bit alone and all ones are included.
        for (ULONG value : {1u, 0u, 2u, 0u, 0x100u, 0u, 0x80000000u, 0u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << " value 0x" << std::hex << value);
            const std::vector<UCHAR> bytes = Bytes({value});
            ASSERT_EQ(Send(NodeRequest(KSPROPSETID_Audio, kDevSpecific, SET, node), 4, &bytes).Status, STATUS_SUCCESS);
            // Prefilled with 0x55 so that a GetValue that writes nothing cannot pass as 0 or 1.
            BYTE on = 0x55;
            ASSERT_EQ(unit->GetValue(0, &on), STATUS_SUCCESS);
            EXPECT_EQ(on, value != 0 ? 1 : 0);
        }
    }
}

// Branches the front end never routes: sets the tables do not carry for
// that node, called on the handler directly.
class DirectCallTest : public PropertyGraphTest {
protected:
    // Builds a PCPROPERTY_REQUEST by hand and calls the handler directly, bypassing the property
    // tables. Value gets one ULONG more than valueSize/4, all 0xEEEEEEEE, so untouched words show.
    // Instance and Value are NULL when empty or zero-sized. valueSizeOut keeps the size the
    // handler left.
    NTSTATUS Call(PCPFNPROPERTY_HANDLER handler, ULONG node, const GUID& set, ULONG id, ULONG verb,
                  std::vector<ULONG> instance = {}, ULONG valueSize = 4) {
        PCPROPERTY_ITEM item = {&set, id, verb, handler};
        value.assign(valueSize / 4 + 1, 0xEEEEEEEE);
        PCPROPERTY_REQUEST r = {};
        r.MajorTarget = miniportUnknown;
        r.Node = node;
        r.PropertyItem = &item;
        r.Verb = verb;
        r.InstanceSize = (ULONG)(instance.size() * 4);
        r.Instance = instance.empty() ? NULL : instance.data();
        r.ValueSize = valueSize;
        r.Value = valueSize ? value.data() : NULL;
        NTSTATUS status = handler(&r);
        valueSizeOut = r.ValueSize;
        return status;
    }
    std::vector<ULONG> value;
    ULONG valueSizeOut = 0;
};

// Each call pairs a handler with a node kind or property id it is not listed for. Node handlers
// answer STATUS_INVALID_PARAMETER or STATUS_UNSUCCESSFUL. The filter-level handlers answer
// STATUS_INVALID_DEVICE_REQUEST.
TEST_F(DirectCallTest, WrongSetsPerKind) {
    EXPECT_EQ(Call(PropertyNodeDevSpecific, kNodeOutputType, KSPROPSETID_EffectValues, 1, GET), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Call(PropertyNodeDevSpecific, kNodeEffect, KSPROPSETID_OutputTypes, 1, GET), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Call(PropertyNodeDevSpecific, kNodeEffect, KSPROPSETID_DevEffect24, 1, GET), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Call(PropertyNodeDevSpecific, kNodeCount, KSPROPSETID_Audio, 28, GET), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Call(PropertyNodeEffectGuid, kNodeMute, KSPROPSETID_NodeEffectGuid, 1, GET, {}, 16), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Call(PropertyNodeEffectGuid, kNodeEffect, KSPROPSETID_NodeEffectGuid, 2, GET, {}, 16), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Call(PropertyLevel, kNodeVolume, KSPROPSETID_Audio, 13, GET, {0}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Call(PropertyLevel, kNodeMute, KSPROPSETID_PrivateAudio, 3, SET, {0}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Call(PropertyBoolean, kNodeMute, KSPROPSETID_Audio, 4, GET, {0}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Call(PropertyMuxSource, kNodeMux, KSPROPSETID_Audio, 13, GET), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Call(PropertyVersion, KSFILTER_NODE, KSPROPSETID_Audio, 2, GET), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Call(PropertyJack, KSFILTER_NODE, KSPROPSETID_Jack, 3, GET, {0}, 64), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Call(PropertyPrivateJack, KSFILTER_NODE, KSPROPSETID_Jack, 4, GET, {0}, 64), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Call(PropertyPinCapabilities, KSFILTER_NODE, KSPROPSETID_PinCapabilities, 2, GET, {0}, 32),
              STATUS_INVALID_DEVICE_REQUEST);
}

// 0x40 carries none of the GET, SET or BASICSUPPORT bits. The handler returns success, leaves the
// sentinel word in place and leaves ValueSize at 4.
TEST_F(DirectCallTest, VerbWithoutKnownBitsWritesNothing) {
    EXPECT_EQ(Call(PropertyLevel, kNodeVolume, KSPROPSETID_Audio, 4, 0x40, {0}), STATUS_SUCCESS);
    EXPECT_EQ(value[0], 0xEEEEEEEEu);
    EXPECT_EQ(valueSizeOut, 4u);
}

// A bare unit built from a three-entry type list. Type 9 is not listed, so selecting it fails and
// type 2 stays selected.
TEST_F(DirectCallTest, BareTerminalTypeUnitRefusesAnUnlistedType) {
    CTerminalTypeUnit* bare = NewUnit<CTerminalTypeUnit>(99u);
    const ULONG types[] = {1, 2, 14};
    ASSERT_EQ(bare->Init(1, 3, types), STATUS_SUCCESS);
    EXPECT_EQ(bare->SelectType(2), STATUS_SUCCESS);
    EXPECT_EQ(bare->SelectType(9), STATUS_INVALID_PARAMETER);
    ULONG type = 0;
    bare->GetType(&type);
    EXPECT_EQ(type, 2u);
    // Drops the reference NewUnit handed back, since this unit is never added to the graph.
    bare->Release();
}

// ---- Jack records ----

TEST_F(JackFaultTest, FailingJackInfoFailsTheRequest) {
    // The terminal's failure status is passed through as the request's status, and nothing is
    // reported as written.
    terminal->InfoStatus = STATUS_DEVICE_NOT_READY;
    KsPropertyResult r = Jacks(64);
    EXPECT_EQ(r.Status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(r.Information, 0u);
}

TEST_F(JackFaultTest, FewerRecordsAreZeroNotPoolGarbage) {
    // Count at offset 4 stays 2 and the first record is there. Every word from offset 36 to the
    // end of the 64 bytes must read zero.
    terminal->Written = 1;  // claims 2, writes 1, still claims 2
    KsPropertyResult r = Jacks(64);
    ASSERT_EQ(r.Status, STATUS_SUCCESS);
    EXPECT_EQ(WordAt(r.Output, 4), 2u);
    EXPECT_EQ(WordAt(r.Output, 8), 1u);
    for (ULONG offset = 36; offset < 64; offset += 4) {
        EXPECT_EQ(WordAt(r.Output, offset), 0u) << "byte " << offset;
    }
}

// When the count is read again after the copy it is 1, so the answer shrinks to 36 bytes, with the
// size word and ValueSize agreeing. Byte 36 keeps 0xA5, so nothing was written past the reported
// size.
TEST_F(JackFaultTest, AnswerShrinksToTheCountReadAfterTheCopy) {
    terminal->Written = 1;
    terminal->LaterCount = 1;
    KsPropertyResult r = Jacks(64);
    ASSERT_EQ(r.Status, STATUS_SUCCESS);
    EXPECT_EQ(r.ValueSize, 36u);
    EXPECT_EQ(WordAt(r.Output, 0), 36u);
    EXPECT_EQ(WordAt(r.Output, 4), 1u);
    EXPECT_EQ(r.Output[36], 0xA5);
}

}  // namespace
}  // namespace topotest
