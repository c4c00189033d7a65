// The wave-cyclic stream: object and Init, formats, states (the USB stream
// client's life between RUN and the following PAUSE), and the stream's own
// DMA channel over a system-memory buffer.
#include "stream/wave/miniport_wave_cyclic_stream.h"

#include <cstring>

#include "nt/rtl.h"

namespace {

// The format checks the arithmetic below depends on: every division by
// channels, rate, block alignment and bytes per sample, and a 50 ms buffer
// that holds at least one block.
bool UsableFormat(const WAVEFORMATEXTENSIBLE& f) {
    // The buffer is nAvgBytesPerSec / 20 bytes, so the last test keeps it at or above one block,
    // and wBitsPerSample of at least 8 keeps wBitsPerSample / 8 from being zero. For example, 48
    // kHz stereo 16-bit gives 192000 / 20 = 9600 bytes, which is at least the nBlockAlign of 4.
    return f.Format.nChannels != 0 && f.Format.nSamplesPerSec != 0 && f.Format.nBlockAlign != 0 &&
           f.Format.wBitsPerSample >= 8 && f.Format.nAvgBytesPerSec / 20 >= f.Format.nBlockAlign;
}

}  // namespace

LONGLONG WaveNow() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    // A frequency that is zero or negative is treated as 1, so neither division below can divide
    // by zero.
    LONGLONG f = frequency.QuadPart > 0 ? frequency.QuadPart : 1;
    LONGLONG c = counter.QuadPart;
    // The counter is split into whole periods and a remainder, so counter x 100000 is never
    // formed. With a frequency of 10000000 and a counter of 25000000: 2 x 100000 + 5000000 x
    // 100000 / 10000000 = 250000, which is 2.5 s.
    return c / f * 100000 + c % f * 100000 / f;
}

CMiniportWaveCyclicStream::CMiniportWaveCyclicStream(PUNKNOWN outer) : CUnknown(outer) {
    // Every method and the destructor take this lock, so it is set up before anything else.
    KeInitializeSpinLock(&m_SpinLock);
}

CMiniportWaveCyclicStream::~CMiniportWaveCyclicStream() {
    // KSSTATE values run STOP < ACQUIRE < PAUSE < RUN, so each pass asks for the state just below.
    // From RUN this passes through PAUSE (LeaveRun), then ACQUIRE (reset positions), then STOP.
    // After a failed Init the state is already STOP and the loop does not run.
    while (m_State != KSSTATE_STOP) {
        KSSTATE next = KSSTATE(m_State - 1);
        if (!NT_SUCCESS(SetState(next))) m_State = next;  // a failing step is passed over; no DPC uses it now
    }
    // The buffer is freed only after the state loop, so no step of it can touch freed memory.
    FreeBuffer();
    if (m_pServiceGroup) m_pServiceGroup->Release();
    m_pServiceGroup = NULL;
    if (m_pStreamEngine) m_pStreamEngine->Release();
    m_pStreamEngine = NULL;
    if (m_pFormatLayer) {
        m_pFormatLayer->Cleanup();
        delete m_pFormatLayer;
        m_pFormatLayer = NULL;
    }
    if (m_pMiniport) {
        // The last touch of the miniport is OnStreamClosed: a miniport whose
        // last release waits for this stream is destroyed right after it.
        m_pMiniport->m_bStreamOpen = 0;
        // OnStreamClosed is called only when InitSteps reached OnStreamOpened, so a stream that
        // failed Init never lowers the miniport's count.
        if (m_bCountedOpen) m_pMiniport->OnStreamClosed();
        m_pMiniport = NULL;
    }
}

// IUnknown answers with the IMiniportWaveCyclicStream pointer. The same object also answers as its
// own IDmaChannel.
NTSTATUS CMiniportWaveCyclicStream::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (iid == IID_IUnknown || iid == IID_IMiniportWaveCyclicStream)
        return ReturnInterface(static_cast<IMiniportWaveCyclicStream*>(this), out);
    if (iid == IID_IDmaChannel) return ReturnInterface(static_cast<IDmaChannel*>(this), out);
    if (iid == IID_IDrmAudioStream) return ReturnInterface(static_cast<IDrmAudioStream*>(this), out);
    return RefuseInterface(out);
}

// ---- Init --------------------------------------------------------------------

NTSTATUS CMiniportWaveCyclicStream::Init(CMiniportWaveCyclic* miniport, ULONG pin, BOOLEAN capture,
                                         PKSDATAFORMAT dataFormat, IStreamEngine* engine,
                                         PSERVICEGROUP* serviceGroup) {
    // On failure this undoes the service group, the engine reference and the miniport pointer. Any
    // format layer or buffer that InitSteps made is left for the destructor to free.
    if (miniport == NULL || engine == NULL || serviceGroup == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    m_pMiniport = miniport;
    engine->AddRef();
    m_pStreamEngine = engine;
    m_nPin = pin;
    m_bCapture = capture;
    m_State = KSSTATE_STOP;
    // The interval is fixed here, and SetNotificationFreq returns it whatever interval is
    // requested.
    m_nNotificationInterval = WAVE_NOTIFICATION_MS;
    NTSTATUS status = InitSteps(dataFormat, serviceGroup);
    if (!NT_SUCCESS(status)) {
        if (m_pServiceGroup) m_pServiceGroup->Release();
        m_pServiceGroup = NULL;
        m_pStreamEngine->Release();
        m_pStreamEngine = NULL;
        m_pMiniport = NULL;
    }
    return status;
}

NTSTATUS CMiniportWaveCyclicStream::InitSteps(PKSDATAFORMAT dataFormat, PSERVICEGROUP* serviceGroup) {
    // The steps run in this order: service group, format layer, format, 50 ms buffer. The caller
    // receives the group and the miniport counts the open only after all of them succeed.
    NTSTATUS status = PcNewServiceGroup(&m_pServiceGroup, NULL);
    if (!NT_SUCCESS(status)) {
        m_pServiceGroup = NULL;
        return status;
    }
    m_pFormatLayer = new (NonPagedPoolNx, WAVE_BUFFER_TAG) CDspInterleaveSrc();
    if (m_pFormatLayer == NULL || !m_pFormatLayer->Init()) return STATUS_INSUFFICIENT_RESOURCES;
    status = TakeFormat(dataFormat, &m_Format);
    if (!NT_SUCCESS(status)) return status;
    // UsableFormat makes nAvgBytesPerSec / 20 at least nBlockAlign, so AllocateBuffer never sees a
    // zero size here.
    status = AllocateBuffer(m_Format.Format.nAvgBytesPerSec / 20, NULL);
    if (!NT_SUCCESS(status)) return status;
    m_nCopyOffset = 0;
    // This extra reference belongs to the caller. The stream's own reference is released in Init's
    // failure path or in the destructor.
    m_pServiceGroup->AddRef();
    *serviceGroup = m_pServiceGroup;
    m_pMiniport->OnStreamOpened();
    // The flag is set right after OnStreamOpened, so the destructor pairs exactly one
    // OnStreamClosed with it.
    m_bCountedOpen = TRUE;
    m_pMiniport->m_bStreamOpen = 1;
    m_RunningFormat = m_Format;
    return STATUS_SUCCESS;
}

// Validates dataFormat through the miniport and copies its wave format.
NTSTATUS CMiniportWaveCyclicStream::TakeFormat(PKSDATAFORMAT dataFormat, WAVEFORMATEXTENSIBLE* format) {
    WAVEFORMATEX* wave = NULL;
    // On success, wave points into dataFormat at the layout's wave offset.
    NTSTATUS status = m_pMiniport->ValidateDataFormat(dataFormat, &wave);
    if (!NT_SUCCESS(status)) return status;
    WAVEFORMATEXTENSIBLE copy;
    // At most 40 bytes are copied, also limited by what FormatSize leaves after the wave offset.
    // The rest of copy stays zero.
    WaveCopyFormat(dataFormat, wave, &copy);
    if (!UsableFormat(copy)) return STATUS_INVALID_PARAMETER;
    *format = copy;
    return STATUS_SUCCESS;
}

// ---- formats -----------------------------------------------------------------

NTSTATUS CMiniportWaveCyclicStream::SetFormat(PKSDATAFORMAT dataFormat) {
    if (m_State == KSSTATE_RUN) return STATUS_UNSUCCESSFUL;
    if (m_pMiniport == NULL) return STATUS_INVALID_DEVICE_STATE;
    WAVEFORMATEXTENSIBLE format;
    NTSTATUS status = TakeFormat(dataFormat, &format);
    if (!NT_SUCCESS(status)) return status;
    // Only rate, channels and bits are compared. A format that matches in these three returns
    // success without storing the new format or reallocating.
    if (format.Format.nSamplesPerSec == m_Format.Format.nSamplesPerSec &&
        format.Format.nChannels == m_Format.Format.nChannels &&
        format.Format.wBitsPerSample == m_Format.Format.wBitsPerSample)
        return STATUS_SUCCESS;
    // The new buffer is allocated before m_Format changes. If allocation fails, the old buffer and
    // format stay and only the copy offset is reset.
    status = AllocateBuffer(format.Format.nAvgBytesPerSec / 20, NULL);
    KIRQL irql;
    KeAcquireSpinLock(&m_SpinLock, &irql);
    if (NT_SUCCESS(status)) m_Format = format;
    m_nCopyOffset = 0;
    KeReleaseSpinLock(&m_SpinLock, irql);
    return status;
}

ULONG CMiniportWaveCyclicStream::SetNotificationFreq(ULONG, PULONG framingSize) {
    // The framing size is 10 ms of bytes. For 48 kHz stereo 16-bit: 2 x (480000 / 1000) x 2 =
    // 1920.
    if (framingSize != NULL)
        *framingSize = (m_Format.Format.wBitsPerSample / 8) * ((m_Format.Format.nSamplesPerSec * 10) / 1000) *
                       m_Format.Format.nChannels;
    return m_nNotificationInterval;
}

NTSTATUS CMiniportWaveCyclicStream::NormalizePhysicalPosition(PLONGLONG physicalPosition) {
    if (physicalPosition == NULL) return STATUS_INVALID_PARAMETER;
    ULONG frameBytes = (m_Format.Format.wBitsPerSample / 8) * m_Format.Format.nChannels;
    if (frameBytes == 0 || m_Format.Format.nSamplesPerSec == 0) return STATUS_INVALID_DEVICE_STATE;
    *physicalPosition = (10000000 / frameBytes) * *physicalPosition / m_Format.Format.nSamplesPerSec;
    return STATUS_SUCCESS;
}

// ---- states --------------------------------------------------------------------

NTSTATUS CMiniportWaveCyclicStream::SetState(KSSTATE state) {
    // Asking for the current state succeeds without querying the engine.
    if (state == m_State) return STATUS_SUCCESS;
    if (m_pStreamEngine == NULL) return STATUS_INVALID_DEVICE_STATE;
    ICyclicControl* control = NULL;
    // The queried interface holds a reference, which is released once after the switch on every
    // path that gets this far.
    NTSTATUS status = m_pStreamEngine->QueryInterface(IID_ICyclicControl, (PVOID*)&control);
    if (!NT_SUCCESS(status)) return status;
    KIRQL irql;
    // The port steps one state at a time; a caller that jumps out of RUN
    // still ends the client, so no message reaches a stopped stream.
    if (m_State == KSSTATE_RUN && state != KSSTATE_PAUSE && state != KSSTATE_RUN) status = LeaveRun(control);
    // STOP and ACQUIRE clear positions and the copy offset. PAUSE ends a running client, then
    // keeps the position as the last one and drops the read-ahead. RUN registers a new client.
    switch (state) {
        case KSSTATE_STOP:
        case KSSTATE_ACQUIRE:
            KeAcquireSpinLock(&m_SpinLock, &irql);
            ResetPositionsLocked();
            m_nCopyOffset = 0;
            KeReleaseSpinLock(&m_SpinLock, irql);
            break;
        case KSSTATE_PAUSE:
            if (m_State == KSSTATE_RUN) status = LeaveRun(control);
            KeAcquireSpinLock(&m_SpinLock, &irql);
            m_nLastPosition = m_nPosition;
            m_nReadAhead = 0;
            KeReleaseSpinLock(&m_SpinLock, irql);
            break;
        case KSSTATE_RUN:
            status = EnterRun(control);
            break;
        default:
            status = STATUS_INVALID_PARAMETER;
    }
    control->Release();
    // m_State changes only on success, so a failed transition leaves the old state for the next
    // call to compare against.
    if (NT_SUCCESS(status)) {
        KeAcquireSpinLock(&m_SpinLock, &irql);
        m_State = state;  // GetPosition reads it under the lock
        KeReleaseSpinLock(&m_SpinLock, irql);
    }
    return status;
}

// Register, acquire and run the stream's client; each failure undoes the
// steps before it, so nothing stays registered.
NTSTATUS CMiniportWaveCyclicStream::EnterRun(ICyclicControl* control) {
    // Running needs the buffer that Init or SetFormat allocated.
    if (m_pBuffer == NULL) return STATUS_UNSUCCESSFUL;
    KIRQL irql;
    KeAcquireSpinLock(&m_SpinLock, &irql);
    // Both converters start from the same stream byte rate. Each then carries its own remainders,
    // as the header describes.
    m_FillRate.Stream = m_DoneRate.Stream = WaveRateParts(m_Format.Format.nAvgBytesPerSec);
    KeReleaseSpinLock(&m_SpinLock, irql);
    PCYCLIC_CLIENT client = NULL;
    NTSTATUS status = control->RegisterClient(CYCLIC_CLIENT_WAVE, &m_Format, WAVE_FRAMES_PER_TRANSFER,
                                              WAVE_TRANSFERS, CyclicControlCallback, this, &client);
    if (!NT_SUCCESS(status)) return status;
    m_hClient = client->Registration;
    SetClient(client);  // messages about this client count from now on
    ULONG framesPerTransfer = 0, frameNumber = 0;
    // Acquire reports the current USB frame number. Run then starts WAVE_START_FRAME_OFFSET frames
    // later: frame 100 starts at 102.
    status = control->ClientAcquire(m_hClient, &framesPerTransfer, &frameNumber);
    if (!NT_SUCCESS(status)) {
        control->UnregisterClient(m_hClient);
        SetClient(NULL);
        return status;
    }
    status = control->ClientRun(m_hClient, frameNumber + WAVE_START_FRAME_OFFSET, &framesPerTransfer, NULL);
    if (!NT_SUCCESS(status)) {
        control->ClientRelease(m_hClient);
        control->UnregisterClient(m_hClient);
        SetClient(NULL);
        return status;
    }
    KeAcquireSpinLock(&m_SpinLock, &irql);
    // This time is the starting point for interpolating the position until the first completion
    // arrives.
    m_llLastCompletion = WaveNow();
    KeReleaseSpinLock(&m_SpinLock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclicStream::LeaveRun(ICyclicControl* control) {
    // The steps run in the reverse order of EnterRun. Only the unregistration's status is
    // returned.
    control->ClientStop(m_hClient, NULL);
    control->ClientRelease(m_hClient);
    NTSTATUS status = control->UnregisterClient(m_hClient);
    // No message reaches the stream after the unregistration.
    SetClient(NULL);
    return status;
}

NTSTATUS CMiniportWaveCyclicStream::SetContentId(ULONG contentId, PCDRMRIGHTS rights) {
    if (m_pStreamEngine == NULL) return STATUS_INVALID_DEVICE_STATE;
    IDrmContentForward* forward = NULL;
    // DRM content IDs are passed straight to the engine's forwarding interface, and its reference
    // is released after the call.
    NTSTATUS status = m_pStreamEngine->QueryInterface(IID_IDrmContentForward, (PVOID*)&forward);
    if (!NT_SUCCESS(status)) return status;
    status = forward->SetContentId(contentId, rights);
    forward->Release();
    return status;
}

// ---- the DMA channel -------------------------------------------------------------

NTSTATUS CMiniportWaveCyclicStream::AllocateBuffer(ULONG bufferSize, PPHYSICAL_ADDRESS) {
    // The physical-address constraint is ignored, because the buffer is plain system memory.
    if (bufferSize == 0) return STATUS_INVALID_PARAMETER;
    auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, bufferSize, WAVE_BUFFER_TAG));
    if (buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(buffer, bufferSize);
    KIRQL irql;
    // The swap happens under the lock, so CopyTo, CopyFrom and Silence see either the old buffer
    // or the new one, never a freed one. The old buffer is freed after the lock is released.
    KeAcquireSpinLock(&m_SpinLock, &irql);
    PUCHAR old = m_pBuffer;
    m_pBuffer = buffer;
    m_nAllocatedSize = m_nBufferSize = bufferSize;
    m_nPosition = m_nLastPosition = m_nCurrentTransferBytes = m_nReadAhead = 0;
    KeReleaseSpinLock(&m_SpinLock, irql);
    if (old) ExFreePoolWithTag(old, WAVE_BUFFER_TAG);
    return STATUS_SUCCESS;
}

VOID CMiniportWaveCyclicStream::FreeBuffer() {
    KIRQL irql;
    KeAcquireSpinLock(&m_SpinLock, &irql);
    PUCHAR old = m_pBuffer;
    m_pBuffer = NULL;
    m_nAllocatedSize = 0;
    m_nPosition = m_nReadAhead = 0;
    KeReleaseSpinLock(&m_SpinLock, irql);
    if (old) ExFreePoolWithTag(old, WAVE_BUFFER_TAG);
}

VOID CMiniportWaveCyclicStream::SetBufferSize(ULONG bufferSize) {
    KIRQL irql;
    KeAcquireSpinLock(&m_SpinLock, &irql);
    // The buffer size can only shrink below the allocation. With 9600 bytes allocated, 4800 is
    // taken but 9600 or more is ignored, until AllocateBuffer resets both sizes.
    if (bufferSize < m_nAllocatedSize) m_nBufferSize = bufferSize;
    KeReleaseSpinLock(&m_SpinLock, irql);
}

PHYSICAL_ADDRESS CMiniportWaveCyclicStream::PhysicalAddress() {
    PHYSICAL_ADDRESS address;
    // No physical address exists. The port reaches the buffer through SystemAddress and the copy
    // methods.
    address.QuadPart = 0;
    return address;
}

// Whether [start, start + byteCount) lies within the first limit bytes of
// the buffer (caller holds m_SpinLock).
BOOLEAN CMiniportWaveCyclicStream::InBuffer(PVOID start, ULONG byteCount, ULONG limit) const {
    if (start == NULL || m_pBuffer == NULL) return FALSE;
    ULONG_PTR base = (ULONG_PTR)m_pBuffer, at = (ULONG_PTR)start;
    // The offset is checked first, then the count against the room left, so start + byteCount is
    // never formed. With a limit of 9600 and start at offset 9000, 600 bytes pass and 601 fail.
    return at >= base && at - base <= limit && byteCount <= limit - (at - base);
}

VOID CMiniportWaveCyclicStream::Silence(PVOID buffer, ULONG byteCount) {
    KIRQL irql;
    KeAcquireSpinLock(&m_SpinLock, &irql);
    if (InBuffer(buffer, byteCount, m_nAllocatedSize))
        RtlFillMemory(buffer, byteCount, m_Format.Format.wBitsPerSample == 8 ? 0x80 : 0);
    KeReleaseSpinLock(&m_SpinLock, irql);
}

VOID CMiniportWaveCyclicStream::CopyTo(PVOID destination, PVOID source, ULONG byteCount) {
    // The port calls this at DISPATCH_LEVEL, so the DPC-level lock form is used. A copy outside
    // the buffer's current size is dropped without a result.
    KeAcquireSpinLockAtDpcLevel(&m_SpinLock);
    if (source != NULL && InBuffer(destination, byteCount, m_nBufferSize)) memcpy(destination, source, byteCount);
    KeReleaseSpinLockFromDpcLevel(&m_SpinLock);
}

VOID CMiniportWaveCyclicStream::CopyFrom(PVOID destination, PVOID source, ULONG byteCount) {
    KeAcquireSpinLockAtDpcLevel(&m_SpinLock);
    // For capture the source must lie in the buffer. A NULL destination skips the copy.
    if (destination != NULL && InBuffer(source, byteCount, m_nBufferSize)) memcpy(destination, source, byteCount);
    KeReleaseSpinLockFromDpcLevel(&m_SpinLock);
}

// ---- views for tests ---------------------------------------------------------------

template <typename T>
T CMiniportWaveCyclicStream::Locked(const T& member) {
    KIRQL irql;
    KeAcquireSpinLock(&m_SpinLock, &irql);
    // The member is copied by value while the lock is held, so a test never reads a half-updated
    // field.
    T copy = member;
    KeReleaseSpinLock(&m_SpinLock, irql);
    return copy;
}

// Each test view returns a snapshot taken under m_SpinLock, by way of Locked.
KSSTATE CMiniportWaveCyclicStream::State() { return Locked(m_State); }
WAVEFORMATEXTENSIBLE CMiniportWaveCyclicStream::Format() { return Locked(m_Format); }
ULONG CMiniportWaveCyclicStream::CopyOffset() { return Locked(m_nCopyOffset); }
ULONG CMiniportWaveCyclicStream::Position() { return Locked(m_nPosition); }
ULONG CMiniportWaveCyclicStream::CurrentTransferBytes() { return Locked(m_nCurrentTransferBytes); }
