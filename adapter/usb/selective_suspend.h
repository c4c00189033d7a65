// CIdleControl: selective suspend of the adapter. When the device's
// "Device Parameters" key holds a nonzero "SelectiveSuspendEnabled", a
// periodic timer (first after 5 s, then every 5 s) checks whether nothing is
// in flight and no stream uses a nonzero alternate setting; if so it sends
// the USB idle notification, and when the hub calls back it asks for D2.
// Every IRP the driver receives passes PreprocessIrp first, which cancels an
// idle request that is out and waits briefly until the device is back.
// A device in the D2 that the hub's callback asked for is brought back to
// D0 by the idle request's completion, whatever its status, and by any
// create or device-control request that finds no idle request out.
//
// That D2 is only the one the callback's own D2 request made, unchanged
// since: the mark is set when the adapter changes to D2 while that request
// is in progress (also during a system sleep), and ended by any other real
// change of the device state (to D0, D1, D3, or to D2 from another state);
// a set-power request for a system state leaves it alone. A D2 the power
// manager chose stays the power manager's: nothing wakes it but its D0.
// From a set-power request for S1-S5 until the one for S0 nothing here asks
// for D0; once the system works again, a request that finds the marked D2
// wakes it, also when the power manager sent no D0 after the sleep.
//
// Removal and stop: the gate learns of a removal (IRP_MN_REMOVE_DEVICE or
// IRP_MN_SURPRISE_REMOVAL) from the request itself before it cancels
// anything, and from then on nothing asks for D0. Shutdown, called by the
// adapter's Stop in the PnP thread before the port class sees the request,
// stops the machinery and waits until every request it sent has run its
// completion routine; the completion of an idle request it cancels for a
// PnP stop still asks for D0 (the next start expects the device in D0),
// and Shutdown waits for that D0 too.
//
// The adapter embeds one and answers its owner questions. Lifetime: the
// constructor initialises the lock, the events (signalled), the timer and
// its DPC, so that Shutdown is safe whatever happened before; Start arms
// the machinery; Shutdown (the adapter's Stop, and again in its destructor
// as a last guard) stops it and waits until no timer, DPC, work item, idle
// IRP or power request refers to the adapter. A later start makes a new
// adapter with its own machinery.
#pragma once

#include "adapter/usb/usb_transport.h"
#include "base/pool_new.h"
#include "nt/io.h"
#include "nt/zw.h"

// What selective suspend asks of the adapter that owns it.
class IIdleOwner {
public:
    virtual PDEVICE_OBJECT IdleFdo() = 0;
    virtual PDEVICE_OBJECT IdlePdo() = 0;
    virtual PDEVICE_OBJECT IdleLowerDevice() = 0;
    // The adapter's stored device power state (D0 while running).
    virtual DEVICE_POWER_STATE IdlePowerState() = 0;

protected:
    ~IIdleOwner() = default;
};

class CIdleControl final : public CPoolObject {
public:
    CIdleControl(IIdleOwner* owner, CUsbTransport* transport);
    // Runs Shutdown.
    ~CIdleControl();
    CIdleControl(const CIdleControl&) = delete;
    CIdleControl& operator=(const CIdleControl&) = delete;

    // Adapter Init, after the hardware start: reads "SelectiveSuspendEnabled",
    // resets the idle IRP's references and the transport's counters, and
    // arms the timer when the start succeeded and the value is nonzero.
    // PASSIVE_LEVEL.
    void Start(BOOLEAN initSucceeded);

    // The gate of every IRP the driver's dispatch routines receive (PnP
    // start excepted): a removal or surprise removal first tells
    // RemovalBegun; then it cancels an idle request that is out and waits at
    // most 500 ms for it; then a create or device-control request that
    // finds the device in selective suspend's D2 with no idle request out
    // asks for D0 (close, cleanup and PnP requests do not); and it waits
    // at most 500 ms for a D0 request in progress. Power requests only
    // pass: they neither cancel nor wait (the driver shows it only the
    // set-power requests for a system state, which go to
    // SystemPowerChange). Always STATUS_SUCCESS. PASSIVE_LEVEL.
    NTSTATUS PreprocessIrp(PIRP irp);

    // The adapter's device state really changes to `state`, whoever asked
    // for it: a D2 made while the callback's D2 request is in progress is
    // marked as selective suspend's, any other change ends the mark.
    // Called before the new state is stored, so that no idle request
    // (which needs D0) and no callback can come between. Up to
    // DISPATCH_LEVEL.
    void DeviceStateChanging(DEVICE_POWER_STATE state);
    // A set-power request for a system state: from S1-S5 until S0 nothing
    // of the machinery asks for D0. The mark stays. Up to DISPATCH_LEVEL.
    void SystemPowerChange(SYSTEM_POWER_STATE state);
    // A removal (or surprise removal) has begun: from now on neither the
    // idle completion nor the gate asks for D0. Up to DISPATCH_LEVEL.
    void RemovalBegun();

    // Nothing in flight (InFlightCount 1) and no busy stream.
    BOOLEAN IsIdle();
    // Cancels an idle request that is out, unless the device is idle.
    void CancelIdleRequest();
    // Sends the idle notification; PASSIVE_LEVEL (the check's work item).
    NTSTATUS SubmitIdleRequest();

    // Stops the machinery: no re-arm, no new check, idle request, D2 or
    // gate D0 request from here on; the timer cancelled, queued DPCs
    // flushed, queued checks waited for, an idle request still out
    // cancelled and waited for, then the callback's D2 request and a D0
    // request, each until its completion routine has run. No time-out and
    // no lock held while it waits; never called from the hub's worker or
    // from inside one of the adapter's own requests. May be called again.
    // PASSIVE_LEVEL.
    void Shutdown();

    // Reads a value of at most 4 bytes (and at most `size`) from the
    // device's hardware key "...\Enum\<hardware ID>\<instance>\Device
    // Parameters", trying each hardware ID in turn. *out is left alone
    // when no key has it (STATUS_OBJECT_NAME_NOT_FOUND). PASSIVE_LEVEL.
    NTSTATUS ReadDeviceParameter(PCWSTR valueName, ULONG size, PULONG out);

    BOOLEAN IdleTimerEnabled() const { return m_IdleTimerEnabled != 0; }

private:
    static KDEFERRED_ROUTINE IdleTimerDpc;
    void QueueIdleCheck();
    static IO_WORKITEM_ROUTINE IdleCheckWorkItem;
    void IdleCheck();
    void CheckDone();
    static VOID UsbIdleCallback(PVOID context);
    void RequestLowPowerState();
    static REQUEST_POWER_COMPLETE LowPowerDone;
    void LowPowerFinished();
    static REQUEST_POWER_COMPLETE PowerUpDone;
    BOOLEAN InSuspendD2();
    void RequestPowerUp(BOOLEAN fromGate);
    void PowerUpFinished();
    static BOOLEAN WakesDevice(PIRP irp);
    static BOOLEAN IsRemoval(PIRP irp);
    BOOLEAN PassPowerIrp(PIRP irp);
    static IO_COMPLETION_ROUTINE IdleRequestCompletion;
    void OnIdleRequestComplete(PIRP irp);
    void CancelIdleIrp(BOOLEAN evenWhenIdle);
    void DropIdleIrpReference(PIRP irp);
    void FinishIdleIrp(PIRP irp);
    void ArmTimer();
    NTSTATUS QueryHardwareIds(PWCHAR* ids);
    NTSTATUS QueryInstanceName(PKEY_BASIC_INFORMATION* instance);
    NTSTATUS ReadFromKey(PCWSTR path, PCWSTR valueName, ULONG size, PULONG out);

    IIdleOwner* m_Owner;
    CUsbTransport* m_Transport;

    PUSB_IDLE_CALLBACK_INFO m_IdleCallbackInfo;  // while an idle request is out
    PIRP volatile m_IdleIrp;                     // the idle IRP not yet taken
    volatile LONG m_IdleRequestPending;          // until the idle IRP is freed
    volatile LONG m_IdleIrpRefs;                 // completion + canceller
    KSPIN_LOCK m_IdleSpinLock;
    KEVENT m_IdleRequestDone;                    // no idle request exists
    KEVENT m_PowerUpDone;                        // no D0 request of ours in progress
    KTIMER m_IdleTimer;
    KDPC m_IdleDpc;
    KEVENT m_IdleCheckDone;                      // no check queued or running
    KEVENT m_LowPowerDone;                       // no D2 request of the callback in progress
    ULONG m_IdleTimerEnabled;
    // Under m_IdleSpinLock: set by Shutdown; a D0 request of ours in
    // progress; checks queued and not finished; the system is in S1-S5
    // (from its set-power request until the one for S0); a removal has
    // begun; the callback's D2 requests not yet completed.
    BOOLEAN m_Stopping;
    BOOLEAN m_PowerUpPending;
    LONG m_PendingChecks;
    BOOLEAN m_SystemAsleep;
    BOOLEAN m_Removing;
    LONG m_LowPowerRequests;
    // The device is in the D2 the callback's request made, unchanged since
    // (see the top of this file). Changed under m_IdleSpinLock with locked
    // exchanges; read without the lock.
    volatile LONG m_SuspendRequested;
};
