// Fuzzes the UAC 1.0 model with whole configuration descriptors: each input
// is the configuration of a simulated full-speed device (test vendor,
// neutral model string) that lives through the adapter's descriptor-driven
// start with the built-in generic model, Start, Stop and teardown on the
// process's kept world (fuzz/descriptor_life/descriptor_life.h). Any status
// is fine; a sanitizer report, a kernel-rule bugcheck, a hang (the executor
// reports deadlocks) or anything left at the input's end (threads, handles,
// timers, pool blocks) is a finding.
//
// Seeds (seeds/uac1_descriptors_fuzz/): the configuration bytes of the
// descriptor fixtures tests/fixtures/uac1/*.hex, one binary file each.
#include <cstdint>

#include "fuzz/descriptor_life/descriptor_life.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzlife::FuzzConfiguration(data, size, simusb::UsbSpeed::Full);
}
