// Selective suspend through the whole driver: with "SelectiveSuspendEnabled"
// set, the idle device goes to D2, and a play (its pin's create and state
// requests pass the driver's gate) brings it back and arrives bit-exact;
// also when the first D0 request fails, when the hub completes the idle
// request after its callback, and over many idle -> D2 -> play cycles on a
// class 1.0 and a class 2.0 device. A system sleep's D2 is the power
// manager's: requests during it leave the device there, and after S0 it
// plays and suspends again.
#include <cstring>

#include "sim/iomgr.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/fakes/stream/formats.h"
#include "tools/host/host_controls.h"
#include "tools/host/host_stream.h"

namespace e2etest {
namespace {

const char kClass2Device[] = "/tests/fixtures/usb/uac2_async_device.txt";

// How the session's device reaches the state a play starts from.
struct SuspendCase {
    const char* name;
    simusb::IdleScript script;
    bool failFirstD0;  // the next D0 request after D2 fails
};
void PrintTo(const SuspendCase& c, std::ostream* os) { *os << c.name; }

class SuspendTest : public E2eTest {
protected:
    // Exact audio needs the virtual clock: the stress mode's wall-driven
    // clock lets a slow (sanitized) data path fall behind the device.
    sim::ExecutorOptions Options() const override {
        sim::ExecutorOptions options = sim::ExecutorOptions::FromEnvironment();
        options.stress = false;
        return options;
    }
    // A session on the device (the headset when file is empty) with
    // selective suspend enabled in its device parameters, started.
    NTSTATUS StartSuspending(const std::string& file = "", simusb::UsbSpeed speed = simusb::UsbSpeed::Full,
                             const simusb::IdleScript& script = simusb::IdleScript()) {
        session_.reset();
        session_ = std::make_unique<host::HostSession>();
        host::DeviceChoice choice;
        choice.descriptorFile = file;
        choice.speed = speed;
        std::string error;
        EXPECT_TRUE(session_->PlugDevice(choice, &error)) << error;
        Session().Port().SetDeviceParameter(u"SelectiveSuspendEnabled", 1);
        Session().Port().bus().ScriptIdle(script);
        return session_->Start();
    }
    simusb::SimUsbBus& Bus() { return Session().Port().bus(); }

    // Waits (virtual time) until the hub has called back `callbacks` times;
    // with `asleep`, until the device is also in D2.
    bool WaitForSuspend(int callbacks, bool asleep) {
        return Bus().WaitUntil(
            [&] { return Bus().IdleCallbackCount() >= callbacks && (!asleep || Bus().suspended()); }, 12000);
    }

    // Plays `seconds` of a ramp; it must arrive bit-exact after the lead.
    void ExpectExactPlay(ULONG rate, double seconds) {
        const uint64_t frames = (uint64_t)(rate * seconds);
        const std::vector<uint8_t> played = NonSilentRamp(frames);
        host::StreamRun run = host::Play(Session(), streamfakes::PcmFormat(2, rate, 16), played, nullptr);
        ASSERT_EQ(run.status, STATUS_SUCCESS) << run.error;
        ASSERT_EQ(run.signalFrames, frames);
        const size_t lead = (size_t)run.leadFrames * 4;
        ASSERT_GE(run.bytes.size(), lead + played.size());
        EXPECT_EQ(std::memcmp(run.bytes.data() + lead, played.data(), played.size()), 0)
            << "the device received something other than the ramp";
    }
};

TEST_F(SuspendTest, AnIdleDeviceSleepsAndAPlayWakesIt) {
    ASSERT_EQ(StartSuspending(), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForSuspend(1, true));
    ExpectExactPlay(48000, 0.5);
    EXPECT_FALSE(Bus().suspended());
}

class SuspendWayBackTest : public SuspendTest, public ::testing::WithParamInterface<SuspendCase> {};

// The device reached D2 and came back (or is still there) in one of the
// ways a hub or the power manager may take; the next two plays arrive.
TEST_P(SuspendWayBackTest, ThePlaysAfterItArriveExactly) {
    const SuspendCase& c = GetParam();
    ASSERT_EQ(StartSuspending("", simusb::UsbSpeed::Full, c.script), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForSuspend(1, c.failFirstD0));
    if (c.failFirstD0) sim::PoFailRequests(STATUS_INSUFFICIENT_RESOURCES, 1);
    ExpectExactPlay(48000, 0.3);
    ExpectExactPlay(48000, 0.3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SuspendWayBackTest,
    ::testing::Values(SuspendCase{"FailedD0Request", {}, true},
                      SuspendCase{"CompletedAfterCallbackSuccess",
                                  {simusb::IdleScript::CompleteAfterCallback, STATUS_SUCCESS}, false},
                      SuspendCase{"CompletedAfterCallbackNotSupported",
                                  {simusb::IdleScript::CompleteAfterCallback, STATUS_NOT_SUPPORTED}, false},
                      SuspendCase{"CompletedAfterCallbackCancelled",
                                  {simusb::IdleScript::CompleteAfterCallback, STATUS_CANCELLED}, false},
                      SuspendCase{"CompletedAfterCallbackUnsuccessful",
                                  {simusb::IdleScript::CompleteAfterCallback, STATUS_UNSUCCESSFUL}, false}),
    [](const ::testing::TestParamInfo<SuspendCase>& info) { return std::string(info.param.name); });

// How the device reaches the system sleep.
struct SleepCase {
    const char* name;
    bool suspendFirst;  // wait until selective suspend has put it in D2
    bool failFirstD0;   // the next D0 request after that fails
    bool playFirst;     // a play before the sleep (it wakes a suspended device)
};
void PrintTo(const SleepCase& c, std::ostream* os) { *os << c.name; }

class SuspendSystemSleepTest : public SuspendTest, public ::testing::WithParamInterface<SleepCase> {};

// The power manager's sleep: S3, then D2. A create and a device-control
// request (a volume read on the topology filter) during it, and the idle
// timer's checks, ask for no D0; after S0 and the power manager's D0 a
// play arrives, the device suspends again and the next play wakes it.
TEST_P(SuspendSystemSleepTest, RequestsDuringTheSleepLeaveTheDeviceInD2) {
    const SleepCase& c = GetParam();
    ASSERT_EQ(StartSuspending(), STATUS_SUCCESS);
    const host::RenderControls controls = host::FindRenderControls(Session());
    ASSERT_TRUE(controls.hasVolume);
    if (c.suspendFirst) {
        ASSERT_TRUE(WaitForSuspend(1, true));
    }
    if (c.failFirstD0) sim::PoFailRequests(STATUS_INSUFFICIENT_RESOURCES, 1);
    if (c.playFirst) ExpectExactPlay(48000, 0.3);

    sim::PnpHarness& pnp = Session().Port().harness();
    ASSERT_EQ(pnp.SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(pnp.SetDevicePower(PowerDeviceD2), STATUS_SUCCESS);
    const int setPower = pnp.PdoPowerCount(IRP_MN_SET_POWER);
    LONG level = 0;
    host::GetVolume(Session(), controls.volumeNode, &level);
    sim::Sleep(12 * sim::kTicksPerSecond);
    host::GetVolume(Session(), controls.volumeNode, &level);
    EXPECT_EQ(pnp.PdoPowerCount(IRP_MN_SET_POWER), setPower) << "a power request during the sleep";
    EXPECT_EQ(pnp.PdoPowerState(), PowerDeviceD2);
    EXPECT_TRUE(Bus().suspended());
    EXPECT_FALSE(Bus().IdleRequestPending()) << "the requests did not pass the gate";

    ASSERT_EQ(pnp.SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    ASSERT_EQ(pnp.SetDevicePower(PowerDeviceD0), STATUS_SUCCESS);
    ExpectExactPlay(48000, 0.3);
    ASSERT_TRUE(WaitForSuspend(Bus().IdleCallbackCount() + 1, true)) << "the device did not suspend after S0";
    ExpectExactPlay(48000, 0.3);
    EXPECT_FALSE(Bus().suspended());
}

INSTANTIATE_TEST_SUITE_P(Cases, SuspendSystemSleepTest,
                         ::testing::Values(SleepCase{"WokenByAPlay", true, false, true},
                                           SleepCase{"NoSuspendCycleFirst", false, false, true},
                                           SleepCase{"FailedD0First", true, true, true},
                                           SleepCase{"FromSuspendD2", true, false, false}),
                         [](const ::testing::TestParamInfo<SleepCase>& info) { return std::string(info.param.name); });

struct CycleDevice {
    const char* name;
    const char* file;  // under the source tree; empty: the built-in headset
    simusb::UsbSpeed speed;
};
void PrintTo(const CycleDevice& d, std::ostream* os) { *os << d.name; }

class SuspendCycleTest : public SuspendTest, public ::testing::WithParamInterface<CycleDevice> {};

TEST_P(SuspendCycleTest, FiftyIdleSleepPlayCycles) {
    const CycleDevice& d = GetParam();
    const std::string file = d.file[0] != 0 ? std::string(E2E_SOURCE_DIR) + d.file : "";
    ASSERT_EQ(StartSuspending(file, d.speed), STATUS_SUCCESS);
    for (int cycle = 1; cycle <= 50; ++cycle) {
        ASSERT_TRUE(WaitForSuspend(cycle, true)) << "cycle " << cycle << ": the device did not sleep";
        ExpectExactPlay(48000, 0.1);
        ASSERT_FALSE(HasFailure()) << "cycle " << cycle;
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, SuspendCycleTest,
                         ::testing::Values(CycleDevice{"Class1Headset", "", simusb::UsbSpeed::Full},
                                           CycleDevice{"Class2Async", kClass2Device, simusb::UsbSpeed::High}),
                         [](const ::testing::TestParamInfo<CycleDevice>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2etest
