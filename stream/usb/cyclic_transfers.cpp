// The machinery every USB stream shares: set-up (callback object, worker
// thread, limiter, format entries), the states and their operations (Open's
// frame, Run, Stop, Close), the ten transfer contexts, the completion
// tail, the worker thread and the recovery of a failed transfer.
//
// States change by interlocked exchange under m_Lock. While RUNNING the
// completions resubmit from DISPATCH_LEVEL; a failed transfer sets
// STREAM_ACTION_RECOVER, which stops resubmission, and kicks the worker,
// which waits for the stream to drain before it recovers.
#include <cstring>

#include "nt/dbg.h"
#include "nt/ob.h"
#include "nt/ps.h"
#include "nt/rtl.h"
#include "nt/zw.h"
#include "stream/usb/cyclic_control.h"
#include "topology/unit_base.h"

namespace {

void WaitForever(PKEVENT event) { KeWaitForSingleObject(event, Executive, KernelMode, FALSE, NULL); }

void DelayMilliseconds(LONG ms) {
    LARGE_INTEGER interval;
    // KeDelayExecutionThread counts in 100-nanosecond units, and a negative value means an
    // interval relative to now: 100 ms becomes -1,000,000.
    interval.QuadPart = -(LONGLONG)ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

}  // namespace

CCyclicControl::CCyclicControl(PUNKNOWN outer, ULONG interfaceNumber, ULONG terminalId)
    : CStreamEngine(outer, interfaceNumber) {
    m_nTerminalId = terminalId;
    // An empty list head points at itself; AddFormat appends before the head, and the destructor
    // and FindAlternateSetting stop when they reach it again.
    m_FormatList.Flink = m_FormatList.Blink = &m_FormatList;
    // The idle event starts signaled because no transfer is outstanding, so a WaitForIdle before
    // the first submit returns at once.
    KeInitializeEvent(&m_IdleEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&m_TerminateEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_ThreadDoneEvent, NotificationEvent, FALSE);
    // The kick event is a synchronization event, so each wake of the worker consumes one signal,
    // and several kicks before it wakes collapse into one.
    KeInitializeEvent(&m_KickEvent, SynchronizationEvent, FALSE);
    KeInitializeSpinLock(&m_SubmitLock);
    KeInitializeSpinLock(&m_SlotLock);
    KeInitializeSpinLock(&m_IdleLock);
    // m_nTransfers bounds both Run's and Restart's initial submit loops and the slots ClaimSlot
    // searches. m_nFramesPerTransfer is the step between explicit start frames in SendTransfer.
    m_nTransfers = CYCLIC_TRANSFER_SLOTS;
    m_nFramesPerTransfer = 10;
}

CCyclicControl::~CCyclicControl() {
    // Entries are unlinked from the head one at a time. Blink is not kept up during the walk and
    // is set back to the head once the list is empty.
    while (m_FormatList.Flink != &m_FormatList) {
        PLIST_ENTRY entry = m_FormatList.Flink;
        m_FormatList.Flink = entry->Flink;
        ExFreePoolWithTag(CONTAINING_RECORD(entry, CYCLIC_FORMAT_ENTRY, Link), CYCLIC_CLIENT_TAG);
    }
    m_FormatList.Blink = &m_FormatList;
    // The worker is stopped before anything it touches is freed, since StreamThread takes m_Lock
    // and submits or recovers transfers.
    StopWorker();
    // A stream its clients left open is closed without touching the device.
    if (m_bLookasidesReady) {
        FreeTransfers();
        DeleteLookasides();
    }
    if (m_pRing) ExFreePool(m_pRing);
    m_pRing = NULL;
    if (m_pInterfaceInfo) ExFreePoolWithTag(m_pInterfaceInfo, CYCLIC_URB_TAG);
    m_pInterfaceInfo = NULL;
    // This drops the reference ExCreateCallback gave in Init; the pointer is cleared so it is
    // released only once.
    if (m_pCyclicCallback) ObDereferenceObject(m_pCyclicCallback);
    m_pCyclicCallback = NULL;
    if (m_pLimiter) {
        m_pLimiter->FreeBuffers();
        delete m_pLimiter;
        m_pLimiter = NULL;
    }
}

NTSTATUS CCyclicControl::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (out == NULL) return STATUS_INVALID_PARAMETER;
    // IUnknown and IStreamEngine resolve to the same pointer. Any other iid goes to
    // RefuseInterface.
    if (iid == IID_IUnknown || iid == IID_IStreamEngine)
        return ReturnInterface(static_cast<IStreamEngine*>(this), out);
    if (iid == IID_ICyclicControl) return ReturnInterface(static_cast<ICyclicControl*>(this), out);
    if (iid == IID_IDrmContentForward) return ReturnInterface(static_cast<IDrmContentForward*>(this), out);
    return RefuseInterface(out);
}

VOID CCyclicControl::StopWorker() {
    // The flag keeps a second call, or a call after a failed Init, from waiting on an event no
    // thread will ever set.
    if (!m_bThreadStarted) return;
    // The terminate event is a notification event, so it stays set until the worker's wait sees
    // it. The worker sets the done event as its last act.
    KeSetEvent(&m_TerminateEvent, IO_NO_INCREMENT, FALSE);
    WaitForever(&m_ThreadDoneEvent);
    m_bThreadStarted = FALSE;
}

// This is the static entry that PsCreateSystemThread needs; the context is the object itself.
VOID CCyclicControl::ThreadStart(PVOID context) { static_cast<CCyclicControl*>(context)->StreamThread(); }

NTSTATUS CCyclicControl::Init(ULONG isCapture, PUNKNOWN device) {
    NTSTATUS status = CStreamEngine::Init(isCapture);
    if (!NT_SUCCESS(status)) return status;
    WCHAR nameBuffer[49];
    // Embedding this object's address makes the callback name distinct for each stream.
    // ExCreateCallback is then asked to create the object and to allow multiple callbacks.
    RtlStringCbPrintfW(nameBuffer, sizeof(nameBuffer), u"\\Callback\\CyclicControlAddr%p", this);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, nameBuffer);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, NULL, NULL);
    status = ExCreateCallback(&m_pCyclicCallback, &attributes, TRUE, TRUE);
    if (!NT_SUCCESS(status)) {
        m_pCyclicCallback = NULL;
        return status;
    }
    HANDLE thread = NULL;
    OBJECT_ATTRIBUTES threadAttributes;
    InitializeObjectAttributes(&threadAttributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    // The worker starts at once but only waits for a kick or for termination, and both kick paths
    // run only while the stream is RUNNING. So m_pDevice being set further down is reached before
    // the worker needs it.
    status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, &threadAttributes, NULL, NULL, ThreadStart, this);
    if (!NT_SUCCESS(status)) {
        // On thread failure the callback reference is dropped and cleared, so the destructor does
        // not release it a second time.
        ObDereferenceObject(m_pCyclicCallback);
        m_pCyclicCallback = NULL;
        return status;
    }
    m_bThreadStarted = TRUE;
    PVOID object = NULL;
    // The handle is turned into a thread object only to set its priority. Closing the handle
    // afterwards does not stop the thread.
    if (NT_SUCCESS(ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, NULL))) {
        KeSetPriorityThread((PKTHREAD)object, HIGH_PRIORITY);
        KeSetPriorityThread((PKTHREAD)object, 24);
        ObDereferenceObject(object);
    }
    ZwClose(thread);
    m_pDevice = device;
    SetDeviceGone(FALSE);

    // The stream limiter is optional: without memory the stream has none.
    m_pLimiter = new (NonPagedPoolNx, CYCLIC_CLIENT_TAG) CLimiter();
    // Only a result of 1 from AllocateBuffers keeps the limiter. Any other result, or a failed
    // new, leaves m_pLimiter NULL, and Run, Stop and the destructor all check for that.
    if (m_pLimiter && m_pLimiter->AllocateBuffers() == 1) {
        m_pLimiter->SetMode(0);
        m_pLimiter->SetMakeupGain(1.0f);
        m_pLimiter->SetThreshold(1.0f);
    } else if (m_pLimiter) {
        m_pLimiter->FreeBuffers();
        delete m_pLimiter;
        m_pLimiter = NULL;
    }
    // A missing limiter does not fail Init.
    return STATUS_SUCCESS;
}

NTSTATUS CCyclicControl::AddFormat(const WAVEFORMATEXTENSIBLE* format, UCHAR alternateSetting) {
    // The entry is allocated before the base AddFormat, so a failed allocation leaves the base's
    // formats unchanged. A refused format frees the entry.
    auto* entry = (PCYCLIC_FORMAT_ENTRY)ExAllocatePoolWithTag(PagedPool, sizeof(CYCLIC_FORMAT_ENTRY),
                                                              CYCLIC_CLIENT_TAG);
    if (entry == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = CStreamEngine::AddFormat(format);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(entry, CYCLIC_CLIENT_TAG);
        return status;
    }
    entry->AlternateSetting = alternateSetting;
    memcpy(&entry->Format, format, sizeof(entry->Format));
    // The entry is appended at the tail, so FindAlternateSetting's first match is the earliest
    // matching format added.
    entry->Link.Flink = &m_FormatList;
    entry->Link.Blink = m_FormatList.Blink;
    m_FormatList.Blink->Flink = &entry->Link;
    m_FormatList.Blink = &entry->Link;
    return STATUS_SUCCESS;
}

NTSTATUS CCyclicControl::FindUnitById(ULONG id, IUacUnit** unit) {
    if (unit == NULL) return STATUS_INVALID_PARAMETER;
    *unit = NULL;
    // There is no break, so when several units share the id the last one wins. A unit whose
    // GetUnit call fails is skipped.
    for (ULONG i = 0; i < GetUnitCount(); i++) {
        IUacUnit* candidate = NULL;
        if (NT_SUCCESS(GetUnit(i, &candidate)) && candidate->GetId() == id) *unit = candidate;
    }
    return *unit ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CCyclicControl::FindAlternateSetting(const WAVEFORMATEX* format, PULONG alternateSetting) {
    if (alternateSetting == NULL || format == NULL) return STATUS_INVALID_PARAMETER;
    // The first entry that StreamFormatMatches accepts gives the setting. When nothing matches,
    // *alternateSetting is left untouched.
    for (PLIST_ENTRY e = m_FormatList.Flink; e != &m_FormatList; e = e->Flink) {
        auto* entry = CONTAINING_RECORD(e, CYCLIC_FORMAT_ENTRY, Link);
        if (!StreamFormatMatches(&entry->Format, format)) continue;
        *alternateSetting = entry->AlternateSetting;
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

ULONG CCyclicControl::GetCurrentFrame() {
    // This returns 0 when no USB device interface can be acquired.
    ULONG frame = 0;
    IUsbAudioDevice* device = AcquireUsbDevice();
    if (device) {
        device->GetCurrentFrameNumber(&frame);
        device->Release();
    }
    return frame;
}

// ---- transfer contexts -------------------------------------------------------------

NTSTATUS CCyclicControl::AllocateTransfer(PUSB_TRANSFER_CONTEXT* context) {
    *context = NULL;
    // The context, buffer and URB come from the three lookaside lists that OpenStream sized. The
    // context is zeroed first so that RecycleTransfer's NULL checks hold when only part of the
    // allocation succeeds.
    auto* ctx = (PUSB_TRANSFER_CONTEXT)ExAllocateFromNPagedLookasideList(&m_ContextLookaside);
    if (ctx == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    memset(ctx, 0, sizeof(*ctx));
    ctx->Owner = this;
    ctx->Buffer = (PUCHAR)ExAllocateFromNPagedLookasideList(&m_BufferLookaside);
    ctx->Urb = (PURB)ExAllocateFromNPagedLookasideList(&m_UrbLookaside);
    IUsbAudioDevice* device = AcquireUsbDevice();
    if (device) {
        ctx->Irp = device->AllocateIrp();
        device->Release();
    }
    // If any piece is missing, RecycleTransfer frees whichever pieces were obtained, and *context
    // stays NULL.
    if (ctx->Buffer == NULL || ctx->Urb == NULL || ctx->Irp == NULL) {
        RecycleTransfer(ctx);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The IRP starts with the same status that ReturnSlot's IoReuseIrp gives it each time it is
    // reused.
    ctx->Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    *context = ctx;
    return STATUS_SUCCESS;
}

PUSB_TRANSFER_CONTEXT CCyclicControl::ClaimTransfer() {
    return ClaimSlot(&m_SlotLock, m_FreeTransfers, m_BusyTransfers);
}

VOID CCyclicControl::ReturnTransfer(PUSB_TRANSFER_CONTEXT context) {
    ReturnSlot(&m_SlotLock, m_FreeTransfers, m_BusyTransfers, context);
}

// The first free context among the first m_nTransfers slots, its busy
// slot taken by compare-exchange.
PUSB_TRANSFER_CONTEXT CCyclicControl::ClaimSlot(PKSPIN_LOCK lock, PUSB_TRANSFER_CONTEXT* freeSlots,
                                                PUSB_TRANSFER_CONTEXT* busySlots) {
    PUSB_TRANSFER_CONTEXT claimed = NULL;
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    // The search is bounded by both m_nTransfers and the array size. For example, with slots 0 and
    // 1 busy and slot 2 free, the call returns context 2 and empties free slot 2.
    for (ULONG i = 0; i < m_nTransfers && i < CYCLIC_TRANSFER_SLOTS; i++) {
        PUSB_TRANSFER_CONTEXT ctx = freeSlots[i];
        if (ctx == NULL) continue;
        // A slot whose busy entry is already set is skipped, so one context is never claimed
        // twice.
        if (InterlockedCompareExchangePointer((PVOID volatile*)&busySlots[i], ctx, NULL) != NULL) continue;
        freeSlots[i] = NULL;
        claimed = ctx;
        break;
    }
    KeReleaseSpinLock(lock, irql);
    return claimed;
}

// The IRP is made ready before the context is published as free: once it
// is, another processor's SubmitTransfer may claim it and send the IRP.
VOID CCyclicControl::ReturnSlot(PKSPIN_LOCK lock, PUSB_TRANSFER_CONTEXT* freeSlots, PUSB_TRANSFER_CONTEXT* busySlots,
                                PUSB_TRANSFER_CONTEXT context) {
    IoReuseIrp(context->Irp, STATUS_NOT_SUPPORTED);
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    // context->Index was set in OpenStream to the context's array position, so it goes back to the
    // slot it was claimed from.
    freeSlots[context->Index] = context;
    InterlockedExchangePointer((PVOID volatile*)&busySlots[context->Index], NULL);
    KeReleaseSpinLock(lock, irql);
}

VOID CCyclicControl::RecycleTransfer(PUSB_TRANSFER_CONTEXT context) {
    if (context->Buffer) ExFreeToNPagedLookasideList(&m_BufferLookaside, context->Buffer);
    if (context->Urb) ExFreeToNPagedLookasideList(&m_UrbLookaside, context->Urb);
    if (context->Irp) IoFreeIrp(context->Irp);
    ExFreeToNPagedLookasideList(&m_ContextLookaside, context);
}

// The contexts leave their slots under the slot lock, which a completion
// returning its context holds too; they are freed after it is released.
// No completion returns one now in practice: Close frees only an OPENED
// stream under m_Lock; whoever made it OPENED under that lock had sent no
// transfer yet (Open) or waited for idle before letting go of it (Stop, a
// failed Run); and each completion returns its context before
// TransferDone, which WaitForIdle waits for under m_IdleLock.
VOID CCyclicControl::RecycleSlots(PKSPIN_LOCK lock, PUSB_TRANSFER_CONTEXT* freeSlots) {
    // The slots are copied and emptied under the spin lock, and the freeing (IoFreeIrp and the
    // lookaside frees) happens after it is released. Only contexts sitting in free slots are
    // recycled.
    PUSB_TRANSFER_CONTEXT taken[CYCLIC_TRANSFER_SLOTS];
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    for (ULONG i = 0; i < CYCLIC_TRANSFER_SLOTS; i++) {
        taken[i] = freeSlots[i];
        freeSlots[i] = NULL;
    }
    KeReleaseSpinLock(lock, irql);
    for (ULONG i = 0; i < CYCLIC_TRANSFER_SLOTS; i++)
        if (taken[i] != NULL) RecycleTransfer(taken[i]);
}

NTSTATUS CCyclicControl::FreeTransfers() {
    RecycleSlots(&m_SlotLock, m_FreeTransfers);
    return STATUS_SUCCESS;
}

VOID CCyclicControl::DeleteLookasides() {
    // The flag stops a second delete. The contexts must already be back in these lists, which is
    // why FreeTransfers runs before this.
    if (!m_bLookasidesReady) return;
    ExDeleteNPagedLookasideList(&m_UrbLookaside);
    ExDeleteNPagedLookasideList(&m_BufferLookaside);
    ExDeleteNPagedLookasideList(&m_ContextLookaside);
    m_bLookasidesReady = FALSE;
}

// ---- Open's frame ---------------------------------------------------------------------

NTSTATUS CCyclicControl::OpenStream(PCYCLIC_CLIENT client, PULONG frameNumber) {
    // The whole open runs under m_Lock, so the state checks and allocations below cannot
    // interleave with Run, Stop, Close or the worker.
    CMutexScope lock(m_Lock);
    if (client == NULL) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = FindFormat(&client->Format.Format);
    if (!NT_SUCCESS(status)) return status;
    ULONG alternate = 0;
    if (!NT_SUCCESS(FindAlternateSetting(&client->Format.Format, &alternate))) return STATUS_INVALID_PARAMETER;
    // Only a closed stream opens; a running one stays as it is.
    if (StreamState() != STREAM_STATE_CLOSED) return STATUS_INSUFFICIENT_RESOURCES;
    // Geometry is computed before the lookaside lists, whose entry sizes m_nUrbBytes and
    // m_nDataBytes are read right after.
    status = ComputeGeometry(client, (UCHAR)alternate);
    if (!NT_SUCCESS(status)) return status;
    // The compare-exchange claims the CLOSED-to-OPENED transition itself. If the state changed
    // after the check above, the open fails without allocating anything.
    if (InterlockedCompareExchange(&m_StreamState, STREAM_STATE_OPENED, STREAM_STATE_CLOSED) != STREAM_STATE_CLOSED)
        return STATUS_INSUFFICIENT_RESOURCES;
    ExInitializeNPagedLookasideList(&m_UrbLookaside, NULL, NULL, POOL_NX_ALLOCATION, m_nUrbBytes, CYCLIC_URB_TAG, 0);
    ExInitializeNPagedLookasideList(&m_BufferLookaside, NULL, NULL, POOL_NX_ALLOCATION, m_nDataBytes,
                                    CYCLIC_URB_TAG, 0);
    ExInitializeNPagedLookasideList(&m_ContextLookaside, NULL, NULL, POOL_NX_ALLOCATION,
                                    sizeof(USB_TRANSFER_CONTEXT), CYCLIC_URB_TAG, 0);
    m_bLookasidesReady = TRUE;
    // Allocation stops at the first failure. Each context records its slot index for ReturnSlot
    // and OnTransferComplete.
    for (ULONG i = 0; i < CYCLIC_TRANSFER_SLOTS && NT_SUCCESS(status); i++) {
        status = AllocateTransfer(&m_FreeTransfers[i]);
        if (NT_SUCCESS(status)) m_FreeTransfers[i]->Index = i;
    }
    if (NT_SUCCESS(status)) status = AllocateStreamBlocks();
    if (NT_SUCCESS(status)) status = SelectAlternateSetting((UCHAR)alternate, client);
    // Any failure undoes the open in reverse order. Contexts go back to the lookasides before
    // those are deleted, and the state returns to CLOSED.
    if (!NT_SUCCESS(status)) {
        FreeTransfers();
        DeleteLookasides();
        if (m_pRing) ExFreePool(m_pRing);
        m_pRing = NULL;
        ExchangeState(STREAM_STATE_CLOSED);
        return status;
    }
    ResetStreamCounters();
    InterlockedExchange(&m_nOutstanding, 0);
    // The caller gets the bus frame number at open, or 0 without a device.
    if (frameNumber) *frameNumber = GetCurrentFrame();
    return STATUS_SUCCESS;
}

// ---- Run, Stop, Close ---------------------------------------------------------------------

NTSTATUS CCyclicControl::Run(ULONG startFrame, BOOLEAN useStartFrame) {
    CMutexScope lock(m_Lock);
    if (StreamState() != STREAM_STATE_OPENED) return STATUS_UNSUCCESSFUL;
    if (m_pLimiter) m_pLimiter->SetFormat(&m_CurrentWaveFormat);
    // A leftover RECOVER or RESUBMIT from an earlier run is cleared, so the first completions of
    // this run resubmit.
    InterlockedExchange(&m_PendingAction, STREAM_ACTION_NONE);
    m_nNextStartFrame = startFrame;
    m_bUseStartFrame = useStartFrame;
    KeClearEvent(&m_KickEvent);
    // RUNNING is set before any submit, so completions that arrive during this loop already see
    // IsRunning.
    ExchangeState(STREAM_STATE_RUNNING);
    POSITION pos = m_pDspNodes ? m_pDspNodes->GetHeadPosition() : NULL;
    PVOID node = NULL;
    // The first DSP node that refuses the format ends the loop, but Run carries on.
    while (pos && m_pDspNodes->GetNext(pos, &node))
        if (!NT_SUCCESS(static_cast<IDspNode*>(node)->SetFormat(&m_CurrentWaveFormat))) break;
    NTSTATUS status = STATUS_SUCCESS;
    // Up to m_nTransfers submits are made, stopping at the first failure. STATUS_BUFFER_TOO_SMALL
    // ends the loop but still counts as success.
    for (ULONG i = 0; i < m_nTransfers && NT_SUCCESS(status); i++) status = SubmitTransfer();
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_TOO_SMALL) return STATUS_SUCCESS;
    // On any other failure, Run waits for the transfers already sent to complete before returning
    // to OPENED, which Close requires.
    WaitForIdle();
    ExchangeState(STREAM_STATE_OPENED);
    return status;
}

NTSTATUS CCyclicControl::Stop() {
    CMutexScope lock(m_Lock);
    if (StreamState() != STREAM_STATE_RUNNING) return STATUS_UNSUCCESSFUL;
    // Leaving RUNNING first makes the completions stop resubmitting. Only then does Stop wait for
    // the ones in flight.
    ExchangeState(STREAM_STATE_OPENED);
    WaitForIdle();
    NTSTATUS status = STATUS_SUCCESS;
    POSITION pos = m_pDspNodes ? m_pDspNodes->GetHeadPosition() : NULL;
    PVOID node = NULL;
    while (pos && m_pDspNodes->GetNext(pos, &node)) {
        status = static_cast<IDspNode*>(node)->Flush();
        if (!NT_SUCCESS(status)) break;
    }
    if (m_pLimiter) m_pLimiter->Reset();
    return status;
}

NTSTATUS CCyclicControl::Close() {
    CMutexScope lock(m_Lock);
    if (StreamState() != STREAM_STATE_OPENED) return STATUS_INVALID_PARAMETER;
    // The interface goes back to setting 0 before the transfers are freed. Its status is kept, but
    // the teardown continues whatever it is.
    NTSTATUS status = SelectAlternateSetting(0, NULL);
    FreeTransfers();
    ExchangeState(STREAM_STATE_CLOSED);
    DeleteLookasides();
    if (m_pRing) ExFreePool(m_pRing);
    m_pRing = NULL;
    if (m_pInterfaceInfo) ExFreePoolWithTag(m_pInterfaceInfo, CYCLIC_URB_TAG);
    m_pInterfaceInfo = NULL;
    // A failed select is not reported when the device is already marked gone.
    if (!NT_SUCCESS(status) && DeviceGone()) status = STATUS_SUCCESS;
    return status;
}

NTSTATUS CCyclicControl::AbortPipe() {
    // Without interface information there is no pipe handle to abort.
    if (m_pInterfaceInfo == NULL) return STATUS_INVALID_DEVICE_STATE;
    IUsbAudioDevice* device = AcquireUsbDevice();
    if (device == NULL) return STATUS_UNSUCCESSFUL;
    URB urb = {};
    UsbBuildPipeRequest(&urb, URB_FUNCTION_ABORT_PIPE, DataPipeHandle());
    NTSTATUS status = device->SubmitUrbSync(&urb);
    device->Release();
    return status;
}

NTSTATUS CCyclicControl::ResetAlternateSetting() { return SelectAlternateSetting(0, NULL); }

// ---- transfers in flight -------------------------------------------------------------------

PUSB_TRANSFER_CONTEXT CCyclicControl::BeginTransfer(ULONG transferFlags, ULONG packets) {
    // This returns NULL when every one of the first m_nTransfers slots is busy.
    PUSB_TRANSFER_CONTEXT ctx = ClaimTransfer();
    if (ctx == NULL) return NULL;
    // The whole URB, m_nUrbBytes as sized for the lookaside, is cleared, and the header length
    // matches that size.
    memset(ctx->Urb, 0, m_nUrbBytes);
    auto& iso = ctx->Urb->UrbIsochronousTransfer;
    iso.Hdr.Length = (USHORT)m_nUrbBytes;
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = DataPipeHandle();
    // Without an explicit start frame, the ASAP flag lets the bus schedule the transfer.
    iso.TransferFlags = transferFlags | (m_bUseStartFrame ? 0 : USBD_START_ISO_TRANSFER_ASAP);
    iso.TransferBuffer = ctx->Buffer;
    iso.NumberOfPackets = packets;
    return ctx;
}

VOID CCyclicControl::FillBuffer(PUSB_TRANSFER_CONTEXT ctx, ULONG bytes) {
    ctx->Urb->UrbIsochronousTransfer.TransferBufferLength = bytes;
    // Whatever the owner does not fill goes out as silence.
    memset(ctx->Buffer, 0, bytes);
    // The buffer is published before ProcessData runs on it.
    PublishBuffer(CYCLIC_MSG_RENDER_FILL, ctx->Buffer, bytes);
    ProcessData(ctx->Buffer, bytes);
    ctx->Length = bytes;
}

NTSTATUS CCyclicControl::FillAndSend(PUSB_TRANSFER_CONTEXT ctx, ULONG bytes) {
    FillBuffer(ctx, bytes);
    return SendTransfer(ctx);
}

NTSTATUS CCyclicControl::SendTransfer(PUSB_TRANSFER_CONTEXT ctx) {
    auto& iso = ctx->Urb->UrbIsochronousTransfer;
    iso.StartFrame = 0;
    if (m_bUseStartFrame) {
        // Explicit start frames advance by m_nFramesPerTransfer. Starting at 1000 with 10 frames,
        // successive transfers get 1000, 1010 and 1020.
        iso.StartFrame = m_nNextStartFrame;
        m_nNextStartFrame += m_nFramesPerTransfer;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(ctx->Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = ctx->Urb;
    // The completion runs on success, error and cancel alike, so every IRP that is sent reaches
    // TransferDone.
    IoSetCompletionRoutine(ctx->Irp, TransferCompletionRoutine, ctx, TRUE, TRUE, TRUE);
    IUsbAudioDevice* device = AcquireUsbDevice();
    if (device == NULL) {
        // Without a device, the context goes back before TransferStarted, so the outstanding count
        // is not raised for an IRP that was never sent.
        ReturnTransfer(ctx);
        return STATUS_UNSUCCESSFUL;
    }
    // The transfer is counted before the IRP goes down, because its completion may run on another
    // processor before CallLowerDriver returns.
    TransferStarted();
    NTSTATUS status = device->CallLowerDriver(ctx->Irp);
    device->Release();
    return status;
}

NTSTATUS CCyclicControl::TransferCompletionRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* ctx = static_cast<PUSB_TRANSFER_CONTEXT>(context);
    return ctx->Owner->OnTransferComplete(device, irp, ctx);
}

// Without the lock, a completion that took the count to 0 could set the
// event after a submit on another processor had taken it back to 1 and
// cleared it: Stop and Close would then go on while that transfer is out,
// and its context would come back into a slot array already freed.
VOID CCyclicControl::TransferStarted() {
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleLock, &irql);
    // Only the step from 0 to 1 clears the idle event.
    if (InterlockedIncrement(&m_nOutstanding) == 1) KeClearEvent(&m_IdleEvent);
    KeReleaseSpinLock(&m_IdleLock, irql);
}

VOID CCyclicControl::TransferDone() {
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleLock, &irql);
    // Only the step down to 0 sets it.
    if (InterlockedDecrement(&m_nOutstanding) == 0) KeSetEvent(&m_IdleEvent, IO_SOUND_INCREMENT, FALSE);
    KeReleaseSpinLock(&m_IdleLock, irql);
}

// The last completion sets the event while it still holds m_IdleLock: the
// waiter takes the lock once more, so it goes on (and may free the stream)
// only after that completion has let go of it.
VOID CCyclicControl::WaitForIdle() {
    WaitForever(&m_IdleEvent);
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleLock, &irql);
    KeReleaseSpinLock(&m_IdleLock, irql);
}

VOID CCyclicControl::KickRecovery() {
    // Only the first RECOVER signals the worker; repeated failures before it runs add no extra
    // kicks.
    if (InterlockedExchange(&m_PendingAction, STREAM_ACTION_RECOVER) != STREAM_ACTION_RECOVER)
        KeSetEvent(&m_KickEvent, IO_SOUND_INCREMENT, FALSE);
}

NTSTATUS CCyclicControl::FinishTransfer(PUSB_TRANSFER_CONTEXT ctx, NTSTATUS irpStatus, USBD_STATUS urbStatus) {
    // The context goes back first, so an inline resubmit can claim it, and TransferDone comes
    // last.
    ReturnTransfer(ctx);
    if (IsRunning() && irpStatus != STATUS_CANCELLED) {
        if (NT_SUCCESS(irpStatus) && USBD_SUCCESS(urbStatus)) {
            // Changing NONE to RESUBMIT claims the right to resubmit. The action is set back to
            // NONE and the resubmit happens inline at DISPATCH_LEVEL. If RECOVER is pending, the
            // exchange fails and nothing is resubmitted.
            if (InterlockedCompareExchange(&m_PendingAction, STREAM_ACTION_RESUBMIT, STREAM_ACTION_NONE) ==
                STREAM_ACTION_NONE) {
                InterlockedCompareExchange(&m_PendingAction, STREAM_ACTION_NONE, STREAM_ACTION_RESUBMIT);
                SubmitTransfer();
            }
        } else {
            KickRecovery();
        }
    }
    TransferDone();
    // STATUS_MORE_PROCESSING_REQUIRED keeps the I/O manager from completing the IRP further; the
    // stream reuses or frees it itself.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS CCyclicControl::OnTransferComplete(PDEVICE_OBJECT, PIRP irp, PUSB_TRANSFER_CONTEXT ctx) {
    NTSTATUS irpStatus = irp->IoStatus.Status;
    USBD_STATUS urbStatus = ctx->Urb->UrbHeader.Status;
    if (IsRunning() && irpStatus != STATUS_CANCELLED) {
        if (NT_SUCCESS(irpStatus) && USBD_SUCCESS(urbStatus)) {
            // On success only the RESUBMIT flag is set and the worker is kicked. The worker then
            // submits at PASSIVE_LEVEL under m_Lock.
            if (InterlockedCompareExchange(&m_PendingAction, STREAM_ACTION_RESUBMIT, STREAM_ACTION_NONE) ==
                STREAM_ACTION_NONE)
                KeSetEvent(&m_KickEvent, IO_SOUND_INCREMENT, FALSE);
        } else {
            KickRecovery();
        }
    }
    // The context leaves the stream for good: its slot stays empty.
    KIRQL irql;
    KeAcquireSpinLock(&m_SlotLock, &irql);
    // Only the busy entry is cleared; nothing is put back in the free slot, so ClaimSlot will not
    // find this slot again.
    InterlockedExchangePointer((PVOID volatile*)&m_BusyTransfers[ctx->Index], NULL);
    KeReleaseSpinLock(&m_SlotLock, irql);
    RecycleTransfer(ctx);
    TransferDone();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---- worker thread and recovery --------------------------------------------------------------

VOID CCyclicControl::StreamThread() {
    for (;;) {
        PVOID objects[2] = {&m_KickEvent, &m_TerminateEvent};
        // WAIT_0 means a kick. The terminate event, once set, stays set, so the next wait that
        // finds no kick pending ends the loop.
        NTSTATUS wait = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
        if (wait == STATUS_WAIT_0) {
            CMutexScope lock(m_Lock);
            LONG action = __atomic_load_n(&m_PendingAction, __ATOMIC_ACQUIRE);
            if (IsRunning() && action == STREAM_ACTION_RESUBMIT) {
                // The action returns to NONE before submitting, so later completions can kick
                // again. Submitting continues until one submit fails, the stream leaves RUNNING or
                // the device is gone.
                InterlockedCompareExchange(&m_PendingAction, STREAM_ACTION_NONE, STREAM_ACTION_RESUBMIT);
                while (IsRunning() && !DeviceGone())
                    if (!NT_SUCCESS(SubmitTransfer())) break;
            } else if (IsRunning() && action == STREAM_ACTION_RECOVER) {
                DbgPrint("Error_ErrorOccur, m_StreamState = %d\n", (int)StreamState());
                NTSTATUS status = IsRunning() ? RecoverFromError() : STATUS_SUCCESS;
                // A disconnected device makes the worker signal its own termination.
                if (status == STATUS_DEVICE_NOT_CONNECTED) KeSetEvent(&m_TerminateEvent, IO_NO_INCREMENT, FALSE);
                DbgPrint("Error_ErrorOccur ntStatus = %x\n", (unsigned)status);
            }
        } else {
            // Nothing of this object may be touched after the event is set.
            KeSetEvent(&m_ThreadDoneEvent, IO_SOUND_INCREMENT, FALSE);
            return;
        }
    }
}

NTSTATUS CCyclicControl::Restart() {
    PCYCLIC_CLIENT owner = RunningClient();
    if (owner == NULL) return STATUS_INVALID_DEVICE_STATE;
    ULONG alternate = 0;
    NTSTATUS status = FindAlternateSetting(&owner->Format.Format, &alternate);
    if (NT_SUCCESS(status)) status = SelectAlternateSetting((UCHAR)alternate, owner);
    if (!NT_SUCCESS(status)) return status;
    // The ring positions and counters are reset only after the setting has been reselected; a
    // failed select returns with them unchanged.
    m_nRingReadPos = m_nRingWritePos = 0;
    InterlockedExchange(&m_nOutstanding, 0);
    KeClearEvent(&m_KickEvent);
    ResetStreamCounters();
    // Explicit start frames resume two frames ahead of the bus, so a current frame of 5000 gives a
    // first start frame of 5002.
    m_nNextStartFrame = GetCurrentFrame() + 2;
    // The action is cleared before submitting, so successful completions resubmit again.
    InterlockedExchange(&m_PendingAction, STREAM_ACTION_NONE);
    for (ULONG i = 0; i < m_nTransfers && NT_SUCCESS(status); i++) status = SubmitTransfer();
    // Restart reports results the same way Run does.
    return NT_SUCCESS(status) || status == STATUS_BUFFER_TOO_SMALL ? STATUS_SUCCESS : status;
}

NTSTATUS CCyclicControl::RecoverFromError() {
    PDEVICE_OBJECT fdo = NULL;
    IAudioHal* hal = NULL;
    if (m_pDevice && NT_SUCCESS(m_pDevice->QueryInterface(IID_IAudioHal, (PVOID*)&hal)) && hal) {
        fdo = hal->GetDeviceObject();
        hal->Release();
    }
    // The device object stays referenced for the whole recovery, including the waits and the
    // device calls.
    if (fdo) ObfReferenceObject(fdo);
    // No completion resubmits while RECOVER is pending: the stream drains.
    WaitForIdle();
    // RECOVER is cleared only after the stream has drained, so no completion can resubmit in
    // between.
    InterlockedExchange(&m_PendingAction, STREAM_ACTION_NONE);
    IUsbAudioDevice* device = AcquireUsbDevice();
    NTSTATUS status;
    // The device counts as gone when it cannot be acquired or when CheckPresenceAndRecover returns
    // TRUE.
    SetDeviceGone(device == NULL || device->CheckPresenceAndRecover());
    if (DeviceGone()) {
        status = STATUS_DEVICE_NOT_CONNECTED;
    } else {
        // After a 100 ms pause, the interface is reset to setting 0, the running client's format
        // is published, and the stream restarts.
        DelayMilliseconds(100);
        status = ResetAlternateSetting();
        if (NT_SUCCESS(status)) {
            PublishFormat(RunningClient(), TRUE);
            status = Restart();
        }
        // A failed reset or restart cycles the port once, and the failure is still returned.
        if (!NT_SUCCESS(status)) device->CyclePortOnce();
    }
    if (device) device->Release();
    if (fdo) ObDereferenceObject(fdo);
    return status;
}
