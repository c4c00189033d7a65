// The adapter driver's side of the port class: driver and device set-up,
// and PcDispatchIrp for PnP, power, create, close, cleanup and device
// control on the FDO.
#include "nt/rtl.h"
#include "nt/ke.h"
#include "platform/portcls/pc_port.h"

namespace pcls {

namespace {

// The port class's part of the device extension.
struct ExtensionHeader {
    // kExtensionMagic, set by PcAddAdapterDevice and cleared on removal, lets DeviceFromFdo accept
    // only extensions that are set up.
    ULONG magic;
    PcDevice* device;
};
// The header sits at the start of the extension, and PcAddAdapterDevice rejects extension sizes
// below the reserved one.
static_assert(sizeof(ExtensionHeader) <= PORT_CLASS_DEVICE_EXTENSION_SIZE,
              "the port class's part fits its reserved size");
constexpr ULONG kExtensionMagic = MakePoolTag("PcDx");

ExtensionHeader* Header(PDEVICE_OBJECT fdo) {
    return static_cast<ExtensionHeader*>(fdo->DeviceExtension);
}

// ---- Sending an IRP down ------------------------------------------------

NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    // STATUS_MORE_PROCESSING_REQUIRED stops the completion, so the IRP stays with this driver,
    // which completes it later.
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP to the lower device and waits for it; the IRP comes back
// to this driver, which completes it.
NTSTATUS ForwardAndWait(PcDevice* device, PIRP irp) {
    // The event can live on the stack because a pending IRP is waited for before return. The
    // completion routine runs on success, error and cancel alike.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(device->lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

// The lower driver completes the IRP, and this driver does not see it again.
NTSTATUS PassDown(PcDevice* device, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(device->lower, irp);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// ---- PnP ----------------------------------------------------------------

NTSTATUS StartDevice(PcDevice* device, PIRP irp) {
    // The lower devices start first. Only when they succeed is the device set to D0 and the
    // adapter's start routine called, with no resource list. The IRP is completed here in both
    // cases.
    NTSTATUS status = ForwardAndWait(device, irp);
    if (NT_SUCCESS(status)) {
        device->powerState = PowerDeviceD0;
        status = device->startDevice(device->fdo, irp, nullptr);
    }
    return Complete(irp, status);
}

// The power interface is referenced under the lock and called outside it. The capabilities are
// changed only when the lower devices succeeded and the stack gives a capabilities pointer.
NTSTATUS QueryCapabilities(PcDevice* device, PIRP irp) {
    NTSTATUS status = ForwardAndWait(device, irp);
    PADAPTERPOWERMANAGEMENT power = nullptr;
    {
        std::lock_guard<std::mutex> guard(device->lock);
        power = device->power;
        if (power) power->AddRef();
    }
    if (power) {
        PDEVICE_CAPABILITIES caps =
            IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
        if (NT_SUCCESS(status) && caps) status = power->QueryDeviceCapabilities(caps);
        power->Release();
    }
    return Complete(irp, status);
}

// Teardown comes before the IRP goes down. The header is then cleared, so DeviceFromFdo turns away
// any later IRP for this FDO before the device object and the PcDevice are freed.
NTSTATUS RemoveDevice(PcDevice* device, PIRP irp) {
    TeardownDevice(device);
    NTSTATUS status = PassDown(device, irp);
    PDEVICE_OBJECT fdo = device->fdo;
    ForgetDevice(device);
    Header(fdo)->magic = 0;
    Header(fdo)->device = nullptr;
    IoDetachDevice(device->lower);
    IoDeleteDevice(fdo);
    delete device;
    return status;
}

NTSTATUS DispatchPnp(PcDevice* device, PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE: return StartDevice(device, irp);
        case IRP_MN_QUERY_CAPABILITIES: return QueryCapabilities(device, irp);
        // A stop tears the device down but leaves the IRP for the lower driver to complete.
        case IRP_MN_STOP_DEVICE: TeardownDevice(device); return PassDown(device, irp);
        case IRP_MN_REMOVE_DEVICE: return RemoveDevice(device, irp);
        default: return PassDown(device, irp);
    }
}

// ---- Power --------------------------------------------------------------

PADAPTERPOWERMANAGEMENT ReferencePower(PcDevice* device) {
    // Returns the interface with a reference the caller must Release, or null when the adapter
    // registered none.
    std::lock_guard<std::mutex> guard(device->lock);
    if (device->power) device->power->AddRef();
    return device->power;
}

// Each miniport from RegisteredMiniports is released after use. IPowerNotify is optional: a
// miniport without it is skipped.
void NotifyMiniports(PcDevice* device, POWER_STATE state) {
    for (PMINIPORT miniport : RegisteredMiniports(device)) {
        PPOWERNOTIFY notify = nullptr;
        if (NT_SUCCESS(
                miniport->QueryInterface(IID_IPowerNotify, reinterpret_cast<PVOID*>(&notify))) &&
            notify) {
            notify->PowerChangeNotify(state);
            notify->Release();
        }
        miniport->Release();
    }
}

void AdapterPowerChange(PcDevice* device, POWER_STATE state) {
    if (PADAPTERPOWERMANAGEMENT power = ReferencePower(device)) {
        power->PowerChangeState(state);
        power->Release();
    }
}

// A device power change: leaving for a deeper state tells the miniports,
// then the adapter, then the device below; returning towards D0 goes the
// other way round, once the device below is back.
NTSTATUS ChangeDevicePower(PcDevice* device, PIRP irp, POWER_STATE state) {
    // A request for the current state tells nobody and simply goes down.
    if (state.DeviceState == device->powerState) {
        PoStartNextPowerIrp(irp);
        return PassDown(device, irp);
    }
    // A higher DeviceState is a deeper state. Worked example: for D0 to D3, the miniports, then
    // the adapter, hear of it before the IRP goes down. For D3 to D0, the device below must
    // succeed first; on failure powerState stays as it was.
    if (state.DeviceState > device->powerState) {
        NotifyMiniports(device, state);
        AdapterPowerChange(device, state);
        device->powerState = state.DeviceState;
        PoSetPowerState(device->fdo, DevicePowerState, state);
        PoStartNextPowerIrp(irp);
        return PassDown(device, irp);
    }
    NTSTATUS status = ForwardAndWait(device, irp);
    if (NT_SUCCESS(status)) {
        AdapterPowerChange(device, state);
        NotifyMiniports(device, state);
        device->powerState = state.DeviceState;
        PoSetPowerState(device->fdo, DevicePowerState, state);
    }
    PoStartNextPowerIrp(irp);
    return Complete(irp, status);
}

// One device set-power request at a time per device, as the power manager
// sends them: a request from another thread (the driver's own, while the
// power manager's is handled) waits for the one in progress.
NTSTATUS SetDevicePower(PcDevice* device, PIRP irp, POWER_STATE state) {
    // setPowerGate is a synchronization event that starts signalled. The wait takes it and the set
    // gives it back, so only one request at a time is inside.
    KeWaitForSingleObject(&device->setPowerGate, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = ChangeDevicePower(device, irp, state);
    KeSetEvent(&device->setPowerGate, IO_NO_INCREMENT, FALSE);
    return status;
}

// Without an adapter power interface the query succeeds. A veto is completed here, while success
// goes down.
NTSTATUS QueryDevicePower(PcDevice* device, PIRP irp, POWER_STATE state) {
    NTSTATUS status = STATUS_SUCCESS;
    if (PADAPTERPOWERMANAGEMENT power = ReferencePower(device)) {
        status = power->QueryPowerChangeState(state);
        power->Release();
    }
    PoStartNextPowerIrp(irp);
    if (!NT_SUCCESS(status)) return Complete(irp, status);
    return PassDown(device, irp);
}

NTSTATUS DispatchPower(PcDevice* device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.Power.Type == DevicePowerState) {
        POWER_STATE state = stack->Parameters.Power.State;
        // Only D0 to D3 are handled; any other state is passed down unchanged.
        bool valid = state.DeviceState >= PowerDeviceD0 && state.DeviceState <= PowerDeviceD3;
        if (stack->MinorFunction == IRP_MN_SET_POWER && valid)
            return SetDevicePower(device, irp, state);
        if (stack->MinorFunction == IRP_MN_QUERY_POWER && valid)
            return QueryDevicePower(device, irp, state);
    }
    // Every power path calls PoStartNextPowerIrp before it returns.
    PoStartNextPowerIrp(irp);
    return PassDown(device, irp);
}

// ---- Create, close, cleanup, device control -----------------------------

// A close cannot fail: a wave pin's close steps the pin down, a filter's
// frees the filter handle.
NTSTATUS DispatchClose(PIRP irp) {
    // The pin request's result is ignored, and the close always succeeds.
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (PinRequest* request = PinRequestFromFile(file))
        request->run();
    else if (PcFilter* filter = FilterFromFile(file))
        CloseFilter(filter);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchCleanup(PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    PinRequest* request = PinRequestFromFile(file);
    // For a pin, cleanup completes with whatever its request returns; for any other file it
    // succeeds.
    return Complete(irp, request != nullptr ? request->run() : STATUS_SUCCESS);
}

}  // namespace

// Returns null for a null FDO, for one without an extension, and for an extension without the
// magic, such as an FDO this code did not set up or one already removed.
PcDevice* DeviceFromFdo(PVOID fdo) {
    if (fdo == nullptr) return nullptr;
    auto* device = static_cast<PDEVICE_OBJECT>(fdo);
    if (device->DeviceExtension == nullptr) return nullptr;
    ExtensionHeader* header = Header(device);
    return header->magic == kExtensionMagic ? header->device : nullptr;
}

}  // namespace pcls

namespace {
// Devices are gone by the time a driver unloads (REMOVE deleted them).
VOID UnloadAdapterDriver(PDRIVER_OBJECT) {}
}  // namespace

// A failure from CheckCall is returned before anything is changed. Every major function is routed
// to PcDispatchIrp, and an unload routine the driver already set is kept.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(RegistryPathName);
    NTSTATUS status = pcls::CheckCall(sim::PcCall::InitializeAdapterDriver);
    if (!NT_SUCCESS(status)) return status;
    if (DriverObject == nullptr || AddDevice == nullptr) return STATUS_INVALID_PARAMETER;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    if (DriverObject->DriverUnload == nullptr) DriverObject->DriverUnload = UnloadAdapterDriver;
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i)
        DriverObject->MajorFunction[i] = PcDispatchIrp;
    return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects,
                            ULONG DeviceExtensionSize) {
    PAGED_CODE();
    NTSTATUS status = pcls::CheckCall(sim::PcCall::AddAdapterDevice);
    if (!NT_SUCCESS(status)) return status;
    // The extension must be at least PORT_CLASS_DEVICE_EXTENSION_SIZE, so the header fits at its
    // start.
    if (DriverObject == nullptr || PhysicalDeviceObject == nullptr || StartDevice == nullptr ||
        DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE)
        return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT fdo = nullptr;
    status = IoCreateDevice(DriverObject, DeviceExtensionSize, nullptr, FILE_DEVICE_KS,
                            FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
    // When the attach fails, the new FDO is deleted, so nothing is left behind.
    if (lower == nullptr) {
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    auto* device = new pcls::PcDevice();
    device->fdo = fdo;
    device->pdo = PhysicalDeviceObject;
    device->lower = lower;
    device->startDevice = StartDevice;
    device->maxObjects = MaxObjects;
    KeInitializeEvent(&device->setPowerGate, SynchronizationEvent, TRUE);
    auto* header = static_cast<pcls::ExtensionHeader*>(fdo->DeviceExtension);
    header->magic = pcls::kExtensionMagic;
    header->device = device;
    // Worked example: a lower stack size of 2 gives the FDO 3, one location for this driver.
    fdo->StackSize = CCHAR(lower->StackSize + 1);
    fdo->Flags |= DO_POWER_PAGABLE;
    // Initialization is cleared only after the header and the device are in place.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status) {
    UNREFERENCED_PARAMETER(DeviceObject);
    return pcls::Complete(Irp, Status);
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    pcls::PcDevice* device = pcls::DeviceFromFdo(DeviceObject);
    // An FDO with no valid header, for example after removal, has each IRP completed as an invalid
    // request.
    if (device == nullptr) return pcls::Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction) {
        case IRP_MJ_PNP: return pcls::DispatchPnp(device, Irp);
        case IRP_MJ_POWER: return pcls::DispatchPower(device, Irp);
        case IRP_MJ_CREATE: return pcls::Complete(Irp, pcls::OpenFilter(device, Irp));
        case IRP_MJ_CLOSE: return pcls::DispatchClose(Irp);
        case IRP_MJ_CLEANUP: return pcls::DispatchCleanup(Irp);
        case IRP_MJ_DEVICE_CONTROL: {
            NTSTATUS status = pcls::FilterDeviceControl(Irp);
            // A pending device-control IRP is not completed here; it is completed later.
            if (status == STATUS_PENDING) return status;
            return pcls::Complete(Irp, status);
        }
        case IRP_MJ_SYSTEM_CONTROL: return pcls::PassDown(device, Irp);
        default: return pcls::Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}
