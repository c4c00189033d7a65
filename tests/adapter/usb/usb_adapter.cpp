// The adapter object on the driver's FDO, its watched idle answer, and the
// power IRPs counted at the PDO.
#include "tests/adapter/usb/usb_adapter.h"

#include <gtest/gtest.h>

#include "interfaces/device_context.h"
#include "nt/ex.h"
#include "nt/po.h"
#include "portcls/portcls.h"
#include "sim/executor.h"
#include "sim/send_irp.h"

namespace adaptertest {

namespace {

// A held power request, completed from a work item (PASSIVE_LEVEL, as the bus
// driver completes power requests) once its delay has passed.
struct HeldPowerIrp {
    WORK_QUEUE_ITEM item;
    sim::BusDeviceHandler* bus;
    PDEVICE_OBJECT pdo;
    PIRP irp;
    std::atomic<int>* pending;
};

}  // namespace

bool PowerIrpCounter::HandleIrp(PDEVICE_OBJECT pdo, PIRP irp, NTSTATUS* status) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (sp->MajorFunction == IRP_MJ_POWER && sp->MinorFunction == IRP_MN_SET_POWER &&
        sp->Parameters.Power.Type == DevicePowerState) {
        const DEVICE_POWER_STATE state = sp->Parameters.Power.State.DeviceState;
        if (state > PowerDeviceUnspecified && state < PowerDeviceMaximum) {
            ++seen_[state];
            std::lock_guard<std::mutex> guard(lock_);
            history_.push_back(state);
        }
        const LONGLONG hold = state < PowerDeviceMaximum ? hold_[state].load() : 0;
        if ((state == PowerDeviceD0 || state == PowerDeviceD2) && hold > 0) {
            ++held_[state];
            ++heldPending_;
            auto* held = new HeldPowerIrp{{}, &bus_, pdo, irp, &heldPending_};
            ExInitializeWorkItem(&held->item, CompleteHeld, held);
            IoMarkIrpPending(irp);
            sim::ScheduleAfter(hold, [held] { ExQueueWorkItem(&held->item, DelayedWorkQueue); });
            *status = STATUS_PENDING;
            return true;
        }
    }
    return bus_.HandleIrp(pdo, irp, status);
}

// What the bus and its driver do with a power request: the simulated bus
// changes state, the PDO records it, the request succeeds.
VOID PowerIrpCounter::CompleteHeld(PVOID context) {
    auto* held = static_cast<HeldPowerIrp*>(context);
    NTSTATUS status;
    held->bus->HandleIrp(held->pdo, held->irp, &status);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(held->irp);
    PoSetPowerState(held->pdo, DevicePowerState, sp->Parameters.Power.State);
    PoStartNextPowerIrp(held->irp);
    held->irp->IoStatus.Status = STATUS_SUCCESS;
    // Counted done before the completion: once it has run, the test may
    // end the counter.
    --*held->pending;
    IoCompleteRequest(held->irp, IO_NO_INCREMENT);
    delete held;
}

std::atomic<std::thread::id>* WatchedAdapter::destroyedIn = nullptr;

WatchedAdapter::~WatchedAdapter() {
    if (destroyedIn != nullptr) *destroyedIn = std::this_thread::get_id();
}

void WatchedAdapter::OnPowerQuery(std::function<DEVICE_POWER_STATE()> hook) {
    std::lock_guard<std::mutex> guard(hookLock_);
    hook_ = std::move(hook);
}

DEVICE_POWER_STATE WatchedAdapter::IdlePowerState() {
    ++powerQueries_;
    std::function<DEVICE_POWER_STATE()> hook;
    {
        std::lock_guard<std::mutex> guard(hookLock_);
        hook = hook_;
    }
    if (hook) {
        const DEVICE_POWER_STATE state = hook();
        if (state != PowerDeviceUnspecified) return state;
    }
    return CUsbAudioHal::IdlePowerState();
}

UsbAdapter::UsbAdapter(fakes::DriverTest& test, PowerIrpCounter& powerIrps)
    : test_(test), powerIrps_(powerIrps), adapter_(new (NonPagedPoolNx, ADAPTER_TAG) WatchedAdapter()) {
    static_cast<IAudioHal*>(adapter_)->AddRef();
}

UsbAdapter::~UsbAdapter() { static_cast<IAudioHal*>(adapter_)->Release(); }

NTSTATUS UsbAdapter::Start() {
    PDEVICE_CONTEXT context = GetDeviceContext(fdo());
    IAudioHal* hal = adapter_;
    NTSTATUS status = hal->Init(NULL, fdo(), context->LowerDevice, context->Pdo);
    if (NT_SUCCESS(status)) status = PcRegisterAdapterPowerManagement(hal, fdo());
    if (!NT_SUCCESS(status)) return status;
    hal->AddRef();
    PublishAdapterPointer(context, hal);
    return STATUS_SUCCESS;
}

LONGLONG UsbAdapter::SendDeviceControl() {
    const LONGLONG before = sim::Now();
    sim::IrpOutcome outcome = sim::SendIrp(port().Pdo(), [](PIRP, PIO_STACK_LOCATION sp) {
        sp->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        sp->Parameters.DeviceIoControl.IoControlCode = 0x2F0003;
    });
    // Past the gate the port class finds no filter for it.
    EXPECT_EQ(outcome.ioStatus.Status, STATUS_INVALID_DEVICE_REQUEST);
    return sim::Now() - before;
}

LONGLONG UsbAdapter::SendRequest(UCHAR major) {
    const LONGLONG before = sim::Now();
    sim::SendIrp(port().Pdo(), [major](PIRP, PIO_STACK_LOCATION sp) { sp->MajorFunction = major; });
    return sim::Now() - before;
}

void UsbAdapterTest::TearDown() {
    adapter_.reset();
    fakes::DriverTest::TearDown();
    powerIrps_.reset();
}

UsbAdapter& UsbAdapterTest::Make(simusb::DescriptorSet set) {
    PlugUsb(std::move(set));
    powerIrps_ = std::make_unique<PowerIrpCounter>(Port().bus());
    Port().harness().SetDeviceHandler(powerIrps_.get());
    LoadAndAdd();
    adapter_ = std::make_unique<UsbAdapter>(*this, *powerIrps_);
    return *adapter_;
}

}  // namespace adaptertest
