// Simulated USB bus: IRP dispatch, control requests, the port IOCTLs,
// fault rules, the USBDI bus interface and the frame clock.
#include "platform/usb/bus.h"

#include <cstring>

#include "sim/executor.h"
#include "platform/usb/bus_internal.h"

namespace simusb {

namespace {

// The smallest UrbHeader.Length a control URB may declare. ControlRequest checks it after the
// function is known to be a control request, so a short URB of a known function fails with an
// invalid parameter.
constexpr ULONG kControlRequestLength = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
// Data stages up to this size are copied on the stack.
constexpr size_t kShortControlBytes = 256;

// A control request as the device sees it, and where its data stage lives.
struct ControlShape {
    SetupPacket setup;
    PVOID buffer = nullptr;
    PMDL mdl = nullptr;
    // Points into the URB itself, so CompleteControl can write back how many bytes moved. It is
    // null for feature requests, which have no data stage; this leaves wLength at 0.
    ULONG* length = nullptr;  // the URB's TransferBufferLength
};

// Gives the recipient bits of bmRequestType for a URB function. Any function not listed falls to
// the device, including URB_FUNCTION_CONTROL_TRANSFER, whose recipient ShapeControl takes from the
// raw setup bytes instead.
UCHAR RecipientOf(USHORT function) {
    switch (function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_CLASS_INTERFACE:
        return BMREQUEST_TO_INTERFACE;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_CLASS_ENDPOINT:
        return BMREQUEST_TO_ENDPOINT;
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_OTHER:
        return BMREQUEST_TO_OTHER;
    default:
        return BMREQUEST_TO_DEVICE;
    }
}

// Builds the setup packet of a control URB; false for functions that are
// not control requests.
bool ShapeControl(PURB urb, ControlShape* c) {
    // The recipient is worked out before the switch, so each case below only adds the direction,
    // type and request code.
    const USHORT function = urb->UrbHeader.Function;
    const UCHAR recipient = RecipientOf(function);
    auto& d = urb->UrbControlDescriptorRequest;
    // The buffer, MDL and length are read through the descriptor-request view for every function.
    // The feature-request case below clears them again.
    c->buffer = d.TransferBuffer;
    c->mdl = d.TransferBufferMDL;
    c->length = &d.TransferBufferLength;
    SetupPacket& s = c->setup;
    switch (function) {
    case URB_FUNCTION_CONTROL_TRANSFER: {
        auto& t = urb->UrbControlTransfer;
        const uint8_t* p = t.SetupPacket;
        // wValue and wIndex are assembled little-endian from the raw bytes: p[2]=0x01 and
        // p[3]=0x02 give 0x0201. wLength is left 0 here and set below from TransferBufferLength,
        // not from p[6..7].
        s = {p[0], p[1], (USHORT)(p[2] | p[3] << 8), (USHORT)(p[4] | p[5] << 8), 0};
        // The IN flag is only ORed in, so a setup byte that already marks device-to-host keeps
        // that direction even without the flag.
        if (t.TransferFlags & USBD_TRANSFER_DIRECTION_IN) s.bmRequestType |= BMREQUEST_DEVICE_TO_HOST;
        break;
    }
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
        // wValue holds the descriptor type in its high byte and the index in its low byte: type 2,
        // index 0 gives 0x0200. wIndex carries the language id.
        s = {(UCHAR)(BMREQUEST_DEVICE_TO_HOST | recipient), USB_REQUEST_GET_DESCRIPTOR,
             (USHORT)(d.DescriptorType << 8 | d.Index), d.LanguageId, 0};
        break;
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
        s = {recipient, USB_REQUEST_SET_DESCRIPTOR, (USHORT)(d.DescriptorType << 8 | d.Index),
             d.LanguageId, 0};
        break;
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT: {
        auto& f = urb->UrbControlFeatureRequest;
        // Relies on the set-feature function codes being numbered below the clear-feature ones.
        const bool set = function <= URB_FUNCTION_SET_FEATURE_TO_ENDPOINT;
        s = {recipient, set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE,
             f.FeatureSelector, f.Index, 0};
        // Feature requests move no data, so the fields taken from the descriptor-request view are
        // dropped. The length is then 0 and no buffer is needed.
        c->buffer = nullptr;
        c->mdl = nullptr;
        c->length = nullptr;
        break;
    }
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
        s = {(UCHAR)(BMREQUEST_DEVICE_TO_HOST | recipient), USB_REQUEST_GET_STATUS, 0,
             urb->UrbControlGetStatusRequest.Index, 0};
        break;
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: {
        auto& v = urb->UrbControlVendorClassRequest;
        // The comparison covers only the first three vendor codes, so VENDOR_OTHER is tested on
        // its own.
        const bool vendor = function <= URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_VENDOR_OTHER;
        // RequestTypeReservedBits from the URB are ORed in as they stand, next to the type and
        // recipient bits.
        UCHAR type = (UCHAR)((vendor ? BMREQUEST_VENDOR : BMREQUEST_CLASS) | recipient | v.RequestTypeReservedBits);
        if (v.TransferFlags & USBD_TRANSFER_DIRECTION_IN) type |= BMREQUEST_DEVICE_TO_HOST;
        s = {type, v.Request, v.Value, v.Index, 0};
        break;
    }
    default:
        return false;
    }
    // wLength is a 16-bit field, so a larger buffer is clamped: a 70000-byte buffer gives wLength
    // 65535. ControlRequest then moves at most that many bytes.
    const ULONG length = c->length ? *c->length : 0;
    s.wLength = (USHORT)(length > 0xFFFF ? 0xFFFF : length);
    return true;
}

}  // namespace

// Every USBD success code maps to STATUS_SUCCESS. Any error not listed here maps to
// STATUS_UNSUCCESSFUL.
NTSTATUS NtStatusForUsbd(USBD_STATUS status) {
    if (USBD_SUCCESS(status)) return STATUS_SUCCESS;
    switch (status) {
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_URB_FUNCTION:
        return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_CANCELED:
        return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE:
        return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_NOT_ACCESSED:
        return STATUS_DEVICE_NOT_READY;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// A plain buffer wins over an MDL when both are given. The result is null only when neither is
// present, which callers treat as an error only if data must move.
uint8_t* TransferAddress(PVOID buffer, PMDL mdl) {
    if (buffer != nullptr) return static_cast<uint8_t*>(buffer);
    if (mdl != nullptr) return static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, 0));
    return nullptr;
}

// IoStatus.Information is always 0, and the same status is returned so dispatch paths can end with
// this call. The IRP must not be touched after it completes.
NTSTATUS CompleteUrb(PIRP irp, PURB urb, USBD_STATUS usbd, NTSTATUS status) {
    if (urb != nullptr) urb->UrbHeader.Status = usbd;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// ------------------------------------------------------------ lifetime

SimUsbBus::SimUsbBus(SimDevice& device)
    : device_(device), highSpeed_(device.highSpeed()), epoch_(sim::Now()) {
    // The destructor clears this listener first, so the device cannot call into a bus that is
    // being destroyed.
    device_.SetInMessageListener([this](UCHAR endpoint) { OnInMessage(endpoint); });
}

// Shutdown runs in order: stop device callbacks, cancel scheduled work, wait for everything still
// running, then fail what is left. Each completion happens outside lock_.
SimUsbBus::~SimUsbBus() {
    device_.SetInMessageListener(nullptr);
    std::vector<std::unique_ptr<BusTransfer>> left;
    PIRP idle = nullptr;
    {
        std::unique_lock<std::mutex> guard(lock_);
        // closing_ is set under the same lock the wait uses, before any waiting starts.
        closing_ = true;
        for (auto it = scheduled_.begin(); it != scheduled_.end();)
            it = sim::CancelScheduled(it->second) ? scheduled_.erase(it) : std::next(it);
        // A running idle callback may wait on the virtual clock.
        sim::OutsideWait outside("simulated USB bus shutdown");
        closed_.wait(guard, [this] {
            return scheduled_.empty() && runningCallbacks_ == 0 && idleWorkOutstanding_ == 0;
        });
        left = DetachAll();
        // The idle IRP is completed only if its cancel routine could still be cleared. A null
        // result means a cancel routine already owns the IRP.
        if (idleIrp_ != nullptr && IoSetCancelRoutine(idleIrp_, nullptr) != nullptr) idle = idleIrp_;
        idleIrp_ = nullptr;
    }
    // Pending transfers are failed as though the device were gone, after the lock is released.
    FailAll(std::move(left), USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
    if (idle != nullptr) CompleteUrb(idle, nullptr, 0, STATUS_DEVICE_NOT_CONNECTED);
}

// ------------------------------------------------------------ dispatch

bool SimUsbBus::HandleIrp(PDEVICE_OBJECT, PIRP irp, NTSTATUS* status) {
    // Returns true when the bus answered the IRP and set *status. False passes the IRP on to the
    // harness.
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    switch (sp->MajorFunction) {
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        *status = DispatchInternal(irp, true);
        return true;
    case IRP_MJ_PNP:
        if (sp->MinorFunction != IRP_MN_QUERY_INTERFACE || sp->Parameters.QueryInterface.InterfaceType == nullptr ||
            *sp->Parameters.QueryInterface.InterfaceType != USB_BUS_INTERFACE_USBDI_GUID)
            return false;
        *status = QueryInterface(irp);
        return true;
    case IRP_MJ_POWER:
        // A device set-power is only observed here. The IRP itself still returns false, so it goes
        // on to be completed elsewhere.
        if (sp->MinorFunction == IRP_MN_SET_POWER && sp->Parameters.Power.Type == DevicePowerState)
            OnDevicePower(sp->Parameters.Power.State.DeviceState);
        return false;  // the harness's bus driver records and completes it
    default:
        return false;
    }
}

// applyRules is false only when a Late rule re-dispatches the IRP. That keeps the same rule from
// firing again and the URB from being counted twice.
NTSTATUS SimUsbBus::DispatchInternal(PIRP irp, bool applyRules) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    const ULONG ioctl = sp->Parameters.DeviceIoControl.IoControlCode;
    PURB urb = ioctl == IOCTL_INTERNAL_USB_SUBMIT_URB ? static_cast<PURB>(sp->Parameters.Others.Argument1) : nullptr;
    if (applyRules) {
        // urbCounts_ is indexed by function code. Functions beyond its size are not counted.
        // Counting comes before rules, so a URB that a rule fails is still counted.
        if (urb != nullptr && urb->UrbHeader.Function < urbCounts_.size()) {
            std::lock_guard<std::mutex> guard(lock_);
            ++urbCounts_[urb->UrbHeader.Function];
        }
        if (std::optional<BusFaultRule> rule = MatchRule(ioctl, urb)) return ApplyRule(irp, urb, *rule);
    }
    // A scripted port answer is given even to a device that has gone.
    if (ioctl == IOCTL_INTERNAL_USB_GET_PORT_STATUS) return PortStatus(irp);
    // An unplugged device fails every request but the port status query with DEVICE_GONE. A URB,
    // if present, gets that status too.
    if (!plugged()) return CompleteUrb(irp, urb, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
    switch (ioctl) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
        if (urb == nullptr) return CompleteUrb(irp, nullptr, 0, STATUS_INVALID_PARAMETER);
        return SubmitUrb(irp, urb);
    case IOCTL_INTERNAL_USB_RESET_PORT:
        return ResetPort(irp);
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
        return CyclePort(irp);
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
        return SubmitIdle(irp);
    default:
        return CompleteUrb(irp, nullptr, 0, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// While suspended, every URB fails with NOT_ACCESSED before its function is looked at, including
// the frame-number query. Each such failure is counted.
NTSTATUS SimUsbBus::SubmitUrb(PIRP irp, PURB urb) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (suspended_) {
            ++suspendedFailures_;
            Changed();
            return CompleteUrb(irp, urb, USBD_STATUS_NOT_ACCESSED, STATUS_DEVICE_NOT_READY);
        }
    }
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return SelectConfiguration(irp, urb);
    case URB_FUNCTION_SELECT_INTERFACE:
        return SelectInterface(irp, urb);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        return PipeRequest(irp, urb);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        if (urb->UrbHeader.Length < sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER))
            return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        urb->UrbGetCurrentFrameNumber.FrameNumber = FrameNumber();
        return CompleteUrb(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    case URB_FUNCTION_ISOCH_TRANSFER:
        return IsochTransfer(irp, urb);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return BulkOrInterruptTransfer(irp, urb);
    default:
        // Any function not handled above is taken as a control request. ShapeControl rejects those
        // that are not.
        return ControlRequest(irp, urb);
    }
}

// ------------------------------------------------------------ fault rules

std::optional<BusFaultRule> SimUsbBus::MatchRule(ULONG ioctl, PURB urb) {
    std::lock_guard<std::mutex> guard(lock_);
    // The endpoint is found from the pipe handle for pipe-based functions. An unknown handle
    // leaves it empty, so endpoint rules cannot match. Select-configuration, select-interface and
    // frame-number URBs have no endpoint, and every other URB counts as endpoint 0.
    std::optional<UCHAR> endpoint;
    if (urb != nullptr) {
        switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_ISOCH_TRANSFER:
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        case URB_FUNCTION_SYNC_RESET_PIPE:
        case URB_FUNCTION_SYNC_CLEAR_STALL: {
            const BusPipe* pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
            if (pipe != nullptr) endpoint = pipe->endpoint.address;
            break;
        }
        default:
            if (urb->UrbHeader.Function != URB_FUNCTION_SELECT_CONFIGURATION &&
                urb->UrbHeader.Function != URB_FUNCTION_SELECT_INTERFACE &&
                urb->UrbHeader.Function != URB_FUNCTION_GET_CURRENT_FRAME_NUMBER)
                endpoint = 0;  // the default pipe
        }
    }
    for (BusFaultRule& r : rules_) {
        // A count of 0 disables a rule. A negative count never decreases, so such a rule fires
        // without limit.
        if (r.count == 0) continue;
        if (r.ioctl && *r.ioctl != ioctl) continue;
        if (r.urbFunction && (urb == nullptr || *r.urbFunction != urb->UrbHeader.Function)) continue;
        if (r.endpoint && (!endpoint || *r.endpoint != *endpoint)) continue;
        // Each matching request uses up one skip and goes on to later rules. With skip 2 and count
        // 1, the third matching request gets the rule, and the rule is then spent.
        if (r.skip > 0) {
            --r.skip;
            continue;
        }
        if (r.count > 0) --r.count;
        return r;
    }
    return std::nullopt;
}

// Fail and NotConnected complete the IRP at once. NoAnswer is held until cancel or detach, and
// Late is held and then re-dispatched.
NTSTATUS SimUsbBus::ApplyRule(PIRP irp, PURB urb, const BusFaultRule& rule) {
    switch (rule.action) {
    case BusFaultRule::Fail:
        return CompleteUrb(irp, urb, rule.usbdStatus, rule.status);
    case BusFaultRule::NotConnected:
        return CompleteUrb(irp, urb, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
    case BusFaultRule::NoAnswer:
    case BusFaultRule::Late:
        break;
    }
    auto t = std::make_unique<BusTransfer>();
    t->irp = irp;
    t->urb = urb;
    t->kind = rule.action == BusFaultRule::Late ? BusTransfer::RuleDelayed : BusTransfer::RuleHeld;
    std::unique_lock<std::mutex> guard(lock_);
    if (t->kind == BusTransfer::RuleDelayed)
        ClaimWhenDue(t.get(), sim::Now() + (LONGLONG)rule.delayMs * sim::kTicksPerMillisecond,
                     [this](std::unique_ptr<BusTransfer> mine) { DispatchInternal(mine->irp, false); });
    return Hold(guard, std::move(t));
}

void SimUsbBus::AddFaultRule(const BusFaultRule& rule) {
    std::lock_guard<std::mutex> guard(lock_);
    rules_.push_back(rule);
}

void SimUsbBus::ClearFaultRules() {
    std::lock_guard<std::mutex> guard(lock_);
    rules_.clear();
}

// ------------------------------------------------------------ control

NTSTATUS SimUsbBus::ControlRequest(PIRP irp, PURB urb) {
    // The shape is checked before the length, so an unknown function reports INVALID_URB_FUNCTION
    // rather than a length error.
    ControlShape c;
    if (!ShapeControl(urb, &c))
        return CompleteUrb(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER);
    if (urb->UrbHeader.Length < kControlRequestLength)
        return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    const bool in = (c.setup.bmRequestType & BMREQUEST_DEVICE_TO_HOST) != 0;
    const ULONG length = c.setup.wLength;
    uint8_t* buffer = TransferAddress(c.buffer, c.mdl);
    // A data stage needs an address. A zero-length request may come with no buffer at all.
    if (buffer == nullptr && length > 0)
        return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    // The device works on a copy, so a late answer never writes into a
    // buffer whose request was cancelled meanwhile. Nearly every request is
    // short and answered at once: its copy lives on the stack, and only a
    // request the bus must hold gets a transfer record of its own.
    uint8_t small[kShortControlBytes] = {};
    std::vector<uint8_t> large;
    uint8_t* data = length > 0 ? small : nullptr;
    // With the 256-byte stack copy, a 300-byte request uses the heap vector, while a 64-byte one
    // stays on the stack.
    if (length > sizeof small) {
        large.assign(length, 0);
        data = large.data();
    }
    // For OUT requests the client's bytes are copied in before the device sees them. For IN
    // requests the device fills the zeroed copy, and CompleteControl copies the answer back.
    if (!in && length > 0) std::memcpy(data, buffer, length);
    const ControlResult result = device_.HandleControlTransfer(c.setup, data, length);
    switch (result.disposition) {
    case Disposition::Complete:
        break;
    case Disposition::NotConnected:
        return CompleteUrb(irp, urb, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
    case Disposition::NoAnswer:
    case Disposition::Late:
        // A held request must take its own copy of data, because small lives on this stack frame.
        return HoldControl(irp, urb, in, buffer, length, data, result);
    }
    // lastTraffic_ is recorded only for requests completed here. Held and failed ones do not
    // update it.
    CompleteControl(irp, urb, in, buffer, length, data, result);
    {
        std::lock_guard<std::mutex> guard(lock_);
        lastTraffic_ = sim::Now();
    }
    TrafficStopped();
    // Returns the same mapped status the IRP was completed with.
    return NtStatusForUsbd(result.status);
}

// A request the device answers late or never: the bus keeps it, with its
// copy of the data stage, until it completes or is cancelled.
NTSTATUS SimUsbBus::HoldControl(PIRP irp, PURB urb, bool in, uint8_t* buffer, ULONG length,
                                const uint8_t* data, const ControlResult& result) {
    // The transfer record owns a copy of the data stage. The buffer pointer is kept only for
    // writing the answer back at completion.
    auto t = std::make_unique<BusTransfer>();
    t->irp = irp;
    t->urb = urb;
    t->in = in;
    t->length = length;
    t->buffer = buffer;
    t->data.assign(data, data + length);
    t->result = result;
    std::unique_lock<std::mutex> guard(lock_);
    // NoAnswer is held with no timer, until it is cancelled or detached. Late is completed through
    // Finish once its delay passes.
    if (result.disposition == Disposition::NoAnswer) {
        t->kind = BusTransfer::ControlNever;
        return Hold(guard, std::move(t));
    }
    t->kind = BusTransfer::ControlLate;
    ClaimWhenDue(t.get(), sim::Now() + (LONGLONG)result.delayMs * sim::kTicksPerMillisecond,
                 [this](std::unique_ptr<BusTransfer> mine) { Finish(std::move(mine)); });
    return Hold(guard, std::move(t));
}

// Writes the device's answer into the URB and completes the IRP.
void SimUsbBus::CompleteControl(PIRP irp, PURB urb, bool in, uint8_t* buffer, ULONG length,
                                const uint8_t* answer, const ControlResult& r) {
    // The URB is reshaped only to find its TransferBufferLength field. The result is ignored,
    // because the URB passed shaping when it was submitted.
    ControlShape c;
    ShapeControl(urb, &c);
    // The device cannot return more than was asked for: an answer of 18 bytes to a wLength of 8
    // copies and reports 8.
    const ULONG bytes = r.bytes < length ? r.bytes : length;
    if (in && USBD_SUCCESS(r.status) && bytes > 0) std::memcpy(buffer, answer, bytes);
    // A failed request reports 0 bytes and copies nothing, whatever the device claims.
    if (c.length != nullptr) *c.length = USBD_SUCCESS(r.status) ? bytes : 0;
    CompleteUrb(irp, urb, r.status, NtStatusForUsbd(r.status));
}

void SimUsbBus::FinishControl(BusTransfer* t) {
    CompleteControl(t->irp, t->urb, t->in, t->buffer, t->length, t->data.data(), t->result);
}

// ------------------------------------------------------------ port

NTSTATUS SimUsbBus::PortStatus(PIRP irp) {
    // Scripted answers are used first-in first-out, one per query. When the script is empty, an
    // unplugged device answers not connected, and a plugged one gets a default PortStatusAnswer.
    auto* out = static_cast<PULONG>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    PortStatusAnswer answer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The query is counted, and a script entry used up, even when the output pointer is null.
        ++portQueries_;
        if (!portScript_.empty()) {
            answer = portScript_.front();
            portScript_.erase(portScript_.begin());
        } else if (!plugged_) {
            answer.status = STATUS_DEVICE_NOT_CONNECTED;
        }
        Changed();
    }
    if (out == nullptr) return CompleteUrb(irp, nullptr, 0, STATUS_INVALID_PARAMETER);
    // The port status word is written only when the answer succeeds.
    if (NT_SUCCESS(answer.status)) *out = answer.portStatus;
    return CompleteUrb(irp, nullptr, 0, answer.status);
}

// Pending transfers are detached under the lock and cancelled after it is released. The device's
// own reset also runs under the lock.
NTSTATUS SimUsbBus::ResetPort(PIRP irp) {
    std::vector<std::unique_ptr<BusTransfer>> aborted;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++resets_;
        aborted = DetachAll();
        device_.ResetPort();
        for (auto& p : pipes_) {
            auto it = currentAlternate_.find(p.second->interfaceNumber);
            // A reset returns every interface to alternate 0, so pipes that belonged to a non-zero
            // alternate stop being valid. Queued state (haveNext) is cleared on every pipe.
            if (it != currentAlternate_.end() && it->second != 0) p.second->valid = false;
            p.second->haveNext = false;
        }
        for (auto& a : currentAlternate_) a.second = 0;
        Changed();
    }
    FailAll(std::move(aborted), USBD_STATUS_CANCELED, STATUS_CANCELLED);
    TrafficStopped();
    return CompleteUrb(irp, nullptr, 0, STATUS_SUCCESS);
}

// Only the count is taken under the lock, because Unplug takes the lock itself. The cycle IRP
// succeeds even though the device is now gone.
NTSTATUS SimUsbBus::CyclePort(PIRP irp) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++cycles_;
    }
    Unplug();
    return CompleteUrb(irp, nullptr, 0, STATUS_SUCCESS);
}

// plugged_ stays false afterwards, and no line in this file sets it back to true.
void SimUsbBus::Unplug() {
    std::vector<std::unique_ptr<BusTransfer>> left;
    PIRP idle = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        plugged_ = false;
        left = DetachAll();
        // The idle IRP is left alone while its callback runs or once a cancel routine owns it.
        // Otherwise it is completed as not connected outside the lock.
        if (idleIrp_ != nullptr && !idleCallbackRunning_ && IoSetCancelRoutine(idleIrp_, nullptr) != nullptr) {
            idle = idleIrp_;
            idleIrp_ = nullptr;
        }
        Changed();
    }
    FailAll(std::move(left), USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
    if (idle != nullptr) CompleteIdle(idle, STATUS_DEVICE_NOT_CONNECTED);
}

bool SimUsbBus::plugged() const {
    std::lock_guard<std::mutex> guard(lock_);
    return plugged_;
}

void SimUsbBus::ScriptPortStatus(std::vector<PortStatusAnswer> answers) {
    std::lock_guard<std::mutex> guard(lock_);
    portScript_ = std::move(answers);
}

int SimUsbBus::PortStatusQueries() const {
    std::lock_guard<std::mutex> guard(lock_);
    return portQueries_;
}

int SimUsbBus::ResetPortCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return resets_;
}

int SimUsbBus::CyclePortCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return cycles_;
}

// ------------------------------------------------------------ bus interface

namespace {

SimUsbBus* BusOf(PVOID context) { return static_cast<SimUsbBus*>(context); }

}  // namespace

// Static entry points for the USBDI interface table. Each one takes the bus from the context
// pointer that QueryInterface put into the table.
struct BusAccess {
    static VOID Reference(PVOID context) {
        std::lock_guard<std::mutex> guard(BusOf(context)->lock_);
        ++BusOf(context)->busInterfaceRefs_;
    }
    static VOID Dereference(PVOID context) {
        std::lock_guard<std::mutex> guard(BusOf(context)->lock_);
        --BusOf(context)->busInterfaceRefs_;
    }
    static VOID Version(PVOID, PUSBD_VERSION_INFORMATION version, PULONG capabilities) {
        if (version != nullptr) *version = {0x600, 0x200};
        if (capabilities != nullptr) *capabilities = 0;
    }
    // An injected failure is returned as it stands, and the frame is left unwritten.
    static NTSTATUS QueryBusTime(PVOID context, PULONG frame) {
        SimUsbBus* bus = BusOf(context);
        NTSTATUS status;
        {
            std::lock_guard<std::mutex> guard(bus->lock_);
            status = bus->busTimeStatus_;
        }
        if (NT_SUCCESS(status) && frame != nullptr) *frame = bus->FrameNumber();
        return status;
    }
    // ISO submission and bus-information queries are always refused.
    static NTSTATUS SubmitIsoOutUrb(PVOID, PURB) { return STATUS_NOT_SUPPORTED; }
    static NTSTATUS QueryBusInformation(PVOID, ULONG, PVOID, PULONG, PULONG) { return STATUS_NOT_SUPPORTED; }
    static BOOLEAN IsDeviceHighSpeed(PVOID context) { return BusOf(context)->highSpeed_ ? TRUE : FALSE; }
};

// The request fails with not supported in Refuse mode, for any version but 1, for a buffer too
// small for the V1 table, or for no buffer.
NTSTATUS SimUsbBus::QueryInterface(PIRP irp) {
    auto& q = IoGetCurrentIrpStackLocation(irp)->Parameters.QueryInterface;
    BusInterfaceMode mode;
    {
        std::lock_guard<std::mutex> guard(lock_);
        mode = busInterfaceMode_;
    }
    if (mode == BusInterfaceMode::Refuse || q.Version != USB_BUSIF_USBDI_VERSION_1 ||
        q.Size < sizeof(USB_BUS_INTERFACE_USBDI_V1) || q.Interface == nullptr)
        return CompleteUrb(irp, nullptr, 0, STATUS_NOT_SUPPORTED);
    auto* bi = reinterpret_cast<PUSB_BUS_INTERFACE_USBDI_V1>(q.Interface);
    bi->Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
    bi->Version = USB_BUSIF_USBDI_VERSION_1;
    // In NullContext mode the table is filled but holds no bus pointer. In that case no reference
    // is taken, and the reference count stays unchanged.
    bi->BusContext = mode == BusInterfaceMode::NullContext ? nullptr : this;
    bi->InterfaceReference = BusAccess::Reference;
    bi->InterfaceDereference = BusAccess::Dereference;
    bi->GetUSBDIVersion = BusAccess::Version;
    bi->QueryBusTime = BusAccess::QueryBusTime;
    bi->SubmitIsoOutUrb = BusAccess::SubmitIsoOutUrb;
    bi->QueryBusInformation = BusAccess::QueryBusInformation;
    bi->IsDeviceHighSpeed = BusAccess::IsDeviceHighSpeed;
    // The interface is handed out referenced; its user drops the reference
    // with InterfaceDereference.
    if (bi->BusContext != nullptr) BusAccess::Reference(this);
    return CompleteUrb(irp, nullptr, 0, STATUS_SUCCESS);
}

void SimUsbBus::SetBusInterfaceMode(BusInterfaceMode mode) {
    std::lock_guard<std::mutex> guard(lock_);
    busInterfaceMode_ = mode;
}

void SimUsbBus::FailQueryBusTime(NTSTATUS status) {
    std::lock_guard<std::mutex> guard(lock_);
    busTimeStatus_ = status;
}

LONG SimUsbBus::BusInterfaceReferences() const {
    std::lock_guard<std::mutex> guard(lock_);
    return busInterfaceRefs_;
}

// ------------------------------------------------------------ frame clock

ULONG SimUsbBus::FrameNumber() const {
    const int64_t frame = CurrentMicroframe() / kMicroframesPerFrame;
    std::lock_guard<std::mutex> guard(lock_);
    return (ULONG)(frameBase_ + frame);
}

// The base is set so the current frame reads as frame and then counts on from there. If the
// current frame is 100 and frame is 5000, the base becomes 4900, and three frames later
// FrameNumber returns 5003.
void SimUsbBus::SetFrameNumber(ULONG frame) {
    const int64_t current = CurrentMicroframe() / kMicroframesPerFrame;
    std::lock_guard<std::mutex> guard(lock_);
    frameBase_ = (int64_t)frame - current;
}

// Rounds the current microframe down to the start of its frame. With 8 microframes per frame,
// microframe 21 would become 16.
LONGLONG SimUsbBus::FrameStart() const {
    return SlotStart(CurrentMicroframe() / kMicroframesPerFrame * kMicroframesPerFrame);
}

// Integer division counts only whole microframes since epoch_.
int64_t SimUsbBus::CurrentMicroframe() const { return (sim::Now() - epoch_) / kTicksPerMicroframe; }

LONGLONG SimUsbBus::SlotStart(int64_t microframe) const { return epoch_ + microframe * kTicksPerMicroframe; }

// ------------------------------------------------------------ inspection

USBD_PIPE_HANDLE SimUsbBus::PipeHandle(UCHAR endpoint) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& p : pipes_)
        if (p.second->valid && p.second->endpoint.address == endpoint)
            return reinterpret_cast<USBD_PIPE_HANDLE>(p.second->handle);
    return nullptr;
}

USBD_CONFIGURATION_HANDLE SimUsbBus::ConfigurationHandle() const {
    std::lock_guard<std::mutex> guard(lock_);
    return reinterpret_cast<USBD_CONFIGURATION_HANDLE>(configurationHandle_);
}

// Gives the queue length of the first valid pipe on the endpoint, and 0 when there is none.
size_t SimUsbBus::PendingTransfers(UCHAR endpoint) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& p : pipes_)
        if (p.second->valid && p.second->endpoint.address == endpoint) return p.second->queue.size();
    return 0;
}

// Counts the pending entries that are bound to no pipe.
size_t SimUsbBus::PendingControlRequests() const {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const auto& p : pending_) n += p.second->pipe == nullptr ? 1 : 0;
    return n;
}

// A function code outside the table reads as 0, matching DispatchInternal, which counts only codes
// within range.
ULONG SimUsbBus::UrbCount(USHORT function) const {
    std::lock_guard<std::mutex> guard(lock_);
    return function < urbCounts_.size() ? urbCounts_[function] : 0;
}

}  // namespace simusb
