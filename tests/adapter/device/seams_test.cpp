// The adapter object's seams to the USB side, on the simulated headset:
// IUsbAudioDevice answered by the embedded transport, a port recovery that
// re-initialises the model through the power interface the adapter handed
// over, and selective suspend owned by the adapter (the idle device goes
// to D2 through the port class, the next IRP brings it back once).
#include <gtest/gtest.h>

#include "adapter/usb_audio_hal.h"
#include "interfaces/usb_audio_device.h"
#include "platform/usb/uac_builder.h"
#include "sim/executor.h"
#include "sim/send_irp.h"
#include "tests/fakes/adapter/driver_fixture.h"
#include "tests/fakes/adapter/fake_log.h"
#include "tests/fakes/adapter/fake_model.h"

namespace {

using fakes::LogWith;

// Fixture that plugs the simulated UAC1 headset, loads and starts the driver, and keeps the
// adapter's IUsbAudioDevice for the tests to call.
class SeamTest : public fakes::DriverTest {
protected:
    // Order matters: the next model's engine list, the plugged device and the suspend parameter
    // are all set before LoadAndAdd and StartDevice. An ASSERT failing here returns from Start
    // only, not from the test, and m_Usb then stays NULL.
    void Start(bool selectiveSuspend = false) {
        fakes::NextModel().engines = {fakes::EngineSpec{}};
        PlugUsb(simusb::BuildUac1Headset());
        if (selectiveSuspend) Port().SetDeviceParameter(u"SelectiveSuspendEnabled", 1);
        LoadAndAdd();
        ASSERT_EQ(Device().StartDevice(), STATUS_SUCCESS);
        ASSERT_EQ(Context()->AudioHal->QueryInterface(IID_IUsbAudioDevice, reinterpret_cast<PVOID*>(&m_Usb)),
                  STATUS_SUCCESS);
        m_Usb->Release();  // the adapter stays published
    }
    // Not owned; NULL until Start's query succeeds.
    IUsbAudioDevice* m_Usb = NULL;
};

TEST_F(SeamTest, UsbAudioDeviceIsTheTransport) {
    Start();
    PUSB_CONFIGURATION_DESCRIPTOR configuration = m_Usb->GetConfigurationDescriptor();
    ASSERT_NE(configuration, nullptr);
    // The transport hands out the whole configuration the builder made, so its wTotalLength equals
    // the built byte count.
    EXPECT_EQ(configuration->wTotalLength, simusb::BuildUac1Headset().configuration.size());
    EXPECT_NE(m_Usb->GetConfigurationHandle(), nullptr);
    EXPECT_EQ(m_Usb->GetAudioControlInterfaceNumber(), 0);
    EXPECT_FALSE(m_Usb->IsHighSpeed());
    EXPECT_EQ(m_Usb->GetLowerDeviceObject(), Device().Pdo());
    // The busy count starts at zero after start: one BusyAddRef returns 1 and the matching
    // BusyRelease returns 0.
    EXPECT_EQ(m_Usb->BusyAddRef(), 1);
    EXPECT_EQ(m_Usb->BusyRelease(), 0);
    // The frame number is scripted on the simulated bus and must come back through the transport
    // unchanged.
    Port().bus().SetFrameNumber(1234);
    ULONG frame = 0;
    EXPECT_EQ(m_Usb->GetCurrentFrameNumber(&frame), STATUS_SUCCESS);
    EXPECT_EQ(frame, 1234u);
    PIRP irp = m_Usb->AllocateIrp();
    ASSERT_NE(irp, nullptr);
    // An IRP from the transport carries one stack location more than the FDO's stack size.
    EXPECT_EQ(irp->StackCount, Fdo()->StackSize + 1);
    EXPECT_EQ(m_Usb->FreeIrp(irp), STATUS_SUCCESS);

    // 18 bytes is the size of a standard USB device descriptor. Its byte 1 is bDescriptorType, so
    // a matching value shows that the synchronous URB reached the simulated device and filled the
    // buffer.
    UCHAR device[18] = {};
    URB urb = {};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                 0, device, NULL, sizeof(device), NULL);
    EXPECT_EQ(m_Usb->SubmitUrbSync(&urb), STATUS_SUCCESS);
    EXPECT_EQ(device[1], USB_DEVICE_DESCRIPTOR_TYPE);
}

TEST_F(SeamTest, PortRecoveryReinitialisesTheModel) {
    Start();
    // Cleared after Start so that only the recovery's power transitions are compared.
    fakes::ClearLog();
    simusb::PortStatusAnswer gone;
    gone.status = STATUS_NO_SUCH_DEVICE;
    // The first port status query reports the device gone and the second answers with defaults, so
    // the recovery resets the port exactly once.
    Port().bus().ScriptPortStatus({gone, simusb::PortStatusAnswer{}});
    // With this script the call returns false. The model log shows the re-initialisation through
    // the power interface as D3 followed by D0.
    EXPECT_FALSE(m_Usb->CheckPresenceAndRecover());
    EXPECT_EQ(Port().bus().ResetPortCount(), 1);
    EXPECT_EQ(LogWith("model:power"), (std::vector<std::string>{"model:power:D3", "model:power:D0"}));
}

TEST_F(SeamTest, SelectiveSuspendBelongsToTheAdapter) {
    Start(true);
    simusb::SimUsbBus& bus = Port().bus();
    fakes::ClearLog();
    // Waits on the simulated bus until the idle device is suspended, with 11000 as WaitUntil's
    // limit. After that, the adapter must report D2 and the model must have seen exactly one D2
    // transition.
    ASSERT_TRUE(bus.WaitUntil([&] { return bus.suspended(); }, 11000));
    EXPECT_EQ(static_cast<CUsbAudioHal*>(Context()->AudioHal)->GetPowerState(), (ULONG)PowerDeviceD2);
    EXPECT_EQ(LogWith("model:power"), std::vector<std::string>{"model:power:D2"});

    // Any request wakes it, once.
    sim::SendIrp(Device().Pdo(), [](PIRP, PIO_STACK_LOCATION sp) {
        // Only the major function and the control code are set. The test relies on any request
        // waking the device.
        sp->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        sp->Parameters.DeviceIoControl.IoControlCode = 0x2F0003;
    });
    // One request resumes the bus and returns the adapter to D0. The log gains a single D0, which
    // shows the wake ran once.
    EXPECT_FALSE(bus.suspended());
    EXPECT_EQ(static_cast<CUsbAudioHal*>(Context()->AudioHal)->GetPowerState(), (ULONG)PowerDeviceD0);
    EXPECT_EQ(LogWith("model:power"), (std::vector<std::string>{"model:power:D2", "model:power:D0"}));
    // Removal must leave no idle request pending on the bus and must drop every bus interface
    // reference the adapter took.
    EXPECT_EQ(Device().RemoveDevice(), STATUS_SUCCESS);
    EXPECT_FALSE(bus.IdleRequestPending());
    EXPECT_EQ(bus.BusInterfaceReferences(), 0);
}

}  // namespace
