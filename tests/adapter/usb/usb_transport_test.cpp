// The adapter object's CUsbTransport on the simulated bus: the start-up steps, and the edge
// cases of the transport as one table (time-out then cancel, the
// not-connected latch, port-status sequences and their recovery, a port
// reset that cannot be built,
// interfaces numbered with gaps, a failed second configuration read, a
// failing QueryBusTime).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "sim/executor.h"
#include "sim/hooks.h"
#include "sim/pool.h"
#include "tests/adapter/usb/usb_adapter.h"
#include "tests/support/kernel_test.h"

namespace adaptertest {
namespace {

using simusb::ControlRule;
using simusb::DescriptorSet;

// Drives a started adapter's transport against a scripted simulated device and bus, and reads the
// effects back through bus counters (port status queries, resets, cycles, bus interface
// references), the device's request log and the model power's call record. Each test builds an
// adapter with Make, may add rules to the device before Start, and checks after Start. The edge
// table keeps that order through TransportEdgeTest, so a row can make Start fail on purpose.
// Elapsed times are compared exactly in kMs units of virtual time, which is why the fixture turns
// stress off.
constexpr LONGLONG kMs = sim::kTicksPerMillisecond;

class TransportTest : public UsbAdapterTest {
protected:
    // Starts from the environment's options so that their other settings still apply, and clears
    // only stress; the 500 ms and 100 ms assertions below compare virtual time exactly.
    sim::ExecutorOptions Options() const override {  // exact virtual times
        sim::ExecutorOptions options = sim::ExecutorOptions::FromEnvironment();
        options.stress = false;
        return options;
    }
};

// Make with no argument builds the UAC1 headset, so the vendor and product IDs and the string
// indices 1 and 2 come from that device's descriptor.
TEST_F(TransportTest, StartReadsDescriptorsSelectsTheConfigurationAndGetsTheBusInterface) {
    UsbAdapter& a = Make();
    ASSERT_EQ(a.Start(), STATUS_SUCCESS);
    CUsbTransport& t = a.transport();
    EXPECT_EQ(t.VendorId(), simusb::kSimVendorId);
    EXPECT_EQ(t.ProductId(), simusb::kUac1HeadsetProductId);
    EXPECT_EQ(t.ManufacturerStringIndex(), 1);
    EXPECT_EQ(t.ProductStringIndex(), 2);
    const simusb::Bytes& config = a.device().descriptors().configuration;
    ASSERT_NE(t.GetConfigurationDescriptor(), nullptr);
    // The comparison covers all config.size() bytes, so the transport must keep the whole
    // configuration descriptor and not only its header.
    EXPECT_EQ(0, std::memcmp(t.GetConfigurationDescriptor(), config.data(), config.size()));
    EXPECT_EQ(t.GetConfigurationHandle(), a.bus().ConfigurationHandle());
    // This device has interfaces 0 to 2. Index 3 is one past the count, and InterfaceInfo returns
    // nullptr for it.
    ASSERT_EQ(t.InterfaceCount(), 3u);
    for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(t.InterfaceInfo(i)->InterfaceNumber, i);
    // The first pipe of interface 0 must hold the handle the bus assigned to endpoint 0x83 when
    // the configuration was selected.
    EXPECT_EQ(t.InterfaceInfo(0)->Pipes[0].PipeHandle, a.bus().PipeHandle(0x83));
    EXPECT_EQ(t.InterfaceInfo(3), nullptr);
    EXPECT_FALSE(t.IsHighSpeed());
    // Start takes exactly one reference on the bus interface.
    EXPECT_EQ(a.bus().BusInterfaceReferences(), 1);
    // GetCurrentFrameNumber reads the frame through the bus: 1000 set here comes back as 1000.
    a.bus().SetFrameNumber(1000);
    ULONG frame = 0;
    EXPECT_EQ(t.GetCurrentFrameNumber(&frame), STATUS_SUCCESS);
    EXPECT_EQ(frame, 1000u);
    // The lower device object is the port's PDO, the object that request IRPs are sent down to.
    EXPECT_EQ(t.GetLowerDeviceObject(), a.port().Pdo());
}

// The UAC2 asynchronous device is built as a high-speed device, while the default headset reports
// full speed.
TEST_F(TransportTest, HighSpeedDeviceIsReportedHighSpeed) {
    UsbAdapter& a = Make(simusb::BuildUac2AsyncDevice());
    ASSERT_EQ(a.Start(), STATUS_SUCCESS);
    EXPECT_TRUE(a.transport().IsHighSpeed());
}

TEST_F(TransportTest, AllocatedIrpsCarryTheAdaptersLocation) {
    UsbAdapter& a = Make();
    ASSERT_EQ(a.Start(), STATUS_SUCCESS);
    PIRP irp = a.transport().AllocateIrp();
    ASSERT_NE(irp, nullptr);
    // Each IRP gets one more stack location than the FDO's StackSize: one for every driver below
    // plus one for the adapter itself.
    EXPECT_EQ(irp->StackCount, a.fdo()->StackSize + 1);
    EXPECT_EQ(a.transport().FreeIrp(irp), STATUS_SUCCESS);
    // The busy count starts at zero, so the first AddRef returns 1 and the matching Release
    // returns 0.
    EXPECT_EQ(a.transport().BusyAddRef(), 1);
    EXPECT_EQ(a.transport().BusyRelease(), 0);
}

// ------------------------------------------------------------ edge cases

NTSTATUS VendorRequest(CUsbTransport& t, UCHAR request, URB* urb) {
    // The buffer is static so it stays valid across calls. Every caller shares it, and no test
    // reads its contents.
    static UCHAR buffer[4];
    // The URB is zeroed first because NotConnectedLatches reuses one URB for two requests, and
    // stale header fields must not carry over.
    std::memset(urb, 0, sizeof(*urb));
    UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN, 0, request, 0, 0, buffer, nullptr, sizeof(buffer), nullptr);
    // SubmitUrbSync returns an NTSTATUS and leaves the USBD status in urb->UrbHeader.Status;
    // NeverAnswering checks both.
    return t.SubmitUrbSync(urb);
}

// Builds a rule keyed on bRequest with the given action. Callers set any further fields, such as
// wValue and skip, themselves.
ControlRule RequestRule(UCHAR request, ControlRule::Action action) {
    ControlRule r;
    r.bRequest = request;
    r.action = action;
    return r;
}

// The device never answers 0x42, so the transport waits exactly 500 ms of virtual time and then
// cancels. No control request is left pending on the bus. A time-out alone does not mark the
// device absent.
void NeverAnswering(UsbAdapter& a) {
    a.device().AddControlRule(RequestRule(0x42, ControlRule::NoAnswer));
    URB urb;
    const LONGLONG before = sim::Now();
    EXPECT_EQ(VendorRequest(a.transport(), 0x42, &urb), STATUS_CANCELLED);
    EXPECT_EQ(sim::Now() - before, 500 * kMs);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(a.bus().PendingControlRequests(), 0u);
    EXPECT_TRUE(a.transport().DevicePresent());
}

// A NOT_CONNECTED answer latches the transport into the absent state. The next request, 0x43, has
// no rule, yet it fails with STATUS_UNSUCCESSFUL without reaching the device, as the unchanged log
// size shows. CheckPresenceAndRecover then returns TRUE (gone) from the latch alone, with no port
// status query.
void NotConnectedLatches(UsbAdapter& a) {
    a.device().AddControlRule(RequestRule(0x42, ControlRule::NotConnected));
    URB urb;
    EXPECT_EQ(VendorRequest(a.transport(), 0x42, &urb), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(a.transport().DevicePresent());
    const size_t sent = a.device().RequestLog().size();
    EXPECT_EQ(VendorRequest(a.transport(), 0x43, &urb), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(a.device().RequestLog().size(), sent) << "a request reached the device after the latch";
    EXPECT_TRUE(a.transport().CheckPresenceAndRecover());
    EXPECT_EQ(a.bus().PortStatusQueries(), 0);
}

// A connected port costs one status query and returns FALSE. There is no reset, no cycle and no
// power change, and the device stays present.
void ConnectedPortChangesNothing(UsbAdapter& a) {
    a.transport().SetModelPower(&a.modelPower());
    EXPECT_FALSE(a.transport().CheckPresenceAndRecover());
    EXPECT_EQ(a.bus().PortStatusQueries(), 1);
    EXPECT_EQ(a.bus().ResetPortCount(), 0);
    EXPECT_EQ(a.bus().CyclePortCount(), 0);
    EXPECT_TRUE(a.modelPower().calls().empty());
    EXPECT_TRUE(a.transport().DevicePresent());
}

// Two NO_SUCH_DEVICE answers 100 ms apart lead to one port cycle and TRUE. A second check returns
// TRUE without querying again (the query count stays 2), and CyclePortOnce does not cycle a second
// time.
void NoSuchDeviceTwiceCyclesOnce(UsbAdapter& a) {
    a.bus().ScriptPortStatus({{STATUS_NO_SUCH_DEVICE, 0}, {STATUS_NO_SUCH_DEVICE, 0}});
    const LONGLONG before = sim::Now();
    EXPECT_TRUE(a.transport().CheckPresenceAndRecover());
    EXPECT_EQ(sim::Now() - before, 100 * kMs) << "the pause between the two queries";
    EXPECT_EQ(a.bus().CyclePortCount(), 1);
    EXPECT_TRUE(a.transport().CheckPresenceAndRecover());
    EXPECT_TRUE(a.transport().CyclePortOnce());
    EXPECT_EQ(a.bus().CyclePortCount(), 1) << "the port was cycled twice";
    EXPECT_EQ(a.bus().PortStatusQueries(), 2);
}

// The second scripted answer is a value-initialised entry, which the test treats as connected.
// Recovery is one port reset, and the model power sees D3 and then D0, in that order. The result
// is FALSE because the device is kept.
void NoSuchDeviceThenConnectedResetsThroughD3AndD0(UsbAdapter& a) {
    a.transport().SetModelPower(&a.modelPower());
    a.bus().ScriptPortStatus({{STATUS_NO_SUCH_DEVICE, 0}, {}});
    EXPECT_FALSE(a.transport().CheckPresenceAndRecover());
    EXPECT_EQ(a.bus().ResetPortCount(), 1);
    EXPECT_EQ(a.modelPower().calls(), (std::vector<DEVICE_POWER_STATE>{PowerDeviceD3, PowerDeviceD0}));
    EXPECT_EQ(a.bus().CyclePortCount(), 0);
}

// The same reset path with no model power set. The reset still happens, and the model records no
// power calls.
void ResetWithoutModelPower(UsbAdapter& a) {
    a.transport().SetModelPower(nullptr);  // the started adapter gave it the model's
    a.bus().ScriptPortStatus({{STATUS_NO_SUCH_DEVICE, 0}, {}});
    EXPECT_FALSE(a.transport().CheckPresenceAndRecover());
    EXPECT_EQ(a.bus().ResetPortCount(), 1);
    EXPECT_TRUE(a.modelPower().calls().empty());
}

// The port answers again but no reset request can be built: the device
// is taken as gone rather than left half recovered. The allocation that
// fails is the first one after the second port query has completed (its
// completion sets the caller's event, after the 100 ms pause), which is
// the reset request's IRP.
void UnbuildableResetMeansGone(UsbAdapter& a) {
    a.transport().SetModelPower(&a.modelPower());
    a.bus().ScriptPortStatus({{STATUS_NO_SUCH_DEVICE, 0}, {}});
    // The second port query goes out only after the 100 ms pause, so an event set from before this
    // time cannot be that query's completion.
    const LONGLONG pauseEnd = sim::Now() + 100 * kMs;
    std::atomic<bool> armed{false};
    // The hook fires on every event set. At the first After point at or past pauseEnd, exchange
    // arms a one-shot failure of the next pool allocation, and later sets do not arm it again.
    sim::SetEventSetHook([&](PRKEVENT, sim::EventSetPoint point) {
        if (point == sim::EventSetPoint::After && sim::Now() >= pauseEnd && !armed.exchange(true))
            sim::PoolFailNth(1);
    });
    // Counters are reset so that the failed-allocation count checked below covers only this check.
    sim::PoolResetCounters();
    EXPECT_TRUE(a.transport().CheckPresenceAndRecover());
    // The hook and the armed failure are removed at once, so the allocations made after this point
    // are unaffected.
    sim::SetEventSetHook(nullptr);
    sim::PoolClearFailures();
    // One failed allocation and two queries, but no reset, no cycle and no power calls. The device
    // ends up marked not present, and the result is TRUE.
    EXPECT_EQ(sim::PoolFailedAllocations(), 1u);
    EXPECT_EQ(a.bus().PortStatusQueries(), 2);
    EXPECT_EQ(a.bus().ResetPortCount(), 0);
    EXPECT_EQ(a.bus().CyclePortCount(), 0);
    EXPECT_TRUE(a.modelPower().calls().empty());
    EXPECT_FALSE(a.transport().DevicePresent());
}

void NoSuchDeviceThenDisconnected(UsbAdapter& a) {
    // The second answer succeeds with only USBD_PORT_ENABLED set. The transport treats this as
    // gone and neither resets nor cycles the port.
    a.bus().ScriptPortStatus({{STATUS_NO_SUCH_DEVICE, 0}, {STATUS_SUCCESS, USBD_PORT_ENABLED}});
    EXPECT_TRUE(a.transport().CheckPresenceAndRecover());
    EXPECT_EQ(a.bus().ResetPortCount() + a.bus().CyclePortCount(), 0);
}

// A port query that fails counts as gone after that single query. From then on requests fail with
// STATUS_UNSUCCESSFUL, the same as after the NOT_CONNECTED latch.
void FailedPortQueryMeansGone(UsbAdapter& a) {
    a.bus().ScriptPortStatus({{STATUS_UNSUCCESSFUL, 0}});
    EXPECT_TRUE(a.transport().CheckPresenceAndRecover());
    EXPECT_EQ(a.bus().PortStatusQueries(), 1);
    URB urb;
    EXPECT_EQ(VendorRequest(a.transport(), 0x42, &urb), STATUS_UNSUCCESSFUL);
}

// The bus time failure status is passed back, and the output is zeroed rather than left at the
// caller's 77.
void FailingQueryBusTime(UsbAdapter& a) {
    a.bus().FailQueryBusTime(STATUS_UNSUCCESSFUL);
    ULONG frame = 77;
    EXPECT_EQ(a.transport().GetCurrentFrameNumber(&frame), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(frame, 0u);
}

// Interfaces are stored by position in descriptor order, so index 1 holds interface number 2.
// InterfaceInfo takes a position, not an interface number.
void InterfacesWithAGap(UsbAdapter& a) {
    ASSERT_EQ(a.transport().InterfaceCount(), 3u);
    EXPECT_EQ(a.transport().InterfaceInfo(0)->InterfaceNumber, 0);
    EXPECT_EQ(a.transport().InterfaceInfo(1)->InterfaceNumber, 2);
    EXPECT_EQ(a.transport().InterfaceInfo(2)->InterfaceNumber, 3);
    // Endpoint 0x85 of interface 3, which comes after the gap, got a pipe handle, so selection
    // reached the interfaces after the gap.
    EXPECT_NE(a.bus().PipeHandle(0x85), nullptr);
}

// After a failed Start no partial state is kept: there is no configuration descriptor and there
// are zero interfaces.
void NothingStored(UsbAdapter& a) {
    EXPECT_EQ(a.transport().GetConfigurationDescriptor(), nullptr);
    EXPECT_EQ(a.transport().InterfaceCount(), 0u);
}

void SecondConfigurationReadFails(UsbAdapter& a) {
    // The rule stalls GET_DESCRIPTOR only when wValue carries the configuration type in its high
    // byte. skip = 1 lets the first such read through and stalls the second, so Start fails with
    // STATUS_UNSUCCESSFUL.
    ControlRule r = RequestRule(USB_REQUEST_GET_DESCRIPTOR, ControlRule::Stall);
    r.wValue = USB_CONFIGURATION_DESCRIPTOR_TYPE << 8;
    r.skip = 1;
    a.device().AddControlRule(r);
}

// Interfaces 0 (audio control), 2 (streaming) and 3 (HID): three
// interfaces, numbered with a gap.
DescriptorSet GapDevice() {
    // Keeps the headset's other descriptors and replaces only its configuration.
    DescriptorSet set = simusb::BuildUac1Headset();
    simusb::ConfigBuilder c;
    c.Configuration()
        .Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL, 0)
        .Uac1Header({2})
        .Interface(2, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING, 0)
        .Interface(3, 0, USB_DEVICE_CLASS_HUMAN_INTERFACE, 0, 0)
        .HidDescriptor(32)
        .Endpoint(0x85, USB_ENDPOINT_TYPE_INTERRUPT, 8, 10);
    set.configuration = c.Build();
    return set;
}

// descriptors builds the simulated device. beforeStart runs after Make and before Start, and
// nullptr skips it. start is the status Start must return, and check runs afterwards.
struct EdgeCase {
    const char* name;
    DescriptorSet (*descriptors)();
    void (*beforeStart)(UsbAdapter&);
    NTSTATUS start;
    void (*check)(UsbAdapter&);
};

class TransportEdgeTest : public TransportTest, public ::testing::WithParamInterface<EdgeCase> {};

// The ASSERT on Start's status stops the row before check when Start returns anything else.
TEST_P(TransportEdgeTest, Behaves) {
    const EdgeCase& c = GetParam();
    UsbAdapter& a = Make(c.descriptors());
    if (c.beforeStart) c.beforeStart(a);
    ASSERT_EQ(a.Start(), c.start);
    c.check(a);
}

// The name field becomes the test name, so each name must be unique and contain only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Edges, TransportEdgeTest,
    ::testing::Values(
        EdgeCase{"NeverAnswering", simusb::BuildUac1Headset, nullptr, STATUS_SUCCESS, NeverAnswering},
        EdgeCase{"NotConnectedLatches", simusb::BuildUac1Headset, nullptr, STATUS_SUCCESS, NotConnectedLatches},
        EdgeCase{"ConnectedPortChangesNothing", simusb::BuildUac1Headset, nullptr, STATUS_SUCCESS,
                 ConnectedPortChangesNothing},
        EdgeCase{"NoSuchDeviceTwiceCyclesOnce", simusb::BuildUac1Headset, nullptr, STATUS_SUCCESS,
                 NoSuchDeviceTwiceCyclesOnce},
        EdgeCase{"NoSuchDeviceThenConnectedResetsThroughD3AndD0", simusb::BuildUac1Headset, nullptr,
                 STATUS_SUCCESS, NoSuchDeviceThenConnectedResetsThroughD3AndD0},
        EdgeCase{"ResetWithoutModelPower", simusb::BuildUac1Headset, nullptr, STATUS_SUCCESS,
                 ResetWithoutModelPower},
        EdgeCase{"UnbuildableResetMeansGone", simusb::BuildUac1Headset, nullptr, STATUS_SUCCESS,
                 UnbuildableResetMeansGone},
        EdgeCase{"NoSuchDeviceThenDisconnected", simusb::BuildUac1Headset, nullptr, STATUS_SUCCESS,
                 NoSuchDeviceThenDisconnected},
        EdgeCase{"FailedPortQueryMeansGone", simusb::BuildUac1Headset, nullptr, STATUS_SUCCESS,
                 FailedPortQueryMeansGone},
        EdgeCase{"FailingQueryBusTime", simusb::BuildUac1Headset, nullptr, STATUS_SUCCESS, FailingQueryBusTime},
        EdgeCase{"InterfacesWithAGap", GapDevice, nullptr, STATUS_SUCCESS, InterfacesWithAGap},
        EdgeCase{"SecondConfigurationReadFails", simusb::BuildUac1Headset, SecondConfigurationReadFails,
                 STATUS_UNSUCCESSFUL, NothingStored}),
    [](const ::testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace adaptertest
