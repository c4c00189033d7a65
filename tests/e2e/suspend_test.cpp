// Selective suspend through the whole driver: with "SelectiveSuspendEnabled"
// set, the idle device goes to D2, and a play (its pin's create and state
// requests pass the driver's gate) brings it back and arrives bit-exact;
// also when the first D0 request fails, when the hub completes the idle
// request after its callback, and over many idle -> D2 -> play cycles on a
// class 1.0 and a class 2.0 device. A system sleep's D2 is the power
// manager's: requests during it leave the device there, and after S0 it
// plays and suspends again. A device that selective suspend put to sleep
// wakes by the driver's own D0 after a system sleep; a shutdown or a D2
// the power manager chose keeps it asleep; and its removal with a D0 in
// flight goes through.
#include <atomic>
#include <cstring>

#include "nt/ex.h"
#include "nt/po.h"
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
    // The hub calls back idleDelayMs after the traffic stopped.
    NTSTATUS StartSuspending(const std::string& file = "", simusb::UsbSpeed speed = simusb::UsbSpeed::Full,
                             const simusb::IdleScript& script = simusb::IdleScript(), ULONG idleDelayMs = 0) {
        session_.reset();
        session_ = std::make_unique<host::HostSession>();
        host::DeviceChoice choice;
        choice.descriptorFile = file;
        choice.speed = speed;
        std::string error;
        EXPECT_TRUE(session_->PlugDevice(choice, &error)) << error;
        Session().Port().SetDeviceParameter(u"SelectiveSuspendEnabled", 1);
        Session().Port().bus().ScriptIdle(script);
        Session().Port().bus().SetIdleDelayMs(idleDelayMs);
        BeforeStart();
        return session_->Start();
    }
    // The device is plugged, the driver not yet started.
    virtual void BeforeStart() {}
    simusb::SimUsbBus& Bus() { return Session().Port().bus(); }
    sim::PnpHarness& Pnp() { return Session().Port().harness(); }
    // Waits until the hub's callback has put the device in D2 while its
    // idle request is still out: selective suspend's D2.
    bool WaitForSuspendD2() {
        return Bus().WaitUntil(
            [&] { return Bus().IdleCallbackCount() >= 1 && Bus().suspended() && Bus().IdleRequestPending(); },
            12000);
    }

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

// ---- selective suspend's D2 against system sleeps and the power manager's changes ----

// How the device stands when the system goes to S3.
struct WakeCase {
    const char* name;
    ULONG idleDelayMs;  // from the end of the traffic to the hub's callback
    bool suspendFirst;  // in selective suspend's D2 (otherwise in D0 with the idle request out)
    bool sleepD2;       // the power manager sends D2 for the sleep
    bool asleepAtS0;    // the device is in D2 when the system returns to S0
};
void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }

class SuspendWakeAfterSleepTest : public SuspendTest, public ::testing::WithParamInterface<WakeCase> {};

// S3, 12 s, then S0 without a D0 from the power manager: a D2 that
// selective suspend made (before the sleep or during it) is the driver's,
// so the next play asks for D0 itself and arrives exactly.
TEST_P(SuspendWakeAfterSleepTest, APlayAfterS0WakesTheDeviceByTheDriversOwnD0) {
    const WakeCase& c = GetParam();
    ASSERT_EQ(StartSuspending("", simusb::UsbSpeed::Full, simusb::IdleScript(), c.idleDelayMs), STATUS_SUCCESS);
    if (c.suspendFirst) {
        ASSERT_TRUE(WaitForSuspendD2()) << "the device did not sleep with its idle request out";
    } else {
        ASSERT_TRUE(Bus().WaitUntil([&] { return Bus().IdleRequestPending(); }, 12000));
        ASSERT_FALSE(Bus().suspended());
    }
    ASSERT_EQ(Pnp().SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    if (c.sleepD2) {
        ASSERT_EQ(Pnp().SetDevicePower(PowerDeviceD2), STATUS_SUCCESS);
    }
    sim::Sleep(12 * sim::kTicksPerSecond);
    ASSERT_EQ(Bus().suspended(), c.asleepAtS0);
    ASSERT_EQ(Pnp().SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    const int setPower = Pnp().PdoPowerCount(IRP_MN_SET_POWER);
    ExpectExactPlay(48000, 0.3);
    EXPECT_EQ(Pnp().PdoPowerCount(IRP_MN_SET_POWER) - setPower, c.asleepAtS0 ? 1 : 0)
        << "D0 requests of the driver's own";
    const int callbacks = Bus().IdleCallbackCount() + 1;
    ASSERT_TRUE(Bus().WaitUntil([&] { return Bus().IdleCallbackCount() >= callbacks && Bus().suspended(); },
                                c.idleDelayMs + 12000))
        << "the device did not suspend again";
    ExpectExactPlay(48000, 0.3);
}

INSTANTIATE_TEST_SUITE_P(Cases, SuspendWakeAfterSleepTest,
                         ::testing::Values(WakeCase{"FromSuspendD2", 0, true, false, true},
                                           WakeCase{"FromSuspendD2WithTheSleepsD2", 0, true, true, true},
                                           WakeCase{"FromD0CallbackDuringTheSleep", 1000, false, false, true},
                                           WakeCase{"FromD0IdleRequestOutThroughout", 60000, false, false, false}),
                         [](const ::testing::TestParamInfo<WakeCase>& info) { return std::string(info.param.name); });

// The power manager's change out of selective suspend's D2, and the
// request that must not wake the device afterwards.
struct KeepAsleepCase {
    const char* name;
    SYSTEM_POWER_STATE system;                 // a system set-power first (Working: none)
    std::vector<DEVICE_POWER_STATE> devices;  // then these device set-power requests
};
void PrintTo(const KeepAsleepCase& c, std::ostream* os) { *os << c.name; }

class SuspendKeepAsleepTest : public SuspendTest, public ::testing::WithParamInterface<KeepAsleepCase> {};

// A create and a device-control request (a volume read on the topology
// filter) during a shutdown begun in selective suspend's D2, or after the
// power manager took the device from that D2 to D3 and then to its own
// D2, ask for no D0: the driver sends no set-power request. The power
// manager's D0 (and S0) then brings it back, and a play arrives.
TEST_P(SuspendKeepAsleepTest, ACreateAndADeviceControlAskForNoD0) {
    const KeepAsleepCase& c = GetParam();
    ASSERT_EQ(StartSuspending(), STATUS_SUCCESS);
    const host::RenderControls controls = host::FindRenderControls(Session());
    ASSERT_TRUE(controls.hasVolume);
    ASSERT_TRUE(WaitForSuspendD2()) << "the device did not sleep with its idle request out";
    if (c.system != PowerSystemWorking) {
        ASSERT_EQ(Pnp().SetSystemPower(c.system, PowerActionShutdown), STATUS_SUCCESS);
    }
    for (DEVICE_POWER_STATE state : c.devices) ASSERT_EQ(Pnp().SetDevicePower(state), STATUS_SUCCESS);
    const int setPower = Pnp().PdoPowerCount(IRP_MN_SET_POWER);
    LONG level = 0;
    host::GetVolume(Session(), controls.volumeNode, &level);
    sim::Sleep(1000 * kMs);  // time for a request the completion or the gate would make
    EXPECT_EQ(Pnp().PdoPowerCount(IRP_MN_SET_POWER), setPower) << "the driver asked for a power change";
    EXPECT_TRUE(Bus().suspended());

    if (c.system != PowerSystemWorking) {
        ASSERT_EQ(Pnp().SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    }
    ASSERT_EQ(Pnp().SetDevicePower(PowerDeviceD0), STATUS_SUCCESS);
    ExpectExactPlay(48000, 0.3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SuspendKeepAsleepTest,
    ::testing::Values(KeepAsleepCase{"Shutdown", PowerSystemShutdown, {}},
                      KeepAsleepCase{"ShutdownWithItsD2", PowerSystemShutdown, {PowerDeviceD2}},
                      KeepAsleepCase{"D3ThenD2", PowerSystemWorking, {PowerDeviceD3, PowerDeviceD2}}),
    [](const ::testing::TestParamInfo<KeepAsleepCase>& info) { return std::string(info.param.name); });

// Hands every IRP of the PDO to the simulated bus, except that a device D0
// request stays pending at the device for `hold` (virtual time) from its
// arrival; then the bus and the bus driver carry it out and it succeeds.
class D0Holder final : public sim::BusDeviceHandler {
public:
    D0Holder(simusb::SimUsbBus& bus, LONGLONG hold) : bus_(bus), hold_(hold) {}
    bool HandleIrp(PDEVICE_OBJECT pdo, PIRP irp, NTSTATUS* status) override {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        if (sp->MajorFunction != IRP_MJ_POWER || sp->MinorFunction != IRP_MN_SET_POWER ||
            sp->Parameters.Power.Type != DevicePowerState || sp->Parameters.Power.State.DeviceState != PowerDeviceD0)
            return bus_.HandleIrp(pdo, irp, status);
        ++held_;
        auto* held = new HeldIrp{{}, this, pdo, irp};
        ExInitializeWorkItem(&held->item, Complete, held);
        IoMarkIrpPending(irp);
        sim::ScheduleAfter(hold_, [held] { ExQueueWorkItem(&held->item, DelayedWorkQueue); });
        *status = STATUS_PENDING;
        return true;
    }
    int Held() const { return held_.load(); }
    int Completed() const { return completed_.load(); }

private:
    struct HeldIrp {
        WORK_QUEUE_ITEM item;
        D0Holder* holder;
        PDEVICE_OBJECT pdo;
        PIRP irp;
    };
    static VOID Complete(PVOID context) {
        auto* held = static_cast<HeldIrp*>(context);
        NTSTATUS status;
        held->holder->bus_.HandleIrp(held->pdo, held->irp, &status);
        PoSetPowerState(held->pdo, DevicePowerState, IoGetCurrentIrpStackLocation(held->irp)->Parameters.Power.State);
        PoStartNextPowerIrp(held->irp);
        held->irp->IoStatus.Status = STATUS_SUCCESS;
        ++held->holder->completed_;
        IoCompleteRequest(held->irp, IO_NO_INCREMENT);
        delete held;
    }

    simusb::SimUsbBus& bus_;
    const LONGLONG hold_;
    std::atomic<int> held_{0};
    std::atomic<int> completed_{0};
};

struct RemovalCase {
    const char* name;
    bool unplug;  // the device leaves the bus first: surprise removal, then removal
};
void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

class SuspendRemovalTest : public SuspendTest, public ::testing::WithParamInterface<RemovalCase> {
protected:
    // No audio is compared: the executor's stress mode (the wall-driven
    // clock) may run it, and the removal then races the D0 for real.
    sim::ExecutorOptions Options() const override { return sim::ExecutorOptions::FromEnvironment(); }
    void BeforeStart() override {
        holder_ = std::make_unique<D0Holder>(Bus(), 10 * sim::kTicksPerSecond);
        Pnp().SetDeviceHandler(holder_.get());
    }
    void TearDown() override {
        if (session_ != nullptr) Pnp().SetDeviceHandler(&Bus());
        SuspendTest::TearDown();
        holder_.reset();
    }
    std::unique_ptr<D0Holder> holder_;
};

// The hub completes the idle request right after its callback put the
// device in selective suspend's D2; the completion's D0 is held at the
// device for 10 s, and the host session removes the device meanwhile: the
// removal returns success, without a crash or a hang, and leaves nothing
// behind (the kernel scope's checks).
TEST_P(SuspendRemovalTest, RemovalWithAD0InFlightGoesThrough) {
    const RemovalCase& c = GetParam();
    ASSERT_EQ(StartSuspending("", simusb::UsbSpeed::Full, {simusb::IdleScript::CompleteAfterCallback, STATUS_SUCCESS}),
              STATUS_SUCCESS);
    ASSERT_TRUE(Bus().WaitUntil([&] { return holder_->Held() >= 1; }, 12000)) << "no D0 after the suspend";
    ASSERT_EQ(holder_->Completed(), 0);
    if (c.unplug) Bus().Unplug();
    EXPECT_EQ(Session().Remove(), STATUS_SUCCESS);
    EXPECT_EQ(holder_->Completed(), holder_->Held()) << "the removal returned before the D0 completed";
}

INSTANTIATE_TEST_SUITE_P(Cases, SuspendRemovalTest,
                         ::testing::Values(RemovalCase{"Removal", false}, RemovalCase{"UnplugThenRemoval", true}),
                         [](const ::testing::TestParamInfo<RemovalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2etest
