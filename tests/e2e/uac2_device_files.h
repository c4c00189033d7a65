// Class 2.0 devices of shapes the built-in ones do not have, saved as
// descriptor files in the test's folder: the driver's tests on them
// (uac2_devices_test.cpp) and the host program's (uac2_devices_host_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/usb/descriptor_file.h"
#include "tests/e2e/e2e_fixture.h"

namespace e2etest {

constexpr UCHAR kAudio = USB_DEVICE_CLASS_AUDIO;
constexpr UCHAR kAs = USB_AUDIO_SUBCLASS_AUDIOSTREAMING;
constexpr UCHAR kV2 = USB_AUDIO_PROTOCOL_2_0;
constexpr UCHAR kIsoAsync = USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ASYNCHRONOUS;
// Isochronous, asynchronous, implicit feedback data.
constexpr UCHAR kIsoAsyncImplicit = kIsoAsync | 0x20;
constexpr ULONG kPcm = 0x00000001;

// Saves configuration c of a class 2.0 device, with clocks' rate ranges, as
// device.txt in the test's folder name; its path.
inline std::string SaveDevice(const std::string& name, const simusb::ConfigBuilder& c,
                              std::map<uint8_t, std::vector<simusb::ClockSubrange>> clocks = {}) {
    simusb::DeviceFields d;
    d.bcdUSB = 0x0200;
    d.idVendor = simusb::kSimVendorId;
    d.idProduct = 0x7A33;
    simusb::DescriptorSet set;
    set.device = simusb::BuildDeviceDescriptor(d);
    set.configuration = c.Build();
    set.strings[0] = simusb::BuildLanguageIds({0x0409});
    set.clocks = std::move(clocks);
    const std::string dir = TestDirectory(name);
    EXPECT_TRUE(host::MakeDirectories(dir));
    const std::string path = dir + "/device.txt";
    EXPECT_TRUE(simusb::SaveDescriptorFile(path, set));
    return path;
}

// ---- two terminals, no USB streaming terminal ---------------------------------------

constexpr UCHAR kClock = 0x10, kMicTerminal = 0x20, kSpeakerTerminal = 0x40;
constexpr UCHAR kOutEndpoint = 0x01, kInEndpoint = 0x82;
constexpr USHORT kChannels = 8;

// A vendor interface 0; Audio Control interface 1 with clock 0x10
// (internal fixed, no controls), IT 0x20 microphone (8 channels) and OT
// 0x40 speaker fed by it, the input terminal listed first or after the
// clock; interface 2 renders 8 channels of 24 bits in 4-byte subslots into
// the input terminal on an asynchronous endpoint without a feedback
// endpoint; interface 3 records from the output terminal on an implicit
// feedback endpoint; a MIDI streaming and a HID interface follow. connector:
// the input terminal declares a readable connector control.
inline std::string TwoTerminalDevice(bool terminalFirst, bool connector = false) {
    const USHORT itControls = connector ? 0x0004 : 0;
    simusb::ConfigBuilder c;
    c.Configuration().Interface(0, 0, 0xFF, 0, 0).Interface(1, 0, kAudio, USB_AUDIO_SUBCLASS_AUDIOCONTROL, kV2);
    c.Uac2Header(0x08);
    if (terminalFirst) c.Uac2InputTerminal(kMicTerminal, 0x0201, kClock, kChannels, 0, itControls);
    c.Uac2ClockSource(kClock, 0x01, 0x00);
    if (!terminalFirst) c.Uac2InputTerminal(kMicTerminal, 0x0201, kClock, kChannels, 0, itControls);
    c.Uac2OutputTerminal(kSpeakerTerminal, simusb::UAC_TERMINAL_SPEAKER, kMicTerminal, kClock)
        .Interface(2, 0, kAudio, kAs, kV2)
        .Interface(2, 1, kAudio, kAs, kV2)
        .Uac2AsGeneral(kMicTerminal, 0, UAC_FORMAT_TYPE_I, kPcm, kChannels, 0)
        .Uac2FormatTypeI(4, 24)
        .Endpoint(kOutEndpoint, kIsoAsync, 0xE0, 1)
        .Uac2IsoEndpoint()
        .Interface(3, 0, kAudio, kAs, kV2)
        .Interface(3, 1, kAudio, kAs, kV2)
        .Uac2AsGeneral(kSpeakerTerminal, 0, UAC_FORMAT_TYPE_I, kPcm, kChannels, 0)
        .Uac2FormatTypeI(4, 24)
        .Endpoint(kInEndpoint, kIsoAsyncImplicit, 0xE0, 1)
        .Uac2IsoEndpoint()
        .Interface(4, 0, kAudio, USB_AUDIO_SUBCLASS_MIDISTREAMING, 0)
        .Interface(5, 0, 0x03, 0, 0)
        .HidDescriptor(32)
        .Endpoint(0x83, USB_ENDPOINT_TYPE_INTERRUPT, 64, 1);
    return SaveDevice(std::string("uac2-two-terminals-") + (terminalFirst ? "terminal-first" : "clock-first") +
                          (connector ? "-connector" : ""),
                      c, {{kClock, {{48000, 48000, 0}}}});
}

// Samples of 24 bits left-aligned in 32 that never repeat within the run
// and are never silence.
inline std::vector<uint8_t> Ramp24(uint64_t frames, unsigned channels) {
    std::vector<uint8_t> bytes(frames * 4 * channels);
    for (uint64_t i = 0; i < frames * channels; ++i) {
        const uint32_t v = (uint32_t)(1 + (i * 2654435761u >> 5) % 0xFFFFFE) << 8;
        std::memcpy(&bytes[4 * i], &v, 4);
    }
    return bytes;
}

}  // namespace e2etest
