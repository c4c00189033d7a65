// Ports: PcNewPort, the shared Init and miniport lifetime, the topology
// port's event list and the wave-cyclic port's Notify.
#include "nt/ke.h"
#include "platform/portcls/pc_port.h"

#include <algorithm>

#include "platform/portcls/pc_service_group.h"

namespace pcls {

namespace {

// A description the port can walk without running past its arrays: every
// array that has a count is present and pins step by at least their size.
bool DescriptorUsable(const PCFILTER_DESCRIPTOR* d) {
    if (d == nullptr) return false;
    // Pins and nodes are walked by stepping their own size, so a PinSize smaller than
    // PCPIN_DESCRIPTOR (or a NodeSize smaller than PCNODE_DESCRIPTOR) is refused. A zero count
    // with a NULL array passes.
    if (d->PinCount != 0 && (d->Pins == nullptr || d->PinSize < sizeof(PCPIN_DESCRIPTOR)))
        return false;
    if (d->NodeCount != 0 && (d->Nodes == nullptr || d->NodeSize < sizeof(PCNODE_DESCRIPTOR)))
        return false;
    // Connections and categories have no size field, so only their presence is checked.
    if (d->ConnectionCount != 0 && d->Connections == nullptr) return false;
    if (d->CategoryCount != 0 && d->Categories == nullptr) return false;
    return true;
}

}  // namespace

// ---- CPortBase ----------------------------------------------------------

CPortBase::CPortBase(PC_PORT_KIND kind) : m_Kind(kind) {}

CPortBase::~CPortBase() {
    // A port that is still bound (its device never stopped) lets go of its
    // miniport here; the miniport cannot hold the last reference to a port
    // whose destructor runs, so this only happens for miniports that did
    // not keep the port.
    ReleaseMiniportNow();
    // m_Device is NULL after ForgetDevice, so a port whose device already went away skips
    // UnbindPort. Otherwise the port leaves the device's boundPorts, so teardown never walks a
    // destroyed port.
    if (m_Device) UnbindPort(m_Device, this);
    // FilterHooks gives an all-NULL table when no hooks are installed; the context is then not
    // released here.
    PC_FILTER_HOOKS hooks = FilterHooks(m_Kind);
    if (m_FrontEndContext && hooks.ReleasePortContext) hooks.ReleasePortContext(m_FrontEndContext);
}

CPortBase* CPortBase::FromUnknown(PUNKNOWN unknown) {
    // A PUNKNOWN that is not one of these ports yields NULL rather than a bad cast.
    return unknown ? dynamic_cast<CPortBase*>(unknown) : nullptr;
}

DWORD CPortBase::GetVersion() { return ReportedVersion(); }

// Both port kinds fall back here after their own IIDs. Any interface not listed is refused through
// RefuseInterface.
NTSTATUS CPortBase::QueryCommon(REFIID iid, PVOID* out) {
    if (iid == IID_IPortClsVersion)
        return ReturnInterface(static_cast<IPortClsVersion*>(this), out);
    if (iid == IID_IUnregisterSubdevice)
        return ReturnInterface(static_cast<IUnregisterSubdevice*>(this), out);
    if (iid == IID_IUnregisterPhysicalConnection)
        return ReturnInterface(static_cast<IUnregisterPhysicalConnection*>(this), out);
    return RefuseInterface(out);
}

NTSTATUS CPortBase::BindMiniport(PDEVICE_OBJECT DeviceObject, PUNKNOWN UnknownMiniport,
                                 PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) {
    PAGED_CODE();
    // An injected PortInit failure returns before m_InitCalled is set, so a retried Init can still
    // proceed.
    NTSTATUS status = CheckCall(sim::PcCall::PortInit);
    if (!NT_SUCCESS(status)) return status;
    PcDevice* device = DeviceFromFdo(DeviceObject);
    // An FDO not made by PcAddAdapterDevice is refused, also before the once-only flag is taken.
    if (device == nullptr || UnknownMiniport == nullptr) return STATUS_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        // The flag is never cleared. An Init that failed later on (in the miniport's Init or its
        // description) leaves a second Init answering STATUS_INVALID_DEVICE_REQUEST.
        if (m_InitCalled) return STATUS_INVALID_DEVICE_REQUEST;
        m_InitCalled = true;
    }

    // Bound before the miniport's Init so that a device stopped from
    // inside it still finds the port.
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Device = device;
        m_Fdo = DeviceObject;
    }
    BindPort(device, this);

    PMINIPORT miniport = nullptr;
    // On failure the port stays bound with no miniport. Teardown's ReleaseMiniportNow then finds
    // m_Miniport NULL and does nothing.
    status = QueryAndInitMiniport(UnknownMiniport, UnknownAdapter, ResourceList, &miniport);
    if (!NT_SUCCESS(status)) return status;

    PPCFILTER_DESCRIPTOR descriptor = nullptr;
    status = miniport->GetDescription(&descriptor);
    // A description that succeeds but fails DescriptorUsable is turned into
    // STATUS_INVALID_PARAMETER.
    if (NT_SUCCESS(status) && !DescriptorUsable(descriptor)) status = STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status)) {
        miniport->Release();  // the miniport lets go of this port in turn
        return status;
    }
    // Miniport, target and descriptor are published under one lock, so the accessors and
    // AttachFilter never see only part of them.
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Miniport = miniport;
    m_MajorTarget = UnknownMiniport;
    m_Descriptor = descriptor;
    // One zero counter per pin. With PinCount 3 this gives {0,0,0}, and pin ids of 3 or more are
    // later refused by AcquirePinInstance.
    m_PinInstances.assign(descriptor->PinCount, 0);
    return STATUS_SUCCESS;
}

const PCFILTER_DESCRIPTOR* CPortBase::Descriptor() {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Descriptor;
}

PMINIPORT CPortBase::Miniport() {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Miniport;
}

PUNKNOWN CPortBase::MajorTarget() {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_MajorTarget;
}

PDEVICE_OBJECT CPortBase::BoundFdo() {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Fdo;
}

// After ForgetDevice this answers NULL, while BoundFdo keeps answering the FDO recorded by Init.
PDEVICE_OBJECT CPortBase::LiveFdo() {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Device != nullptr ? m_Fdo : nullptr;
}

bool CPortBase::HasMiniport() {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Miniport != nullptr;
}

void CPortBase::ForgetDevice() {
    std::lock_guard<std::mutex> guard(m_Lock);
    // Only the device link is cleared; the miniport stays until a drop or the destructor.
    m_Device = nullptr;
}

void CPortBase::ReleaseMiniportNow() {
    PMINIPORT miniport;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        miniport = m_Miniport;
        m_Miniport = nullptr;
        m_MajorTarget = nullptr;
        m_Descriptor = nullptr;
        // Clearing the pending flag keeps a later RemoveUser from releasing again. A second call
        // finds m_Miniport NULL and releases nothing.
        m_DropPending = false;
    }
    // Outside the lock: the miniport's destructor releases this port and
    // may end its life.
    if (miniport) miniport->Release();
}

void CPortBase::DropMiniport() {
    bool now;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (m_Miniport == nullptr) return;
        // Open filters lose their descriptor, so FilterDeviceControl answers them
        // STATUS_DEVICE_REMOVED from now on.
        for (PC_FILTER_INSTANCE* filter : m_Filters) {
            filter->Descriptor = nullptr;
            filter->MajorTarget = nullptr;
        }
        m_DropPending = true;
        // The release waits for the last user. With two open filters, the first close leaves one
        // user and the second close releases the miniport through RemoveUser.
        now = (m_Users == 0);
    }
    if (now) ReleaseMiniportNow();
}

NTSTATUS CPortBase::AddUser() {
    std::lock_guard<std::mutex> guard(m_Lock);
    // Opening is refused with no miniport, during a pending drop, or while unregistered;
    // OpenFilter reports this as STATUS_OBJECT_NAME_NOT_FOUND.
    if (m_Miniport == nullptr || m_DropPending || !m_Registered) return STATUS_INVALID_DEVICE_STATE;
    ++m_Users;
    return STATUS_SUCCESS;
}

void CPortBase::RemoveUser() {
    bool release;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        // Each call must pair with a successful AddUser, as CloseFilter does for OpenFilter.
        --m_Users;
        release = (m_Users == 0 && m_DropPending);
    }
    if (release) ReleaseMiniportNow();
}

void CPortBase::AttachFilter(PC_FILTER_INSTANCE* filter) {
    std::lock_guard<std::mutex> guard(m_Lock);
    // The instance receives the descriptor and target current at attach time; DropMiniport later
    // nulls them for every attached filter.
    filter->Descriptor = m_Descriptor;
    filter->MajorTarget = m_MajorTarget;
    m_Filters.push_back(filter);
}

void CPortBase::DetachFilter(PC_FILTER_INSTANCE* filter) {
    std::lock_guard<std::mutex> guard(m_Lock);
    // Every occurrence is removed; a filter that was never attached is a no-op.
    m_Filters.erase(std::remove(m_Filters.begin(), m_Filters.end(), filter), m_Filters.end());
}

bool CPortBase::AcquirePinInstance(ULONG pinId, ULONG maxFilter, ULONG maxGlobal) {
    std::lock_guard<std::mutex> guard(m_Lock);
    if (pinId >= m_PinInstances.size()) return false;
    // The tighter cap wins. With maxFilter 2 and maxGlobal 1, the first acquire takes the count
    // from 0 to 1 and the second is refused. Before Init the vector is empty, so every pin id
    // fails.
    ULONG limit = std::min(maxFilter, maxGlobal);
    if (m_PinInstances[pinId] >= limit) return false;
    ++m_PinInstances[pinId];
    return true;
}

void CPortBase::ReleasePinInstance(ULONG pinId) {
    std::lock_guard<std::mutex> guard(m_Lock);
    // An out-of-range id or a counter already at zero is ignored, so the count cannot wrap below
    // zero.
    if (pinId < m_PinInstances.size() && m_PinInstances[pinId] > 0) --m_PinInstances[pinId];
}

// ---- CPortTopology ------------------------------------------------------

CPortTopology::CPortTopology() : CPortBase(PcPortKindTopology) {}
CPortTopology::~CPortTopology() = default;

NTSTATUS CPortTopology::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (iid == IID_IUnknown || iid == IID_IPort || iid == IID_IPortTopology)
        return ReturnInterface(static_cast<IPortTopology*>(this), out);
    // Only the topology port answers IPortEvents; the wave-cyclic port's query has no such branch.
    if (iid == IID_IPortEvents) return ReturnInterface(static_cast<IPortEvents*>(this), out);
    return QueryCommon(iid, out);
}

NTSTATUS CPortTopology::Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                             PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) {
    UNREFERENCED_PARAMETER(Irp);
    return BindMiniport(DeviceObject, UnknownMiniport, UnknownAdapter, ResourceList);
}

NTSTATUS CPortTopology::QueryAndInitMiniport(PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                                             PRESOURCELIST ResourceList, PMINIPORT* bound) {
    PMINIPORTTOPOLOGY miniport = nullptr;
    NTSTATUS status =
        UnknownMiniport->QueryInterface(IID_IMiniportTopology, reinterpret_cast<PVOID*>(&miniport));
    if (!NT_SUCCESS(status)) return status;
    if (miniport == nullptr) return STATUS_INVALID_PARAMETER;
    // The miniport's Init receives this port; per the comment in BindMiniport, the miniport lets
    // go of the port when it is released.
    status = miniport->Init(UnknownAdapter, ResourceList, this);
    if (!NT_SUCCESS(status)) {
        // The reference from QueryInterface is dropped and *bound is left untouched on failure.
        miniport->Release();
        return status;
    }
    *bound = miniport;
    return STATUS_SUCCESS;
}

VOID CPortTopology::AddEventToEventList(PKSEVENT_ENTRY EventEntry) {
    sim::PcPortEventCall call{};
    call.kind = sim::PcPortEventCall::AddEvent;
    call.entry = EventEntry;
    {
        // The log has its own lock, so the hook below runs with no port lock held.
        std::lock_guard<std::mutex> guard(m_LogLock);
        m_EventLog.push_back(call);
    }
    PC_FILTER_HOOKS hooks = FilterHooks(PcPortKindTopology);
    if (hooks.AddEventToEventList) hooks.AddEventToEventList(FrontEndContext(), EventEntry);
}

VOID CPortTopology::GenerateEventList(GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId,
                                      BOOL NodeEvent, ULONG NodeId) {
    sim::PcPortEventCall call{};
    call.kind = sim::PcPortEventCall::GenerateEvent;
    // A NULL Set is logged as GUID_NULL, but the call is then not forwarded to the hook.
    call.set = Set ? *Set : GUID_NULL;
    call.eventId = EventId;
    call.pinEvent = PinEvent;
    call.pinId = PinId;
    call.nodeEvent = NodeEvent;
    call.nodeId = NodeId;
    {
        std::lock_guard<std::mutex> guard(m_LogLock);
        m_EventLog.push_back(call);
    }
    PC_FILTER_HOOKS hooks = FilterHooks(PcPortKindTopology);
    if (hooks.GenerateEventList && Set)
        hooks.GenerateEventList(FrontEndContext(), Set, EventId, PinEvent, PinId, NodeEvent,
                                NodeId);
}

std::vector<sim::PcPortEventCall> CPortTopology::EventLog() {
    std::lock_guard<std::mutex> guard(m_LogLock);
    // A copy is returned so the caller can read it while events keep being logged.
    return m_EventLog;
}

// ---- CPortWaveCyclic ----------------------------------------------------

CPortWaveCyclic::CPortWaveCyclic() : CPortBase(PcPortKindWaveCyclic) {}

NTSTATUS CPortWaveCyclic::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (iid == IID_IUnknown || iid == IID_IPort || iid == IID_IPortWaveCyclic)
        return ReturnInterface(static_cast<IPortWaveCyclic*>(this), out);
    return QueryCommon(iid, out);
}

NTSTATUS CPortWaveCyclic::Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                               PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) {
    UNREFERENCED_PARAMETER(Irp);
    return BindMiniport(DeviceObject, UnknownMiniport, UnknownAdapter, ResourceList);
}

NTSTATUS CPortWaveCyclic::QueryAndInitMiniport(PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                                               PRESOURCELIST ResourceList, PMINIPORT* bound) {
    PMINIPORTWAVECYCLIC miniport = nullptr;
    NTSTATUS status = UnknownMiniport->QueryInterface(IID_IMiniportWaveCyclic,
                                                      reinterpret_cast<PVOID*>(&miniport));
    if (!NT_SUCCESS(status)) return status;
    if (miniport == nullptr) return STATUS_INVALID_PARAMETER;
    status = miniport->Init(UnknownAdapter, ResourceList, this);
    if (!NT_SUCCESS(status)) {
        miniport->Release();
        return status;
    }
    *bound = miniport;
    return STATUS_SUCCESS;
}

// Queues the group's service DPC; a group serviced by a DPC that has not run
// yet is not queued twice. Groups made elsewhere than PcNewServiceGroup are
// ignored.
VOID CPortWaveCyclic::Notify(PSERVICEGROUP ServiceGroup) {
    CServiceGroup* group = CServiceGroup::FromInterface(ServiceGroup);
    // A group that is not from PcNewServiceGroup makes FromInterface answer NULL and nothing is
    // queued.
    if (group) group->QueueService();
}

}  // namespace pcls

// ---- PcNewPort ----------------------------------------------------------

NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId) {
    PAGED_CODE();
    // The injected failure is answered before the argument check, even for a NULL OutPort.
    NTSTATUS status = pcls::CheckCall(sim::PcCall::NewPort);
    if (!NT_SUCCESS(status)) return status;
    if (OutPort == nullptr) return STATUS_INVALID_PARAMETER;
    *OutPort = nullptr;
    IPort* port = nullptr;
    if (ClassId == CLSID_PortTopology) {
        auto* object = new (NonPagedPoolNx, pcls::kTagPort) pcls::CPortTopology();
        // The pool allocation's result is checked for NULL before the cast, giving
        // STATUS_INSUFFICIENT_RESOURCES below.
        port = object ? static_cast<IPortTopology*>(object) : nullptr;
    } else if (ClassId == CLSID_PortWaveCyclic) {
        auto* object = new (NonPagedPoolNx, pcls::kTagPort) pcls::CPortWaveCyclic();
        port = object ? static_cast<IPortWaveCyclic*>(object) : nullptr;
    } else {
        return STATUS_NOT_SUPPORTED;
    }
    if (port == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The reference handed back through OutPort is taken here.
    port->AddRef();
    *OutPort = port;
    return STATUS_SUCCESS;
}
