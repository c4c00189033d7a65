// ASIO streaming: the selected pins as priority-5 clients of their USB
// streams (register, start, stop, unregister), the stream messages that
// move audio between transfers and rings and signal the buffer switch, the
// start and stop notice of some products, and the stop request that waits
// for D0.
//
// Locks: the operations run under the device lock at PASSIVE_LEVEL; the
// message callbacks run wherever the streams notify (DISPATCH_LEVEL in
// completions) and take only m_AsioSpinLock, which also guards the owner's
// BufferSwitchEvent pointer. Order: device lock, stream mutex, stream spin
// locks, m_AsioSpinLock.
#include "adapter/asio/asio_pins.h"
#include "adapter/asio/asio_ring.h"
#include "adapter/usb_audio_hal.h"
#include "nt/rtl.h"
#include "stream/usb/cyclic_control.h"
#include "usb/usbd.h"

namespace {

// AsioSilenceRings writes this byte over every streamed ring when the buffers were made in DSD
// format; PCM rings are filled with zero.
constexpr UCHAR kDsdSilenceAtStop = 0x96;
// Start and stop notice: vendor request to the device, no data.
constexpr UCHAR kNoticeRequest = 0x07;

// A device identity that AsioSendNotice compares with the transport's vendor and product IDs; a
// product is notified only when both match.
struct NOTICE_PRODUCT {
    USHORT VendorId;
    USHORT ProductId;
};
// Products that are told when ASIO streaming starts and stops.
const NOTICE_PRODUCT kNoticeProducts[] = {
    {0x0B05, 0x17A8}, {0x0B05, 0x17CD}, {0x0B05, 0x17F3}, {0x1043, 0x8592}, {0x1043, 0x8593},
};

// The pin's stream, referenced; NULL when the engine or the interface is
// missing.
ICyclicControl* StreamOf(IAudioHal* hal, ULONG index) {
    IStreamEngine* engine = NULL;
    // A failed lookup or a NULL engine yields NULL, and every caller treats that as a pin without
    // a stream.
    if (!NT_SUCCESS(hal->GetStreamEngine(index, &engine)) || engine == NULL) return NULL;
    ICyclicControl* control = NULL;
    // The engine pointer comes from GetStreamEngine without an added reference, so only the
    // ICyclicControl from QueryInterface is counted, and each caller must Release it after use.
    if (!NT_SUCCESS(engine->QueryInterface(IID_ICyclicControl, reinterpret_cast<PVOID*>(&control)))) return NULL;
    return control;
}

// This acquire load pairs with the release stores in AsioRegisterStreams and
// AsioUnregisterStreams, so a lock-free callback that sees a client also sees the registration
// behind it.
PCYCLIC_CLIENT ClientOf(const ASIO_PIN* pin) { return __atomic_load_n(&pin->Client, __ATOMIC_ACQUIRE); }

// A pin streams only when it has buffers and the kernel's own header copy marks it selected; the
// mapped header never decides this.
bool Streams(const ASIO_PIN* pin) { return pin->Buffer != NULL && pin->Header.Selected != 0; }

}  // namespace

// Copies length bytes between the ring and a transfer, starting at *position and wrapping at the
// ring's end, then advances *position. Example: size 1000, position 900, length 300 copies 100
// bytes at 900..999 and 200 from the ring's start, and leaves position at 200.
VOID AsioRingCopy(PUCHAR ring, ULONG size, ULONG* position, PUCHAR transfer, ULONG length, BOOLEAN toTransfer) {
    // A length at or above the ring size, or a position outside the ring, copies nothing and
    // leaves the position unchanged; a zero-size ring always takes this path.
    if (length >= size || *position >= size) return;
    const ULONG first = size - *position < length ? size - *position : length;
    PUCHAR at = ring + *position;
    if (toTransfer) {
        RtlCopyMemory(transfer, at, first);
        RtlCopyMemory(transfer + first, ring, length - first);
    } else {
        RtlCopyMemory(at, transfer, first);
        RtlCopyMemory(ring, transfer + first, length - first);
    }
    *position = (*position + length) % size;
}

// ---- registration ----------------------------------------------------------------

NTSTATUS CUsbAudioHal::AsioRegisterStreams() {
    // The geometry comes from the settings captured when the buffers were made, so registration
    // matches the existing rings; an unknown combination fails before any stream is touched.
    ASIO_GEOMETRY geometry;
    if (!AsioGeometry(m_Asio.m_nAsioBufferRate, m_Asio.m_nAsioBufferIoFormat, m_Asio.m_nAsioBufferFrames, &geometry))
        return STATUS_INVALID_PARAMETER;
    // When no pin is selected, the status stays STATUS_INVALID_PARAMETER, so the call fails and
    // the unregister below runs.
    NTSTATUS status = STATUS_INVALID_PARAMETER;  // no selected pin
    for (ULONG i = 0; i < m_Asio.m_nAsioPinCount; ++i) {
        PASIO_PIN pin = &m_Asio.m_pAsioPins[i];
        if (!Streams(pin)) continue;
        WAVEFORMATEXTENSIBLE format = {};
        status = AsioBuildFormat(i, &format);
        // The first failing pin ends the loop, and AsioUnregisterStreams then removes every
        // registration already published, so registration is all or nothing.
        if (!NT_SUCCESS(status)) break;
        ICyclicControl* control = StreamOf(this, i);
        if (control == NULL) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        PCYCLIC_CLIENT client = NULL;
        status = control->RegisterClient(CYCLIC_CLIENT_ASIO, &format, geometry.FramesPerTransfer, geometry.Registered,
                                         AsioCyclicControlCallback, this, &client);
        control->Release();
        if (!NT_SUCCESS(status)) break;
        // The client is published only after RegisterClient succeeds, and with release order,
        // because the message callbacks find pins by this pointer without a lock.
        __atomic_store_n(&pin->Client, client, __ATOMIC_RELEASE);
    }
    if (!NT_SUCCESS(status)) AsioUnregisterStreams();
    return status;
}

VOID CUsbAudioHal::AsioUnregisterStreams() {
    for (ULONG i = 0; i < m_Asio.m_nAsioPinCount; ++i) {
        PASIO_PIN pin = &m_Asio.m_pAsioPins[i];
        PCYCLIC_CLIENT client = ClientOf(pin);
        if (pin->Buffer == NULL || client == NULL) continue;
        ICyclicControl* control = StreamOf(this, i);
        if (control == NULL) continue;
        // The pointer is cleared before UnregisterClient, so a callback that loads it afterwards
        // no longer matches this pin and drops its message.
        __atomic_store_n(&pin->Client, (PCYCLIC_CLIENT)NULL, __ATOMIC_RELEASE);
        control->UnregisterClient(client->Registration);
        control->Release();
    }
}

// ---- start ----------------------------------------------------------------------

NTSTATUS CUsbAudioHal::AsioStart(PFILE_OBJECT file, const HANDLE* event) {
    DeviceLock.Lock();
    PASIO_CLIENT client;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    // Only the owner can start, and only with buffers made and no event yet, which means not
    // already started; any other caller gets STATUS_INVALID_PARAMETER.
    if (event != NULL && AsioFindClient(file, &client) && client == m_Asio.m_pAsioOwner &&
        client->BuffersCreated == 1 && client->BufferSwitchEvent == NULL) {
        PVOID object = NULL;
        // Resolving the caller's handle in user mode with EVENT_MODIFY_STATE gives a referenced
        // event object that the callbacks can signal.
        status = ObReferenceObjectByHandle(*event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, NULL);
        // A start that fails has rolled its streams back; the event goes
        // back too, so the owner is as before and may start again.
        if (NT_SUCCESS(status)) status = AsioStartStreams();
        // The event is stored only after the streams run; until then the callbacks see NULL and
        // only count periods.
        if (NT_SUCCESS(status))
            AsioResetBufferState(static_cast<PKEVENT>(object));
        else if (object != NULL)
            ObDereferenceObject(object);
    }
    DeviceLock.Unlock();
    return status;
}

NTSTATUS CUsbAudioHal::AsioStartStreams() {
    NTSTATUS status = STATUS_INVALID_PARAMETER;  // no selected pin
    ULONG frameNumber = 0;
    // First pass: each selected, registered pin acquires its stream. frameNumber starts at 0, and
    // each acquire receives it, so it holds whatever the acquires leave there.
    for (ULONG i = 0; i < m_Asio.m_nAsioPinCount; ++i) {
        PASIO_PIN pin = &m_Asio.m_pAsioPins[i];
        PCYCLIC_CLIENT client = ClientOf(pin);
        if (!Streams(pin) || client == NULL) continue;
        WAVEFORMATEXTENSIBLE format = {};
        status = AsioBuildFormat(i, &format);
        if (!NT_SUCCESS(status)) break;
        ICyclicControl* control = StreamOf(this, i);
        if (control == NULL) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        ULONG framesPerTransfer = 0;
        status = control->ClientAcquire(client->Registration, &framesPerTransfer, &frameNumber);
        control->Release();
        if (!NT_SUCCESS(status)) break;
    }
    // After any acquire failure, the stream of every registered pin is stopped and released before
    // returning; the registrations stay.
    if (!NT_SUCCESS(status)) {
        AsioRollBackStart();
        return status;
    }
    // Every stream is run at one frame, five past the acquire's frame number; for example, 1000
    // gives 1005.
    const ULONG startFrame = frameNumber + 5;
    // Capture first, then render; a failing run ends only its own pass.
    for (ULONG capture : {1u, 0u}) {
        for (ULONG i = 0; i < m_Asio.m_nAsioPinCount; ++i) {
            PASIO_PIN pin = &m_Asio.m_pAsioPins[i];
            PCYCLIC_CLIENT client = ClientOf(pin);
            if (!Streams(pin) || client == NULL || pin->Header.IsInput != capture) continue;
            ICyclicControl* control = StreamOf(this, i);
            if (control == NULL) break;
            ULONG framesPerTransfer = 0;
            NTSTATUS run = control->ClientRun(client->Registration, startFrame, &framesPerTransfer, NULL);
            control->Release();
            if (!NT_SUCCESS(run)) break;
        }
    }
    // AsioStopOwner tests this flag to decide whether the streams still need stopping.
    m_Asio.m_bAsioStreaming = TRUE;
    AsioSendNotice(TRUE);
    return STATUS_SUCCESS;
}

// Undoes the acquires of every pin that has a registration, whether selected or not: stop, then
// release. The registrations stay, so the owner can try to start again.
VOID CUsbAudioHal::AsioRollBackStart() {
    for (ULONG i = 0; i < m_Asio.m_nAsioPinCount; ++i) {
        PCYCLIC_CLIENT client = ClientOf(&m_Asio.m_pAsioPins[i]);
        if (client == NULL) continue;
        ICyclicControl* control = StreamOf(this, i);
        if (control == NULL) continue;
        control->ClientStop(client->Registration, NULL);
        control->ClientRelease(client->Registration);
        control->Release();
    }
}

VOID CUsbAudioHal::AsioResetBufferState(PKEVENT bufferSwitchEvent) {
    ASIO_GEOMETRY geometry = {};
    const BOOLEAN known =
        AsioGeometry(m_Asio.m_nAsioBufferRate, m_Asio.m_nAsioBufferIoFormat, m_Asio.m_nAsioBufferFrames, &geometry);
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&m_Asio.m_AsioSpinLock);
    const ULONG width = AsioSampleTypeWidth(m_Asio.m_nAsioBufferSampleType);
    // A sample type whose width is unknown (0) leaves the previous bytes-per-sample in place.
    if (width != 0) m_Asio.m_nAsioBytesPerSample = width;
    for (ULONG i = 0; m_Asio.m_pAsioPins != NULL && i < m_Asio.m_nAsioPinCount; ++i) {
        PASIO_PIN pin = &m_Asio.m_pAsioPins[i];
        if (pin->Buffer == NULL) continue;
        ASIO_BUFFER& h = pin->Header;
        h.PeriodCount = h.StartPosition = h.Position = h.RingBytes = 0;
        // Only render pins with a known geometry start with queued data. Example: 2 channels × 4
        // bytes × 8 × 48 gives 3072 transfer bytes. With two transfers and Size 12288, Position
        // starts at 9216 and RingBytes is 6144; with four transfers, RingBytes is 9216 and
        // Position stays 0.
        if (!h.IsInput && known) {
            // In DSD mode the width is forced to 8 bytes, matching the 64-bit DSD frames of the
            // buffer request. The override stays in m_nAsioBytesPerSample.
            if (m_Asio.m_nAsioBufferIoFormat == ASIO_IO_FORMAT_DSD) m_Asio.m_nAsioBytesPerSample = 8;
            const ULONG transferBytes =
                h.Channels * m_Asio.m_nAsioBytesPerSample * geometry.FramesPerTransfer * geometry.FramesPerMs;
            if (geometry.Transfers == 2) {
                // A ring no larger than one transfer starts at position 0.
                h.Position = h.StartPosition = h.Size > transferBytes ? h.Size - transferBytes : 0;
                h.RingBytes = 2 * transferBytes;
            } else {
                h.RingBytes = (geometry.Transfers - 1) * transferBytes;
            }
        }
        AsioPublishHeader(pin);
    }
    // The event is handed over under the lock that the callbacks take, so AsioSignalBufferSwitch
    // sees either NULL or the referenced event.
    if (m_Asio.m_pAsioOwner != NULL) m_Asio.m_pAsioOwner->BufferSwitchEvent = bufferSwitchEvent;
    KeReleaseSpinLock(&m_Asio.m_AsioSpinLock, irql);
}

// ---- stop -----------------------------------------------------------------------

PKEVENT CUsbAudioHal::AsioTakeBufferSwitchEvent(PASIO_CLIENT owner) {
    // The pointer is swapped out under the lock; the caller now owns the reference, and no
    // callback can reach the event afterwards.
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&m_Asio.m_AsioSpinLock);
    PKEVENT event = owner->BufferSwitchEvent;
    owner->BufferSwitchEvent = NULL;
    KeReleaseSpinLock(&m_Asio.m_AsioSpinLock, irql);
    return event;
}

// Ends a started owner's streaming, also one stopped by a power-down: the
// event leaves first, so no callback signals it once it is released.
VOID CUsbAudioHal::AsioStopOwner(PASIO_CLIENT owner) {
    PKEVENT event = AsioTakeBufferSwitchEvent(owner);
    // The streams are stopped only while the flag says they run; the power-down flag is cleared
    // either way.
    if (m_Asio.m_bAsioStreaming) AsioStopStreams();
    m_Asio.m_bAsioStoppedByPowerDown = FALSE;
    if (event == NULL) return;
    // Any signal left over from the last period is cleared before the reference is dropped.
    KeClearEvent(event);
    ObDereferenceObject(event);
}

NTSTATUS CUsbAudioHal::AsioStop(PFILE_OBJECT file, PIRP irp) {
    DeviceLock.Lock();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    PASIO_CLIENT client;
    // Outside D0, the request is passed to AsioParkStop with its IRP, and that result is returned;
    // a call without an IRP fails.
    if (PowerState != PowerDeviceD0) {
        if (irp != NULL) status = AsioParkStop(irp);
    } else if (AsioFindClient(file, &client) && client == m_Asio.m_pAsioOwner && client->BufferSwitchEvent != NULL) {
        AsioStopOwner(client);  // the rings are silent from here
        status = STATUS_SUCCESS;
    }
    DeviceLock.Unlock();
    return status;
}

VOID CUsbAudioHal::AsioStopStreams() {
    for (ULONG i = 0; m_Asio.m_pAsioPins != NULL && i < m_Asio.m_nAsioPinCount; ++i) {
        PASIO_PIN pin = &m_Asio.m_pAsioPins[i];
        PCYCLIC_CLIENT client = ClientOf(pin);
        // Each selected, registered pin is stopped and released; its registration stays for a
        // later start.
        if (!Streams(pin) || client == NULL) continue;
        ICyclicControl* control = StreamOf(this, i);
        if (control == NULL) break;
        control->ClientStop(client->Registration, NULL);
        control->ClientRelease(client->Registration);
        control->Release();
    }
    AsioSilenceRings();
    m_Asio.m_bAsioStreaming = FALSE;
    AsioSendNotice(FALSE);
}

// Fills the streamed rings with silence once their streams are stopped (no
// callback copies any more). A power-down stops the streams this way too:
// when they restart at D0 their first transfers are filled before the
// positions are reset, and must not replay what the ring held before.
VOID CUsbAudioHal::AsioSilenceRings() {
    // The fill byte follows the format the buffers were made with, not the client's current
    // setting.
    const UCHAR fill = m_Asio.m_nAsioBufferIoFormat == ASIO_IO_FORMAT_DSD ? kDsdSilenceAtStop : 0;
    for (ULONG i = 0; m_Asio.m_pAsioPins != NULL && i < m_Asio.m_nAsioPinCount; ++i) {
        PASIO_PIN pin = &m_Asio.m_pAsioPins[i];
        if (!Streams(pin)) continue;
        // The fill starts past the 40-byte header and covers Size bytes taken from the kernel's
        // copy, so user-mode writes to the mapped header cannot change how much is filled.
        RtlFillMemory(reinterpret_cast<PUCHAR>(pin->Buffer) + sizeof(ASIO_BUFFER), pin->Header.Size, fill);
    }
}

VOID CUsbAudioHal::AsioSendNotice(BOOLEAN start) {
    bool listed = false;
    for (const NOTICE_PRODUCT& p : kNoticeProducts)
        listed = listed || (p.VendorId == m_Transport.VendorId() && p.ProductId == m_Transport.ProductId());
    if (!listed) return;
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    // A vendor device request with no data, value 1 on start and 0 on stop, and index 0.
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, (USHORT)sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_OUT, 0, kNoticeRequest, start ? 1 : 0, 0, NULL, NULL, 0, NULL);
    m_Transport.SubmitUrbSync(&urb);  // the result is ignored
}

// ---- messages ---------------------------------------------------------------------

VOID CUsbAudioHal::AsioCyclicControlCallback(PVOID context, PVOID argument1, PVOID) {
    // argument1 carries the stream message; the third argument is unused.
    if (context == NULL || argument1 == NULL) return;
    static_cast<CUsbAudioHal*>(context)->OnAsioCyclicControlMsg(static_cast<const CYCLIC_CONTROL_MSG*>(argument1));
}

VOID CUsbAudioHal::OnAsioCyclicControlMsg(const CYCLIC_CONTROL_MSG* message) {
    PCYCLIC_CLIENT owner = message->pClient;
    if (owner == NULL) return;
    // The count is loaded with acquire order, pairing with its release store, so the pin table it
    // covers is visible here.
    const ULONG pins = __atomic_load_n(&m_Asio.m_nAsioPinCount, __ATOMIC_ACQUIRE);
    for (ULONG i = 0; i < pins; ++i) {
        // A message belongs to the pin whose published client equals the sender; an unpublished
        // client matches no pin, and its message is dropped.
        if (ClientOf(&m_Asio.m_pAsioPins[i]) != owner) continue;
        // Only the first matching pin is handled, and nothing at all happens while the client is
        // not running.
        if (!CyclicClientRunning(owner)) return;
        switch (message->Code) {
            case CYCLIC_MSG_BYTES_DONE: AsioSignalBufferSwitch(i); break;
            case CYCLIC_MSG_RENDER_FILL: AsioCopyToDevice(i, message->Buffer, message->Length); break;
            case CYCLIC_MSG_CAPTURE_DATA: AsioCopyFromDevice(i, message->Buffer, message->Length); break;
            default: break;
        }
        return;
    }
}

VOID CUsbAudioHal::AsioCopyToDevice(ULONG index, PUCHAR buffer, ULONG length) {
    PASIO_PIN pin = &m_Asio.m_pAsioPins[index];
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&m_Asio.m_AsioSpinLock);
    if (pin->Buffer != NULL && buffer != NULL) {
        // Render fill: the transfer is copied from the ring at the kernel's Position, and the new
        // position is published with one 32-bit store. An oversized length copies nothing.
        AsioRingCopy(reinterpret_cast<PUCHAR>(pin->Buffer) + sizeof(ASIO_BUFFER), pin->Header.Size,
                     &pin->Header.Position, buffer, length, TRUE);
        __atomic_store_n(&pin->Buffer->Position, pin->Header.Position, __ATOMIC_RELAXED);
    }
    KeReleaseSpinLock(&m_Asio.m_AsioSpinLock, irql);
}

VOID CUsbAudioHal::AsioCopyFromDevice(ULONG index, PUCHAR buffer, ULONG length) {
    PASIO_PIN pin = &m_Asio.m_pAsioPins[index];
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&m_Asio.m_AsioSpinLock);
    if (pin->Buffer != NULL && buffer != NULL) {
        // Capture: the transfer is written into the ring at the kernel's Position, which then
        // advances and is published as for render.
        AsioRingCopy(reinterpret_cast<PUCHAR>(pin->Buffer) + sizeof(ASIO_BUFFER), pin->Header.Size,
                     &pin->Header.Position, buffer, length, FALSE);
        __atomic_store_n(&pin->Buffer->Position, pin->Header.Position, __ATOMIC_RELAXED);
    }
    KeReleaseSpinLock(&m_Asio.m_AsioSpinLock, irql);
}

VOID CUsbAudioHal::AsioSignalBufferSwitch(ULONG index) {
    PASIO_PIN pin = &m_Asio.m_pAsioPins[index];
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&m_Asio.m_AsioSpinLock);
    if (pin->Buffer != NULL) {
        // Every completed period is counted. The event is set only for pins whose header has
        // SignalsPeriod, and only while the owner holds an event.
        ++pin->Header.PeriodCount;
        __atomic_store_n(&pin->Buffer->PeriodCount, pin->Header.PeriodCount, __ATOMIC_RELAXED);
        PASIO_CLIENT owner = m_Asio.m_pAsioOwner;
        if (pin->Header.SignalsPeriod && owner != NULL && owner->BufferSwitchEvent != NULL)
            KeSetEvent(owner->BufferSwitchEvent, IO_SOUND_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&m_Asio.m_AsioSpinLock, irql);
}
