// The host program's built-in headset (see host_device.h).
#include "tools/host/host_device.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "tools/host/wav_io.h"

namespace host {

namespace {

// One jack per terminal on both channels, without the bits that would say
// it cannot detect presence: its state follows the connection mask.
constexpr ULONG kJackChannels = 0x3;

}  // namespace

bool ReadMicSamples(const std::string& path, MicSamples* mic, std::string* warning, std::string* error) {
    WAVEFORMATEXTENSIBLE format;
    // Reading is capped at kMaxMicSamples samples over all channels; the channel count and rate
    // are copied from the file's header only after the read succeeds.
    if (!ReadWavSamples(path, kMaxMicSamples, &format, &mic->samples, warning, error)) return false;
    mic->channels = format.Format.nChannels;
    mic->rate = format.Format.nSamplesPerSec;
    return true;
}

std::string MicMismatch(const MicSamples& mic, const std::string& path, const WAVEFORMATEXTENSIBLE& format) {
    const std::string file = "--mic-wav " + path;
    // The rate is checked first, so a file that differs in both rate and channels is reported for
    // its rate alone; e.g. a 44100 Hz file against a 48000 Hz stream.
    if (mic.rate != format.Format.nSamplesPerSec)
        return file + " is " + std::to_string(mic.rate) + " Hz, the capture stream runs at " +
               std::to_string(format.Format.nSamplesPerSec) + " Hz (nothing converts the rate)";
    // A mono file passes for any channel count; otherwise the counts must be equal.
    if (mic.channels != 1 && mic.channels != format.Format.nChannels)
        return file + " has " + std::to_string(mic.channels) + " channels, the capture stream " +
               std::to_string(format.Format.nChannels) + " (a mono file feeds every channel; another must match)";
    return "";
}

simusb::SampleGenerator MicGenerator(std::shared_ptr<const MicSamples> mic) {
    // The lambda holds the shared pointer, so the samples live as long as any copy of the
    // generator.
    return [mic](uint64_t frame, UCHAR channel, const simusb::StreamFormat& format, ULONG) -> LONG {
        // Past the file's last frame, or with a container outside 1 to 4 bytes, the generator
        // sends silence.
        if (frame >= mic->Frames() || format.subframeSize == 0 || format.subframeSize > 4) return 0;
        // A stream channel the file lacks reads the file's channel 0.
        const USHORT source = channel < mic->channels ? channel : 0;
        // The 32-bit left-aligned sample is shifted down to the container: for a 2-byte subframe,
        // by 16 bits.
        return mic->samples[frame * mic->channels + source] >> (32 - 8 * format.subframeSize);
    };
}

simusb::DescriptorSet HostHeadset() {
    simusb::Uac1HeadsetOptions options;
    options.outputTerminalType = simusb::UAC_TERMINAL_HEADSET;
    options.inputTerminalType = simusb::UAC_TERMINAL_HEADSET;
    options.masterControls = true;
    return simusb::BuildUac1Headset(options);
}

LONG ToneSample(double hz, double dbfs, uint64_t frame, ULONG rate, const simusb::StreamFormat& format) {
    if (rate == 0) return 0;
    const int container = 8 * format.subframeSize;
    // The valid bits are the format's bits when they are between 1 and the container size, else
    // the whole container.
    const int valid = format.bits > 0 && format.bits < container ? format.bits : container;
    // Full scale for 16 valid bits is 2^15 - 1 = 32767.
    const double full = std::ldexp(1.0, valid - 1) - 1;
    // -12 dBFS gives 10^(-0.6) ≈ 0.251 of full scale, about 8230 for 16 bits.
    const double amplitude = std::pow(10.0, dbfs / 20.0) * full;
    // The frame is wrapped every 1000 seconds of frames to keep the sine's argument bounded; for
    // 440 Hz that span is 440000 whole cycles, so the wrap makes no jump in the wave.
    const double phase = 2.0 * M_PI * hz * (double)(frame % ((uint64_t)rate * 1000)) / (double)rate;
    // Shifted by multiplication: a left shift of a negative value is not
    // defined before C++20.
    return (LONG)(std::lround(amplitude * std::sin(phase)) * (1L << (container - valid)));
}

void PrepareHeadset(simusb::SimDevice& device, std::shared_ptr<const MicSamples> mic) {
    {
        // The lock covers only the model's jack changes; it is released before the generator is
        // installed.
        auto lock = device.lock();
        for (UCHAR terminal : {kHeadsetOutputTerminal, kHeadsetInputTerminal}) {
            device.model().SetJacks(terminal, {{kJackChannels, 0}});
            device.model().SetConnectedMask(terminal, kJackChannels);
        }
    }
    simusb::SampleGenerator generator;
    if (mic != nullptr) {
        generator = MicGenerator(std::move(mic));
    } else {
        // The tone's phase follows the device's own frame count at the
        // rate of the running stream.
        generator = [](uint64_t frame, UCHAR, const simusb::StreamFormat& format, ULONG rate) {
            return ToneSample(kMicToneHz, kMicToneDbfs, frame, rate, format);
        };
    }
    // The generator feeds the headset's capture endpoint.
    device.SetSourceGenerator(kHeadsetInEndpoint, generator);
}

void SetHeadsetJack(simusb::SimDevice& device, bool render, bool plugged) {
    const UCHAR terminal = render ? kHeadsetOutputTerminal : kHeadsetInputTerminal;
    {
        auto lock = device.lock();
        // A mask of 0 unplugs both channels of the jack; kJackChannels plugs them.
        device.model().SetConnectedMask(terminal, plugged ? kJackChannels : 0);
    }
    // The status interrupt is queued after the lock is released.
    device.QueueUac1Status(terminal);
}

}  // namespace host
