// Selective suspend through the whole driver: with "SelectiveSuspendEnabled"
// set, the idle device goes to D2, and a play (its pin's create and state
// requests pass the driver's gate) brings it back and arrives bit-exact;
// also when the first D0 request fails, when the hub completes the idle
// request after its callback, and over many idle -> D2 -> play cycles on a
// class 1.0 and a class 2.0 device.
#include <cstring>

#include "sim/iomgr.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/fakes/stream/formats.h"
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
