// CIdleControl: idle timer and checks, the idle notification and its
// completion, the D2 and D0 requests, the IRP gate and the shutdown.
//
// Who frees the idle IRP: it is out with two references, one for its
// completion and one for a canceller. Whoever takes IdleIrp (by exchange,
// under IdleSpinLock) owns the right to touch it; the completion frees it
// at once when nobody took it, and otherwise the last of completion and
// canceller to drop its reference frees it. IdleRequestPending is cleared
// and IdleRequestDone set only after the IRP is freed.
#include "adapter/usb/selective_suspend.h"

#include <cstring>
#include <string>

#include "nt/ex.h"
#include "nt/rtl.h"
#include "nt/zw.h"

namespace {

constexpr LONGLONG kFirstCheck = -5LL * 10000000;  // relative, 100 ns units
constexpr LONG kCheckPeriodMs = 5000;
constexpr LONGLONG kGateWait = -500LL * 10000;

// Context of a queued idle check (16 bytes, tag "USBd").
struct IdleCheckContext {
    PIO_WORKITEM workItem;
    CIdleControl* control;
};
static_assert(sizeof(IdleCheckContext) == 16, "idle check context");

// Context of the D2 request made from the hub's callback (16 bytes).
struct LowPowerContext {
    CIdleControl* control;
    PKEVENT done;
};
static_assert(sizeof(LowPowerContext) == 16, "low power context");

}  // namespace

CIdleControl::CIdleControl(IIdleOwner* owner, CUsbTransport* transport)
    : m_Owner(owner),
      m_Transport(transport),
      m_IdleCallbackInfo(NULL),
      m_IdleIrp(NULL),
      m_IdleRequestPending(0),
      m_IdleIrpRefs(0),
      m_IdleTimerEnabled(0),
      m_Stopping(FALSE),
      m_PowerUpPending(FALSE),
      m_PendingChecks(0),
      m_SystemAsleep(FALSE),
      m_Removing(FALSE),
      m_LowPowerRequests(0),
      m_SuspendRequested(0) {
    // Everything Shutdown waits on is ready before anything can fail.
    KeInitializeSpinLock(&m_IdleSpinLock);
    KeInitializeEvent(&m_IdleRequestDone, NotificationEvent, TRUE);
    KeInitializeEvent(&m_PowerUpDone, NotificationEvent, TRUE);
    KeInitializeEvent(&m_IdleCheckDone, NotificationEvent, TRUE);
    KeInitializeEvent(&m_LowPowerDone, NotificationEvent, TRUE);
    KeInitializeTimerEx(&m_IdleTimer, NotificationTimer);
    KeInitializeDpc(&m_IdleDpc, IdleTimerDpc, this);
}

CIdleControl::~CIdleControl() { Shutdown(); }

void CIdleControl::Start(BOOLEAN initSucceeded) {
    PAGED_CODE();
    ULONG value = 0;
    ReadDeviceParameter(u"SelectiveSuspendEnabled", sizeof(value), &value);
    m_IdleTimerEnabled = value != 0;
    InterlockedExchange(&m_IdleIrpRefs, 0);
    m_Transport->ResetCounters();
    if (!initSucceeded || !m_IdleTimerEnabled) return;
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleSpinLock, &irql);
    if (!m_Stopping) ArmTimer();
    KeReleaseSpinLock(&m_IdleSpinLock, irql);
}

void CIdleControl::ArmTimer() {
    LARGE_INTEGER due;
    due.QuadPart = kFirstCheck;
    KeSetTimerEx(&m_IdleTimer, due, kCheckPeriodMs, &m_IdleDpc);
}

BOOLEAN CIdleControl::IsIdle() {
    // Read without a lock: a stale value only delays or cancels a request.
    return __atomic_load_n(m_Transport->InFlightCounter(), __ATOMIC_SEQ_CST) == 1 && m_Transport->BusyCount() == 0;
}

// ------------------------------------------------------------ checks

VOID CIdleControl::IdleTimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
    static_cast<CIdleControl*>(context)->QueueIdleCheck();
}

// DISPATCH_LEVEL: only allocates and queues.
void CIdleControl::QueueIdleCheck() {
    auto ctx = static_cast<IdleCheckContext*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(IdleCheckContext), kUsbTransportTag));
    if (ctx == NULL) return;
    KeAcquireSpinLockAtDpcLevel(&m_IdleSpinLock);
    const BOOLEAN stopping = m_Stopping;
    if (!stopping && m_PendingChecks++ == 0) KeClearEvent(&m_IdleCheckDone);
    KeReleaseSpinLockFromDpcLevel(&m_IdleSpinLock);
    if (stopping) {
        ExFreePoolWithTag(ctx, kUsbTransportTag);
        return;
    }
    ctx->control = this;
    ctx->workItem = IsIdle() ? IoAllocateWorkItem(m_Owner->IdleFdo()) : NULL;
    if (ctx->workItem != NULL) {
        IoQueueWorkItem(ctx->workItem, IdleCheckWorkItem, DelayedWorkQueue, ctx);
        return;
    }
    ExFreePoolWithTag(ctx, kUsbTransportTag);
    CheckDone();
}

VOID CIdleControl::IdleCheckWorkItem(PDEVICE_OBJECT, PVOID context) {
    auto ctx = static_cast<IdleCheckContext*>(context);
    CIdleControl* control = ctx->control;
    control->IdleCheck();
    IoFreeWorkItem(ctx->workItem);
    ExFreePoolWithTag(ctx, kUsbTransportTag);
    control->CheckDone();  // last touch of the adapter
}

void CIdleControl::IdleCheck() {
    if (IsIdle()) SubmitIdleRequest();
}

// IdleCheckDone is set when the last of overlapping checks has finished.
void CIdleControl::CheckDone() {
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleSpinLock, &irql);
    if (--m_PendingChecks == 0) KeSetEvent(&m_IdleCheckDone, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&m_IdleSpinLock, irql);
}

// ------------------------------------------------------------ the idle request

NTSTATUS CIdleControl::SubmitIdleRequest() {
    if (m_Owner->IdlePowerState() != PowerDeviceD0) return STATUS_POWER_STATE_INVALID;
    PDEVICE_OBJECT lower = m_Owner->IdleLowerDevice();
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleSpinLock, &irql);
    if (m_Stopping) {
        KeReleaseSpinLock(&m_IdleSpinLock, irql);
        return STATUS_DELETE_PENDING;
    }
    if (InterlockedExchange(&m_IdleRequestPending, 1) == 1) {
        KeReleaseSpinLock(&m_IdleSpinLock, irql);
        return STATUS_DEVICE_BUSY;
    }
    KeClearEvent(&m_IdleRequestDone);
    auto info = static_cast<PUSB_IDLE_CALLBACK_INFO>(ExAllocatePool(NonPagedPoolNx, sizeof(USB_IDLE_CALLBACK_INFO)));
    PIRP irp = IoAllocateIrp((CCHAR)(lower->StackSize + 1), FALSE);
    if (info == NULL || irp == NULL) {
        KeSetEvent(&m_IdleRequestDone, IO_NO_INCREMENT, FALSE);
        InterlockedExchange(&m_IdleRequestPending, 0);
        KeReleaseSpinLock(&m_IdleSpinLock, irql);
        if (info != NULL) ExFreePool(info);
        if (irp != NULL) IoFreeIrp(irp);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    info->IdleCallback = UsbIdleCallback;
    info->IdleContext = this;
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    next->Parameters.DeviceIoControl.Type3InputBuffer = info;
    next->Parameters.DeviceIoControl.InputBufferLength = sizeof(USB_IDLE_CALLBACK_INFO);
    IoSetCompletionRoutine(irp, IdleRequestCompletion, this, TRUE, TRUE, TRUE);
    m_IdleCallbackInfo = info;
    m_IdleIrp = irp;
    InterlockedExchange(&m_IdleIrpRefs, 2);
    KeReleaseSpinLock(&m_IdleSpinLock, irql);

    if (!IsIdle() || m_Owner->IdlePowerState() != PowerDeviceD0) {
        // Something started meanwhile. A canceller may already hold the IRP
        // (it was visible once the lock was dropped): free it only if it is
        // still ours, else drop our reference like a completion would.
        KeAcquireSpinLock(&m_IdleSpinLock, &irql);
        m_IdleCallbackInfo = NULL;
        auto mine = static_cast<PIRP>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_IdleIrp), NULL));
        KeReleaseSpinLock(&m_IdleSpinLock, irql);
        ExFreePool(info);
        if (mine != NULL)
            FinishIdleIrp(mine);
        else
            DropIdleIrpReference(irp);
        return STATUS_UNSUCCESSFUL;
    }
    if (m_IdleTimerEnabled) KeCancelTimer(&m_IdleTimer);  // no checks while the request is out
    return IoCallDriver(lower, irp);
}

NTSTATUS CIdleControl::IdleRequestCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    static_cast<CIdleControl*>(context)->OnIdleRequestComplete(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;  // the IRP is the driver's
}

// Up to DISPATCH_LEVEL.
void CIdleControl::OnIdleRequestComplete(PIRP irp) {
    // Whatever the hub's status: a device its callback put in D2 would
    // otherwise stay there until something else asks for D0 (not during a
    // system sleep or a removal: RequestPowerUp).
    if (InSuspendD2()) RequestPowerUp(FALSE);
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleSpinLock, &irql);
    PUSB_IDLE_CALLBACK_INFO info = m_IdleCallbackInfo;
    m_IdleCallbackInfo = NULL;
    auto mine = static_cast<PIRP>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_IdleIrp), NULL));
    // Re-armed here, under the lock Shutdown sets its flag under, and before
    // IdleRequestDone can let a teardown go on.
    if (m_IdleTimerEnabled && !m_Stopping) ArmTimer();
    KeReleaseSpinLock(&m_IdleSpinLock, irql);
    if (info != NULL) ExFreePool(info);
    if (mine != NULL || InterlockedDecrement(&m_IdleIrpRefs) == 0) FinishIdleIrp(irp);
}

void CIdleControl::CancelIdleRequest() { CancelIdleIrp(FALSE); }

void CIdleControl::CancelIdleIrp(BOOLEAN evenWhenIdle) {
    PIRP irp = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleSpinLock, &irql);
    if (evenWhenIdle || !IsIdle())
        irp = static_cast<PIRP>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_IdleIrp), NULL));
    KeReleaseSpinLock(&m_IdleSpinLock, irql);
    if (irp == NULL) return;
    IoCancelIrp(irp);
    DropIdleIrpReference(irp);
}

void CIdleControl::DropIdleIrpReference(PIRP irp) {
    if (InterlockedDecrement(&m_IdleIrpRefs) == 0) FinishIdleIrp(irp);
}

// The last holder of the idle IRP frees it. Only then may a new request
// start: IdleIrpRefs counts for one IRP at a time, and a canceller may
// still hold the old IRP after its completion has run.
void CIdleControl::FinishIdleIrp(PIRP irp) {
    IoFreeIrp(irp);
    InterlockedExchange(&m_IdleRequestPending, 0);
    KeSetEvent(&m_IdleRequestDone, IO_NO_INCREMENT, FALSE);  // the adapter may go from here on
}

// ------------------------------------------------------------ power requests

// The hub's callback, PASSIVE_LEVEL: asks for D2 and waits until the power
// IRP has completed.
VOID CIdleControl::UsbIdleCallback(PVOID context) { static_cast<CIdleControl*>(context)->RequestLowPowerState(); }

// Once Shutdown has begun the callback asks for nothing. The request is
// counted until its completion routine has run, and the adapter's change
// to D2 while it is counted marks selective suspend's D2.
void CIdleControl::RequestLowPowerState() {
    auto ctx = static_cast<LowPowerContext*>(ExAllocatePool(NonPagedPoolNx, sizeof(LowPowerContext)));
    if (ctx == NULL) return;
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleSpinLock, &irql);
    const BOOLEAN stopping = m_Stopping;
    if (!stopping && m_LowPowerRequests++ == 0) KeClearEvent(&m_LowPowerDone);
    KeReleaseSpinLock(&m_IdleSpinLock, irql);
    if (stopping) {
        ExFreePool(ctx);
        return;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    ctx->control = this;
    ctx->done = &done;
    POWER_STATE state;
    state.DeviceState = PowerDeviceD2;
    if (PoRequestPowerIrp(m_Owner->IdlePdo(), IRP_MN_SET_POWER, state, LowPowerDone, ctx, NULL) == STATUS_PENDING) {
        // Nothing of the adapter is touched after the wait: a teardown
        // may go on once the completion routine has run.
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        return;
    }
    ExFreePool(ctx);
    LowPowerFinished();
}

// Wakes the callback (its event lives on the callback's stack), then
// counts the request done: that is the last touch of the adapter.
VOID CIdleControl::LowPowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
    auto ctx = static_cast<LowPowerContext*>(context);
    CIdleControl* control = ctx->control;
    PKEVENT done = ctx->done;
    ExFreePool(ctx);
    KeSetEvent(done, IO_NO_INCREMENT, FALSE);
    control->LowPowerFinished();
}

void CIdleControl::LowPowerFinished() {
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleSpinLock, &irql);
    const BOOLEAN last = --m_LowPowerRequests == 0;
    KeReleaseSpinLock(&m_IdleSpinLock, irql);
    if (last) KeSetEvent(&m_LowPowerDone, IO_NO_INCREMENT, FALSE);
}

// The device is in the D2 that the callback's request made, unchanged
// since (not a D2 or D3 that the power manager chose for system sleep,
// stop or removal).
BOOLEAN CIdleControl::InSuspendD2() {
    return ReadNoFence(&m_SuspendRequested) != 0 && m_Owner->IdlePowerState() == PowerDeviceD2;
}

void CIdleControl::DeviceStateChanging(DEVICE_POWER_STATE state) {
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleSpinLock, &irql);
    InterlockedExchange(&m_SuspendRequested, state == PowerDeviceD2 && m_LowPowerRequests != 0);
    KeReleaseSpinLock(&m_IdleSpinLock, irql);
}

void CIdleControl::SystemPowerChange(SYSTEM_POWER_STATE state) {
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleSpinLock, &irql);
    if (state == PowerSystemWorking)
        m_SystemAsleep = FALSE;
    else if (state >= PowerSystemSleeping1 && state <= PowerSystemShutdown)
        m_SystemAsleep = TRUE;
    KeReleaseSpinLock(&m_IdleSpinLock, irql);
}

void CIdleControl::RemovalBegun() {
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleSpinLock, &irql);
    m_Removing = TRUE;
    KeReleaseSpinLock(&m_IdleSpinLock, irql);
}

// Asks for D0 unless a D0 request of ours is already in progress; PowerUpDone
// stays clear until it has completed. A request that fails leaves the
// device in D2, and the next request that wants the device asks again.
// Nothing asks while the system sleeps or once a removal has begun. The
// gate asks no more once Shutdown has begun (Shutdown then waits only for
// a request made before); the idle completion of a PnP stop still does,
// before Shutdown's wait for it. Up to DISPATCH_LEVEL.
void CIdleControl::RequestPowerUp(BOOLEAN fromGate) {
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleSpinLock, &irql);
    const BOOLEAN skip = m_PowerUpPending || m_SystemAsleep || m_Removing || (fromGate && m_Stopping);
    if (!skip) {
        m_PowerUpPending = TRUE;
        KeClearEvent(&m_PowerUpDone);
    }
    KeReleaseSpinLock(&m_IdleSpinLock, irql);
    if (skip) return;
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    // Only a request that was sent will signal: otherwise nobody would,
    // and every IRP would wait out the gate's time-out.
    if (PoRequestPowerIrp(m_Owner->IdlePdo(), IRP_MN_SET_POWER, state, PowerUpDone, this, NULL) != STATUS_PENDING)
        PowerUpFinished();
}

VOID CIdleControl::PowerUpDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
    static_cast<CIdleControl*>(context)->PowerUpFinished();
}

// The event is the last touch: once it is set, a teardown may free the
// adapter (Shutdown waits for it after every idle completion has run and
// once the gate asks for nothing more, so no newer request can clear it).
void CIdleControl::PowerUpFinished() {
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleSpinLock, &irql);
    m_PowerUpPending = FALSE;
    KeReleaseSpinLock(&m_IdleSpinLock, irql);
    KeSetEvent(&m_PowerUpDone, IO_NO_INCREMENT, FALSE);
}

// ------------------------------------------------------------ gate, shutdown

// Opening a handle and device-control requests need the device; close and
// cleanup only let go of it, and PnP requests go on without it.
BOOLEAN CIdleControl::WakesDevice(PIRP irp) {
    if (irp == NULL) return FALSE;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    return stack != NULL && (stack->MajorFunction == IRP_MJ_CREATE || stack->MajorFunction == IRP_MJ_DEVICE_CONTROL);
}

BOOLEAN CIdleControl::IsRemoval(PIRP irp) {
    PIO_STACK_LOCATION stack = irp != NULL ? IoGetCurrentIrpStackLocation(irp) : NULL;
    return stack != NULL && stack->MajorFunction == IRP_MJ_PNP &&
           (stack->MinorFunction == IRP_MN_REMOVE_DEVICE || stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL);
}

// A power request passes without waiting: the callback's D2 request is
// one, and it comes while the idle request is out.
BOOLEAN CIdleControl::PassPowerIrp(PIRP irp) {
    PIO_STACK_LOCATION stack = irp != NULL ? IoGetCurrentIrpStackLocation(irp) : NULL;
    if (stack == NULL || stack->MajorFunction != IRP_MJ_POWER) return FALSE;
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == SystemPowerState)
        SystemPowerChange(stack->Parameters.Power.State.SystemState);
    return TRUE;
}

NTSTATUS CIdleControl::PreprocessIrp(PIRP irp) {
    PAGED_CODE();
    if (PassPowerIrp(irp)) return STATUS_SUCCESS;
    // Before the cancel below: the completion of the cancelled idle
    // request must not ask for D0 on a device that is going away.
    if (IsRemoval(irp)) RemovalBegun();
    InterlockedIncrement(m_Transport->InFlightCounter());  // no longer idle: the cancel acts
    CancelIdleRequest();
    LARGE_INTEGER timeout;
    timeout.QuadPart = kGateWait;
    KeWaitForSingleObject(&m_IdleRequestDone, Executive, KernelMode, FALSE, &timeout);
    // With no idle request left whose completion would ask for D0, a
    // request that needs the device asks for it here.
    if (WakesDevice(irp) && ReadNoFence(&m_IdleRequestPending) == 0 && InSuspendD2()) RequestPowerUp(TRUE);
    timeout.QuadPart = kGateWait;
    KeWaitForSingleObject(&m_PowerUpDone, Executive, KernelMode, FALSE, &timeout);
    InterlockedDecrement(m_Transport->InFlightCounter());
    return STATUS_SUCCESS;  // the IRP goes on whether or not the waits timed out
}

void CIdleControl::Shutdown() {
    PAGED_CODE();
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleSpinLock, &irql);
    m_Stopping = TRUE;  // no re-arm, no new check, no new request
    KeReleaseSpinLock(&m_IdleSpinLock, irql);
    KeCancelTimer(&m_IdleTimer);
    KeFlushQueuedDpcs();  // a DPC of an earlier expiry has run (and counted its check)
    KeWaitForSingleObject(&m_IdleCheckDone, Executive, KernelMode, FALSE, NULL);
    CancelIdleIrp(TRUE);
    // The hub completes the idle request only after its callback has
    // returned, and the callback returns after its D2 request's completion
    // routine has woken it; a D0 request of the completion comes before
    // the completion ends.
    KeWaitForSingleObject(&m_IdleRequestDone, Executive, KernelMode, FALSE, NULL);
    KeWaitForSingleObject(&m_LowPowerDone, Executive, KernelMode, FALSE, NULL);
    KeWaitForSingleObject(&m_PowerUpDone, Executive, KernelMode, FALSE, NULL);
}

// ------------------------------------------------------------ registry

NTSTATUS CIdleControl::ReadDeviceParameter(PCWSTR valueName, ULONG size, PULONG out) {
    PAGED_CODE();
    PWCHAR ids = NULL;
    PKEY_BASIC_INFORMATION instance = NULL;
    NTSTATUS status = QueryHardwareIds(&ids);
    if (NT_SUCCESS(status)) status = QueryInstanceName(&instance);
    if (NT_SUCCESS(status)) {
        // The first ID ends at a ',' if it has one; the list goes on after it.
        PWCHAR second = ids + std::char_traits<WCHAR>::length(ids) + 1;
        for (PWCHAR c = ids; *c != 0; ++c)
            if (*c == u',') *c = 0;
        status = STATUS_OBJECT_NAME_NOT_FOUND;
        const PCWSTR roots[] = {u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum", u"\\Registry\\Machine\\Enum"};
        for (PWCHAR id = ids; *id != 0 && !NT_SUCCESS(status);
             id = id == ids ? second : id + std::char_traits<WCHAR>::length(id) + 1) {
            for (PCWSTR root : roots) {  // the older root only when the key is not under the first
                WCHAR path[512];
                if (!NT_SUCCESS(RtlStringCbPrintfW(path, sizeof(path), u"%s\\%s\\%s\\%s", root, id, instance->Name,
                                                   u"Device Parameters")))
                    continue;
                status = ReadFromKey(path, valueName, size, out);
                if (status != STATUS_OBJECT_PATH_NOT_FOUND) break;
                status = STATUS_OBJECT_NAME_NOT_FOUND;
            }
        }
    }
    if (instance != NULL) ExFreePoolWithTag(instance, kUsbTransportTag);
    if (ids != NULL) ExFreePoolWithTag(ids, kUsbTransportTag);
    return status;
}

// The PDO's hardware IDs (REG_MULTI_SZ, with two spare terminators), in
// PagedPool; the caller frees them.
NTSTATUS CIdleControl::QueryHardwareIds(PWCHAR* ids) {
    PDEVICE_OBJECT pdo = m_Owner->IdlePdo();
    ULONG length = 0;
    IoGetDeviceProperty(pdo, DevicePropertyHardwareID, 0, NULL, &length);
    *ids = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, length + 2 * sizeof(WCHAR), kUsbTransportTag));
    if (*ids == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(*ids, 0, length + 2 * sizeof(WCHAR));
    return IoGetDeviceProperty(pdo, DevicePropertyHardwareID, length, *ids, &length);
}

// The instance name: the name of the device's hardware-profile key, zero
// terminated, in PagedPool; the caller frees it.
NTSTATUS CIdleControl::QueryInstanceName(PKEY_BASIC_INFORMATION* instance) {
    HANDLE key = NULL;
    NTSTATUS status = IoOpenDeviceRegistryKey(m_Owner->IdlePdo(),
                                              PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE,
                                              KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) return status;
    ULONG needed = 0;
    ZwQueryKey(key, KeyBasicInformation, NULL, 0, &needed);
    *instance = static_cast<PKEY_BASIC_INFORMATION>(
        ExAllocatePoolWithTag(PagedPool, needed + sizeof(WCHAR), kUsbTransportTag));
    status = *instance == NULL ? STATUS_INSUFFICIENT_RESOURCES
                               : ZwQueryKey(key, KeyBasicInformation, *instance, needed, &needed);
    if (NT_SUCCESS(status)) (*instance)->Name[(*instance)->NameLength / sizeof(WCHAR)] = 0;
    ZwClose(key);
    return status;
}

// STATUS_OBJECT_PATH_NOT_FOUND when the key does not open; the value's
// status otherwise.
NTSTATUS CIdleControl::ReadFromKey(PCWSTR path, PCWSTR valueName, ULONG size, PULONG out) {
    UNICODE_STRING keyName, name;
    RtlInitUnicodeString(&keyName, path);
    RtlInitUnicodeString(&name, valueName);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return STATUS_OBJECT_PATH_NOT_FOUND;
    ULONG needed = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, NULL, 0, &needed);
    PKEY_VALUE_PARTIAL_INFORMATION value = NULL;
    if (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW) {
        value = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, needed, kUsbTransportTag));
        status = value == NULL ? STATUS_INSUFFICIENT_RESOURCES
                               : ZwQueryValueKey(key, &name, KeyValuePartialInformation, value, needed, &needed);
    }
    if (NT_SUCCESS(status)) {
        if (value->DataLength <= sizeof(ULONG) && value->DataLength <= size)
            std::memcpy(out, value->Data, value->DataLength);
        else
            status = STATUS_OBJECT_NAME_NOT_FOUND;  // too long to be this value
    }
    if (value != NULL) ExFreePoolWithTag(value, kUsbTransportTag);
    ZwClose(key);
    return status;
}
