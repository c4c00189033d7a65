// The simulated bus: control requests, configuration and interface
// selection, malformed URBs, fault rules, the port IOCTLs, the USBDI bus
// interface and the PDO's identity.
#include <algorithm>
#include <cstring>
#include <vector>

#include "bus_test_util.h"
#include "sim/iomgr.h"
#include "nt/zw.h"
#include "sim/registry.h"
#include "usb/usbd.h"

namespace bustest {
namespace {

using simusb::BusFaultRule;
using simusb::ControlRule;

TEST_F(BusTest, ControlRequestCompletesInsideIoCallDriver) {
    // The buffer is pre-filled with 0xEE so that any byte the bus writes beyond the descriptor's
    // own length shows up in the final check.
    uint8_t buffer[64];
    std::memset(buffer, 0xEE, sizeof(buffer));
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE,
                                 0, 0, buffer, nullptr, sizeof(buffer), nullptr);
    // UsbRequest wraps the IRP for this URB; completedInsideCall() reports whether completion
    // happened before IoCallDriver returned, which is what separates synchronous answers from
    // pending ones.
    UsbRequest r(pdo(), &urb);
    EXPECT_EQ(r.Send(), STATUS_SUCCESS);
    EXPECT_TRUE(r.completedInsideCall());
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
    const simusb::Bytes& expected = device().descriptors().device;
    // TransferBufferLength is rewritten to the number of bytes actually returned, so it must equal
    // the descriptor's size rather than the 64 bytes offered.
    ASSERT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, expected.size());
    EXPECT_EQ(0, std::memcmp(buffer, expected.data(), expected.size()));
    // Index expected.size() is the first byte after the answer; it still holding 0xEE shows the
    // copy stopped exactly at the descriptor's end.
    EXPECT_EQ(buffer[expected.size()], 0xEE) << "wrote past the answer";
}

TEST_F(BusTest, StallIsStallPidAndUnsuccessful) {
    uint8_t buffer[4];
    URB urb{};
    // Vendor request 0x77 has no answer set on the device, and the test expects the device to
    // stall it.
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN, 0, 0x77, 0, 0, buffer, nullptr, sizeof(buffer), nullptr);
    UsbRequest r(pdo(), &urb);
    EXPECT_EQ(r.Send(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(r.completedInsideCall());
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
    // A stalled request moves no data, so the returned length is zero.
    EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 0u);
}

TEST_F(BusTest, UnansweredRequestPendsUntilCancelled) {
    ControlRule rule;
    rule.bRequest = USB_REQUEST_GET_DESCRIPTOR;
    // NoAnswer makes the device hold every GET_DESCRIPTOR request instead of answering it, so the
    // IRP stays pending on the bus.
    rule.action = ControlRule::NoAnswer;
    device().AddControlRule(rule);
    uint8_t buffer[18];
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE,
                                 0, 0, buffer, nullptr, sizeof(buffer), nullptr);
    UsbRequest r(pdo(), &urb);
    EXPECT_EQ(r.Send(), STATUS_PENDING);
    EXPECT_EQ(bus().PendingControlRequests(), 1u);
    // Waiting 2000 ms and seeing no completion shows the request is truly held rather than just
    // slow.
    EXPECT_FALSE(r.Wait(2000)) << "an unanswered request completed";
    r.Cancel();
    // Cancel completes the IRP at once, so a 1 ms wait is enough; the bus's pending count then
    // drops back to zero.
    ASSERT_TRUE(r.Wait(1));
    EXPECT_EQ(r.status(), STATUS_CANCELLED);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(bus().PendingControlRequests(), 0u);
}

TEST_F(BusTest, LateAnswerCompletesOnTheDpcAfterItsDelay) {
    ControlRule rule;
    rule.bRequest = USB_REQUEST_GET_DESCRIPTOR;
    rule.action = ControlRule::Late;
    // Late holds the answer for delayMs and then completes it.
    rule.delayMs = 40;
    device().AddControlRule(rule);
    uint8_t buffer[18] = {};
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE,
                                 0, 0, buffer, nullptr, sizeof(buffer), nullptr);
    UsbRequest r(pdo(), &urb);
    ASSERT_EQ(r.Send(), STATUS_PENDING);
    ASSERT_TRUE(r.Wait(1000));
    EXPECT_EQ(r.status(), STATUS_SUCCESS);
    // With simulated time, completion comes exactly 40 ms after sending, not merely at least 40
    // ms.
    EXPECT_EQ(r.completedAt() - r.sentAt(), 40 * kMs);
    // The late answer is delivered from a DPC, so the completion routine runs at DISPATCH_LEVEL.
    EXPECT_EQ(r.completionIrql(), DISPATCH_LEVEL);
    // Byte 1 of a device descriptor is its type, so this confirms real data arrived through the
    // late path.
    EXPECT_EQ(buffer[1], USB_DEVICE_DESCRIPTOR_TYPE);
}

// A long vendor answer, given at once or late: the bus copies data stages
// past its short-request buffer, and held ones, whole.
TEST_F(BusTest, LongAnswersArriveWholeAtOnceAndLate) {
    simusb::Bytes expected(600);
    // The value is truncated to a byte, which gives a pattern in which neighbouring bytes differ,
    // so a shifted or partial copy fails the comparison.
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = (uint8_t)(i * 7 + 1);
    device().SetVendorAnswer(0xC0, 0x42, 0, 0, expected);
    // The first round answers at once; the second adds a Late rule for request 0x42 before
    // sending, so the same answer is checked on both paths.
    for (bool late : {false, true}) {
        SCOPED_TRACE(late ? "late" : "at once");
        if (late) {
            ControlRule rule;
            rule.bRequest = 0x42;
            rule.action = ControlRule::Late;
            rule.delayMs = 5;
            // count = 1 limits the rule to this one request, so it is used up when the loop ends.
            rule.count = 1;
            device().AddControlRule(rule);
        }
        // Sixteen spare bytes of 0xEE after the 600 expected bytes catch any overrun on either
        // path.
        std::vector<uint8_t> buffer(expected.size() + 16, 0xEE);
        URB urb{};
        UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              USBD_TRANSFER_DIRECTION_IN, 0, 0x42, 0, 0, buffer.data(), nullptr,
                              (ULONG)buffer.size(), nullptr);
        UsbRequest r(pdo(), &urb);
        // Only the late round pends; the immediate round completes inside the call with
        // STATUS_SUCCESS.
        EXPECT_EQ(r.Send(), late ? STATUS_PENDING : STATUS_SUCCESS);
        ASSERT_TRUE(r.Wait(1000));
        EXPECT_EQ(r.status(), STATUS_SUCCESS);
        ASSERT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
        EXPECT_EQ(buffer[expected.size()], 0xEE) << "wrote past the answer";
    }
}

TEST_F(BusTest, UnplugFailsPendingAndLaterRequests) {
    // A configuration must be selected before endpoint 0x83 has a pipe handle.
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    uint8_t status[2];
    URB interrupt{};
    UsbBuildInterruptOrBulkTransferRequest(&interrupt, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                           bus().PipeHandle(0x83), status, nullptr, sizeof(status),
                                           USBD_TRANSFER_DIRECTION_IN, nullptr);
    UsbRequest pending(pdo(), &interrupt);
    // An interrupt IN transfer with no data from the device stays pending, which gives Unplug an
    // outstanding request to fail.
    ASSERT_EQ(pending.Send(), STATUS_PENDING);
    bus().Unplug();
    // Unplug completes held transfers itself, so the transfer is done by the time Unplug returns.
    ASSERT_TRUE(pending.Wait(1));
    EXPECT_EQ(pending.status(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(interrupt.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    uint8_t buffer[18];
    // After the unplug, new URBs and port IOCTLs also fail with STATUS_DEVICE_NOT_CONNECTED
    // instead of pending.
    EXPECT_EQ(GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, buffer, sizeof(buffer)), STATUS_DEVICE_NOT_CONNECTED);
    ULONG port = 0;
    UsbRequest query(pdo(), IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port);
    EXPECT_EQ(query.SendAndWait(), STATUS_DEVICE_NOT_CONNECTED);
}

// ------------------------------------------------------------ configuration

TEST_F(BusTest, SelectConfigurationFillsPipesAndConfiguresTheDevice) {
    // The configuration descriptor is copied because the request builder and the parser read
    // through a non-const pointer.
    simusb::Bytes config = device().descriptors().configuration;
    auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    USBD_INTERFACE_LIST_ENTRY list[4] = {};
    // Interfaces 0 to 2 are parsed at alternate setting 0 with no class filters; list[3] stays
    // zeroed and ends the list, as USBD_CreateConfigurationRequestEx requires.
    for (LONG i = 0; i < 3; ++i)
        list[i].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, i, 0, -1, -1, -1);
    PURB urb = USBD_CreateConfigurationRequestEx(descriptor, list);
    ASSERT_NE(urb, nullptr);
    // On success the bus fills each list entry's Interface with the pipes of the selected setting
    // and returns a configuration handle.
    EXPECT_EQ(Submit(urb), STATUS_SUCCESS);
    EXPECT_NE(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    const PUSBD_INTERFACE_INFORMATION control = list[0].Interface;
    EXPECT_EQ(control->Class, USB_DEVICE_CLASS_AUDIO);
    ASSERT_EQ(control->NumberOfPipes, 1u);
    EXPECT_EQ(control->Pipes[0].EndpointAddress, 0x83);
    EXPECT_EQ(control->Pipes[0].PipeType, UsbdPipeTypeInterrupt);
    EXPECT_EQ(control->Pipes[0].MaximumPacketSize, 2);
    EXPECT_EQ(control->Pipes[0].PipeHandle, bus().PipeHandle(0x83));
    // Interface 1 at alternate setting 0 has no endpoints, so it gets no pipes.
    EXPECT_EQ(list[1].Interface->NumberOfPipes, 0u);
    EXPECT_EQ(device().configuration(), 1);
    // USBD_CreateConfigurationRequestEx allocates the URB from pool, so the test frees it.
    ExFreePool(urb);
}

TEST_F(BusTest, PipeHandlesAreNeverReused) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    std::vector<USBD_PIPE_HANDLE> seen;
    for (int round = 0; round < 3; ++round) {
        std::vector<USBD_PIPE_INFORMATION> pipes;
        // Selecting alternate setting 1 of interface 1 opens its one pipe; each round gets a new
        // handle for it.
        ASSERT_EQ(SelectInterface(1, 1, &pipes), STATUS_SUCCESS);
        ASSERT_EQ(pipes.size(), 1u);
        // Each new handle is compared with every earlier one, so reuse in any round fails the
        // test.
        for (USBD_PIPE_HANDLE h : seen) EXPECT_NE(h, pipes[0].PipeHandle);
        seen.push_back(pipes[0].PipeHandle);
        // Going back to alternate setting 0 closes the pipe before the next round opens it again.
        ASSERT_EQ(SelectInterface(1, 0), STATUS_SUCCESS);
    }
    EXPECT_EQ(device().AlternateSetting(1), 0);
    // The stale handle of an earlier selection fails.
    URB abort{};
    // seen[0] belongs to the first selection, which was since replaced, so the bus must reject it.
    UsbBuildPipeRequest(&abort, URB_FUNCTION_ABORT_PIPE, seen[0]);
    EXPECT_EQ(Submit(&abort), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(abort.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

// Malformed requests fail at once, inside IoCallDriver, and change nothing.
struct MalformedCase {
    // Used as the test-name suffix by the instantiation's name generator.
    const char* name;
    // Fills the URB; it gets the current configuration handle for cases that need a valid one.
    void (*build)(PURB urb, USBD_CONFIGURATION_HANDLE config);
    // The URB header status the bus must set when it rejects the request.
    USBD_STATUS usbd;
};

void UnknownFunction(PURB urb, USBD_CONFIGURATION_HANDLE) {
    // Function 0x0029 is expected to be rejected as an unknown URB function.
    urb->UrbHeader.Function = 0x0029;
    urb->UrbHeader.Length = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
}
void ShortDescriptorRequest(PURB urb, USBD_CONFIGURATION_HANDLE) {
    // Static, so the buffer outlives the builder and is still valid when the request is sent.
    static uint8_t buffer[18];
    // The header Length is set to 100 instead of the descriptor request's size, and the bus
    // rejects it for that.
    UsbBuildGetDescriptorRequest(urb, 100, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, nullptr, 18, nullptr);
}
void MissingBuffer(PURB urb, USBD_CONFIGURATION_HANDLE) {
    // The length says 18 bytes but no buffer and no MDL are given.
    UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE,
                                 0, 0, nullptr, nullptr, 18, nullptr);
}
void UnknownPipe(PURB urb, USBD_CONFIGURATION_HANDLE) {
    // This handle value was never returned by any selection, so the bus answers with an invalid
    // pipe handle status.
    UsbBuildPipeRequest(urb, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, reinterpret_cast<USBD_PIPE_HANDLE>(0x1234));
}
void SelectInterfaceTooShort(PURB urb, USBD_CONFIGURATION_HANDLE config) {
    // Alternate setting 1 of interface 1 has one endpoint: 56 + 24 bytes.
    UsbBuildSelectInterfaceRequest(urb, GET_SELECT_INTERFACE_REQUEST_SIZE(0), config, 1, 1);
}
void SelectInterfaceUnknownAlternate(PURB urb, USBD_CONFIGURATION_HANDLE config) {
    // Interface 1 has no alternate setting 7.
    UsbBuildSelectInterfaceRequest(urb, GET_SELECT_INTERFACE_REQUEST_SIZE(1), config, 1, 7);
}
void SelectInterfaceStaleConfiguration(PURB urb, USBD_CONFIGURATION_HANDLE) {
    // The configuration handle does not match the one the bus returned, so it counts as stale.
    UsbBuildSelectInterfaceRequest(urb, GET_SELECT_INTERFACE_REQUEST_SIZE(1),
                                   reinterpret_cast<USBD_CONFIGURATION_HANDLE>(0x4321), 1, 1);
}
void FrameNumberTooShort(PURB urb, USBD_CONFIGURATION_HANDLE) {
    urb->UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    // The URB is only a bare header, too short for a frame-number request.
    urb->UrbHeader.Length = sizeof(struct _URB_HEADER);
}

class MalformedUrbTest : public BusTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedUrbTest, FailsAtOnce) {
    // A configuration is selected first so that the select-interface cases have a valid handle and
    // a known alternate setting to leave alone.
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    // A full URB's worth of storage is large enough for every builder above.
    UrbBuffer buffer(sizeof(URB));
    GetParam().build(buffer.urb(), bus().ConfigurationHandle());
    UsbRequest r(pdo(), buffer.urb());
    EXPECT_EQ(r.Send(), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(r.completedInsideCall());
    EXPECT_EQ(buffer.urb()->UrbHeader.Status, GetParam().usbd);
    // Interface 1 still at alternate setting 0 shows that no failed case changed the device's
    // state.
    EXPECT_EQ(device().AlternateSetting(1), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Urbs, MalformedUrbTest,
    ::testing::Values(MalformedCase{"UnknownFunction", UnknownFunction, USBD_STATUS_INVALID_URB_FUNCTION},
                      MalformedCase{"ShortDescriptorRequest", ShortDescriptorRequest, USBD_STATUS_INVALID_PARAMETER},
                      MalformedCase{"MissingBuffer", MissingBuffer, USBD_STATUS_INVALID_PARAMETER},
                      MalformedCase{"UnknownPipe", UnknownPipe, USBD_STATUS_INVALID_PIPE_HANDLE},
                      MalformedCase{"SelectInterfaceTooShort", SelectInterfaceTooShort, USBD_STATUS_INVALID_PARAMETER},
                      MalformedCase{"SelectInterfaceUnknownAlternate", SelectInterfaceUnknownAlternate,
                                    USBD_STATUS_INVALID_PARAMETER},
                      MalformedCase{"SelectInterfaceStaleConfiguration", SelectInterfaceStaleConfiguration,
                                    USBD_STATUS_INVALID_PARAMETER},
                      MalformedCase{"FrameNumberTooShort", FrameNumberTooShort, USBD_STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

TEST_F(BusTest, UnknownIoctlIsAnInvalidDeviceRequest) {
    // This control code is one the bus does not handle, so it fails at once instead of pending.
    UsbRequest r(pdo(), 0x00220FFFu);
    EXPECT_EQ(r.Send(), STATUS_INVALID_DEVICE_REQUEST);
}

// ------------------------------------------------------------ fault rules

struct RuleCase {
    const char* name;
    BusFaultRule rule;
    NTSTATUS first, second;  // two GET_DESCRIPTOR(device) requests in a row
};

// Builds a fault rule; skip says how many matching requests pass before the rule applies, and
// count -1 keeps it active for every later match, as the FunctionFailsEveryTime case shows.
BusFaultRule Rule(BusFaultRule::Action action, std::optional<USHORT> function, std::optional<UCHAR> endpoint,
                  ULONG skip = 0, LONG count = -1) {
    BusFaultRule r;
    r.action = action;
    r.urbFunction = function;
    r.endpoint = endpoint;
    r.skip = skip;
    r.count = count;
    return r;
}

class FaultRuleTest : public BusTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(FaultRuleTest, MatchesFunctionEndpointSkipAndCount) {
    bus().AddFaultRule(GetParam().rule);
    uint8_t buffer[18];
    // Both calls go through GetDescriptor, a device-descriptor request on the default pipe, so
    // each case says how a rule with that function, endpoint, skip and count treats two identical
    // requests.
    EXPECT_EQ(GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, buffer, sizeof(buffer)), GetParam().first);
    EXPECT_EQ(GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, buffer, sizeof(buffer)), GetParam().second);
}

constexpr USHORT kGetDescriptor = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;

INSTANTIATE_TEST_SUITE_P(
    Rules, FaultRuleTest,
    ::testing::Values(
        RuleCase{"FunctionFailsEveryTime", Rule(BusFaultRule::Fail, kGetDescriptor, std::nullopt),
                 STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL},
        RuleCase{"OtherFunctionPasses", Rule(BusFaultRule::Fail, URB_FUNCTION_VENDOR_DEVICE, std::nullopt),
                 STATUS_SUCCESS, STATUS_SUCCESS},
        RuleCase{"DefaultPipeEndpointZero", Rule(BusFaultRule::NotConnected, std::nullopt, 0),
                 STATUS_DEVICE_NOT_CONNECTED, STATUS_DEVICE_NOT_CONNECTED},
        RuleCase{"OtherEndpointPasses", Rule(BusFaultRule::Fail, std::nullopt, 0x01), STATUS_SUCCESS,
                 STATUS_SUCCESS},
        RuleCase{"SkipOne", Rule(BusFaultRule::Fail, kGetDescriptor, std::nullopt, 1), STATUS_SUCCESS,
                 STATUS_UNSUCCESSFUL},
        RuleCase{"CountOne", Rule(BusFaultRule::Fail, kGetDescriptor, std::nullopt, 0, 1), STATUS_UNSUCCESSFUL,
                 STATUS_SUCCESS},
        RuleCase{"LateStillAnswers", [] {
                     // A Late rule only delays the answer: both requests still succeed, and count
                     // 1 limits the delay to the first.
                     BusFaultRule r = Rule(BusFaultRule::Late, kGetDescriptor, std::nullopt, 0, 1);
                     r.delayMs = 30;
                     return r;
                 }(),
                 STATUS_SUCCESS, STATUS_SUCCESS}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

TEST_F(BusTest, IoctlRuleHoldsTheRequestUntilCancelled) {
    BusFaultRule rule;
    // The rule matches on the IOCTL code instead of a URB function.
    rule.ioctl = IOCTL_INTERNAL_USB_RESET_PORT;
    rule.action = BusFaultRule::NoAnswer;
    bus().AddFaultRule(rule);
    UsbRequest r(pdo(), IOCTL_INTERNAL_USB_RESET_PORT);
    ASSERT_EQ(r.Send(), STATUS_PENDING);
    EXPECT_FALSE(r.Wait(1000));
    r.Cancel();
    ASSERT_TRUE(r.Wait(1));
    EXPECT_EQ(r.status(), STATUS_CANCELLED);
    // The held reset never reached the port, so the reset counter stays at zero.
    EXPECT_EQ(bus().ResetPortCount(), 0);
}

// ------------------------------------------------------------ port

TEST_F(BusTest, PortStatusFollowsItsScriptThenTheDefault) {
    // The script gives the first two answers in order; later queries get the bus's default port
    // status.
    bus().ScriptPortStatus({{STATUS_NO_SUCH_DEVICE, 0}, {STATUS_SUCCESS, USBD_PORT_ENABLED}});
    const std::vector<std::pair<NTSTATUS, ULONG>> expected = {
        {STATUS_NO_SUCH_DEVICE, 0xAAAA},
        {STATUS_SUCCESS, USBD_PORT_ENABLED},
        {STATUS_SUCCESS, USBD_PORT_ENABLED | USBD_PORT_CONNECTED}};
    for (const auto& e : expected) {
        // Each query starts from 0xAAAA, so a failed answer that leaves the value untouched shows
        // up as 0xAAAA.
        ULONG port = 0xAAAA;
        UsbRequest r(pdo(), IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port);
        EXPECT_EQ(r.Send(), e.first);
        EXPECT_EQ(port, e.second);
    }
    // Every query counts, the failed one included.
    EXPECT_EQ(bus().PortStatusQueries(), 3);
}

TEST_F(BusTest, ResetPortCancelsTransfersAndReturnsToAlternateZero) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    std::vector<USBD_PIPE_INFORMATION> pipes;
    // Alternate setting 1 opens the streaming pipe at endpoint 0x01, which the reset must close.
    ASSERT_EQ(SelectInterface(1, 1, &pipes), STATUS_SUCCESS);
    uint8_t status[2];
    URB interrupt{};
    UsbBuildInterruptOrBulkTransferRequest(&interrupt, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                           bus().PipeHandle(0x83), status, nullptr, sizeof(status),
                                           USBD_TRANSFER_DIRECTION_IN, nullptr);
    UsbRequest pending(pdo(), &interrupt);
    ASSERT_EQ(pending.Send(), STATUS_PENDING);
    UsbRequest reset(pdo(), IOCTL_INTERNAL_USB_RESET_PORT);
    // The reset completes inside the call, and it cancels the pending interrupt transfer before it
    // returns.
    EXPECT_EQ(reset.Send(), STATUS_SUCCESS);
    EXPECT_TRUE(pending.completed()) << "the reset completed before the transfer it cancelled";
    EXPECT_EQ(pending.status(), STATUS_CANCELLED);
    EXPECT_EQ(device().AlternateSetting(1), 0);
    // After the reset, interface 1 is back at alternate setting 0, so no handle exists for
    // endpoint 0x01.
    EXPECT_EQ(bus().PipeHandle(0x01), nullptr) << "the streaming pipe survived the reset";
    EXPECT_EQ(bus().ResetPortCount(), 1);
}

TEST_F(BusTest, CyclePortMarksTheDeviceGone) {
    UCHAR scratch[4];
    // The cycle IOCTL is sent with a small scratch buffer as its argument.
    UsbRequest cycle(pdo(), IOCTL_INTERNAL_USB_CYCLE_PORT, scratch);
    EXPECT_EQ(cycle.Send(), STATUS_SUCCESS);
    // Cycling leaves the bus unplugged, so requests after it fail as not connected.
    EXPECT_FALSE(bus().plugged());
    EXPECT_EQ(bus().CyclePortCount(), 1);
    uint8_t buffer[18];
    EXPECT_EQ(GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, buffer, sizeof(buffer)), STATUS_DEVICE_NOT_CONNECTED);
}

// ------------------------------------------------------------ bus interface

struct InterfaceQuery {
    // Value-initialised, so a refused query leaves BusContext null and the tests can check that.
    USB_BUS_INTERFACE_USBDI_V1 bi{};
    // Stays STATUS_PENDING only if the query never completes.
    NTSTATUS status = STATUS_PENDING;
};

InterfaceQuery QueryBusInterface(PDEVICE_OBJECT pdo, USHORT version, USHORT size) {
    InterfaceQuery q;
    // The request is built with control code 0 and then turned into a PnP IRP by rewriting its
    // next stack location.
    UsbRequest r(pdo, 0u);
    PIO_STACK_LOCATION sp = r.Next();
    sp->MajorFunction = IRP_MJ_PNP;
    sp->MinorFunction = IRP_MN_QUERY_INTERFACE;
    // The GUID selects the USBDI bus interface; Size and Version are what the bus checks before it
    // answers.
    sp->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    sp->Parameters.QueryInterface.Size = size;
    sp->Parameters.QueryInterface.Version = version;
    sp->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&q.bi);
    // PnP IRPs must start with STATUS_NOT_SUPPORTED, so a bus that does not answer leaves that
    // status in place.
    r.irp()->IoStatus.Status = STATUS_NOT_SUPPORTED;
    q.status = r.SendAndWait();
    return q;
}

TEST_F(BusTest, BusInterfaceIsReferencedAndAnswersFrameAndSpeed) {
    // The frame counter starts 16 frames below the 32-bit limit.
    bus().SetFrameNumber(0xFFFFFFF0u);
    InterfaceQuery q = QueryBusInterface(pdo(), USB_BUSIF_USBDI_VERSION_1, sizeof(USB_BUS_INTERFACE_USBDI_V1));
    ASSERT_EQ(q.status, STATUS_SUCCESS);
    EXPECT_EQ(q.bi.Size, 0x48);
    EXPECT_EQ(q.bi.Version, USB_BUSIF_USBDI_VERSION_1);
    ASSERT_NE(q.bi.BusContext, nullptr);
    // A successful query takes one reference on the interface, which InterfaceDereference gives
    // back.
    EXPECT_EQ(bus().BusInterfaceReferences(), 1);
    EXPECT_FALSE(q.bi.IsDeviceHighSpeed(q.bi.BusContext));
    sim::Sleep(20 * kMs);
    ULONG frame = 0;
    EXPECT_EQ(q.bi.QueryBusTime(q.bi.BusContext, &frame), STATUS_SUCCESS);
    // 20 ms later, 16 frames reach the wrap and 4 more give 4, one frame per millisecond.
    EXPECT_EQ(frame, 4u) << "the 32-bit frame number wraps";
    bus().FailQueryBusTime(STATUS_UNSUCCESSFUL);
    frame = 77;
    EXPECT_EQ(q.bi.QueryBusTime(q.bi.BusContext, &frame), STATUS_UNSUCCESSFUL);
    // A failed QueryBusTime leaves the caller's frame value unchanged.
    EXPECT_EQ(frame, 77u);
    q.bi.InterfaceDereference(q.bi.BusContext);
    EXPECT_EQ(bus().BusInterfaceReferences(), 0);
}

struct InterfaceCase {
    const char* name;
    simusb::BusInterfaceMode mode;
    USHORT version, size;
    NTSTATUS status;
    // Whether the answer carries a BusContext, and so holds one reference.
    bool context;
};

class BusInterfaceTest : public BusTest, public ::testing::WithParamInterface<InterfaceCase> {};

TEST_P(BusInterfaceTest, AnswersAsConfigured) {
    bus().SetBusInterfaceMode(GetParam().mode);
    InterfaceQuery q = QueryBusInterface(pdo(), GetParam().version, GetParam().size);
    EXPECT_EQ(q.status, GetParam().status);
    // ShortSize and OtherVersion are refused because of their size or version; NullContext reports
    // success but gives no context.
    EXPECT_EQ(q.bi.BusContext != nullptr, GetParam().context);
    EXPECT_EQ(bus().BusInterfaceReferences(), GetParam().context ? 1 : 0);
    // The reference is released only when one was taken, so every case leaves the count at zero.
    if (q.bi.BusContext != nullptr) q.bi.InterfaceDereference(q.bi.BusContext);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BusInterfaceTest,
    ::testing::Values(InterfaceCase{"Normal", simusb::BusInterfaceMode::Normal, 1, 0x48, STATUS_SUCCESS, true},
                      InterfaceCase{"LargerSize", simusb::BusInterfaceMode::Normal, 1, 0x60, STATUS_SUCCESS, true},
                      InterfaceCase{"ShortSize", simusb::BusInterfaceMode::Normal, 1, 0x40, STATUS_NOT_SUPPORTED, false},
                      InterfaceCase{"OtherVersion", simusb::BusInterfaceMode::Normal, 2, 0x48, STATUS_NOT_SUPPORTED, false},
                      InterfaceCase{"Refused", simusb::BusInterfaceMode::Refuse, 1, 0x48, STATUS_NOT_SUPPORTED, false},
                      InterfaceCase{"NullContext", simusb::BusInterfaceMode::NullContext, 1, 0x48, STATUS_SUCCESS,
                                    false}),
    [](const ::testing::TestParamInfo<InterfaceCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ identity

TEST_F(BusTest, PdoCarriesTheDeviceIdentity) {
    WCHAR ids[256] = {};
    ULONG length = 0;
    ASSERT_EQ(IoGetDeviceProperty(pdo(), DevicePropertyHardwareID, sizeof(ids), ids, &length), STATUS_SUCCESS);
    // The hardware ID property is a multi-string, so the second ID starts one character past the
    // first ID's terminator.
    const std::u16string first(ids), second(ids + first.size() + 1);
    EXPECT_EQ(first, u"USB\\VID_1209&PID_7A01&REV_0100");
    EXPECT_EQ(second, u"USB\\VID_1209&PID_7A01");
    const std::u16string key =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_1209&PID_7A01\\" +
        std::u16string(simusb::kDefaultUsbInstance);
    // The PDO's enumeration key is built from the device's IDs and the default instance name.
    EXPECT_EQ(sim::IoEnumKeyPath(pdo()), key);
    // Device parameters are stored under the enumeration key's Device Parameters subkey as a
    // REG_DWORD.
    port_->SetDeviceParameter(u"SelectiveSuspendEnabled", 1);
    auto value = sim::RegistryGetValue(key + u"\\Device Parameters", u"SelectiveSuspendEnabled");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, (ULONG)REG_DWORD);
}

}  // namespace
}  // namespace bustest
