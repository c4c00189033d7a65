// Selective suspend against the device's life on real threads (the
// executor's stress mode: two DPC threads, two workers, the clock moving
// with wall time): cycle after cycle the driver starts the device, which
// goes idle and into selective suspend's D2; then, at a random moment
// (while the idle completion's D0 request is at the device, a check is
// queued, the next idle request or callback is on its way, or nothing
// happens), stream activity, a system sleep, a removal or a surprise
// removal. Every PnP request succeeds, the device works after the activity
// and after the sleep, nothing hangs, and under ThreadSanitizer nothing
// races; the kernel scope's checks at the end find nothing left.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>

#include "adapter/driver_entry.h"
#include "adapter/usb_audio_hal.h"
#include "sim/executor.h"
#include "sim/send_irp.h"
#include "tests/adapter/usb/usb_adapter.h"
#include "tests/fakes/adapter/driver_fixture.h"
#include "tests/support/test_threads.h"

namespace adaptertest {
namespace {

// The run's bounds: the tsan program runs for up to its wall-clock budget,
// the plain and sanitizer suites a few cycles.
#ifndef REMOVAL_STRESS_CYCLES
#define REMOVAL_STRESS_CYCLES 6
#endif
#ifndef REMOVAL_STRESS_SECONDS
#define REMOVAL_STRESS_SECONDS 10
#endif

constexpr LONGLONG kMs = sim::kTicksPerMillisecond;
// Bound of the waits on the virtual clock: only turns a device that never
// sleeps or never wakes into a failure.
constexpr ULONG kWaitMs = 600 * 1000;

enum class Action { Stream, SystemSleep, Removal, SurpriseRemoval, Count };
const char* Name(Action action) {
    switch (action) {
        case Action::Stream: return "stream activity";
        case Action::SystemSleep: return "system sleep";
        case Action::Removal: return "removal";
        case Action::SurpriseRemoval: return "surprise removal";
        default: return "?";
    }
}

class RemovalStressTest : public fakes::DriverTest {
protected:
    sim::ExecutorOptions Options() const override {
        sim::ExecutorOptions options = sim::ExecutorOptions::FromEnvironment();
        options.stress = true;
        return options;
    }
    void TearDown() override {
        RemoveAndUnload();
        irps_.reset();
        fakes::DriverTest::TearDown();
    }

    // A fresh device with selective suspend on, started by the driver.
    void StartDevice(std::mt19937& random) {
        RemoveAndUnload();  // the previous cycle's device, if still there
        irps_.reset();
        simusb::SimUsbPort& port = PlugUsb(simusb::BuildUac1Headset());
        port.SetDeviceParameter(u"SelectiveSuspendEnabled", 1);
        irps_ = std::make_unique<PowerIrpCounter>(port.bus());
        port.harness().SetDeviceHandler(irps_.get());
        // Some cycles bring the device back at once after the callback,
        // with the D0 request held at the device a little while.
        if (random() % 2) port.bus().ScriptIdle({simusb::IdleScript::CompleteAfterCallback, STATUS_SUCCESS});
        irps_->HoldD0((LONGLONG)(random() % 40) * kMs);
        ASSERT_NO_FATAL_FAILURE(LoadAndAdd());
        ASSERT_EQ(port.harness().StartDevice(), STATUS_SUCCESS);
    }

    CUsbAudioHal* Adapter() { return static_cast<CUsbAudioHal*>(LoadPublishedAdapter(Context())); }

    void SendDeviceControl() {
        sim::SendIrp(Port().Pdo(), [](PIRP, PIO_STACK_LOCATION sp) {
            sp->MajorFunction = IRP_MJ_DEVICE_CONTROL;
            sp->Parameters.DeviceIoControl.IoControlCode = 0x2F0003;
        });
    }

    // A stream starts (a busy stream keeps the device from suspending
    // again), a request wakes the device, URBs go through, the stream
    // ends.
    void StreamActivity() {
        CUsbTransport& transport = Adapter()->Transport();
        transport.BusyAddRef();
        SendDeviceControl();
        simusb::SimUsbBus& bus = Port().bus();
        EXPECT_TRUE(bus.WaitUntil([&] { return !bus.suspended(); }, kWaitMs)) << "the device did not wake";
        for (int i = 0; i < 4; ++i) {
            uint8_t buffer[18];
            URB urb{};
            UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                         USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, nullptr, sizeof(buffer), nullptr);
            EXPECT_EQ(transport.SubmitUrbSync(&urb), STATUS_SUCCESS);
        }
        transport.BusyRelease();
    }

    // S3 and back to S0, with or without the power manager's device
    // request during it (it then sends D0 after S0); the next request
    // finds the device working.
    void SystemSleep(std::mt19937& random) {
        sim::PnpHarness& pnp = Port().harness();
        EXPECT_EQ(pnp.SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
        const int deviceState = random() % 3;  // none, D2, D3
        if (deviceState != 0) {
            EXPECT_EQ(pnp.SetDevicePower(deviceState == 1 ? PowerDeviceD2 : PowerDeviceD3), STATUS_SUCCESS);
        }
        sim::Sleep((LONGLONG)(random() % 3000) * kMs);
        EXPECT_EQ(pnp.SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
        if (deviceState != 0) {
            EXPECT_EQ(pnp.SetDevicePower(PowerDeviceD0), STATUS_SUCCESS);
        }
        StreamActivity();
    }

    std::unique_ptr<PowerIrpCounter> irps_;
};

TEST_F(RemovalStressTest, StartIdleSuspendThenActivitySleepOrRemovalAtARandomMoment) {
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(REMOVAL_STRESS_SECONDS);
    int cycles = 0;
    for (; cycles < REMOVAL_STRESS_CYCLES && (cycles == 0 || std::chrono::steady_clock::now() < end); ++cycles) {
        const Action action = (Action)(random() % (int)Action::Count);
        SCOPED_TRACE("cycle " + std::to_string(cycles) + ": " + Name(action));
        ASSERT_NO_FATAL_FAILURE(StartDevice(random));
        simusb::SimUsbBus& bus = Port().bus();
        // The callback's D2 request has reached the device (with the
        // completion after the callback, the device may be back already).
        ASSERT_TRUE(bus.WaitUntil([&] { return irps_->Count(PowerDeviceD2) >= 1; }, kWaitMs))
            << "the device did not go into selective suspend";
        // The random moment: up to 7 s of virtual time (the completion's
        // D0, the re-armed timer's check, the next request and callback),
        // then a short busy delay on the wall clock.
        sim::Sleep((LONGLONG)(random() % 7000) * kMs);
        sim::Stagger((int)(random() % 64));
        sim::PnpHarness& pnp = Port().harness();
        switch (action) {
            case Action::Stream: StreamActivity(); break;
            case Action::SystemSleep: SystemSleep(random); break;
            case Action::SurpriseRemoval: EXPECT_EQ(pnp.SurpriseRemoval(), STATUS_SUCCESS); [[fallthrough]];
            case Action::Removal:
                EXPECT_EQ(pnp.RemoveDevice(), STATUS_SUCCESS);
                EXPECT_FALSE(bus.IdleRequestPending()) << "an idle request outlived the removal";
                EXPECT_EQ(irps_->HeldPending(), 0) << "a power request outlived the removal";
                break;
            default: break;
        }
        if (HasFatalFailure()) return;
    }
    RecordProperty("cycles", cycles);
}

}  // namespace
}  // namespace adaptertest
