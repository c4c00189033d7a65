// CAudioHal: the unit and stream-engine lists, the HAL's callback object,
// the wiring of the unit graph after parsing, and the base power handling.
#include "adapter/audio_hal.h"

#include "base/start_log.h"
#include "nt/rtl.h"
#include "stream/engine/stream_engine.h"
#include "topology/unit_interfaces.h"

// Interface a render-path unit would answer to be told about its engine.
// {20C8868C-E090-4CEF-BD03-B80F0ECD7C19}
inline constexpr GUID IID_IRenderUnitHook = {0x20C8868C, 0xE090, 0x4CEF,
                                             {0xBD, 0x03, 0xB8, 0x0F, 0x0E, 0xCD, 0x7C, 0x19}};

namespace {

// Sources a selector may have and still be linked.
constexpr ULONG kMaxMuxSources = 10;
// "\Callback\AudioHalAddr" and 16 hex digits fit easily.
constexpr size_t kCallbackNameCch = 51;

// Releases every element (an IUnknown) and deletes the list.
void DrainList(CList*& list) {
    // A NULL list does nothing. Each element's reference taken by AppendCounted is released before
    // the list is deleted, and the pointer is cleared so a second drain is harmless.
    if (list == NULL) return;
    PVOID data = NULL;
    while (list->RemoveHead(&data)) static_cast<IUnknown*>(data)->Release();
    delete list;
    list = NULL;
}

// The list holds its own reference: AddRef comes before the append and is undone if AddTail fails.
// A NULL list, as before Init, gives STATUS_UNSUCCESSFUL.
NTSTATUS AppendCounted(CList* list, IUnknown* object) {
    if (object == NULL) return STATUS_INVALID_PARAMETER;
    if (list == NULL) return STATUS_UNSUCCESSFUL;
    object->AddRef();
    if (list->AddTail(object) == NULL) {
        object->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// Calls visit(element) in list order until it returns false.
template <typename Visit>
void ForEach(CList* list, Visit visit) {
    if (list == NULL) return;
    PVOID data = NULL;
    // A visit that returns false ends the walk early; ApplyUnits uses this to stop at the first
    // failing unit.
    for (POSITION pos = list->GetHeadPosition(); list->GetNext(pos, &data);)
        if (!visit(data)) return;
}

NTSTATUS GetListElement(CList* list, ULONG index, PVOID* out) {
    if (list == NULL) return STATUS_UNSUCCESSFUL;
    // The stored pointer is returned without an added reference; an index at or past the count
    // gives STATUS_INVALID_PARAMETER.
    if (index >= (ULONG)list->GetCount() || !list->GetAt((LONG)index, out))
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

}  // namespace

// The lists stay NULL until Init, which is why every list accessor tolerates NULL.
CAudioHal::CAudioHal(PUNKNOWN outerUnknown)
    : CUnknown(outerUnknown),
      Fdo(NULL),
      LowerDevice(NULL),
      Pdo(NULL),
      PowerState(PowerDeviceUnspecified),
      CallbackObject(NULL),
      Units(NULL),
      StreamEngines(NULL),
      EndpointCaps() {}

// The lists are drained before the callback object's reference is dropped.
CAudioHal::~CAudioHal() {
    ReleaseLists();
    if (CallbackObject != NULL) {
        ObDereferenceObject(CallbackObject);
        CallbackObject = NULL;
    }
}

void CAudioHal::ReleaseLists() {
    // Units first, then stream engines, for every derived class.
    DrainList(Units);
    DrainList(StreamEngines);
}

// IUnknown is answered with the IAudioHal view; any other interface is refused.
NTSTATUS CAudioHal::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (iid == IID_IUnknown || iid == IID_IAudioHal)
        return ReturnInterface(static_cast<IAudioHal*>(this), out);
    if (iid == IID_IAdapterPowerManagement)
        return ReturnInterface(static_cast<IAdapterPowerManagement*>(this), out);
    return RefuseInterface(out);
}

// The same EndpointCaps is returned for every index.
NTSTATUS CAudioHal::GetStreamEngineCapabilities(ULONG index, ENDPOINT_CAPS* caps) {
    UNREFERENCED_PARAMETER(index);
    if (caps == NULL) return STATUS_INVALID_PARAMETER;
    *caps = EndpointCaps;
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::GetComponentId(KSCOMPONENTID* componentId) {
    UNREFERENCED_PARAMETER(componentId);
    // This always fails with STATUS_INVALID_DEVICE_REQUEST.
    return STATUS_INVALID_DEVICE_REQUEST;
}

ULONG CAudioHal::GetStreamEngineCount() { return StreamEngines ? (ULONG)StreamEngines->GetCount() : 0; }

NTSTATUS CAudioHal::GetStreamEngine(ULONG index, IStreamEngine** engine) {
    // A NULL out pointer fails before anything is written; on every other failure *engine is NULL.
    if (engine == NULL) return STATUS_INVALID_PARAMETER;
    *engine = NULL;
    PVOID data = NULL;
    NTSTATUS status = GetListElement(StreamEngines, index, &data);
    if (NT_SUCCESS(status)) *engine = static_cast<IStreamEngine*>(data);
    return status;
}

ULONG CAudioHal::GetUnitCount() { return Units ? (ULONG)Units->GetCount() : 0; }

NTSTATUS CAudioHal::GetUnit(ULONG index, IUacUnit** unit) {
    if (unit == NULL) return STATUS_INVALID_PARAMETER;
    *unit = NULL;
    PVOID data = NULL;
    NTSTATUS status = GetListElement(Units, index, &data);
    if (NT_SUCCESS(status)) *unit = static_cast<IUacUnit*>(data);
    return status;
}

NTSTATUS CAudioHal::Init(PRESOURCELIST resources, PDEVICE_OBJECT fdo, PDEVICE_OBJECT lowerDevice,
                         PDEVICE_OBJECT pdo) {
    UNREFERENCED_PARAMETER(resources);
    PAGED_CODE();
    // Both lists are required; if either allocation fails, both are released.
    Units = new (NonPagedPoolNx, HAL_LIST_TAG) CList();
    StreamEngines = new (NonPagedPoolNx, HAL_LIST_TAG) CList();
    if (Units == NULL || StreamEngines == NULL) {
        ReleaseLists();
        return LogStartFailure("the unit and engine lists", STATUS_INSUFFICIENT_RESOURCES);
    }
    auto* name = static_cast<PWSTR>(
        ExAllocatePoolWithTag(PagedPool, kCallbackNameCch * sizeof(WCHAR), HAL_TEMP_TAG));
    if (name == NULL) {
        ReleaseLists();
        return LogStartFailure("the callback object's name", STATUS_INSUFFICIENT_RESOURCES);
    }
    // The name embeds this object's IAudioHal address, so each instance names its own callback
    // object.
    RtlStringCchPrintfW(name, kCallbackNameCch, u"\\Callback\\AudioHalAddr%p",
                        static_cast<IAudioHal*>(this));
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    OBJECT_ATTRIBUTES attributes;
    // OBJ_PERMANENT keeps the named object past its last reference. In the call below, Create TRUE
    // makes the object if absent, and the last TRUE allows several registrations.
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, NULL, NULL);
    // Without the object only RegisterCallback fails later; Init goes on.
    if (CallbackObject == NULL) ExCreateCallback(&CallbackObject, &attributes, TRUE, TRUE);

    Pdo = pdo;
    Fdo = fdo;
    LowerDevice = lowerDevice;
    // PowerState is D0 before InitHardware runs.
    PowerState = PowerDeviceD0;
    // InitHardware logs its own failing step.
    NTSTATUS status = InitHardware();
    // ConnectUnits runs only after InitHardware succeeds. Any failure empties both lists, and the
    // callback object stays until destruction.
    if (NT_SUCCESS(status)) status = LogStartFailure("connecting the units", ConnectUnits());
    if (!NT_SUCCESS(status)) ReleaseLists();
    ExFreePoolWithTag(name, HAL_TEMP_TAG);
    return status;
}

NTSTATUS CAudioHal::Start() {
    // Each unit's Start is called in list order, and Start itself always reports success.
    ForEach(Units, [](PVOID unit) {
        static_cast<IUacUnit*>(unit)->Start();  // results ignored
        return true;
    });
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::Stop() {
    ForEach(Units, [](PVOID unit) {
        static_cast<IUacUnit*>(unit)->Stop();
        return true;
    });
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::RegisterCallback(PCALLBACK_FUNCTION function, PVOID context, PVOID* registration) {
    // On every failure, *registration is NULL; if Init made no callback object, registering always
    // fails.
    if (registration == NULL || function == NULL) return STATUS_INVALID_PARAMETER;
    *registration = NULL;
    if (CallbackObject == NULL) return STATUS_UNSUCCESSFUL;
    *registration = ExRegisterCallback(CallbackObject, function, context);
    return *registration ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CAudioHal::UnregisterCallback(PVOID registration) {
    if (registration != NULL) ExUnregisterCallback(registration);
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::PreprocessIrp(PIRP irp) {
    UNREFERENCED_PARAMETER(irp);
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::InitHardware() { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS CAudioHal::GetEndpointCapabilities(BOOLEAN isCapture, ULONG endpointType, ENDPOINT_CAPS* caps) {
    UNREFERENCED_PARAMETER(isCapture);
    UNREFERENCED_PARAMETER(endpointType);
    if (caps == NULL) return STATUS_INVALID_PARAMETER;
    *caps = EndpointCaps;
    return STATUS_SUCCESS;
}

// ---- power --------------------------------------------------------------

VOID CAudioHal::PowerChangeState(POWER_STATE newState) {
    ULONG state = newState.DeviceState;
    // A repeat of the current state does nothing. Entering D0 re-applies every unit's settings,
    // stopping at the first failure whose status is discarded, and then records D0; D1 to D3 are
    // only recorded. For example, D3 then D0 re-applies the units.
    if (state == PowerState) return;
    if (state == PowerDeviceD0) {
        ApplyUnits();
    } else if (state < PowerDeviceD1 || state > PowerDeviceD3) {
        return;  // not a device state: ignored, not stored
    }
    PowerState = state;
}

NTSTATUS CAudioHal::QueryPowerChangeState(POWER_STATE newStateQuery) {
    UNREFERENCED_PARAMETER(newStateQuery);
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) {
    // The device is reported as safe to remove without a prior stop.
    if (capabilities != NULL) capabilities->SurpriseRemovalOK = 1;
    return STATUS_SUCCESS;
}

// ---- lists --------------------------------------------------------------

NTSTATUS CAudioHal::AddStreamEngine(IStreamEngine* engine) { return AppendCounted(StreamEngines, engine); }

NTSTATUS CAudioHal::AddUnit(IUacUnit* unit) { return AppendCounted(Units, unit); }

NTSTATUS AudioHalAddUnit(IAudioHal* hal, IUacUnit* unit) {
    if (hal == NULL) return STATUS_INVALID_PARAMETER;
    return static_cast<CAudioHal*>(hal)->AddUnit(unit);
}

NTSTATUS CAudioHal::FindUnitById(ULONG id, IUacUnit** unit) {
    if (unit == NULL) return STATUS_INVALID_PARAMETER;
    *unit = NULL;
    // The unit is returned without an added reference; an ID that is not found gives
    // STATUS_UNSUCCESSFUL.
    ForEach(Units, [&](PVOID data) {
        auto* candidate = static_cast<IUacUnit*>(data);
        if (candidate->GetId() == id) *unit = candidate;  // the last match wins
        return true;
    });
    return *unit ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CAudioHal::ApplyUnits() {
    // Returns the status of the first failing Apply, or success when every unit, or none, applied.
    NTSTATUS status = STATUS_SUCCESS;
    ForEach(Units, [&](PVOID unit) {
        status = static_cast<IUacUnit*>(unit)->Apply();
        return NT_SUCCESS(status);
    });
    return status;
}

// ---- graph wiring -------------------------------------------------------

NTSTATUS CAudioHal::ConnectUnits() {
    // Selectors are linked first, then the engines' units are walked, then all units are applied;
    // only the Apply result is returned.
    LinkSelectorUnits();
    ULONG engines = GetStreamEngineCount();
    for (ULONG i = 0; i < engines; ++i) {
        IStreamEngine* engine = NULL;
        if (NT_SUCCESS(GetStreamEngine(i, &engine)) && engine) LinkStreamEngineUnits(engine);
    }
    return ApplyUnits();
}

NTSTATUS CAudioHal::LinkSelectorUnits() {
    ULONG count = GetUnitCount();
    for (ULONG i = 0; i < count; ++i) {
        IUacUnit* unit = NULL;
        if (!NT_SUCCESS(GetUnit(i, &unit)) || unit == NULL) continue;
        // Only selectors with at most ten sources are linked, because their IDs are read into a
        // ten-entry array. sources goes in as that capacity, and the loop uses what GetSourceIds
        // leaves in it, capped at ten.
        if (unit->GetKind() != UNIT_KIND_MUX || unit->GetSourceCount() > kMaxMuxSources) continue;
        ULONG ids[kMaxMuxSources] = {};
        ULONG sources = kMaxMuxSources;
        if (!NT_SUCCESS(unit->GetSourceIds(&sources, ids))) continue;
        IMuxUnit* mux = NULL;
        if (!NT_SUCCESS(unit->QueryInterface(IID_IMuxUnit, reinterpret_cast<PVOID*>(&mux))) || !mux)
            continue;
        // Selector inputs are numbered from 1, so ids[0] feeds input 1.
        for (ULONG j = 1; j <= sources && j <= kMaxMuxSources; ++j) LinkSelectorSource(j, mux, ids[j - 1]);
        mux->Release();
    }
    return STATUS_SUCCESS;
}

void CAudioHal::LinkSelectorSource(ULONG input, IMuxUnit* mux, ULONG unitId) {
    // A chain of distinct units is never longer than the unit list.
    ULONG capacity = GetUnitCount();
    if (capacity == 0) return;
    auto* chain = static_cast<IUacUnit**>(
        ExAllocatePoolWithTag(PagedPool, capacity * sizeof(IUacUnit*), HAL_LIST_TAG));
    if (chain == NULL) return;
    // Walk upstream while each unit has exactly one source, stopping at a
    // unit already on the chain.
    ULONG length = 0;
    IUacUnit* unit = NULL;
    // Example: a selector input fed by unit 7, whose only source is unit 5, which has two sources.
    // The chain is just 7, because 5 ends the walk without being added. An ID that matches no unit
    // also ends the walk.
    while (length < capacity && NT_SUCCESS(FindUnitById(unitId, &unit))) {
        bool seen = false;
        for (ULONG k = 0; k < length && !seen; ++k) seen = chain[k] == unit;
        ULONG source = 0, one = 1;
        // A unit with several sources, or one already on the chain (a loop), ends the walk and is
        // not added.
        if (seen || unit->GetSourceCount() != 1 || !NT_SUCCESS(unit->GetSourceIds(&one, &source)) || one != 1)
            break;
        chain[length++] = unit;
        unitId = source;
    }
    // Link from the far end, so units farther upstream learn first.
    while (length > 0) {
        unit = chain[--length];
        ULONG selection = 0;
        // The selector's current value is read again for each listener.
        mux->GetValue(&selection);
        IMuxListener* listener = NULL;
        // Units without IMuxListener are skipped. Each listener is registered with the selector,
        // told its input number and then given the current selection, and the local reference is
        // released.
        if (NT_SUCCESS(unit->QueryInterface(IID_IMuxListener, reinterpret_cast<PVOID*>(&listener))) &&
            listener) {
            mux->AddListener(listener);
            listener->SetInputIndex(input);
            listener->OnSelectionChanged(selection);
            listener->Release();
        }
    }
    ExFreePoolWithTag(chain, HAL_LIST_TAG);
}

void CAudioHal::LinkStreamEngineUnits(IStreamEngine* engine) {
    // The hand-over interfaces of capture switches and render hooks; no
    // unit of this driver answers them, so the walk only asks.
    const bool capture = engine->IsCapture() != 0;
    ULONG count = engine->GetUnitCount();
    for (ULONG i = 0; i < count; ++i) {
        IUacUnit* unit = NULL;
        if (!NT_SUCCESS(engine->GetUnit(i, &unit)) || unit == NULL) continue;
        PVOID answer = NULL;
        if (capture) {
            if (NT_SUCCESS(unit->QueryInterface(IID_IDevSwitch15Unit, &answer)) ||
                NT_SUCCESS(unit->QueryInterface(IID_IDevSwitch19Unit, &answer))) {
                // The answer is released at once; nothing is kept or called.
                if (answer) static_cast<IUnknown*>(answer)->Release();
            }
        } else if (NT_SUCCESS(unit->QueryInterface(IID_IRenderUnitHook, &answer)) && answer) {
            static_cast<IUnknown*>(answer)->Release();
        }
    }
}
