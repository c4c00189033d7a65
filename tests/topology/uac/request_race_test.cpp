// Control requests of one node on two threads at once, as two clients'
// property requests, an output-type switch and the status thread's
// read-back meet: after every round, once both have returned, the node's
// values are what one of them left whole. The processed volume keeps each
// channel's gain at the gain of that channel's level; a bound volume's
// cache, the device and the store of the output type in force agree. Also
// run under ThreadSanitizer (label tsan).
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_threads.h"
#include "tests/topology/uac/uac_fixture.h"
#include "topology/level_nodes.h"
#include "topology/node_settings.h"
#include "topology/remap_nodes.h"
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

// The test device's volume (unit 2, FU 2 channels 1 and 2) sits upstream of
// output terminal 3, whose type node (unit 5) switches it between the
// speaker and the headphone profile.
constexpr ULONG kVolumeUnit = 2, kTypeUnit = 5;
constexpr UCHAR kVolumeEntity = 2;

struct RequestCase {
    const char* name;
    bool readBack;  // else an output-type switch
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class VolumeRequestRaceTest : public UacTest, public ::testing::WithParamInterface<RequestCase> {
protected:
    LONG DeviceLevel() {
        LONG value = 0x7777;
        uac().GetValue(kVolumeEntity, UAC_CS_VOLUME, 1, &value);
        return value * 256;  // the device counts 1/256 dB
    }
    std::optional<Bytes> StoredLevel(ULONG profile) {
        WCHAR name[NODE_VALUE_NAME_CCH];
        FormatChannelValueBase(name, kVolumeUnit, profile);
        return Stored(std::u16string(reinterpret_cast<const char16_t*>(name)) + u"0");
    }
};

// A volume request at once with an output-type switch, or with the status
// thread's read-back of a level the device changed: once both returned,
// the cache, the device and the store of the output type in force agree.
TEST_P(VolumeRequestRaceTest, CacheDeviceAndStoreAgree) {
    constexpr int kRounds = 3000;
    ASSERT_EQ(BuildAll(), STATUS_SUCCESS);
    IUacUnit* volumeUnit = Unit(kVolumeUnit);
    ILevelUnit* volume = As<ILevelUnit>(volumeUnit, IID_ILevelUnit);
    ITerminalTypeUnit* types = As<ITerminalTypeUnit>(Unit(kTypeUnit), IID_ITerminalTypeUnit);
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(types, nullptr);
    int wrong = 0;
    sim::RacePartner partner("status");
    for (int n = 0; n < kRounds && wrong < 5; ++n) {
        // Whole dB from -2 to -40, never the same twice running.
        const LONG requested = Db(-2 - n % 39);
        std::function<void()> other;
        if (GetParam().readBack) {
            // The knob turned on the device: the status thread reads it back.
            ASSERT_TRUE(uac().SetValue(kVolumeEntity, UAC_CS_VOLUME, 1, (-41 - n % 7) * 256));
            other = [&] { volumeUnit->ReadBack(); };
        } else {
            const ULONG type = n % 2 == 0 ? ENDPOINT_HP : ENDPOINT_SPK;
            other = [&, type] { EXPECT_EQ(types->SelectType(type), STATUS_SUCCESS); };
        }
        partner.Race(
            [&] {
                sim::Stagger(n % 64);
                EXPECT_EQ(volume->SetValue(0, requested), STATUS_SUCCESS);
            },
            other);
        LONG cached = 1;
        ULONG type = 0;
        ASSERT_EQ(volume->GetValue(0, &cached), STATUS_SUCCESS);
        ASSERT_EQ(types->GetType(&type), STATUS_SUCCESS);
        const LONG device = DeviceLevel();
        const std::optional<Bytes> stored = StoredLevel(type);
        if (cached != device || stored != Le32((ULONG)cached)) {
            ++wrong;
            ADD_FAILURE() << "round " << n << " (asked " << requested / 65536.0 << " dB): cache "
                          << cached / 65536.0 << " dB, device " << device / 65536.0 << " dB, stored for type "
                          << type << (stored == Le32((ULONG)cached) ? " the same" : " another value");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, VolumeRequestRaceTest,
                         ::testing::Values(RequestCase{"OutputTypeSwitch", false}, RequestCase{"ReadBack", true}),
                         [](const ::testing::TestParamInfo<RequestCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace uactest
