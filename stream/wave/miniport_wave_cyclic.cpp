// The wave-cyclic miniport: creation, interfaces, Init and teardown,
// NewStream, the signal-processing modes, the terminal and name the
// installer asks for, and power notifications.
#include "stream/wave/miniport_wave_cyclic.h"

#include <cstring>

#include "interfaces/device_context.h"
#include "nt/rtl.h"
#include "stream/wave/miniport_wave_cyclic_stream.h"
#include "topology/terminal_units.h"

namespace {

// The subdevice name: the engine's name and "Wave" in a buffer of this many
// characters with the terminator (the system's engine names have at most
// 17 characters).
constexpr ULONG kNameChars = 51;
constexpr WCHAR kNameSuffix[] = u"Wave";

// Appends src to dst (a buffer of kNameChars), truncating.
VOID AppendName(PWSTR dst, PCWSTR src) {
    ULONG length = 0;
    while (length < kNameChars - 1 && dst[length] != 0) length++;
    for (ULONG i = 0; src[i] != 0 && length < kNameChars - 1; i++) dst[length++] = src[i];
    dst[length] = 0;
}

}  // namespace

NTSTATUS CreateMiniportWaveCyclic(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                                  ULONG engineIndex) {
    if (unknown == NULL) return STATUS_INVALID_PARAMETER;
    // Returns the non-delegating unknown with one reference, allocated under the miniport tag.
    return CreateUnknown<CMiniportWaveCyclic>(unknown, outerUnknown, poolType, WAVE_MINIPORT_TAG, engineIndex);
}

CMiniportWaveCyclic::CMiniportWaveCyclic(PUNKNOWN outer, ULONG engineIndex) : CUnknown(outer) {
    m_nEngineIndex = engineIndex;
    // The event starts signalled because no stream is open yet, so a destructor that runs with no
    // streams does not wait.
    KeInitializeEvent(&m_NoStreamEvent, NotificationEvent, TRUE);
}

CMiniportWaveCyclic::~CMiniportWaveCyclic() {
    // Init never obtained the adapter, so there is no device context to lock and no stream to wait
    // for.
    if (m_pAudioHal == NULL) {
        ReleaseEverything();
        return;
    }
    // No stream may outlive the miniport: wait for the last one, holding
    // the device's miniport mutex so that teardowns do not interleave. The
    // adapter interface goes last, after the mutex it leads to.
    PDEVICE_OBJECT fdo = m_pAudioHal->GetDeviceObject();
    PKMUTEX mutex = fdo != NULL ? &GetDeviceContext(fdo)->MiniportMutex : NULL;
    if (mutex) KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, NULL);
    KeWaitForSingleObject(&m_NoStreamEvent, Executive, KernelMode, FALSE, NULL);
    IAudioHal* adapter = m_pAudioHal;
    // Nulled so that ReleaseEverything skips the adapter and it can be released after the mutex.
    m_pAudioHal = NULL;
    ReleaseEverything();
    if (mutex) KeReleaseMutex(mutex, FALSE);
    adapter->Release();
}

// Each pointer is nulled after release, so the destructor's call after a failed Init does not
// release the same interfaces twice.
VOID CMiniportWaveCyclic::ReleaseEverything() {
    if (m_pPort) m_pPort->Release();
    m_pPort = NULL;
    FreeDescription();
    if (m_pStreamEngine) m_pStreamEngine->Release();
    m_pStreamEngine = NULL;
    if (m_pAudioHal) m_pAudioHal->Release();
    m_pAudioHal = NULL;
    if (m_pwszName) ExFreePoolWithTag(m_pwszName, WAVE_MINIPORT_TAG);
    m_pwszName = NULL;
}

NTSTATUS CMiniportWaveCyclic::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    // IUnknown is answered with the IMiniportWaveCyclic base.
    if (iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportWaveCyclic)
        return ReturnInterface(static_cast<IMiniportWaveCyclic*>(this), out);
    if (iid == IID_IMiniportAudioSignalProcessing)
        return ReturnInterface(static_cast<IMiniportAudioSignalProcessing*>(this), out);
    if (iid == IID_IMiniportInfo) return ReturnInterface(static_cast<IMiniportInfo*>(this), out);
    if (iid == IID_IPowerNotify) return ReturnInterface(static_cast<IPowerNotify*>(this), out);
    return RefuseInterface(out);
}

CMiniportWaveCyclic* CMiniportWaveCyclic::FromTarget(PUNKNOWN majorTarget) {
    if (majorTarget == NULL) return NULL;
    IMiniportWaveCyclic* wave = NULL;
    if (!NT_SUCCESS(majorTarget->QueryInterface(IID_IMiniportWaveCyclic, (PVOID*)&wave)) || wave == NULL)
        return NULL;
    auto* miniport = static_cast<CMiniportWaveCyclic*>(wave);
    // The query's reference is dropped at once. The result stays valid only while the caller's
    // target keeps the object alive.
    wave->Release();
    return miniport;
}

// ---- Init ------------------------------------------------------------------

NTSTATUS CMiniportWaveCyclic::Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTWAVECYCLIC port) {
    PAGED_CODE();
    if (port == NULL) return STATUS_INVALID_PARAMETER;
    // The port is held before InitSteps, so a failed step releases it through ReleaseEverything.
    port->AddRef();
    m_pPort = port;
    m_PowerState = PowerDeviceD0;
    NTSTATUS status = InitSteps(unknownAdapter);
    if (!NT_SUCCESS(status)) ReleaseEverything();
    return status;
}

NTSTATUS CMiniportWaveCyclic::InitSteps(PUNKNOWN unknownAdapter) {
    if (unknownAdapter == NULL) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = unknownAdapter->QueryInterface(IID_IAudioHal, (PVOID*)&m_pAudioHal);
    if (!NT_SUCCESS(status) || m_pAudioHal == NULL) {
        m_pAudioHal = NULL;
        // A query that succeeds yet returns no interface is still a failure. A failed query passes
        // its own status through.
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    IStreamEngine* engine = NULL;
    status = m_pAudioHal->GetStreamEngine(m_nEngineIndex, &engine);
    if (!NT_SUCCESS(status)) return status;
    if (engine == NULL) return STATUS_UNSUCCESSFUL;
    // The miniport keeps its own reference on the engine, dropped in ReleaseEverything.
    engine->AddRef();
    m_pStreamEngine = engine;

    status = BuildDataRanges();
    // The filter descriptor is built only after the data ranges succeed, since it is built from
    // them.
    if (NT_SUCCESS(status)) status = BuildFilterDescriptor();
    if (!NT_SUCCESS(status)) return status;

    m_pwszName = (PWSTR)ExAllocatePoolWithTag(PagedPool, kNameChars * sizeof(WCHAR), WAVE_MINIPORT_TAG);
    auto* engineName = (PWSTR)ExAllocatePoolWithTag(PagedPool, kNameChars * sizeof(WCHAR), WAVE_MINIPORT_TAG);
    if (m_pwszName == NULL || engineName == NULL) {
        // On failure m_pwszName may still be allocated; Init's failure path frees it through
        // ReleaseEverything.
        if (engineName) ExFreePoolWithTag(engineName, WAVE_MINIPORT_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Both buffers start as empty strings, so AppendName finds a terminator at once. The name
    // becomes the engine's name followed by "Wave".
    RtlZeroMemory(m_pwszName, kNameChars * sizeof(WCHAR));
    RtlZeroMemory(engineName, kNameChars * sizeof(WCHAR));
    status = m_pStreamEngine->GetName(engineName);
    AppendName(m_pwszName, engineName);
    AppendName(m_pwszName, kNameSuffix);
    ExFreePoolWithTag(engineName, WAVE_MINIPORT_TAG);
    // The name is built whatever GetName returned. A failed GetName still fails Init, which then
    // frees the name.
    return status;
}

// ---- NewStream ---------------------------------------------------------------

NTSTATUS CMiniportWaveCyclic::NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE,
                                        ULONG pin, BOOLEAN capture, PKSDATAFORMAT dataFormat,
                                        PDMACHANNEL* dmaChannel, PSERVICEGROUP* serviceGroup) {
    PAGED_CODE();
    if (stream == NULL || dmaChannel == NULL || serviceGroup == NULL) return STATUS_INVALID_PARAMETER;
    if (m_bStreamOpen) return STATUS_INSUFFICIENT_RESOURCES;
    WAVEFORMATEX* wave = NULL;
    NTSTATUS status = ValidateDataFormat(dataFormat, &wave);
    if (!NT_SUCCESS(status)) return status;
    GUID mode = AUDIO_SIGNALPROCESSINGMODE_RAW;
    if (dataFormat->Flags & KSDATAFORMAT_ATTRIBUTES) {
        // The port checked that the list lies inside the connect buffer.
        ULONG offset = (dataFormat->FormatSize + 7) & ~7u;
        auto* list = reinterpret_cast<const KSMULTIPLE_ITEM*>(reinterpret_cast<PUCHAR>(dataFormat) + offset);
        status = ParseSignalProcessingMode(list, list->Size, &mode);
        if (!NT_SUCCESS(status)) return status;
        // Only the RAW mode may be requested; any other parsed mode refuses the stream.
        if (mode != AUDIO_SIGNALPROCESSINGMODE_RAW) return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto* object = new (NonPagedPoolNx, WAVE_MINIPORT_TAG) CMiniportWaveCyclicStream(outerUnknown);
    if (object == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // The creation reference keeps the object alive across Init. Each returned interface takes its
    // own reference, so releasing the creation reference at the end leaves the caller holding
    // exactly those.
    object->NonDelegatingAddRef();  // the creation reference
    status = object->Init(this, pin, capture, dataFormat, m_pStreamEngine, serviceGroup);
    if (NT_SUCCESS(status)) {
        *stream = static_cast<IMiniportWaveCyclicStream*>(object);
        (*stream)->AddRef();
        *dmaChannel = static_cast<IDmaChannel*>(object);
        (*dmaChannel)->AddRef();
    }
    object->NonDelegatingRelease();
    return status;
}

VOID CMiniportWaveCyclic::OnStreamOpened() {
    // Cleared when the count goes from 0 to 1 and set again when it returns to 0 in
    // OnStreamClosed. The destructor waits on this event.
    if (InterlockedIncrement(&m_lOpenStreams) == 1) KeClearEvent(&m_NoStreamEvent);
}

VOID CMiniportWaveCyclic::OnStreamClosed() {
    if (InterlockedDecrement(&m_lOpenStreams) == 0) KeSetEvent(&m_NoStreamEvent, IO_NO_INCREMENT, FALSE);
}

// ---- small interfaces ------------------------------------------------------------

NTSTATUS CMiniportWaveCyclic::GetModes(ULONG pin, GUID* modes, ULONG* count) {
    if (count == NULL) return STATUS_INVALID_PARAMETER;
    if (pin != WAVE_PIN_STREAMING) return STATUS_NOT_SUPPORTED;
    // A too-small buffer gets the needed count of 1 and STATUS_BUFFER_TOO_SMALL. A NULL modes
    // array is a plain size query.
    if (modes != NULL && *count < 1) {
        *count = 1;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (modes != NULL) modes[0] = AUDIO_SIGNALPROCESSINGMODE_RAW;
    *count = 1;
    return STATUS_SUCCESS;
}

// The engine's USB streaming terminal (the last one on its path). A device
// whose path holds none streams straight into a terminal of another type
// (an input terminal such as a microphone carries the render stream): the
// terminal its Audio Streaming interface links stands in, so each wave
// filter still meets the topology at its own pin.
NTSTATUS CMiniportWaveCyclic::QueryMappedId(ULONG* id) {
    if (id == NULL || m_pStreamEngine == NULL) return STATUS_SUCCESS;
    // A capture engine's streaming terminal is an output-kind unit, and a render engine's is an
    // input-kind unit.
    ULONG wanted = m_pStreamEngine->IsCapture() ? UNIT_KIND_OUTPUT_PIN : UNIT_KIND_INPUT_PIN;
    ULONG count = m_pStreamEngine->GetUnitCount();
    bool found = false;
    ULONG linked = UNIT_ID_NONE;
    for (ULONG i = 0; i < count; i++) {
        IUacUnit* unit = NULL;
        if (!NT_SUCCESS(m_pStreamEngine->GetUnit(i, &unit)) || unit == NULL) continue;
        if (unit->GetKind() != wanted) continue;
        // Remembers the wanted-kind unit that the streaming interface links, as a fallback.
        if (unit->GetId() == m_pStreamEngine->GetTerminalLink()) linked = unit->GetId();
        ITerminal* terminal = NULL;
        if (!NT_SUCCESS(unit->QueryInterface(IID_ITerminal, (PVOID*)&terminal)) || terminal == NULL) continue;
        // The default type never equals ENDPOINT_STREAM, so a failed GetType does not match. The
        // loop does not stop, so the last streaming terminal wins.
        ULONG type = ENDPOINT_SPK;
        if (NT_SUCCESS(terminal->GetType(&type)) && type == ENDPOINT_STREAM) {
            *id = unit->GetId();
            found = true;
        }
        terminal->Release();
    }
    // The linked unit is used only when no streaming terminal was found; otherwise *id keeps the
    // streaming terminal.
    if (!found && linked != UNIT_ID_NONE) *id = linked;
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveCyclic::GetName(PWSTR* name) {
    if (name == NULL) return STATUS_INVALID_PARAMETER;
    *name = m_pwszName;
    return STATUS_SUCCESS;
}

VOID CMiniportWaveCyclic::PowerChangeNotify(POWER_STATE newState) {
    DEVICE_POWER_STATE state = newState.DeviceState;
    // Repeats of the current state and values outside D0..D3 are ignored. Otherwise the new state
    // is only recorded.
    if (state == m_PowerState || state < PowerDeviceD0 || state > PowerDeviceD3) return;
    m_PowerState = state;
}
