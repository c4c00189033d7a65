// The stream engine: construction and Init, formats, units and their
// endpoint type, the name, the callback object, the work buffers of the
// data path and destruction. The wave subdevice slots are in
// wave_subdevice.cpp.
#include "stream/engine/stream_engine.h"

#include <cstring>

#include "interfaces/audio_hal.h"
#include "nt/ob.h"
#include "nt/rtl.h"
#include "portcls/portcls_guids.h"
#include "topology/miniport_topology.h"
#include "topology/terminal_units.h"

namespace {

// Formats offered through GetFormat on render endpoints of these types:
// their 2-channel formats only, as long as one of them is PCM.
bool OffersStereoOnly(ULONG endpointType) {
    return endpointType == ENDPOINT_HP || endpointType == ENDPOINT_SPDIF || endpointType == ENDPOINT_HEADSET ||
           endpointType == ENDPOINT_FHP;
}

// HoldsPcm looks only at SubFormat, never at wFormatTag, and a NULL list counts as holding no PCM
// format.
bool HoldsPcm(CList* list) {
    if (list == NULL) return false;
    POSITION pos = list->GetHeadPosition();
    PVOID data = NULL;
    while (list->GetNext(pos, &data))
        if (static_cast<const WAVEFORMATEXTENSIBLE*>(data)->SubFormat == KSDATAFORMAT_SUBTYPE_PCM) return true;
    return false;
}

// Extensible formats carry at least this much after WAVEFORMATEX.
constexpr USHORT kExtensibleExtraBytes = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);

// Pops every element of list and releases it as an interface.
template <typename I>
void ReleaseAll(CList* list) {
    // Each element had one reference taken when it was added (AddUnit, AddDspNode), and this gives
    // that reference back.
    PVOID data = NULL;
    while (list->RemoveHead(&data)) static_cast<I*>(data)->Release();
}

void FreeRecords(CList* list) {
    PVOID data = NULL;
    while (list->RemoveHead(&data)) ExFreePoolWithTag(data, STREAM_ENGINE_TAG);
}

void WaitUntilEmpty(CList* list) {
    LARGE_INTEGER interval;
    // A negative interval is relative, in 100-ns units: -50 × 10000 = -500000 units, so each wait
    // lasts 50 ms.
    interval.QuadPart = -50 * 10000LL;  // 50 ms
    while (!list->IsEmpty()) KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

}  // namespace

// The extensible branch goes by the caller's tag alone, whatever tag the record carries.
BOOLEAN StreamFormatMatches(const WAVEFORMATEXTENSIBLE* record, const WAVEFORMATEX* given) {
    if (given->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // A shorter record would end before SubFormat; the caller's format
        // holds cbSize extra bytes, so only compare when all 40 exist.
        if (given->cbSize < kExtensibleExtraBytes) return FALSE;
        // cbSize is inside the compared bytes, so a caller format whose cbSize is larger than the
        // record's (22 for a plain extensible record) never matches, even with identical fields.
        return memcmp(record, given, sizeof(WAVEFORMATEXTENSIBLE)) == 0;
    }
    // StreamFormatTag lets a plain caller tag match an extensible record: a record with SubFormat
    // PCM (Data1 1) has plain tag 1 and matches a WAVE_FORMAT_PCM request of the same channels,
    // rate and bits. nBlockAlign and nAvgBytesPerSec are not compared.
    return record->Format.nChannels == given->nChannels && record->Format.nSamplesPerSec == given->nSamplesPerSec &&
           record->Format.wBitsPerSample == given->wBitsPerSample && StreamFormatTag(record) == given->wFormatTag;
}

CStreamEngine::CStreamEngine(PUNKNOWN outer, ULONG interfaceNumber) : CUnknown(outer) {
    m_nInterfaceNumber = interfaceNumber;
}

CStreamEngine::~CStreamEngine() {
    // Each block below is checked before it is freed, so a partly failed Init (some lists NULL, no
    // name, no callback object) is torn down the same way as a complete one.
    if (m_pDspNodes) {
        ReleaseAll<IDspNode>(m_pDspNodes);
        delete m_pDspNodes;
        m_pDspNodes = NULL;
    }
    if (m_pfWorkBuffer) ExFreePoolWithTag(m_pfWorkBuffer, STREAM_ENGINE_TAG);
    m_pfWorkBuffer = NULL;
    if (m_ppfChannels) {
        for (ULONG c = 0; c < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; c++)
            if (m_ppfChannels[c]) ExFreePoolWithTag(m_ppfChannels[c], STREAM_ENGINE_TAG);
        ExFreePoolWithTag(m_ppfChannels, STREAM_ENGINE_TAG);
        m_ppfChannels = NULL;
    }
    if (m_pUnits) {
        ReleaseAll<IUacUnit>(m_pUnits);
        delete m_pUnits;
        m_pUnits = NULL;
    }
    // Format records are pool blocks, not interfaces, so they are freed rather than released. The
    // stereo list holds its own copies, made by a second AppendFormatCopy.
    for (CList** list : {&m_pFormats, &m_pStereoFormats}) {
        if (*list == NULL) continue;
        FreeRecords(*list);
        delete *list;
        *list = NULL;
    }
    // The records belong to the USB stream object, which unregisters its
    // clients; wait for it.
    for (CList** list : {&m_pRunningClients, &m_pAcquiredClients, &m_pRegisteredClients}) {
        if (*list == NULL) continue;
        WaitUntilEmpty(*list);
        delete *list;
        *list = NULL;
    }
    if (m_pClientNodes) {
        ReleaseClientNodes();
        delete m_pClientNodes;
        m_pClientNodes = NULL;
    }
    if (m_pClientPostNodes) {
        ReleaseClientPostNodes();
        delete m_pClientPostNodes;
        m_pClientPostNodes = NULL;
    }
    if (m_pwszName) ExFreePoolWithTag(m_pwszName, STREAM_ENGINE_TAG);
    m_pwszName = NULL;
    if (m_pCallbackObject) ObDereferenceObject(m_pCallbackObject);
    m_pCallbackObject = NULL;
    if (m_pWavePort) m_pWavePort->Release();
    m_pWavePort = NULL;
    // The topology info pointer is only cleared, while the two ports each get a Release.
    m_pTopologyInfo = NULL;
    if (m_pTopologyPort) m_pTopologyPort->Release();
    m_pTopologyPort = NULL;
}

NTSTATUS CStreamEngine::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (out == NULL) return STATUS_INVALID_PARAMETER;
    *out = NULL;
    // Both identities hand out the IStreamEngine view of this object.
    if (iid == IID_IUnknown || iid == IID_IStreamEngine)
        return ReturnInterface(static_cast<IStreamEngine*>(this), out);
    return RefuseInterface(out);
}

// Engines made by the Audio Streaming parsers know the linked terminal.
ULONG CStreamEngine::GetTerminalLink() { return UNIT_ID_NONE; }

NTSTATUS CStreamEngine::Init(ULONG isCapture) {
    m_bCapture = isCapture;
    // Every list is allocated before the name and the callback object, so a failure here returns
    // before either of them exists.
    CList** lists[] = {&m_pDspNodes,          &m_pUnits,           &m_pFormats,
                       &m_pStereoFormats,     &m_pRegisteredClients, &m_pAcquiredClients,
                       &m_pRunningClients,    &m_pClientNodes,     &m_pClientPostNodes};
    for (CList** list : lists) {
        *list = new (NonPagedPoolNx, STREAM_ENGINE_TAG) CList();
        if (*list == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_pwszName = (PWSTR)ExAllocatePoolWithTag(PagedPool, (STREAM_NAME_MAX_CHARS + 1) * sizeof(WCHAR),
                                              STREAM_ENGINE_TAG);
    if (m_pwszName == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    m_pwszName[0] = 0;

    WCHAR nameBuffer[49];
    // The name embeds this engine's IStreamEngine pointer, so each engine gets its own callback
    // object that another driver part can open by the same name.
    RtlStringCbPrintfW(nameBuffer, sizeof(nameBuffer), u"\\Callback\\StreamEngineAddr%p",
                       static_cast<IStreamEngine*>(this));
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, nameBuffer);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, NULL, NULL);
    // Create TRUE makes the object when no object of that name exists yet, and
    // AllowMultipleCallbacks TRUE lets several RegisterCallback calls share it.
    NTSTATUS status = ExCreateCallback(&m_pCallbackObject, &attributes, TRUE, TRUE);
    if (!NT_SUCCESS(status)) {
        // The out pointer is cleared again on failure, so the destructor does not dereference it.
        m_pCallbackObject = NULL;
        return status;
    }
    KeInitializeSpinLock(&m_SpinLock);
    return STATUS_SUCCESS;
}

// ---- formats -----------------------------------------------------------------

NTSTATUS CStreamEngine::AppendFormatCopy(CList* list, const WAVEFORMATEXTENSIBLE* format) {
    auto* record = (WAVEFORMATEXTENSIBLE*)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WAVEFORMATEXTENSIBLE),
                                                                STREAM_ENGINE_TAG);
    if (record == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // The record always takes the full 40 bytes from format, even for a plain (non-extensible)
    // tag, so the caller's buffer must hold a whole WAVEFORMATEXTENSIBLE.
    memcpy(record, format, sizeof(*record));
    if (list->AddTail(record) == NULL) {
        ExFreePoolWithTag(record, STREAM_ENGINE_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::AddFormat(const WAVEFORMATEXTENSIBLE* format) {
    if (format == NULL || m_pFormats == NULL || m_pStereoFormats == NULL) return STATUS_INVALID_PARAMETER;
    // A failing format is refused before anything is appended, so neither list gains a partial
    // entry.
    if (format->Format.nChannels == 0 || format->Format.nSamplesPerSec == 0 || format->Format.nBlockAlign == 0)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = AppendFormatCopy(m_pFormats, format);
    if (!NT_SUCCESS(status)) return status;
    // If this second copy fails, the format stays in m_pFormats only, and the status reports the
    // failure.
    if (format->Format.nChannels == 2) return AppendFormatCopy(m_pStereoFormats, format);
    return STATUS_SUCCESS;
}

// A headphone-like endpoint whose 2-channel formats hold no PCM one (a
// headset of 6 or 8 channels only) offers all its formats instead: its
// wave filter needs a PCM format, and without one the endpoint, and with
// it the device's start, would be lost. The endpoint type is asked at
// every call, so a terminal switched to such a type at run time is served
// by the same rule.
CList* CStreamEngine::OfferedFormats() {
    // Example: a render headphone endpoint with records 2-channel PCM and 6-channel PCM gets the
    // stereo list, so GetFormatCount returns 1. A capture engine, or one whose stereo list holds
    // no PCM record, gets every format.
    if (IsCapture() == 0 && OffersStereoOnly(GetEndpointType()) && HoldsPcm(m_pStereoFormats))
        return m_pStereoFormats;
    return m_pFormats;
}

ULONG CStreamEngine::GetFormatCount() {
    // The list is chosen again at each call, so the count and a later GetFormat index agree only
    // while the endpoint type stays the same between the two calls.
    CList* list = OfferedFormats();
    return list ? (ULONG)list->GetCount() : 0;
}

NTSTATUS CStreamEngine::GetFormat(ULONG index, WAVEFORMATEXTENSIBLE* format) {
    CList* list = OfferedFormats();
    if (list == NULL) return STATUS_UNSUCCESSFUL;
    PVOID record = NULL;
    // The index is tested against the count of the offered list, not of m_pFormats, so indexes
    // follow OfferedFormats.
    if (index >= (ULONG)list->GetCount() || !list->GetAt((LONG)index, &record)) return STATUS_INVALID_PARAMETER;
    if (format == NULL) return STATUS_INVALID_PARAMETER;
    memcpy(format, record, sizeof(*format));
    return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::FindFormat(WAVEFORMATEX* format) {
    if (m_pFormats == NULL || format == NULL) return STATUS_NO_MATCH;
    POSITION pos = m_pFormats->GetHeadPosition();
    PVOID data = NULL;
    while (m_pFormats->GetNext(pos, &data)) {
        auto* record = static_cast<WAVEFORMATEXTENSIBLE*>(data);
        if (!StreamFormatMatches(record, format)) continue;
        // An extensible request is left untouched: the match already proved that all its 40 bytes
        // equal the record.
        if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE) return STATUS_SUCCESS;
        // The caller's tag is kept rather than the record's, which may be WAVE_FORMAT_EXTENSIBLE.
        // For example, a request for PCM, 2 channels, 48000 Hz, 16 bits against such a record
        // comes back as tag 1 with the record's 192000 bytes per second, block 4 and cbSize 0.
        USHORT plainTag = format->wFormatTag;
        format->nChannels = record->Format.nChannels;
        format->nSamplesPerSec = record->Format.nSamplesPerSec;
        format->nAvgBytesPerSec = record->Format.nAvgBytesPerSec;
        format->nBlockAlign = record->Format.nBlockAlign;
        format->wBitsPerSample = record->Format.wBitsPerSample;
        format->wFormatTag = plainTag;
        format->cbSize = 0;
        return STATUS_SUCCESS;
    }
    return STATUS_NO_MATCH;
}

// ---- units and endpoint type -------------------------------------------------

NTSTATUS CStreamEngine::AddUnit(IUacUnit* unit) {
    if (unit == NULL || m_pUnits == NULL) return STATUS_INVALID_PARAMETER;
    ULONG id = unit->GetId();
    POSITION pos = m_pUnits->GetHeadPosition();
    PVOID data = NULL;
    // Units are unique by id. A second unit with an id already present is accepted with
    // STATUS_SUCCESS but neither stored nor referenced.
    while (m_pUnits->GetNext(pos, &data))
        if (static_cast<IUacUnit*>(data)->GetId() == id) return STATUS_SUCCESS;
    unit->AddRef();
    if (m_pUnits->AddTail(unit) == NULL) {
        unit->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IDspNode* node = NULL;
    // A unit that is also a processing node joins m_pDspNodes in unit order. AddDspNode takes its
    // own reference, so the one from QueryInterface is dropped right away.
    if (NT_SUCCESS(unit->QueryInterface(IID_IDspNode, (PVOID*)&node)) && node != NULL) {
        AddDspNode(node);
        node->Release();
    }
    return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::AddDspNode(IDspNode* node) {
    if (node == NULL || m_pDspNodes == NULL) return STATUS_INVALID_PARAMETER;
    node->AddRef();
    if (m_pDspNodes->AddTail(node) == NULL) {
        node->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

ULONG CStreamEngine::GetUnitCount() { return m_pUnits ? (ULONG)m_pUnits->GetCount() : 0; }

NTSTATUS CStreamEngine::GetUnit(ULONG index, IUacUnit** unit) {
    if (m_pUnits == NULL) return STATUS_UNSUCCESSFUL;
    PVOID data = NULL;
    if (unit == NULL || index >= (ULONG)m_pUnits->GetCount() || !m_pUnits->GetAt((LONG)index, &data))
        return STATUS_INVALID_PARAMETER;
    *unit = static_cast<IUacUnit*>(data);
    return STATUS_SUCCESS;
}

namespace {

// The type of a terminal pin unit; FALSE when the unit is no terminal.
bool TerminalType(IUacUnit* unit, ULONG* type) {
    ITerminal* terminal = NULL;
    if (!NT_SUCCESS(unit->QueryInterface(IID_ITerminal, (PVOID*)&terminal)) || terminal == NULL) return false;
    *type = ENDPOINT_STREAM;
    NTSTATUS status = terminal->GetType(type);
    terminal->Release();
    return NT_SUCCESS(status);
}

}  // namespace

ULONG CStreamEngine::GetEndpointType() {
    if (m_pUnits == NULL) return ENDPOINT_STREAM;
    ULONG result = ENDPOINT_STREAM, found = 0;
    POSITION pos = m_pUnits->GetHeadPosition();
    PVOID data = NULL;
    while (m_pUnits->GetNext(pos, &data)) {
        auto* unit = static_cast<IUacUnit*>(data);
        ULONG kind = unit->GetKind(), type = ENDPOINT_STREAM;
        // In render, the first terminal-type unit decides at once, overriding any output pin seen
        // before it. Otherwise the last output pin that reports a type wins.
        if (!m_bCapture && kind == UNIT_KIND_TERMINAL_TYPE) {
            ITerminalTypeUnit* selector = NULL;
            if (NT_SUCCESS(unit->QueryInterface(IID_ITerminalTypeUnit, (PVOID*)&selector)) && selector) {
                selector->GetType(&type);
                selector->Release();
                return type;
            }
        } else if (!m_bCapture && kind == UNIT_KIND_OUTPUT_PIN && TerminalType(unit, &type)) {
            result = type;
        } else if (m_bCapture && kind == UNIT_KIND_INPUT_PIN && TerminalType(unit, &type) && type != 0) {
            found++;
            result = type;
        }
    }
    if (m_bCapture && found >= 2) return ENDPOINT_REC;
    return result;
}

// ---- name and callback object ------------------------------------------------

NTSTATUS CStreamEngine::SetName(PCWSTR name) {
    if (name == NULL || m_pwszName == NULL) return STATUS_INVALID_PARAMETER;
    size_t length = wcslen(name);
    // The length is checked before anything is copied, so a rejected name leaves the stored one
    // whole. 50 characters plus the terminator fill the 51-character buffer exactly.
    if (length > STREAM_NAME_MAX_CHARS) return STATUS_INVALID_PARAMETER;
    memcpy(m_pwszName, name, (length + 1) * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::GetName(PWSTR name) {
    if (name == NULL || m_pwszName == NULL) return STATUS_INVALID_PARAMETER;
    size_t length = 0;
    while (length < STREAM_NAME_MAX_CHARS && m_pwszName[length] != 0) length++;
    memcpy(name, m_pwszName, length * sizeof(WCHAR));
    name[length] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::RegisterCallback(PCALLBACK_FUNCTION function, PVOID context, PVOID* handle) {
    if (m_pCallbackObject == NULL || handle == NULL) return STATUS_UNSUCCESSFUL;
    *handle = ExRegisterCallback(m_pCallbackObject, function, context);
    return *handle == NULL ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::UnregisterCallback(PVOID handle) {
    // A NULL handle is ignored, so the result is STATUS_SUCCESS on every path.
    if (handle) ExUnregisterCallback(handle);
    return STATUS_SUCCESS;
}

// ---- work buffers ------------------------------------------------------------

NTSTATUS CStreamEngine::AllocateBuffers() {
    // Each block is allocated only when missing, so after a failure a later call fills in just the
    // rest.
    if (m_pfWorkBuffer == NULL) {
        // 512 frames × 8 channels = 4096 floats, i.e. 16384 bytes: one full chunk at the largest
        // channel count.
        m_pfWorkBuffer = (float*)ExAllocatePoolWithTag(NonPagedPoolNx, STREAM_WORK_FLOATS * sizeof(float),
                                                       STREAM_ENGINE_TAG);
        if (m_pfWorkBuffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (m_ppfChannels == NULL) {
        size_t bytes = MAX_SOFTWARE_DSP_PROCESS_CHANNELS * sizeof(float*);
        m_ppfChannels = (float**)ExAllocatePoolWithTag(NonPagedPoolNx, bytes, STREAM_ENGINE_TAG);
        if (m_ppfChannels == NULL) return STATUS_INSUFFICIENT_RESOURCES;
        // The table is zeroed so that this loop and the destructor can tell allocated channel
        // slots from empty ones.
        memset(m_ppfChannels, 0, bytes);
    }
    for (ULONG c = 0; c < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; c++) {
        if (m_ppfChannels[c]) continue;
        // One buffer of 512 floats (2048 bytes) is made for each of the 8 slots, whatever the
        // current format's channel count.
        m_ppfChannels[c] = (float*)ExAllocatePoolWithTag(NonPagedPoolNx, STREAM_CHANNEL_BYTES, STREAM_ENGINE_TAG);
        if (m_ppfChannels[c] == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}
