// Fuzzes the UAC 2.0 model with whole configuration descriptors: each input
// is the configuration of a simulated high-speed device (test vendor) that
// lives through the adapter's descriptor-driven start with the built-in
// models (an Audio Control protocol 0x20 gives the UAC 2.0 model), Start,
// Stop and teardown on the process's kept world
// (fuzz/descriptor_life/descriptor_life.h). Any status is fine; a sanitizer
// report, a kernel-rule bugcheck, a hang or anything left at the input's
// end (threads, handles, timers, pool blocks) is a finding.
//
// Seeds (seeds/uac2_descriptors_fuzz/): the configuration bytes of the
// class 2.0 descriptor files (tests/fixtures/usb/uac2_async_device.txt,
// tests/fixtures/uac2/*.txt), one binary file each.
#include <cstdint>

#include "fuzz/descriptor_life/descriptor_life.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzlife::FuzzConfiguration(data, size, simusb::UsbSpeed::High);
}
