// Room and mode requests of the headphone node on two threads at once, as
// two clients' effect-values requests meet: whichever comes first, the
// engine's tail ends as the mode in force asks (on, except in mode 2), and
// the values read back are the ones applied. Also run under
// ThreadSanitizer (label tsan), where a value touched outside the node's
// lock is reported.
#include <atomic>
#include <thread>

#include "sim/hooks.h"
#include "tests/dsp/effect_nodes/effect_node_fixture.h"
#include "tests/support/test_threads.h"

namespace effecttest {
namespace {

constexpr int kRounds = 4000;

// One request: SetValues(first, values) of round n.
struct Request {
    ULONG first;
    ULONG count;
};
constexpr Request kRoom{0, 1};
constexpr Request kMode{1, 1};
constexpr Request kBoth{0, 2};

struct ValuesRaceCase {
    const char* name;
    Request here;
    Request there;
};

void PrintTo(const ValuesRaceCase& c, std::ostream* os) { *os << c.name; }

// Round n asks for room n % 3 and for a mode that turns the tail off in
// every other round (2, then 0 or 1), so each round changes both.
std::array<ULONG, 2> RoundValues(int n) { return {(ULONG)(n % 3), n % 2 == 0 ? 2u : (ULONG)(n / 2 % 2)}; }

class ValuesRaceTest : public EffectNodeTest, public ::testing::WithParamInterface<ValuesRaceCase> {};

TEST_P(ValuesRaceTest, TailFollowsTheModeInForce) {
    HeadphoneProbe* node = Made<HeadphoneProbe>(UAC_CS_VENDOR_SWITCH_C);
    IEffectUnit* unit = static_cast<IEffectUnit*>(node);
    auto send = [unit](Request r, int n) {
        const std::array<ULONG, 2> values = RoundValues(n);
        EXPECT_EQ(unit->SetValues(r.first, r.count, &values[r.first]), STATUS_SUCCESS);
    };
    sim::RacePartner partner;
    int wrong = 0;
    for (int n = 0; n < kRounds && wrong < 5; ++n) {
        partner.Race(
            [&] {
                sim::Stagger(n % 64);
                send(GetParam().here, n);
            },
            [&] { send(GetParam().there, n); });
        ULONG values[2] = {9, 9};
        ASSERT_EQ(unit->GetValues(0, 2, values), STATUS_SUCCESS);
        const WrapperState w = ReadWrapper(node->Wrapper());
        const int tail = values[1] == 2 ? 0 : 1;
        if (w.tailEnable != tail || w.engineTail != tail || (ULONG)w.headphoneRoom != values[0]) {
            ++wrong;
            ADD_FAILURE() << "round " << n << ": room " << values[0] << " mode " << values[1] << ", wrapper room "
                          << w.headphoneRoom << " tail " << w.tailEnable << " engine tail " << w.engineTail;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ValuesRaceTest,
    ::testing::Values(ValuesRaceCase{"RoomThenMode", kRoom, kMode}, ValuesRaceCase{"ModeThenRoom", kMode, kRoom},
                      ValuesRaceCase{"BothThenMode", kBoth, kMode}, ValuesRaceCase{"ModeThenBoth", kMode, kBoth},
                      ValuesRaceCase{"BothThenRoom", kBoth, kRoom}),
    [](const ::testing::TestParamInfo<ValuesRaceCase>& info) { return std::string(info.param.name); });

// The interleaving itself, one step at a time: a mode request is held right
// after it first leaves the node's spin lock while a room request runs (or
// waits for it). The room's tail must still end as the mode asks.
class ValuesInterleavingTest : public EffectNodeTest {
protected:
    void TearDown() override {
        sim::SetSpinLockReleasedHook(nullptr);
        gate_.Open();
        EffectNodeTest::TearDown();
    }
    sim::Gate gate_;
};

TEST_F(ValuesInterleavingTest, RoomRequestWhileAModeRequestLeavesTheLock) {
    HeadphoneProbe* node = Made<HeadphoneProbe>(UAC_CS_VENDOR_SWITCH_C);
    IEffectUnit* unit = static_cast<IEffectUnit*>(node);
    std::atomic<bool> held{false};
    std::atomic<std::thread::id> modeThread{};
    sim::SetSpinLockReleasedHook([&, lock = node->SpinLock()](PKSPIN_LOCK released) {
        if (released == lock && std::this_thread::get_id() == modeThread.load() && !held.exchange(true))
            gate_.Pass();
    });
    const ULONG noTail = 2, room = 2;
    sim::TestThread mode("mode", [&] {
        modeThread = std::this_thread::get_id();
        EXPECT_EQ(unit->SetValues(HEADPHONE_VALUE_MODE, 1, &noTail), STATUS_SUCCESS);
    });
    gate_.WaitReached();
    std::atomic<bool> roomSet{false};
    sim::TestThread roomRequest("room", [&] {
        EXPECT_EQ(unit->SetValues(HEADPHONE_VALUE_ROOM, 1, &room), STATUS_SUCCESS);
        roomSet = true;
    });
    // The room request may wait for the mode request; either way the mode
    // request goes on now.
    sim::RaisedWithin(roomSet, std::chrono::milliseconds(200));
    gate_.Open();
    mode.Join();
    roomRequest.Join();
    EXPECT_EQ(node->Values(), (std::array<ULONG, 2>{room, noTail}));
    const WrapperState w = ReadWrapper(node->Wrapper());
    EXPECT_EQ(w.tailEnable, 0) << "mode 2 with the room's tail on";
    EXPECT_EQ(w.engineTail, 0);
}

}  // namespace
}  // namespace effecttest
