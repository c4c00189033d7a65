// Closing a wave pin through the whole driver: the handle's cleanup and
// close pass the driver's gate. On the built-in headset with selective
// suspend on, a pin closed while the device sleeps in the hub's D2 with its
// idle request out cancels that request, and only the request's completion
// asks for D0; a pin closed after the device was surprise-removed goes
// without a hang and leaves nothing behind (the kernel scope's leak checks
// end every test).
#include <cstring>

#include "platform/portcls/wave_pin.h"
#include "sim/iomgr.h"
#include "sim/pnp_harness.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/fakes/stream/formats.h"
#include "tools/host/host_stream.h"

namespace e2etest {
namespace {

constexpr ULONG kSuspendWaitMs = 12000;

class PinCloseTest : public E2eTest {
protected:
    // Exact audio and power-request counts need the virtual clock.
    sim::ExecutorOptions Options() const override {
        sim::ExecutorOptions options = sim::ExecutorOptions::FromEnvironment();
        options.stress = false;
        return options;
    }
    // A session on the headset, with selective suspend enabled in its
    // device parameters when asked, started.
    NTSTATUS StartHeadset(bool suspend) {
        session_.reset();
        session_ = std::make_unique<host::HostSession>();
        std::string error;
        EXPECT_TRUE(session_->PlugDevice(host::DeviceChoice(), &error)) << error;
        if (suspend) Session().Port().SetDeviceParameter(u"SelectiveSuspendEnabled", 1);
        return session_->Start();
    }
    simusb::SimUsbBus& Bus() { return Session().Port().bus(); }
    sim::PnpHarness& Pnp() { return Session().Port().harness(); }

    // Opens the headset's render pin at 48 kHz stereo 16-bit.
    void OpenRender(sim::WavePin& pin) {
        const std::vector<uint8_t> connect = host::ConnectFormat(streamfakes::PcmFormat(2, 48000, 16), false);
        ASSERT_EQ(pin.Open(Session().FindWaveFilter(false).port, 0, connect.data(), (ULONG)connect.size()),
                  STATUS_SUCCESS);
    }
    // Waits (virtual time) until the hub's callback has put the device in
    // D2 while its idle request is still out.
    bool WaitForSuspendD2() {
        return Bus().WaitUntil(
            [&] { return Bus().IdleCallbackCount() >= 1 && Bus().suspended() && Bus().IdleRequestPending(); },
            kSuspendWaitMs);
    }
    // Closes the pin; the virtual time it took.
    LONGLONG TimedClose(sim::WavePin& pin) {
        const LONGLONG before = sim::Now();
        pin.Close();
        return sim::Now() - before;
    }
    // A short ramp that must arrive bit-exact after the lead.
    void ExpectExactPlay() {
        const uint64_t frames = 4800;
        const std::vector<uint8_t> played = NonSilentRamp(frames);
        host::StreamRun run = host::Play(Session(), streamfakes::PcmFormat(2, 48000, 16), played, nullptr);
        ASSERT_EQ(run.status, STATUS_SUCCESS) << run.error;
        const size_t lead = (size_t)run.leadFrames * 4;
        ASSERT_GE(run.bytes.size(), lead + played.size());
        EXPECT_EQ(std::memcmp(run.bytes.data() + lead, played.data(), played.size()), 0)
            << "the device received something other than the ramp";
    }
};

struct SleepingCloseCase {
    const char* name;
    bool failD0;               // the idle completion's D0 request fails
    int setPowerRequests;      // set-power requests that reach the device from the close
    DEVICE_POWER_STATE after;  // the device's state once the close is done
};
void PrintTo(const SleepingCloseCase& c, std::ostream* os) { *os << c.name; }

class SleepingCloseTest : public PinCloseTest, public ::testing::WithParamInterface<SleepingCloseCase> {};

// The pin stays open (stopped) while the idle device goes to the hub's D2.
// Its close cancels the idle request; the request's completion asks for D0
// once. The cleanup's and the close's gate ask for none themselves: when
// the completion's request fails, the device stays in D2 after the close,
// and the next play brings it back.
TEST_P(SleepingCloseTest, TheCloseCancelsTheIdleRequestAndOnlyItsCompletionAsksForD0) {
    const SleepingCloseCase& c = GetParam();
    ASSERT_EQ(StartHeadset(true), STATUS_SUCCESS);
    sim::WavePin pin;
    OpenRender(pin);
    ASSERT_TRUE(WaitForSuspendD2()) << "the device did not sleep with its idle request out";
    ASSERT_EQ(Pnp().PdoPowerState(), PowerDeviceD2);
    const int setPower = Pnp().PdoPowerCount(IRP_MN_SET_POWER);

    if (c.failD0) sim::PoFailRequests(STATUS_INSUFFICIENT_RESOURCES, 1);
    EXPECT_LE(TimedClose(pin), 500 * kMs) << "the close waited out the gate";
    EXPECT_FALSE(pin.IsOpen());
    EXPECT_FALSE(Bus().IdleRequestPending()) << "the close did not cancel the idle request";
    sim::Sleep(1000 * kMs);  // time for any further request, short of the next idle check
    EXPECT_EQ(Pnp().PdoPowerCount(IRP_MN_SET_POWER) - setPower, c.setPowerRequests);
    EXPECT_EQ(Pnp().PdoPowerState(), c.after);
    ExpectExactPlay();
}

INSTANTIATE_TEST_SUITE_P(Cases, SleepingCloseTest,
                         ::testing::Values(SleepingCloseCase{"CompletionWakes", false, 1, PowerDeviceD0},
                                           SleepingCloseCase{"CompletionsD0Fails", true, 0, PowerDeviceD2}),
                         [](const ::testing::TestParamInfo<SleepingCloseCase>& info) {
                             return std::string(info.param.name);
                         });

struct RemovedCloseCase {
    const char* name;
    bool suspend;  // selective suspend on; the stopped pin's device sleeps in D2 first
    bool running;  // the pin plays when the device leaves
};
void PrintTo(const RemovedCloseCase& c, std::ostream* os) { *os << c.name; }

class RemovedCloseTest : public PinCloseTest, public ::testing::WithParamInterface<RemovedCloseCase> {};

// The device leaves the bus and is surprise-removed while the pin is open;
// the pin's close, and then the removal, still go through.
TEST_P(RemovedCloseTest, APinClosedAfterSurpriseRemovalGoesWithoutHangOrLeak) {
    const RemovedCloseCase& c = GetParam();
    ASSERT_EQ(StartHeadset(c.suspend), STATUS_SUCCESS);
    sim::WavePin pin;
    OpenRender(pin);
    if (c.suspend) {
        ASSERT_TRUE(WaitForSuspendD2()) << "the device did not sleep with its idle request out";
    }
    if (c.running) {
        const std::vector<uint8_t> tone = NonSilentRamp(48000);
        pin.QueueRender(tone.data(), tone.size());
        ASSERT_EQ(pin.SetState(KSSTATE_RUN), STATUS_SUCCESS);
        sim::Sleep(100 * kMs);
    }
    Bus().Unplug();
    ASSERT_EQ(Pnp().SurpriseRemoval(), STATUS_SUCCESS);
    EXPECT_LE(TimedClose(pin), 1000 * kMs) << "the close waited out the gate";
    EXPECT_FALSE(pin.IsOpen());
    EXPECT_EQ(Session().Remove(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Cases, RemovedCloseTest,
                         ::testing::Values(RemovedCloseCase{"Playing", false, true},
                                           RemovedCloseCase{"StoppedInSuspendD2", true, false},
                                           RemovedCloseCase{"PlayingAfterSuspend", true, true}),
                         [](const ::testing::TestParamInfo<RemovedCloseCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2etest
