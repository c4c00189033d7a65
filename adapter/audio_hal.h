// CAudioHal: the base implementation of IAudioHal (interfaces/audio_hal.h),
// from which the adapter and every device-family model derive.
#pragma once

#include "base/list.h"
#include "base/unknown.h"
#include "interfaces/audio_hal.h"
#include "nt/ex.h"
#include "nt/status.h"
#include "portcls/portcls_interfaces.h"

// Pool tag of the HAL's lists and of its callback-name buffer.
inline constexpr ULONG HAL_LIST_TAG = MakePoolTag("HALB");
inline constexpr ULONG HAL_TEMP_TAG = MakePoolTag("Temp");

// Base of the adapter and of the device-family models: the unit and stream
// engine lists (each element holding one reference), the named callback
// object "\Callback\AudioHalAddr%p" (one per HAL, named after its own
// IAudioHal address, permanent), the power state and the capability block.
// Derived classes fill the lists in InitHardware; the lists change only
// during Init and destruction, so readers take no lock.
class CAudioHal : public IAudioHal, public IAdapterPowerManagement, public CUnknown {
public:
    explicit CAudioHal(PUNKNOWN outerUnknown);
    // Releases the units, then the stream engines, then the callback object.
    ~CAudioHal() override;

    DECLARE_FORWARDING_UNKNOWN()
    // IID_IUnknown and IID_IAudioHal: IAudioHal; IID_IAdapterPowerManagement.
    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* out) override;

    // IAudioHal, base behaviour.
    NTSTATUS GetStreamEngineCapabilities(ULONG index, ENDPOINT_CAPS* caps) override;
    NTSTATUS GetComponentId(KSCOMPONENTID* componentId) override;
    ULONG GetStreamEngineCount() override;
    NTSTATUS GetStreamEngine(ULONG index, IStreamEngine** engine) override;
    ULONG GetUnitCount() override;
    NTSTATUS GetUnit(ULONG index, IUacUnit** unit) override;
    PDEVICE_OBJECT GetDeviceObject() override { return Fdo; }
    // Lists, callback object, device objects, power state D0, then the
    // derived class's InitHardware and ConnectUnits. A failure releases
    // what the lists hold and deletes them (the callback object stays until
    // the destructor).
    NTSTATUS Init(PRESOURCELIST resources, PDEVICE_OBJECT fdo, PDEVICE_OBJECT lowerDevice,
                  PDEVICE_OBJECT pdo) override;
    NTSTATUS Start() override;
    NTSTATUS Stop() override;
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION function, PVOID context, PVOID* registration) override;
    NTSTATUS UnregisterCallback(PVOID registration) override;
    NTSTATUS PreprocessIrp(PIRP irp) override;
    NTSTATUS InitHardware() override;
    // Links the selector listeners, hands the stream engines to their
    // units, then ApplyUnits (whose status it returns).
    NTSTATUS ConnectUnits() override;
    NTSTATUS GetEndpointCapabilities(BOOLEAN isCapture, ULONG endpointType, ENDPOINT_CAPS* caps) override;

    // IAdapterPowerManagement, base behaviour: D0 applies every unit again.
    VOID PowerChangeState(POWER_STATE newState) override;
    NTSTATUS QueryPowerChangeState(POWER_STATE newStateQuery) override;
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) override;

    // For derived classes and parsers. Each takes one reference; NULL gives
    // STATUS_INVALID_PARAMETER, a list that cannot grow
    // STATUS_INSUFFICIENT_RESOURCES (the reference is given back).
    NTSTATUS AddStreamEngine(IStreamEngine* engine);
    NTSTATUS AddUnit(IUacUnit* unit);
    // The last unit of the list with that id, without a reference.
    NTSTATUS FindUnitById(ULONG id, IUacUnit** unit);
    // Apply on every unit in list order; the first failure stops it.
    NTSTATUS ApplyUnits();

    PCALLBACK_OBJECT GetHalCallbackObject() const { return CallbackObject; }
    // Readable from any thread: PowerChangeState stores it with a locked
    // exchange.
    ULONG GetPowerState() const { return (ULONG)ReadNoFence((LONG const volatile*)&PowerState); }

protected:
    NTSTATUS LinkSelectorUnits();
    // Links the chain of single-source units that feeds input `input` of
    // mux, starting at unitId: far end first, iteratively (a malformed
    // descriptor may give a chain of 255 or a loop), each unit once.
    void LinkSelectorSource(ULONG input, IMuxUnit* mux, ULONG unitId);
    void LinkStreamEngineUnits(IStreamEngine* engine);
    void ReleaseLists();

    PDEVICE_OBJECT Fdo;
    PDEVICE_OBJECT LowerDevice;
    PDEVICE_OBJECT Pdo;
    ULONG PowerState;  // a DEVICE_POWER_STATE; PowerDeviceD0 after Init
    PCALLBACK_OBJECT CallbackObject;
    CList* Units;          // IUacUnit*
    CList* StreamEngines;  // IStreamEngine*
    ENDPOINT_CAPS EndpointCaps;
};
