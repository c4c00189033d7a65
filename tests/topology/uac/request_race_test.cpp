// Control requests of one node on two threads at once, as two clients'
// property requests, an output-type switch and the status thread's
// read-back meet: after every round, once both have returned, the node's
// values are what one of them left whole. The processed volume keeps each
// channel's gain at the gain of that channel's level; a bound volume's or
// mute's cache, the device and the stores of both output types are what
// the two requests leave one after the other. Also run under
// ThreadSanitizer (label tsan).
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_threads.h"
#include "tests/topology/uac/uac_fixture.h"
#include "topology/level_nodes.h"
#include "topology/node_settings.h"
#include "topology/remap_nodes.h"
#include "topology/switch_nodes.h"
#include "topology/terminal_units.h"

namespace uactest {
namespace {

// A device of two volume channels that two requests may set at once: each
// level is one atomic word.
class TwoChannelVolume : public ILevelControl, public CUacUnitBase {
public:
    TwoChannelVolume() : CUacUnitBase(NULL, 7, UNIT_KIND_VOLUME) {}
    DECLARE_FORWARDING_UNKNOWN()
    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* out) override {
        if (IsEqualGUID(iid, IID_ILevelControl)) return ReturnInterface(static_cast<ILevelControl*>(this), out);
        return CUacUnitBase::NonDelegatingQueryInterface(iid, out);
    }
    NTSTATUS GetLevel(ULONG, ULONG channel, LONG* level) override {
        *level = m_Levels[channel];
        return STATUS_SUCCESS;
    }
    NTSTATUS SetLevel(ULONG, ULONG channel, LONG level) override {
        m_Levels[channel] = level;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetLevelRange(ULONG, LONG* maximum, LONG* minimum, LONG* step) override {
        *maximum = 0;
        *minimum = Db(-60);
        *step = 0x100;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetLevelChannelCount(ULONG, ULONG* count) override {
        *count = 2;
        return STATUS_SUCCESS;
    }

private:
    std::atomic<LONG> m_Levels[2] = {};
};

// -1 dB and -17 dB by turns, the two channels out of step, so that every
// round changes both.
LONG RoundLevel(int round, ULONG channel) { return (round + (int)channel) % 2 == 0 ? Db(-1) : Db(-17); }

float GainOf(LONG level) { return (float)std::pow(10.0, level / (20.0 * 65536.0)); }

class RequestRaceTest : public UacTest {};

// Rounds of two requests at once on one node, channel 0 here and channel 1
// on a partner thread (started a little later round by round); after each
// round both channels' gains must be the gains of their levels.
void RaceChannels(CProcessedVolumeNode* node, int rounds, std::atomic<int>* wrong) {
    sim::RacePartner partner;
    for (int n = 0; n < rounds && *wrong < 5; ++n) {
        partner.Race([&] { EXPECT_EQ(node->SetValue(0, RoundLevel(n, 0)), STATUS_SUCCESS); },
                     [&] {
                         sim::Stagger(n % 64);
                         EXPECT_EQ(node->SetValue(1, RoundLevel(n, 1)), STATUS_SUCCESS);
                     });
        for (ULONG ch = 0; ch < 2; ++ch) {
            LONG level = 1;
            EXPECT_EQ(node->GetValue(ch, &level), STATUS_SUCCESS);
            EXPECT_EQ(level, RoundLevel(n, ch)) << "round " << n;
            if (std::fabs(node->Gain(ch) - GainOf(level)) > 1e-4f * GainOf(level)) {
                ++*wrong;
                ADD_FAILURE() << "round " << n << ", channel " << ch << ": level " << level / 65536.0
                              << " dB, gain " << node->Gain(ch) << " (the gain of that level is " << GainOf(level)
                              << ")";
            }
        }
    }
}

// Four nodes, each raced by its own pair of threads at the same time: more
// threads than a small machine has processors, so requests are also cut
// off in the middle, as on a busy system.
TEST_F(RequestRaceTest, ProcessedVolumeKeepsEachChannelsGain) {
    constexpr int kRounds = 20000, kNodes = 4;
    TwoChannelVolume* devices[kNodes];
    CProcessedVolumeNode* nodes[kNodes];
    for (int i = 0; i < kNodes; ++i) {
        devices[i] = new (NonPagedPoolNx, MakePoolTag("FEnt")) TwoChannelVolume();
        devices[i]->AddRef();
        nodes[i] = new (NonPagedPoolNx, REMAP_NODE_TAG) CProcessedVolumeNode(NULL, 70 + i);
        nodes[i]->AddRef();
        EXPECT_EQ(nodes[i]->Init(static_cast<ILevelControl*>(devices[i]), UAC_CS_VOLUME, Fdo()), STATUS_SUCCESS);
    }
    std::atomic<int> wrong{0};
    {
        std::vector<std::unique_ptr<sim::TestThread>> drivers;
        for (int i = 1; i < kNodes; ++i)
            drivers.push_back(std::make_unique<sim::TestThread>(
                "driver " + std::to_string(i), [&, i] { RaceChannels(nodes[i], kRounds, &wrong); }));
        RaceChannels(nodes[0], kRounds, &wrong);
    }
    for (int i = 0; i < kNodes; ++i) {
        nodes[i]->Release();
        devices[i]->Release();
    }
}

// The test device's feature unit 2 (mute master, volume channels 1 and 2)
// sits upstream of output terminal 3, whose type node (unit 5) switches it
// between the speaker and the headphone profile. Its mute is unit 1, its
// volume unit 2; each node's channel 0 is raced.
constexpr ULONG kTypeUnit = 5;
constexpr UCHAR kFeatureEntity = 2;

// A bound node of feature unit 2 as the race sees it: values in the node's
// units (1/65536 dB for the volume, 0 or 1 for the mute), the device's own
// value converted to them, and the value stored under a profile.
struct RaceNode {
    ULONG unit;
    UCHAR control;
    UCHAR deviceChannel;
    // The value round n asks for, and the one the device's knob turns to
    // before a read-back round (never the one asked for). Each output type
    // finds a value other than its own when it comes back, so a switch
    // that restores it changes the node.
    LONG (*requested)(int n);
    LONG (*turned)(int n);
};

// Whole dB from -2 to -40 asked, -41 to -47 on the knob.
LONG VolumeAsked(int n) { return Db(-2 - n % 39); }
LONG VolumeTurned(int n) { return Db(-41 - n % 7); }
// Off twice, on twice: the output type switches every round, so each
// type comes back to a mute other than the one it left with. The knob
// turns the other way.
LONG MuteAsked(int n) { return n / 2 % 2; }
LONG MuteTurned(int n) { return 1 - n / 2 % 2; }

const RaceNode kVolume{2, UAC_CS_VOLUME, 1, VolumeAsked, VolumeTurned};
const RaceNode kMute{1, UAC_CS_MUTE, 0, MuteAsked, MuteTurned};

struct RequestCase {
    const char* name;
    const RaceNode* node;
    bool readBack;  // else an output-type switch
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

ULONG OtherType(ULONG type) { return type == ENDPOINT_HP ? (ULONG)ENDPOINT_SPK : (ULONG)ENDPOINT_HP; }

// What a round leaves of the raced channel: the node's cache, the device's
// value, and the values stored under the output type in force and under
// the other one.
struct Outcome {
    LONG cache, device;
    std::optional<Bytes> stored, storedOther;
    bool operator==(const Outcome& o) const {
        return cache == o.cache && device == o.device && stored == o.stored && storedOther == o.storedOther;
    }
};

class NodeRequestRaceTest : public UacTest, public ::testing::WithParamInterface<RequestCase> {
protected:
    // Virtual time throughout, also in the executor's stress mode: there a
    // clock that follows wall time lets a thread the host holds back miss
    // the transport's 500 ms request time-out while the device still
    // carries the request out, which is no fault of the request guard. The
    // two requests still race on real threads.
    sim::ExecutorOptions Options() const override {
        sim::ExecutorOptions options = sim::ExecutorOptions::FromEnvironment();
        options.stress = false;
        return options;
    }
    const RaceNode& node() const { return *GetParam().node; }
    bool IsVolume() const { return node().control == UAC_CS_VOLUME; }

    NTSTATUS SetValue(LONG value) {
        if (IsVolume()) return As<ILevelUnit>(Unit(node().unit), IID_ILevelUnit)->SetValue(0, value);
        return As<IBoolUnit>(Unit(node().unit), IID_IBoolUnit)->SetValue(0, (BYTE)value);
    }
    LONG Cached() {
        LONG level = 1;
        BYTE on = 0xFF;
        if (IsVolume()) {
            EXPECT_EQ(As<ILevelUnit>(Unit(node().unit), IID_ILevelUnit)->GetValue(0, &level), STATUS_SUCCESS);
            return level;
        }
        EXPECT_EQ(As<IBoolUnit>(Unit(node().unit), IID_IBoolUnit)->GetValue(0, &on), STATUS_SUCCESS);
        return on;
    }
    // The device counts its volume in 1/256 dB.
    LONG Device() {
        LONG value = 0x7777;
        uac().GetValue(kFeatureEntity, node().control, node().deviceChannel, &value);
        return IsVolume() ? value * 256 : value;
    }
    void TurnKnob(LONG value) {
        ASSERT_TRUE(
            uac().SetValue(kFeatureEntity, node().control, node().deviceChannel, IsVolume() ? value / 256 : value));
    }
    std::optional<Bytes> StoredFor(ULONG type) {
        WCHAR name[NODE_VALUE_NAME_CCH];
        FormatChannelValueBase(name, node().unit, type);
        return Stored(std::u16string(reinterpret_cast<const char16_t*>(name)) + u"0");
    }
    // Stored values are little-endian: four bytes of a level, one of a switch.
    Bytes Encoded(LONG value) const { return IsVolume() ? Le32((ULONG)value) : Bytes{(uint8_t)value}; }
    static LONG Decoded(const Bytes& stored) {
        ULONG value = 0;
        for (size_t i = stored.size(); i-- > 0;) value = value << 8 | stored[i];
        return (LONG)value;
    }
    // The value a switch to a type restores: its stored one, or the cache
    // carried over when it has none.
    static LONG Restored(const std::optional<Bytes>& stored, LONG carried) {
        return stored ? Decoded(*stored) : carried;
    }
    // A request of `value` with nothing after it: cache, device and the
    // store of the type in force hold it; the other type's store is `other`.
    Outcome Settled(LONG value, const std::optional<Bytes>& other) const {
        return {value, value, Encoded(value), other};
    }
    Outcome Now(ULONG type, ULONG other) { return {Cached(), Device(), StoredFor(type), StoredFor(other)}; }
    // Human units for the failure report.
    double Shown(LONG value) const { return IsVolume() ? value / 65536.0 : value; }
    std::string Describe(const Outcome& o) const {
        std::ostringstream out;
        auto stored = [&](const std::optional<Bytes>& value) {
            if (value)
                out << Shown(Decoded(*value));
            else
                out << "nothing";
        };
        out << "cache " << Shown(o.cache) << ", device " << Shown(o.device) << ", stored ";
        stored(o.stored);
        out << ", other type ";
        stored(o.storedOther);
        return out.str();
    }
};

// A request of one node at once with an output-type switch, or with the
// status thread's read-back of a value the device changed: once both
// returned, the cache, the device and both types' stores are what the two
// left when one ran after the other. After a read-back and a request that
// is the request; after a switch and a request, either the request stored
// under the old type and the new type's value restored, or the request
// under the new type with the old type's store untouched.
TEST_P(NodeRequestRaceTest, EachRoundEndsAsOneRanAfterTheOther) {
    constexpr int kRounds = 3000;
    ASSERT_EQ(BuildAll(), STATUS_SUCCESS);
    IUacUnit* unit = Unit(node().unit);
    ITerminalTypeUnit* types = As<ITerminalTypeUnit>(Unit(kTypeUnit), IID_ITerminalTypeUnit);
    ASSERT_NE(unit, nullptr);
    ASSERT_NE(types, nullptr);
    // The feature unit answers in a later frame, a read a frame after a
    // write: both threads' requests are out at once, and a write that
    // follows a read is answered first.
    for (const std::pair<UCHAR, ULONG>& answer : {std::pair<UCHAR, ULONG>{0x21, 1}, {0xA1, 2}}) {
        simusb::ControlRule late;
        late.bmRequestType = answer.first;
        late.wIndex = (USHORT)(kFeatureEntity << 8 | uac().acInterface());
        late.action = simusb::ControlRule::Late;
        late.delayMs = answer.second;
        device().AddControlRule(late);
    }
    int wrong = 0;
    sim::RacePartner partner("status");
    for (int n = 0; n < kRounds && wrong < 5; ++n) {
        const LONG requested = node().requested(n);
        ULONG was = 0;
        ASSERT_EQ(types->GetType(&was), STATUS_SUCCESS);
        const ULONG other = OtherType(was);
        const ULONG now = GetParam().readBack ? was : other;
        const std::optional<Bytes> storedWas = StoredFor(was), storedNow = StoredFor(now),
                                   storedOther = StoredFor(other);
        std::function<void()> partnerWork;
        if (GetParam().readBack) {
            // The knob turned on the device: the status thread reads it back.
            ASSERT_NO_FATAL_FAILURE(TurnKnob(node().turned(n)));
            partnerWork = [&] { unit->ReadBack(); };
        } else {
            partnerWork = [&] { EXPECT_EQ(types->SelectType(now), STATUS_SUCCESS); };
        }
        // The request starts 0 to 3 ms of device time into the other's work
        // and a little later again round by round, so that it meets each of
        // the other's device requests.
        partner.Race(
            [&] {
                sim::Sleep(n / 64 % 4 * sim::kTicksPerMillisecond);
                sim::Stagger(n % 64);
                EXPECT_EQ(SetValue(requested), STATUS_SUCCESS);
            },
            partnerWork);
        const Outcome got = GetParam().readBack ? Now(now, other) : Now(now, was);
        bool whole;
        if (GetParam().readBack) {
            whole = got == Settled(requested, storedOther);
        } else {
            const LONG restored = Restored(storedNow, requested);
            const Outcome requestFirst{restored, restored, Encoded(restored), Encoded(requested)};
            whole = got == requestFirst || got == Settled(requested, storedWas);
        }
        if (!whole) {
            ++wrong;
            ADD_FAILURE() << "round " << n << " (asked " << Shown(requested) << ", type " << was << " to " << now
                          << "): " << Describe(got);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, NodeRequestRaceTest,
                         ::testing::Values(RequestCase{"VolumeWithOutputTypeSwitch", &kVolume, false},
                                           RequestCase{"VolumeWithReadBack", &kVolume, true},
                                           RequestCase{"MuteWithOutputTypeSwitch", &kMute, false},
                                           RequestCase{"MuteWithReadBack", &kMute, true}),
                         [](const ::testing::TestParamInfo<RequestCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace uactest
