// The model's Stop (the adapter's removal or PnP stop, on the PnP thread)
// against power changes on another thread (the power path, the hub's
// threads): whichever comes first, once both are done no status thread or
// jack poller runs, and nothing of a thread is left (the scope's end checks
// threads and pool). Also built on its own for the ThreadSanitizer run in
// the executor's stress mode, where the two really overlap.
#include <gtest/gtest.h>

#include "sim/executor.h"
#include "tests/adapter/uac1/remap_fixture.h"

namespace uac1test {
namespace {

constexpr UCHAR kStatusEndpoint = 0x87;
constexpr LONGLONG kMs = sim::kTicksPerMillisecond;
constexpr int kRounds = 6;

POWER_STATE DeviceState(DEVICE_POWER_STATE state) {
    POWER_STATE power;
    power.DeviceState = state;
    return power;
}

// D2 and D0 over and over, a little apart.
void PowerCycles(IAdapterPowerManagement* power, int cycles) {
    for (int i = 0; i < cycles; ++i) {
        power->PowerChangeState(DeviceState(PowerDeviceD2));
        sim::Sleep((i % 3) * kMs);
        power->PowerChangeState(DeviceState(PowerDeviceD0));
        sim::Sleep(((i + 1) % 3) * kMs);
    }
}

class StopRaceTest : public RemapModelTest {
protected:
    // Each round: the model started, power cycles on another thread, Stop
    // at a moment that moves from round to round.
    template <class Running>
    void StopWhilePowerChanges(Running running) {
        for (int round = 0; round < kRounds; ++round) {
            ASSERT_EQ(Adapter()->Start(), STATUS_SUCCESS);
            IAdapterPowerManagement* power = Model();
            sim::TestThread cycles("power", [&] { PowerCycles(power, 8); });
            sim::Sleep(round * 3 * kMs);
            EXPECT_EQ(Adapter()->Stop(), STATUS_SUCCESS);
            cycles.Join();
            sim::Settle();
            EXPECT_FALSE(running()) << "round " << round << ": a D0 after Stop started the thread again";
        }
    }
};

TEST_F(StopRaceTest, StatusThreadStaysEndedAfterStop) {
    Plug(LoadFixture("multichannel"));
    ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
    StopWhilePowerChanges([&] {
        return Model()->GetStatusPipeIndex() != UAC_NO_STATUS_PIPE || Bus().PendingTransfers(kStatusEndpoint) != 0;
    });
}

TEST_F(StopRaceTest, JackPollerStaysEndedAfterStop) {
    PlugRemap(0x1E7D, 0x3750, true);
    // Plugged throughout: the poller never ends by itself.
    Device().ScriptHidInputReports(0x0100, std::vector<Bytes>(2000, Bytes{0x00, 0x00, 0x00}));
    ASSERT_EQ(InitAdapter(), STATUS_SUCCESS);
    StopWhilePowerChanges([&] { return Remap()->JackPollRunning() != FALSE; });
}

}  // namespace
}  // namespace uac1test
