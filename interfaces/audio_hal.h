// The audio function as the rest of the driver sees it: IAudioHal (units,
// stream engines, the control-change callback object, start and stop),
// which the adapter and every device-family model implement (CAudioHal,
// adapter/audio_hal.h). Also the records these share: the 32-byte endpoint
// capability block and the 24-byte control-change notification.
#pragma once

#include <cstddef>

#include "base/unknown.h"
#include "interfaces/endpoint_type.h"
#include "interfaces/settings.h"
#include "nt/ex.h"
#include "nt/status.h"
#include "portcls/portcls_interfaces.h"


struct IStreamEngine;
struct IUacUnit;
struct IMuxUnit;

// Endpoint capability block. Also returned unchanged to user mode by the
// wave filter's private property, so its layout is fixed.
typedef struct _ENDPOINT_CAPS {
    ULONG FeatureMask;   // device feature bits, published as they are
    ULONG Reserved0;
    ULONGLONG Reserved1;
    ULONG ExtendedCaps;  // further device bits, published as they are
    ULONG Reserved2;
    ULONG Flags;         // ENDPOINT_CAPS_*
    ULONG Reserved3;
} ENDPOINT_CAPS, *PENDPOINT_CAPS;

// Flags: the endpoint is offered to the ASIO interface.
#define ENDPOINT_CAPS_ASIO 0x00000002

static_assert(sizeof(ENDPOINT_CAPS) == 32, "ENDPOINT_CAPS is 32 bytes");
static_assert(offsetof(ENDPOINT_CAPS, FeatureMask) == 0 && offsetof(ENDPOINT_CAPS, ExtendedCaps) == 16 &&
                  offsetof(ENDPOINT_CAPS, Flags) == 24,
              "ENDPOINT_CAPS offsets");

// Argument1 of ExNotifyCallback on a HAL's callback object when a unit's
// value changed (Argument2 NULL). Delivered synchronously in the sender's
// thread.
typedef struct _AUDIOHAL_NOTIFICATION {
    ULONG Type;  // AUDIOHAL_NOTIFY_CONTROL_CHANGE
    ULONG Code;  // AUDIOHAL_NOTIFY_CODE
    ULONG Id;    // IUacUnit GetId of the unit that changed
    ULONG_PTR Reserved;
} AUDIOHAL_NOTIFICATION, *PAUDIOHAL_NOTIFICATION;

#define AUDIOHAL_NOTIFY_CONTROL_CHANGE 1
#define AUDIOHAL_NOTIFY_CODE 1

static_assert(sizeof(AUDIOHAL_NOTIFICATION) == 24, "AUDIOHAL_NOTIFICATION is 24 bytes");
static_assert(offsetof(AUDIOHAL_NOTIFICATION, Id) == 8 && offsetof(AUDIOHAL_NOTIFICATION, Reserved) == 16,
              "AUDIOHAL_NOTIFICATION offsets");

// Identity of the device for the filters' component-id property.
typedef struct KSCOMPONENTID {
    GUID Manufacturer;
    GUID Product;
    GUID Component;
    GUID Name;
    ULONG Version;
    ULONG Revision;
} KSCOMPONENTID, *PKSCOMPONENTID;
static_assert(sizeof(KSCOMPONENTID) == 72, "KSCOMPONENTID is 72 bytes");

// {7284B608-74F9-4B95-A5BB-EC6DDD0B6F58}
inline constexpr GUID IID_IAudioHal = {0x7284B608, 0x74F9, 0x4B95,
                                       {0xA5, 0xBB, 0xEC, 0x6D, 0xDD, 0x0B, 0x6F, 0x58}};

// The adapter and every device-family model. GetUnit and GetStreamEngine
// hand out pointers without a reference; the HAL keeps them alive for its
// own life. Everything runs at PASSIVE_LEVEL.
struct IAudioHal : public IUnknown {
    // The capabilities of the engine at index (the base ignores the index).
    virtual NTSTATUS GetStreamEngineCapabilities(ULONG index, ENDPOINT_CAPS* caps) = 0;
    virtual NTSTATUS GetComponentId(KSCOMPONENTID* componentId) = 0;
    virtual ULONG GetStreamEngineCount() = 0;
    virtual NTSTATUS GetStreamEngine(ULONG index, IStreamEngine** engine) = 0;
    virtual ULONG GetUnitCount() = 0;
    virtual NTSTATUS GetUnit(ULONG index, IUacUnit** unit) = 0;
    // The FDO, for the settings store.
    virtual PDEVICE_OBJECT GetDeviceObject() = 0;
    virtual NTSTATUS Init(PRESOURCELIST resources, PDEVICE_OBJECT fdo, PDEVICE_OBJECT lowerDevice,
                          PDEVICE_OBJECT pdo) = 0;
    virtual NTSTATUS Start() = 0;
    virtual NTSTATUS Stop() = 0;
    // Registers on the HAL's callback object, which carries
    // AUDIOHAL_NOTIFICATION; *registration goes to UnregisterCallback.
    virtual NTSTATUS RegisterCallback(PCALLBACK_FUNCTION function, PVOID context,
                                      PVOID* registration) = 0;
    virtual NTSTATUS UnregisterCallback(PVOID registration) = 0;
    // Every IRP the dispatch routines receive (PnP start excepted) passes
    // here first.
    virtual NTSTATUS PreprocessIrp(PIRP irp) = 0;
    virtual NTSTATUS InitHardware() = 0;
    virtual NTSTATUS ConnectUnits() = 0;
    virtual NTSTATUS GetEndpointCapabilities(BOOLEAN isCapture, ULONG endpointType,
                                             ENDPOINT_CAPS* caps) = 0;
};
typedef IAudioHal* PAUDIOHAL;

// Adds unit to the unit list of the HAL that builds it, which is always a
// CAudioHal (its AddUnit: one reference taken). A NULL hal or unit gives
// STATUS_INVALID_PARAMETER. The Audio Control entities' nodes join their
// model through it.
NTSTATUS AudioHalAddUnit(IAudioHal* hal, IUacUnit* unit);
