// The kept world of the descriptor fuzz targets and one device life on it.
#include "fuzz/descriptor_life/descriptor_life.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "adapter/driver_entry.h"
#include "adapter/usb_audio_hal.h"
#include "interfaces/device_context.h"
#include "platform/portcls/sim_portcls.h"
#include "platform/usb/bus.h"
#include "platform/usb/sim_device.h"
#include "platform/usb/usb_port.h"
#include "sim/executor.h"
#include "sim/iomgr.h"
#include "sim/object.h"
#include "sim/pnp_harness.h"
#include "sim/registry.h"
#include "sim/strings.h"
#include "tests/adapter/uac1/device_life.h"

namespace fuzzlife {

namespace {

struct World {
    std::unique_ptr<sim::KernelScope> scope;
    std::unique_ptr<sim::PnpHarness> pnp;
    std::shared_ptr<const sim::RegistryCopy> registry;  // the tree every input starts from
    uint64_t registryChanges = 0;                       // the change count of that tree
    size_t interfaces = 0;                              // the device interfaces the set-up registered
};

// Never destroyed: the process ends with the driver still loaded.
World& TheWorld() {
    static World* world = [] {
        auto* w = new World;
        sim::ExecutorOptions options = sim::ExecutorOptions::FromEnvironment();
        options.reuseSystemThreads = true;
        w->scope = std::make_unique<sim::KernelScope>(options);
        sim::RegistryReset();
        sim::PcResetState();
        const simusb::DescriptorSet identity = uac1test::DeviceAround(simusb::Bytes());
        w->pnp = std::make_unique<sim::PnpHarness>(simusb::UsbPdoConfig(identity, simusb::kDefaultUsbInstance));
        sim::RegistryCreateKey(sim::IoEnumKeyPath(w->pnp->Pdo()) + u"\\Device Parameters");
        if (w->pnp->LoadDriver(DriverEntry) != STATUS_SUCCESS || w->pnp->AddDevice() != STATUS_SUCCESS) {
            std::fprintf(stderr, "descriptor life: driver load or AddDevice failed\n");
            __builtin_trap();
        }
        // Each checkpoint drops the permanent named objects and every input
        // restores the registry: the kept driver must hold neither.
        if (sim::ObPermanentCount() != 0 || sim::RegistryOpenKeyCount() != 0) {
            std::fprintf(stderr, "descriptor life: the set-up holds permanent objects or registry keys\n");
            __builtin_trap();
        }
        // The loaded driver and its device stay: the baselines start here.
        w->scope->Checkpoint();
        w->registry = sim::RegistryTakeCopy();
        w->registryChanges = sim::RegistryChangeCount();
        w->interfaces = sim::IoDeviceInterfaces().size();
        return w;
    }();
    return *world;
}

// The start path without the settings-file import and selective suspend
// (the adapter's own CAudioHal::Init runs instead of its Init), the
// power-management registration and the interfaces' publication: the
// subdevices as StartDevice installs them, the model's Start, then the STOP
// IRP; the release destroys the model.
void Live(sim::PnpHarness& pnp, Outcome* outcome) {
    PDEVICE_OBJECT fdo = pnp.TopDevice();
    PUNKNOWN unknown = NULL;
    outcome->init = CreateUsbAudioHal(&unknown);
    if (!NT_SUCCESS(outcome->init)) return;
    IAudioHal* hal = NULL;
    outcome->init = unknown->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&hal));
    if (NT_SUCCESS(outcome->init)) {
        hal->Release();
        auto* adapter = static_cast<CUsbAudioHal*>(hal);
        PDEVICE_CONTEXT context = GetDeviceContext(fdo);
        adapter->Transport().Init(fdo, context->LowerDevice);
        outcome->init = adapter->CAudioHal::Init(NULL, fdo, context->LowerDevice, context->Pdo);
        BOOLEAN asio = FALSE;
        if (NT_SUCCESS(outcome->init)) outcome->start = InstallSubdevices(context, fdo, NULL, hal, unknown, &asio);
        if (NT_SUCCESS(outcome->init) && NT_SUCCESS(outcome->start)) outcome->start = hal->Start();
        // Held by the device as a start publishes it, so that the STOP IRP
        // takes all of it down: the model's Stop, the wave miniports and the
        // port class's subdevices.
        hal->AddRef();
        context->AudioHal = hal;
    }
    unknown->Release();
    pnp.StopDevice();
}

}  // namespace

Outcome RunDescriptorLife(const simusb::DescriptorSet& set) {
    World& world = TheWorld();
    Outcome outcome;
    {
        simusb::SimDevice device(set);
        device.KeepRequestLog(false);  // nothing here reads it
        simusb::SimUsbBus bus(device);
        world.pnp->SetDeviceHandler(&bus);
        Live(*world.pnp, &outcome);
        world.pnp->SetDeviceHandler(NULL);
    }
    sim::PcResetState();
    outcome.problems = world.scope->Checkpoint().problems;
    // The interfaces a life registers (registration order puts them after
    // the set-up's) are forgotten as its registry values are: their names
    // come from the descriptors, so kept they would pile up over the run.
    // A stopped device has every one of them disabled.
    const std::vector<sim::DeviceInterface> interfaces = sim::IoDeviceInterfaces();
    for (size_t i = world.interfaces; i < interfaces.size(); ++i) {
        if (interfaces[i].enabled)
            outcome.problems += "device interface left enabled: " + sim::ToUtf8(interfaces[i].symbolicLink) + "\n";
        sim::IoForgetDeviceInterface(interfaces[i].symbolicLink);
    }
    if (sim::RegistryChangeCount() != world.registryChanges) {
        sim::RegistryRestoreCopy(*world.registry);
        world.registryChanges = sim::RegistryChangeCount();
    }
    return outcome;
}

// A quarantine of 16 MB instead of 256 MB: it still holds far more than
// one input frees, so a use after free within an input is caught, while
// the default one, cycling the memory of hundreds of inputs through fresh
// pages, costs the run about 40% of its time. Allocation and free stacks
// of 8 frames instead of 30: a start allocates thousands of blocks from
// deep driver stacks, and unwinding and storing each stack whole took a
// tenth of the run. A report's own stack stays whole; to replay a finding
// with full allocation stacks, set ASAN_OPTIONS=malloc_context_size=30.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16:malloc_context_size=8"; }

int FuzzConfiguration(const uint8_t* data, size_t size, simusb::UsbSpeed speed) {
    // wTotalLength is 16 bits: longer inputs say nothing new.
    if (size > 0xFFFF) return 0;
    simusb::DescriptorSet set = uac1test::DeviceAround(simusb::Bytes(data, data + size));
    set.speed = speed;
    const Outcome outcome = RunDescriptorLife(set);
    if (!outcome.problems.empty()) {
        std::fprintf(stderr, "device life left problems:\n%s\n", outcome.problems.c_str());
        __builtin_trap();
    }
    return 0;
}

}  // namespace fuzzlife
