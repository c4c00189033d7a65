// End to end: a simulated device plugged into the PnP harness, a test
// driver on the port-class driver whose StartDevice brings up the USB
// transport (descriptors, configuration, bus interface) and selective
// suspend; isochronous OUT for simulated seconds with every sample arriving
// in order at the device; then the idle device goes to D2 and the next IRP
// wakes it. Runs with the built-in headset and with descriptor files.
#include <gtest/gtest.h>

#include <cstring>

#include "adapter/usb/selective_suspend.h"
#include "adapter/usb/usb_transport.h"
#include "base/unknown.h"
#include "platform/portcls/sim_portcls.h"
#include "platform/usb/descriptor_file.h"
#include "platform/usb/usb_port.h"
#include "portcls/portcls.h"
#include "sim/executor.h"
#include "sim/registry.h"
#include "tests/support/kernel_test.h"

namespace adaptertest {
namespace {

constexpr ULONG kTestTag = MakePoolTag("E2Et");

// ------------------------------------------------------------ test driver

// A test adapter with the transport, selective suspend and the power
// state the port class moves.
class CTestAdapter final : public IAdapterPowerManagement, public CUnknown, public IIdleOwner {
public:
    explicit CTestAdapter(PUNKNOWN outer) : CUnknown(outer) {}
    // Shuts selective suspend down before the members are destroyed. DispatchPnp has normally done
    // so already on remove or stop, so this covers an adapter released any other way, such as
    // StartDevice's failure path after Init.
    ~CTestAdapter() override { m_Idle.Shutdown(); }
    DECLARE_FORWARDING_UNKNOWN()

    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* out) override {
        // Only IUnknown and IAdapterPowerManagement are answered; the IIdleOwner side is not
        // reachable by query and is handed to CIdleControl directly as `this`.
        if (iid == IID_IUnknown || iid == IID_IAdapterPowerManagement)
            return ReturnInterface(static_cast<IAdapterPowerManagement*>(this), out);
        return RefuseInterface(out);
    }

    // Each transport step runs only if the one before it succeeded, so the status returned is the
    // first failure, or success.
    NTSTATUS Init(PDEVICE_OBJECT fdo, PDEVICE_OBJECT lower, PDEVICE_OBJECT pdo) {
        m_Fdo = fdo;
        m_Lower = lower;
        m_Pdo = pdo;
        m_Transport.Init(fdo, lower);
        NTSTATUS status = m_Transport.ReadDescriptors();
        if (NT_SUCCESS(status)) status = m_Transport.SelectConfiguration();
        if (NT_SUCCESS(status)) status = m_Transport.QueryBusInterface();
        // Start runs on every path and is told whether the transport came up.
        m_Idle.Start(NT_SUCCESS(status));
        return status;
    }

    // A real change is told to selective suspend first, as the driver's
    // adapter does.
    VOID PowerChangeState(POWER_STATE state) override {
        // Selective suspend hears of the change before m_Power moves, so an IdlePowerState call
        // made during DeviceStateChanging on this thread still reports the old state. A repeat of
        // the current state is not passed on.
        if (state.DeviceState != m_Power) m_Idle.DeviceStateChanging(state.DeviceState);
        m_Power = state.DeviceState;
    }
    NTSTATUS QueryPowerChangeState(POWER_STATE) override { return STATUS_SUCCESS; }
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }

    PDEVICE_OBJECT IdleFdo() override { return m_Fdo; }
    PDEVICE_OBJECT IdlePdo() override { return m_Pdo; }
    PDEVICE_OBJECT IdleLowerDevice() override { return m_Lower; }
    // Read from the idle machinery's threads; m_Power is volatile for that reason, and it starts
    // at D0.
    DEVICE_POWER_STATE IdlePowerState() override { return m_Power; }

    CUsbTransport& transport() { return m_Transport; }
    CIdleControl& idle() { return m_Idle; }

private:
    PDEVICE_OBJECT m_Fdo = nullptr, m_Lower = nullptr, m_Pdo = nullptr;
    volatile DEVICE_POWER_STATE m_Power = PowerDeviceD0;
    CUsbTransport m_Transport;
    // Declared after m_Transport, so it is constructed after the transport it is given and
    // destroyed before it.
    CIdleControl m_Idle{this, &m_Transport};
};

// The driver's part of the FDO's extension, after the port class's part.
struct DriverContext {
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    CTestAdapter* adapter;
};

// The offset must match the extension size AddDevice asks PcAddAdapterDevice for: the port class's
// part first, then a DriverContext.
DriverContext* ContextOf(PDEVICE_OBJECT fdo) {
    return reinterpret_cast<DriverContext*>(static_cast<PUCHAR>(fdo->DeviceExtension) +
                                            PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

CTestAdapter* g_adapter = nullptr;  // the one started device, for the test body

// The one AddRef is the reference that ctx->adapter and g_adapter share. If Init or the power
// registration fails, Release drops it and neither pointer is set, so the dispatch routines see no
// adapter.
NTSTATUS StartDevice(PDEVICE_OBJECT fdo, PIRP, PRESOURCELIST) {
    DriverContext* ctx = ContextOf(fdo);
    auto* adapter = new (NonPagedPoolNx, kTestTag) CTestAdapter(nullptr);
    if (adapter == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    adapter->AddRef();
    NTSTATUS status = adapter->Init(fdo, ctx->lower, ctx->pdo);
    if (NT_SUCCESS(status))
        status = PcRegisterAdapterPowerManagement(static_cast<IAdapterPowerManagement*>(adapter), fdo);
    if (!NT_SUCCESS(status)) {
        adapter->Release();
        return status;
    }
    ctx->adapter = g_adapter = adapter;
    return STATUS_SUCCESS;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // Taken before the FDO is attached, so this is the device directly below the coming FDO. Its
    // reference is kept in ctx and dropped on remove, or here if adding fails.
    PDEVICE_OBJECT lower = IoGetAttachedDeviceReference(pdo);
    NTSTATUS status = PcAddAdapterDevice(driver, pdo, StartDevice, 4,
                                         PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(DriverContext));
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(lower);
        return status;
    }
    // After PcAddAdapterDevice the new FDO is the top of the stack, so this finds its extension.
    DriverContext* ctx = ContextOf(IoGetAttachedDevice(pdo));
    ctx->lower = lower;
    ctx->pdo = pdo;
    return STATUS_SUCCESS;
}

// Every device-control IRP passes the idle gate first.
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT fdo, PIRP irp) {
    // The idle gate sees the request, and can wake the device, before the port class dispatches
    // it.
    if (ContextOf(fdo)->adapter != nullptr) ContextOf(fdo)->adapter->idle().PreprocessIrp(irp);
    return PcDispatchIrp(fdo, irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
    DriverContext* ctx = ContextOf(fdo);
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    // As the driver does: selective suspend stops and its requests end
    // before the port class sees the request, and this thread drops the
    // adapter's reference.
    if ((minor == IRP_MN_REMOVE_DEVICE || minor == IRP_MN_STOP_DEVICE) && ctx->adapter != nullptr) {
        // The order is shut down, release, clear. No idle request is left when the port class
        // handles the remove or stop, and later device-control IRPs skip the gate.
        ctx->adapter->idle().Shutdown();
        ctx->adapter->Release();
        ctx->adapter = g_adapter = nullptr;
    }
    // Copied before the port class handles the request, because ctx is not read after that; the
    // AddDevice reference is dropped only on remove.
    PDEVICE_OBJECT lower = ctx->lower;
    const NTSTATUS status = PcDispatchIrp(fdo, irp);
    if (minor == IRP_MN_REMOVE_DEVICE) ObDereferenceObject(lower);
    return status;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    NTSTATUS status = PcInitializeAdapterDriver(driver, registryPath, AddDevice);
    if (!NT_SUCCESS(status)) return status;
    // These are set after PcInitializeAdapterDriver fills the dispatch table, so they replace its
    // entries for these two majors.
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    return STATUS_SUCCESS;
}

// ------------------------------------------------------------ streaming

// Isochronous OUT through the transport: URBs of 8 packets, resubmitted
// from their completion routine (DISPATCH_LEVEL); the data is a running
// 16-bit counter, so the device's recording shows loss or reordering.
class OutStream {
public:
    OutStream(CUsbTransport& t, USBD_PIPE_HANDLE pipe, ULONG packetBytes, int inFlight, int total)
        : t_(t), pipe_(pipe), packetBytes_(packetBytes), remaining_(total - inFlight) {
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
        for (int i = 0; i < inFlight; ++i) {
            auto u = std::make_unique<Urb>();
            u->stream = this;
            u->storage.resize(GET_ISO_URB_SIZE(kPackets));
            u->data.resize(kPackets * packetBytes);
            // Each IRP comes from the transport and is reused for every resubmission; the
            // destructor returns them.
            u->irp = t.AllocateIrp();
            urbs_.push_back(std::move(u));
        }
    }
    ~OutStream() {
        for (auto& u : urbs_) t_.FreeIrp(u->irp);
    }
    bool Run(LONGLONG timeout) {
        // Set before the first submit, because a completion can arrive before the loop ends.
        outstanding_ = (LONG)urbs_.size();
        for (auto& u : urbs_) Submit(u.get());
        LARGE_INTEGER t;
        // A negative value makes the wait relative. Run is true only if the last URB retired
        // within the timeout.
        t.QuadPart = -timeout;
        return KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS;
    }
    LONG failures() const { return failures_; }
    // The byte the stream sent at position i.
    static uint8_t ByteAt(size_t i) { return (uint8_t)((i & 1) ? (i / 2) >> 8 : (i / 2)); }

private:
    static constexpr ULONG kPackets = 8;
    struct Urb {
        OutStream* stream;
        std::vector<uint64_t> storage;  // the URB, 8-byte aligned
        std::vector<uint8_t> data;
        PIRP irp;
    };

    void Submit(Urb* u) {
        // Continues the counter across URBs through sent_. Example: position 512 carries the low
        // byte of 256 (0x00) and 513 its high byte (0x01).
        for (uint8_t& b : u->data) b = ByteAt(sent_++);
        auto& iso = reinterpret_cast<PURB>(u->storage.data())->UrbIsochronousTransfer;
        std::memset(&iso, 0, GET_ISO_URB_SIZE(kPackets));
        iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        iso.Hdr.Length = (USHORT)GET_ISO_URB_SIZE(kPackets);
        iso.PipeHandle = pipe_;
        iso.TransferFlags = USBD_START_ISO_TRANSFER_ASAP;
        iso.TransferBuffer = u->data.data();
        iso.TransferBufferLength = (ULONG)u->data.size();
        iso.NumberOfPackets = kPackets;
        // Packet i starts at i times the packet size. Example: with 192-byte packets, packet 3
        // starts at byte 576.
        for (ULONG i = 0; i < kPackets; ++i) iso.IsoPacket[i] = {i * packetBytes_, packetBytes_, 0};
        // Resets the IRP's status and stack so the same IRP can carry the next URB. The lower
        // driver's parameters go into the next stack location.
        IoReuseIrp(u->irp, STATUS_NOT_SUPPORTED);
        IoSetNextIrpStackLocation(u->irp);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(u->irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = &iso;
        // The routine runs on success, error and cancel alike, so every completion is counted.
        IoSetCompletionRoutine(u->irp, Completed, u, TRUE, TRUE, TRUE);
        t_.CallLowerDriver(u->irp);
    }
    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* u = static_cast<Urb*>(context);
        OutStream* s = u->stream;
        if (irp->IoStatus.Status != STATUS_SUCCESS) InterlockedIncrement(&s->failures_);
        // A completion resubmits its URB while the decremented count is still ≥0. Example: from
        // 372, the 372nd decrement reaches 0 and still resubmits; the 373rd gives -1 and retires
        // that URB. The third URB to retire brings outstanding_ to 0 and signals done_.
        if (InterlockedDecrement(&s->remaining_) >= 0)
            s->Submit(u);
        else if (InterlockedDecrement(&s->outstanding_) == 0)
            KeSetEvent(&s->done_, IO_NO_INCREMENT, FALSE);
        // The stream owns and reuses the IRP, so the I/O manager must stop completing it here.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    CUsbTransport& t_;
    USBD_PIPE_HANDLE pipe_;
    ULONG packetBytes_;
    volatile LONG remaining_;
    volatile LONG outstanding_ = 0;
    volatile LONG failures_ = 0;
    size_t sent_ = 0;  // touched by one completion at a time (in order per pipe)
    KEVENT done_;
    std::vector<std::unique_ptr<Urb>> urbs_;
};

// ------------------------------------------------------------ the test

struct DeviceCase {
    const char* name;
    simusb::DescriptorSet (*descriptors)();
    // Example: 48 frames of 4 bytes is 192 bytes per packet; 6 frames of 8 bytes is 48 bytes per
    // microframe.
    ULONG packetBytes;  // 48 kHz: 48 frames per 1 ms packet, or 6 per 125 us microframe
    bool uac2;
};

// On a load error the expectation fails and the set is returned as it stands.
simusb::DescriptorSet FromFile(const char* file, simusb::UsbSpeed speed) {
    simusb::DescriptorSet set;
    simusb::DescriptorFileError error;
    EXPECT_TRUE(simusb::LoadDescriptorFile(std::string(USB_FIXTURE_DIR) + "/" + file, speed, &set, &error))
        << error.message;
    return set;
}
simusb::DescriptorSet HeadsetFile() { return FromFile("uac1_headset.txt", simusb::UsbSpeed::Full); }
simusb::DescriptorSet AsyncDeviceFile() { return FromFile("uac2_async_device.txt", simusb::UsbSpeed::High); }

class EndToEndTest : public sim::KernelTest, public ::testing::WithParamInterface<DeviceCase> {
protected:
    sim::ExecutorOptions Options() const override {  // virtual time throughout
        sim::ExecutorOptions options = sim::ExecutorOptions::FromEnvironment();
        options.stress = false;
        return options;
    }
    void SetUp() override {
        sim::KernelTest::SetUp();
        // Registry and port-class state are reset per case, so one device's parameters and
        // registrations never reach the next. The suspend parameter is set before the driver
        // starts.
        sim::RegistryReset();
        sim::PcResetState();
        port_ = std::make_unique<simusb::SimUsbPort>(GetParam().descriptors());
        port_->SetDeviceParameter(u"SelectiveSuspendEnabled", 1);
    }
    void TearDown() override {
        // The device goes before the base teardown runs its checks.
        port_.reset();
        sim::KernelTest::TearDown();
    }
    // Needs a started device, since g_adapter is null before StartDevice and after removal.
    NTSTATUS Submit(PURB urb) { return g_adapter->transport().SubmitUrbSync(urb); }
    NTSTATUS SelectPlayback(UCHAR alternate, USBD_PIPE_HANDLE* pipe);
    NTSTATUS SetRate(ULONG rate);

    std::unique_ptr<simusb::SimUsbPort> port_;
};

NTSTATUS EndToEndTest::SelectPlayback(UCHAR alternate, USBD_PIPE_HANDLE* pipe) {
    std::vector<uint64_t> storage(sizeof(URB) / 8 + 8);  // room for two pipes
    auto urb = reinterpret_cast<PURB>(storage.data());
    UsbBuildSelectInterfaceRequest(urb, (USHORT)GET_SELECT_INTERFACE_REQUEST_SIZE(2),
                                   g_adapter->transport().GetConfigurationHandle(), 1, alternate);
    const NTSTATUS status = Submit(urb);
    // The pipe handle is written only on success and only when asked for; alternate 0 passes null.
    if (pipe != nullptr && NT_SUCCESS(status)) *pipe = urb->UrbSelectInterface.Interface.Pipes[0].PipeHandle;
    return status;
}

NTSTATUS EndToEndTest::SetRate(ULONG rate) {
    // The rate is split into bytes, low byte first. Example: 48000 = 0x00BB80 gives {0x80, 0xBB,
    // 0x00, 0x00}. UAC2 sends all 4 bytes, UAC1 the first 3.
    UCHAR data[4] = {(UCHAR)rate, (UCHAR)(rate >> 8), (UCHAR)(rate >> 16), (UCHAR)(rate >> 24)};
    URB urb{};
    if (GetParam().uac2)  // the clock source 10 of interface 0
        UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              USBD_TRANSFER_DIRECTION_OUT, 0, UAC2_CUR, UAC2_CS_SAM_FREQ << 8, 10 << 8, data,
                              nullptr, 4, nullptr);
    else  // the playback endpoint 0x01
        UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_ENDPOINT, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              USBD_TRANSFER_DIRECTION_OUT, 0, UAC1_SET_CUR, UAC1_EP_SAMPLING_FREQ << 8, 0x01, data,
                              nullptr, 3, nullptr);
    return Submit(&urb);
}

TEST_P(EndToEndTest, StartsStreamsEverySampleThenSuspendsAndWakes) {
    sim::PnpHarness& pnp = port_->harness();
    simusb::SimUsbBus& bus = port_->bus();
    ASSERT_EQ(pnp.LoadDriver(DriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(pnp.AddDevice(), STATUS_SUCCESS);
    ASSERT_EQ(pnp.StartDevice(), STATUS_SUCCESS);
    ASSERT_NE(g_adapter, nullptr);
    CUsbTransport& t = g_adapter->transport();
    // The start is checked as a whole: three interfaces, the bus speed as the transport sees it,
    // and exactly one reference on the bus interface.
    EXPECT_EQ(t.InterfaceCount(), 3u);
    EXPECT_EQ(t.IsHighSpeed(), bus.highSpeed());
    EXPECT_EQ(bus.BusInterfaceReferences(), 1);
    EXPECT_TRUE(g_adapter->idle().IdleTimerEnabled());

    // Three simulated seconds of playback.
    ASSERT_EQ(SetRate(48000), STATUS_SUCCESS);
    USBD_PIPE_HANDLE pipe = nullptr;
    ASSERT_EQ(SelectPlayback(1, &pipe), STATUS_SUCCESS);
    t.BusyAddRef();
    simusb::AudioSink* sink = port_->device().Sink(0x01);
    ASSERT_NE(sink, nullptr);
    sink->SetRecording(true);
    sink->ClearRecording();
    const int urbs = bus.highSpeed() ? 3000 : 375;  // 3 s in 1 ms or 8 ms URBs
    {
        // Three URBs are in flight; the scope ends the stream and frees its IRPs before the
        // recording is read.
        OutStream stream(t, pipe, GetParam().packetBytes, 3, urbs);
        ASSERT_TRUE(stream.Run(10 * sim::kTicksPerSecond));
        EXPECT_EQ(stream.failures(), 0);
    }
    const std::vector<uint8_t>& recorded = sink->recorded();
    // Every packet must have arrived. Example: full speed gives 375 × 8 × 192 = 576,000 bytes;
    // high speed gives 3000 × 8 × 48 = 1,152,000.
    ASSERT_EQ(recorded.size(), (size_t)urbs * 8 * GetParam().packetBytes);
    for (size_t i = 0; i < recorded.size(); ++i)
        ASSERT_EQ(recorded[i], OutStream::ByteAt(i)) << "byte " << i;
    EXPECT_EQ(sink->underruns(), 0u);
    ASSERT_EQ(SelectPlayback(0, nullptr), STATUS_SUCCESS);
    t.BusyRelease();

    // Idle: the next check sends the idle request and the device goes to D2.
    // The hub's callback returns once the D2 request has completed.
    ASSERT_TRUE(bus.WaitUntil([&] { return bus.IdleCallbackCount() == 1; }, 11000));
    EXPECT_TRUE(bus.suspended());
    EXPECT_EQ(pnp.PdoPowerState(), PowerDeviceD2);
    EXPECT_EQ(g_adapter->IdlePowerState(), PowerDeviceD2);

    // The next request wakes it.
    sim::SendIrp(pnp.Pdo(), [](PIRP, PIO_STACK_LOCATION sp) {
        sp->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        sp->Parameters.DeviceIoControl.IoControlCode = 0x2F0003;
    });
    EXPECT_FALSE(bus.suspended());
    EXPECT_EQ(pnp.PdoPowerState(), PowerDeviceD0);
    EXPECT_EQ(g_adapter->IdlePowerState(), PowerDeviceD0);
    // No request reached the device while it was suspended.
    EXPECT_EQ(bus.SuspendedFailures(), 0u);
    uint8_t buffer[18];
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                 0, buffer, nullptr, sizeof(buffer), nullptr);
    EXPECT_EQ(Submit(&urb), STATUS_SUCCESS);

    EXPECT_EQ(pnp.RemoveDevice(), STATUS_SUCCESS);
    // DispatchPnp's remove cleared the pointer and shut selective suspend down, so the bus
    // interface reference is gone and no idle request is left.
    EXPECT_EQ(g_adapter, nullptr);
    EXPECT_EQ(bus.BusInterfaceReferences(), 0);
    EXPECT_FALSE(bus.IdleRequestPending());
    pnp.UnloadDriver();
}

// Each case's name becomes the suffix of its test name.
INSTANTIATE_TEST_SUITE_P(
    Devices, EndToEndTest,
    ::testing::Values(DeviceCase{"BuiltInHeadset", simusb::BuildUac1Headset, 48 * 4, false},
                      DeviceCase{"HeadsetFile", HeadsetFile, 48 * 4, false},
                      DeviceCase{"AsyncDeviceFile", AsyncDeviceFile, 6 * 8, true}),
    [](const ::testing::TestParamInfo<DeviceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace adaptertest
