// Filter hooks of the topology port kind.
#include "platform/ks/ks_portcls_hooks.h"

#include "nt/irp.h"

namespace {

// The port's event list, made once: a filter request and the status
// thread's event may reach a port first at the same time, so the list is
// published with one compare-exchange (the loser frees its own) and read
// with acquire, and neither ever sees a list still being built or a second
// one that would lose the events enabled on it.
KsEventList* PortEvents(PVOID* context) {
    if (context == NULL) {
        return NULL;
    }
    PVOID current = __atomic_load_n(context, __ATOMIC_ACQUIRE);
    if (current != NULL) {
        return static_cast<KsEventList*>(current);
    }
    KsEventList* made = new KsEventList();
    PVOID expected = NULL;
    if (__atomic_compare_exchange_n(context, &expected, static_cast<PVOID>(made), false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        return made;
    }
    delete made;
    return static_cast<KsEventList*>(expected);
}

// The list as it is, NULL while no request has made one (then nobody has
// enabled an event to raise).
KsEventList* ExistingPortEvents(PVOID* context) {
    return context == NULL ? NULL : static_cast<KsEventList*>(__atomic_load_n(context, __ATOMIC_ACQUIRE));
}

KsTarget TargetOf(PPC_FILTER_INSTANCE filter) {
    return {filter->Descriptor, filter->MajorTarget, PortEvents(filter->PortContext)};
}

// METHOD_NEITHER: the caller's input (Type3InputBuffer) and output
// (UserBuffer) pointers as given.
NTSTATUS Property(PPC_FILTER_INSTANCE filter, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    ULONG_PTR information = 0;
    NTSTATUS status = KsDispatchProperty(TargetOf(filter), sp->Parameters.DeviceIoControl.Type3InputBuffer,
                                         sp->Parameters.DeviceIoControl.InputBufferLength, irp->UserBuffer,
                                         sp->Parameters.DeviceIoControl.OutputBufferLength, &information);
    irp->IoStatus.Information = information;
    return status;
}

NTSTATUS EnableEvent(PPC_FILTER_INSTANCE filter, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Information = 0;
    return KsEnableEvent(TargetOf(filter), sp->Parameters.DeviceIoControl.Type3InputBuffer,
                         sp->Parameters.DeviceIoControl.InputBufferLength,
                         static_cast<const KSEVENTDATA*>(irp->UserBuffer),
                         sp->Parameters.DeviceIoControl.OutputBufferLength, filter->FileObject);
}

NTSTATUS DisableEvent(PPC_FILTER_INSTANCE filter, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Information = 0;
    return KsDisableEvent(TargetOf(filter), static_cast<const KSEVENTDATA*>(sp->Parameters.DeviceIoControl.Type3InputBuffer),
                          sp->Parameters.DeviceIoControl.InputBufferLength, filter->FileObject);
}

VOID CloseFilter(PPC_FILTER_INSTANCE filter) { KsFreeEvents(filter->FileObject); }

VOID AddEvent(PVOID* context, PKSEVENT_ENTRY entry) {
    if (KsEventList* list = PortEvents(context)) {
        list->Add(entry);
    }
}

VOID GenerateEvents(PVOID* context, const GUID* set, ULONG eventId, BOOL pinEvent, ULONG pinId, BOOL nodeEvent,
                    ULONG nodeId) {
    KsEventList* list = ExistingPortEvents(context);
    if (list != NULL && set != NULL) {
        list->Generate(*set, eventId, pinEvent, pinId, nodeEvent, nodeId);
    }
}

VOID ReleaseContext(PVOID context) { delete static_cast<KsEventList*>(context); }

}  // namespace

VOID KsInstallTopologyFilterHooks() {
    PC_FILTER_HOOKS hooks = {Property, EnableEvent, DisableEvent, CloseFilter, AddEvent, GenerateEvents, ReleaseContext};
    PcSetFilterHooks(PcPortKindTopology, &hooks);
}
