// The device life both descriptor fuzz targets feed their inputs to, made
// cheap enough for thousands of inputs a second. What no descriptor can
// change is set up once per process and kept: the kernel scope with its
// service threads, the registry, the driver loaded and its FDO added on a
// PDO of the test vendor. Each input then gets a simulated device and bus
// of its own behind that PDO and runs every step whose result depends on
// the descriptor bytes: the adapter's descriptor reads, configuration
// selection, family-model choice, the model's parsers, entities and units,
// the stream engines with their formats and topology links, the topology
// and wave subdevices as the start path installs them, the model's Start
// (Audio Control interface selection, unit start), the STOP IRP (the
// model's Stop, the subdevices' removal) and the release of all of it.
//
// Left out, since no descriptor changes them: the settings-file import
// and selective suspend's start in the adapter's Init (the adapter's own
// CAudioHal::Init runs instead), StartDevice's port-class version check,
// power-management registration and interface publication, the kernel
// scope's start-up and end (one
// checkpoint per input takes their place), DriverEntry and AddDevice (once),
// the PDO's registry keys (once), and the simulated device's log of the
// control requests it answered (nothing here reads it).
//
// After each input the scope's checkpoint must be clean: every system
// thread ended, nothing left queued on the clock, no timer-resolution
// request, pool block or handle left over, no device interface still
// enabled. The registry goes back to the image it had after set-up and the
// interfaces the input registered are forgotten, so no input sees what
// another one stored.
#pragma once

#include <string>

#include "platform/usb/uac_builder.h"

namespace fuzzlife {

struct Outcome {
    NTSTATUS init = STATUS_SUCCESS;
    NTSTATUS start = STATUS_SUCCESS;  // STATUS_SUCCESS when Init failed (not started)
    std::string problems;             // the checkpoint's report; empty when clean
};

// One device life of `set` (a device of the test vendor: set.device must
// carry the identity DeviceAround gives) on the process's kept world.
Outcome RunDescriptorLife(const simusb::DescriptorSet& set);

// What a target does with its input: a device of `speed` around the
// configuration bytes, its life, and a trap on anything it left.
int FuzzConfiguration(const uint8_t* data, size_t size, simusb::UsbSpeed speed);

}  // namespace fuzzlife
