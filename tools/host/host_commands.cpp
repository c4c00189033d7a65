// The host program's commands on a started session (see host_cli.h).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <memory>
#include <sstream>
#include <utility>

#include "portcls/portcls_guids.h"
#include "sim/debug.h"
#include "stream/wave/wave_guids.h"
#include "tools/host/host_cli.h"
#include "tools/host/host_controls.h"
#include "tools/host/host_device.h"
#include "tools/host/host_report.h"
#include "tools/host/host_stream.h"
#include "tools/host/ks_names.h"
#include "tools/host/speaker_names.h"
#include "tools/host/wav_io.h"

namespace host {

const char* const kDemoFiles[3] = {"played.wav", "played-effects.wav", "recorded.wav"};

namespace {

// Progress on stderr for runs over 2 s, at most once per wall second.
class ProgressLine {
public:
    ProgressLine(std::ostream& err, bool quiet, const char* what) : m_Err(err), m_Quiet(quiet), m_What(what) {}
    Progress Callback() {
        return [this](double done, double total) { Report(done, total); };
    }

private:
    void Report(double done, double total) {
        if (m_Quiet || total <= 2.0) return;
        auto now = std::chrono::steady_clock::now();
        if (now - m_Last < std::chrono::seconds(1)) return;
        m_Last = now;
        double wall = std::chrono::duration<double>(now - m_Start).count();
        char line[128];
        std::snprintf(line, sizeof(line), "uachost: %s %.1f of %.1f simulated s, %.0fx real time\n", m_What, done,
                      total, wall > 0 ? done / wall : 0.0);
        m_Err << line << std::flush;
    }

    std::ostream& m_Err;
    bool m_Quiet;
    const char* m_What;
    std::chrono::steady_clock::time_point m_Start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_Last = m_Start;
};

// A WAV file as a playback source.
class WavSource : public PcmSource {
public:
    explicit WavSource(WavReader& reader) : m_Reader(reader) {}
    uint64_t TotalBytes() const override { return m_Reader.Bytes(); }
    size_t Read(uint8_t* out, size_t maxBytes) override { return m_Reader.Read(out, maxBytes); }

private:
    WavReader& m_Reader;
};

int DriverFailure(std::ostream& err, const std::string& what, NTSTATUS status) {
    err << "uachost: " << what << ": " << StatusText(status) << "\n";
    return kExitDriverFailure;
}

// A failure whose text already holds its status.
int DriverFailure(std::ostream& err, const std::string& what) {
    err << "uachost: " << what << "\n";
    return kExitDriverFailure;
}

// Lines the driver has logged so far, dropped ones included.
size_t DriverLinesSoFar() { return sim::DebugLinesDropped() + sim::DebugLog().size(); }

// A stream that failed: the driver's lines since `before` (why, in its own
// words), then the failure.
int StreamFailure(std::ostream& err, const StreamRun& run, size_t before) {
    const std::vector<std::string> log = sim::DebugLog();
    const size_t dropped = sim::DebugLinesDropped();
    for (size_t i = before > dropped ? before - dropped : 0; i < log.size(); i++) err << "driver: " << log[i] << "\n";
    return DriverFailure(err, run.error, run.status);
}

// The device a message speaks of: the descriptor file, or the headset.
std::string DeviceName(const Command& c) {
    return c.device.descriptorFile.empty() ? "the built-in headset" : c.device.descriptorFile;
}

int RequireStart(HostSession& session, const Command& c, std::ostream& err) {
    if (session.Running()) return kExitOk;
    return DriverFailure(err, "the driver did not start " + DeviceName(c), session.StartStatus());
}

int BadInput(std::ostream& err, const std::string& why) {
    err << "uachost: " << why << "\n";
    return kExitBadInput;
}

// The exit code of a run a signal ended: 128 and the signal's number.
int Interrupted(int signal) { return 128 + signal; }


// The output file of a run, opened before the run so that a path that
// cannot be written is refused before any time is spent. A write that
// fails ends the run at once.
struct Output {
    WavWriter writer;
    ByteSink Sink() {
        return [this](const uint8_t* data, size_t bytes) { return writer.Write(data, bytes); };
    }
    // Finishes the file; false after printing why it failed and, after a
    // failed write, what the file keeps.
    bool Finish(std::ostream& err, const std::string& path) {
        std::string error;
        if (writer.Finish(&error)) return true;
        err << "uachost: " << error << "\n";
        if (writer.Kept())
            err << "uachost: " << path << " keeps the " << writer.FramesKept() << " whole frames written before it\n";
        return false;
    }
};

// The driver's debugger lines of this run: why it passed over an
// interface, say.
void DriverLines(std::ostream& err) {
    for (const std::string& line : sim::DebugLog()) err << "driver: " << line << "\n";
}

// Why the device has no wave filter of that direction, or empty when it
// has one.
std::string MissingFilter(HostSession& session, const Command& c, bool capture) {
    if (session.FindWaveFilter(capture).port != NULL) return "";
    return DeviceName(c) + " has no " + (capture ? "capture" : "render") + " wave filter";
}

// The wave filter of a direction, or a reason naming the device and the
// driver's lines that say why.
bool RequireFilter(HostSession& session, const Command& c, bool capture, WaveFilter* filter, std::ostream& err,
                   int* code) {
    *filter = session.FindWaveFilter(capture);
    if (filter->port != NULL) return true;
    DriverLines(err);
    *code = DriverFailure(err, MissingFilter(session, c, capture), STATUS_NOT_FOUND);
    return false;
}

std::string Rates(const std::vector<WAVEFORMATEXTENSIBLE>& formats) {
    std::vector<ULONG> rates;
    for (const WAVEFORMATEXTENSIBLE& f : formats)
        if (std::find(rates.begin(), rates.end(), f.Format.nSamplesPerSec) == rates.end())
            rates.push_back(f.Format.nSamplesPerSec);
    std::string text;
    for (ULONG rate : rates) text += (text.empty() ? "" : ", ") + std::to_string(rate);
    return text.empty() ? "none" : text + " Hz";
}

// A file that names no speaker positions plays with the positions the
// render filter gives its channel count (the first format offered with
// that count); one that names them keeps them.
void TakeDeviceMask(const std::vector<WAVEFORMATEXTENSIBLE>& offered, WAVEFORMATEXTENSIBLE* format) {
    for (const WAVEFORMATEXTENSIBLE& f : offered) {
        if (f.Format.nChannels != format->Format.nChannels) continue;
        format->dwChannelMask = f.dwChannelMask;
        return;
    }
}

// "FL FR FC LFE" for a channel mask; positions past the named ones as
// their bit numbers.
std::string SpeakerOrder(ULONG mask) {
    std::string order;
    for (int bit = 0; bit < 32; bit++) {
        if (!(mask & (1u << bit))) continue;
        order += order.empty() ? "" : " ";
        order += bit < kSpeakerNameCount ? kSpeakerNames[bit] : "bit " + std::to_string(bit);
    }
    return order;
}

// "FL FR (mask 0x3)".
std::string PositionsText(ULONG mask) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%X", (unsigned)mask);
    return SpeakerOrder(mask) + " (mask " + hex + ")";
}

bool FloatSamples(const WAVEFORMATEXTENSIBLE& f) {
    return f.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && WaveSubFormat(f) == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
}

USHORT ValidBits(const WAVEFORMATEXTENSIBLE& f) {
    const USHORT valid = f.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? f.Samples.wValidBitsPerSample : 0;
    return valid > 0 ? valid : f.Format.wBitsPerSample;
}

// The sample format a file is made in to play in format f: "16-bit
// integer PCM"; 24 valid bits in 32 take a 24-bit file (it is widened).
std::string SampleText(const WAVEFORMATEXTENSIBLE& f) {
    const USHORT bits = f.Format.wBitsPerSample, valid = ValidBits(f);
    if (FloatSamples(f)) return std::to_string(bits) + "-bit float";
    if (valid == bits || (valid == 24 && bits == 32)) return std::to_string(valid) + "-bit integer PCM";
    return std::to_string(valid) + "-bit integer PCM in " + std::to_string(bits) + "-bit containers";
}

bool SameSamples(const WAVEFORMATEXTENSIBLE& a, const WAVEFORMATEXTENSIBLE& b) {
    return a.Format.wBitsPerSample == b.Format.wBitsPerSample && ValidBits(a) == ValidBits(b) &&
           FloatSamples(a) == FloatSamples(b);
}

// The offered formats of more channels than a file has, one for each
// channel layout and sample format, with every rate it is offered at.
struct PinLayout {
    WAVEFORMATEXTENSIBLE format;
    std::vector<ULONG> rates;
};

std::vector<PinLayout> LargerLayouts(USHORT channels, const std::vector<WAVEFORMATEXTENSIBLE>& offered) {
    std::vector<PinLayout> layouts;
    for (const WAVEFORMATEXTENSIBLE& f : offered) {
        if (f.Format.nChannels <= channels) continue;
        auto same = std::find_if(layouts.begin(), layouts.end(), [&](const PinLayout& l) {
            return l.format.Format.nChannels == f.Format.nChannels && l.format.dwChannelMask == f.dwChannelMask &&
                   SameSamples(l.format, f);
        });
        if (same == layouts.end()) {
            layouts.push_back({f, {f.Format.nSamplesPerSec}});
        } else if (std::find(same->rates.begin(), same->rates.end(), f.Format.nSamplesPerSec) == same->rates.end()) {
            same->rates.push_back(f.Format.nSamplesPerSec);
        }
    }
    return layouts;
}

// "48000 or 44100 Hz".
std::string RateChoice(const std::vector<ULONG>& rates) {
    std::string text;
    for (size_t i = 0; i < rates.size(); i++) text += (i == 0 ? "" : i + 1 == rates.size() ? " or " : ", ") + std::to_string(rates[i]);
    return text + " Hz";
}

// For a file the render filter refused: a format the pin takes, so that a
// file made as it says plays. For a channel count it does not offer while
// it offers more: each larger layout with its rates and sample format;
// for a file that differs from an offered format only in the speaker
// positions it names: the pin's positions. Empty otherwise.
std::string ChannelLayoutHint(const WAVEFORMATEXTENSIBLE& file, const std::vector<WAVEFORMATEXTENSIBLE>& offered) {
    const USHORT channels = file.Format.nChannels;
    std::string hint;
    const bool countOffered = std::any_of(offered.begin(), offered.end(), [&](const WAVEFORMATEXTENSIBLE& f) {
        return f.Format.nChannels == channels;
    });
    if (!countOffered) {
        for (const PinLayout& l : LargerLayouts(channels, offered)) {
            const std::string count = std::to_string(l.format.Format.nChannels);
            hint += "the render pin takes " + count + " channels in this order: " + PositionsText(l.format.dwChannelMask) +
                    " at " + RateChoice(l.rates) + " as " + SampleText(l.format) + "; a " + std::to_string(channels) +
                    "-channel file plays once it holds those " + count +
                    " channels in that order, the ones it lacks as silence, at that rate and in that sample format "
                    "(the host converts nothing)\n";
        }
        return hint;
    }
    for (const WAVEFORMATEXTENSIBLE& f : offered) {
        if (f.Format.nChannels != channels || f.Format.nSamplesPerSec != file.Format.nSamplesPerSec ||
            !SameSamples(f, file) || f.dwChannelMask == file.dwChannelMask)
            continue;
        // A file that names none takes the first offered mask of its count.
        WAVEFORMATEXTENSIBLE unnamed = file;
        TakeDeviceMask(offered, &unnamed);
        return "the render pin takes these " + std::to_string(channels) + " channels in this order: " +
               PositionsText(f.dwChannelMask) + "; the file names " + PositionsText(file.dwChannelMask) +
               ": it plays once its header names the pin's positions" +
               (unnamed.dwChannelMask == f.dwChannelMask ? ", or none (it then takes the pin's)\n" : "\n");
    }
    return "";
}

// What an interrupted run kept, on one line: the frames its file holds
// (the writer's count; a second signal may have ended the file while the
// stream still counted what it received).
void InterruptedLine(std::ostream& err, int signal, uint64_t frames, const WAVEFORMATEXTENSIBLE& format,
                     const char* what, const std::string& path) {
    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), "%.2f", format.Format.nSamplesPerSec ? (double)frames / format.Format.nSamplesPerSec : 0.0);
    err << "uachost: interrupted by " << SignalName(signal) << ": " << path << " keeps the " << frames << " frames ("
        << seconds << " s) " << what << "\n";
}

// How the frames the device received divide. Where all of them were
// silence nothing tells the lead-in and the drain tail from the played
// frames, and the line says so instead of a split it cannot know.
std::string ReceivedText(const StreamRun& run) {
    if (run.onlySilence)
        return std::to_string(run.leadFrames + run.signalFrames + run.tailFrames) + " frames, all silence: " +
               std::to_string(run.signalFrames) + " played frames and " +
               std::to_string(run.leadFrames + run.tailFrames) +
               " frames of lead-in silence and drain tail, which silence does not tell apart";
    return std::to_string(run.leadFrames) + " frames of lead-in silence, " + std::to_string(run.signalFrames) +
           " played frames and " + std::to_string(run.tailFrames) + " frames of drain tail";
}

int PlayCommand(HostSession& session, const Command& c, std::ostream& out, std::ostream& err) {
    WAVEFORMATEXTENSIBLE format;
    std::string error;
    std::unique_ptr<PcmSource> source, file;
    WavReader wav;
    WaveFilter filter;
    int code = kExitOk;
    if (!RequireFilter(session, c, false, &filter, err, &code)) return code;
    const std::vector<WAVEFORMATEXTENSIBLE> offered = OfferedFormats(session, filter);
    if (c.tone) {
        if (!IntersectedFormat(filter, &format, &error)) return DriverFailure(err, error);
        // At or above half the rate a sine comes out as another frequency.
        if (c.toneHz * 2 >= format.Format.nSamplesPerSec)
            return BadInput(err, "--tone: HZ must be below half of the stream's rate: " + Narrow(filter.name) +
                                     " runs at " + std::to_string(format.Format.nSamplesPerSec) + " Hz, got " +
                                     c.toneText.substr(0, c.toneText.find(':')));
        source = std::make_unique<ToneSource>(format, c.toneHz, c.toneDbfs, c.toneSeconds);
    } else {
        if (!wav.Open(c.wavIn, &error)) return BadInput(err, error);
        if (!wav.Warning().empty()) err << "uachost: warning: " << wav.Warning() << "\n";
        format = wav.Format();
        if (!wav.NamesPositions()) TakeDeviceMask(offered, &format);
        file = std::make_unique<WavSource>(wav);
        WAVEFORMATEXTENSIBLE widened;
        if (WidenedFormat(format, offered, &widened)) {
            source = std::make_unique<WidenedSource>(*file, format.Format.nChannels);
            format = widened;
        } else {
            source = std::move(file);
        }
    }
    Output output;
    if (!output.writer.Open(c.out, format, &error)) return BadInput(err, error);
    const uint64_t played = source->TotalBytes() / format.Format.nBlockAlign;
    output.writer.Expect(ExpectedReceivedFrames(played, format.Format.nSamplesPerSec));
    // The file describes what the device received, in the device's format.
    std::string formatError;
    const FormatSink received = [&](const WAVEFORMATEXTENSIBLE& f) { output.writer.SetFormat(f, &formatError); };
    ProgressLine progress(err, c.quiet, "played");
    StreamRun run = Play(session, format, *source, output.Sink(), progress.Callback(), received);
    if (run.formatRefused) {
        err << "uachost: " << run.error << ": " << StatusText(run.status) << "\nthe render filter offers:\n";
        for (const WAVEFORMATEXTENSIBLE& f : offered) err << "  " << FormatText(f) << "\n";
        if (!c.tone) err << ChannelLayoutHint(format, offered);
        return kExitBadInput;
    }
    if (!NT_SUCCESS(run.status)) return DriverFailure(err, run.error, run.status);
    if (wav.Failed()) return BadInput(err, "cannot read " + c.wavIn + " to its end");
    if (!formatError.empty()) return BadInput(err, formatError);
    if (!output.Finish(err, c.out)) return kExitBadInput;
    if (run.interrupted) {
        InterruptedLine(err, run.interrupted, output.writer.FramesKept(), format, "the device received", c.out);
        return Interrupted(run.interrupted);
    }
    char endpoint[8];
    std::snprintf(endpoint, sizeof(endpoint), "0x%02X", run.endpoint);
    out << "played " << run.playedFrames << " frames of " << FormatText(format) << "; the device (endpoint "
        << endpoint << ") received " << ReceivedText(run) << ", written to " << c.out << "\n";
    const std::string feedback = FeedbackNote(run);
    if (!feedback.empty()) err << "uachost: warning: " << feedback << "\n";
    const std::string shortfall = PlaybackShortfall(run);
    if (shortfall.empty()) return kExitOk;
    err << "uachost: " << shortfall << "\n";
    return kExitDriverFailure;
}

// The capture format for the microphone file: one at the file's rate,
// with its channel count where one is offered (a mono file feeds every
// channel of any other).
bool MicFormat(const MicSamples& mic, const Command& c, const WaveFilter& filter,
               const std::vector<WAVEFORMATEXTENSIBLE>& offered, WAVEFORMATEXTENSIBLE* format, std::string* error) {
    const WAVEFORMATEXTENSIBLE* any = nullptr;
    for (const WAVEFORMATEXTENSIBLE& f : offered) {
        if (f.Format.nSamplesPerSec != mic.rate) continue;
        if (f.Format.nChannels == mic.channels) {
            *format = f;
            return true;
        }
        if (any == nullptr) any = &f;
    }
    if (any != nullptr) {
        *format = *any;
        return true;
    }
    *error = "--mic-wav " + c.device.micWav + " is " + std::to_string(mic.rate) + " Hz; " + Narrow(filter.name) +
             " offers " + Rates(offered) + " (nothing converts the rate)";
    return false;
}

int RecordCommand(HostSession& session, const Command& c, std::ostream& out, std::ostream& err) {
    WaveFilter filter;
    WAVEFORMATEXTENSIBLE format;
    std::string error;
    int code = kExitOk;
    if (!RequireFilter(session, c, true, &filter, err, &code)) return code;
    const std::shared_ptr<const MicSamples> mic = session.Mic();
    if (mic == nullptr) {
        if (!IntersectedFormat(filter, &format, &error)) return DriverFailure(err, error);
    } else if (!MicFormat(*mic, c, filter, OfferedFormats(session, filter), &format, &error)) {
        return BadInput(err, error);
    }
    if (mic != nullptr && !(error = MicMismatch(*mic, c.device.micWav, format)).empty()) return BadInput(err, error);
    Output output;
    if (!output.writer.Open(c.out, format, &error)) return BadInput(err, error);
    output.writer.Expect(RecordedFrames(c.seconds, format.Format.nSamplesPerSec));
    ProgressLine progress(err, c.quiet, "recorded");
    const size_t logged = DriverLinesSoFar();
    StreamRun run = Record(session, &format, c.seconds, output.Sink(), progress.Callback());
    if (!NT_SUCCESS(run.status)) return StreamFailure(err, run, logged);
    if (!output.Finish(err, c.out)) return kExitBadInput;
    if (run.interrupted) {
        InterruptedLine(err, run.interrupted, output.writer.FramesKept(), run.format, "recorded", c.out);
        return Interrupted(run.interrupted);
    }
    if (mic != nullptr && mic->Frames() < run.recordedFrames)
        err << "uachost: warning: --mic-wav " << c.device.micWav << " ended at frame " << mic->Frames() << " of the "
            << run.recordedFrames << " recorded; the microphone sent silence after it\n";
    out << "recorded " << run.recordedFrames << " frames of " << FormatText(run.format) << ", written to " << c.out << "\n";
    if (run.recordedFrames == run.askedFrames) return kExitOk;
    err << "uachost: " << DeviceName(c) << " delivered " << run.recordedFrames << " of the " << run.askedFrames << " frames asked for\n";
    return kExitDriverFailure;
}

// The effect switches, then the headphone node's room and mode, each read
// back after it was set.
int SetEffects(HostSession& session, const Command& c, std::ostream& out, std::ostream& err) {
    const EffectNodes effects = FindEffectNodes(session);
    struct Switch {
        const std::string& text;
        bool present;
        ULONG node;
        const char* name;
    } switches[] = {{c.surroundText, effects.hasSurround, effects.surroundNode, "surround"},
                    {c.headphoneText, effects.hasHeadphone, effects.headphoneNode, "headphone"}};
    for (const Switch& s : switches) {
        if (s.text.empty()) continue;
        if (!s.present) return DriverFailure(err, std::string("no ") + s.name + " effect node", STATUS_NOT_FOUND);
        bool on = s.text == "1";
        NTSTATUS status = SetEffectSwitch(session, s.node, on);
        if (NT_SUCCESS(status)) status = GetEffectSwitch(session, s.node, &on);
        if (!NT_SUCCESS(status)) return DriverFailure(err, std::string(s.name) + " of node " + std::to_string(s.node), status);
        out << s.name << " (node " << s.node << "): " << (on ? "on" : "off") << "\n";
    }
    struct Value {
        const std::optional<ULONG>& given;
        ULONG index;
        const char* name;
    } values[] = {{c.room, 0, "room"}, {c.mode, 1, "mode"}};
    for (const Value& v : values) {
        if (!v.given) continue;
        if (!effects.hasHeadphone) return DriverFailure(err, "no headphone effect node", STATUS_NOT_FOUND);
        ULONG value = *v.given;
        NTSTATUS status = SetEffectValue(session, effects.headphoneNode, v.index, value);
        if (NT_SUCCESS(status)) status = GetEffectValue(session, effects.headphoneNode, v.index, &value);
        if (!NT_SUCCESS(status)) return DriverFailure(err, std::string("headphone ") + v.name, status);
        out << "headphone " << v.name << " (node " << effects.headphoneNode << "): " << value << "\n";
    }
    return kExitOk;
}

// "-6.00 dB" without the unit's rounding surprises: levels in 1/65536 dB.
std::string RangeText(const VolumeRange& r) {
    return LevelText(r.minimum) + " to " + LevelText(r.maximum) + " in steps of " + LevelText(r.step);
}

// Checks what set is asked before anything is set: a level outside the
// node's range is refused (it would be clamped), and so is a mute the
// driver does not store (it would end with the command).
int CheckSet(HostSession& session, const Command& c, ULONG volumeNode, bool refuseMute, ULONG muteNode,
             std::ostream& err) {
    if (c.setVolume) {
        VolumeRange range;
        const NTSTATUS status = GetVolumeRange(session, volumeNode, &range);
        if (!NT_SUCCESS(status)) return DriverFailure(err, "volume of node " + std::to_string(volumeNode), status);
        const double level = c.volumeDb * 65536.0;
        if (level < range.minimum || level > range.maximum)
            return BadInput(err, "--volume " + LevelText((LONG)std::lround(level)) + " is outside volume node " +
                                     std::to_string(volumeNode) + "'s range, " + RangeText(range) + "; nothing was set");
    }
    if (refuseMute)
        return BadInput(err, "mute node " + std::to_string(muteNode) + " of " + DeviceName(c) +
                                 " is the driver's own mute, which the driver does not store: it would end with this "
                                 "command; nothing was set");
    return kExitOk;
}

// Where the effect options come from, for a device without the node.
constexpr char kEffectsDevice[] = "tests/fixtures/uac1/chip_c_effects_speaker.txt";

// The topology filter's nodes by kind, in id order: "volume (1, 3),
// mute (2), surround effect (4)"; "none".
std::string NodeKinds(HostSession& session) {
    const PCFILTER_DESCRIPTOR* d = session.TopologyDescriptor();
    const EffectNodes effects = FindEffectNodes(session);
    std::vector<std::pair<std::string, std::string>> kinds;
    for (ULONG i = 0; d != nullptr && i < d->NodeCount; i++) {
        std::string kind = d->Nodes[i].Type ? GuidName(*d->Nodes[i].Type) : "untyped";
        if (kind.rfind("KSNODETYPE_", 0) == 0) kind = kind.substr(11);
        std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char ch) { return (char)std::tolower(ch); });
        if (effects.hasSurround && i == effects.surroundNode) kind = "surround effect";
        if (effects.hasHeadphone && i == effects.headphoneNode) kind = "headphone effect";
        auto at = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == kind; });
        if (at == kinds.end()) kinds.emplace_back(kind, std::to_string(i));
        else at->second += ", " + std::to_string(i);
    }
    std::string list;
    for (const auto& k : kinds) list += (list.empty() ? "" : ", ") + k.first + " (" + k.second + ")";
    return list.empty() ? "none" : list;
}

// A node kind set asks for and the device lacks: bad input naming the
// kinds it has (and, for an effect, where effect nodes come from).
int MissingNode(HostSession& session, const Command& c, const std::string& kind, bool effect, std::ostream& err) {
    std::string why = DeviceName(c) + " has no " + kind + " node; its nodes: " + NodeKinds(session);
    if (effect)
        why += "; effect nodes come with chip family C devices whose feature unit holds the vendor control block, "
               "such as the one of --device " + std::string(kEffectsDevice);
    return BadInput(err, why + "; nothing was set");
}

// Every node kind set asks for must be there, and a --node must name a
// node of each kind asked; otherwise bad input naming what there is,
// before anything is set.
int CheckNode(HostSession& session, const Command& c, std::ostream& err) {
    const EffectNodes effects = FindEffectNodes(session);
    const auto only = [](bool has, ULONG node) { return has ? std::vector<ULONG>{node} : std::vector<ULONG>(); };
    struct Kind {
        bool asked;
        std::vector<ULONG> nodes;
        const char* name;
        bool effect;
    } kinds[] = {{c.setVolume, c.setVolume ? VolumeNodes(session) : std::vector<ULONG>(), "volume", false},
                 {c.setMute, c.setMute ? MuteNodes(session) : std::vector<ULONG>(), "mute", false},
                 {!c.surroundText.empty(), only(effects.hasSurround, effects.surroundNode), "surround effect", true},
                 {!c.headphoneText.empty() || c.room || c.mode, only(effects.hasHeadphone, effects.headphoneNode),
                  "headphone effect", true}};
    for (const Kind& k : kinds) {
        if (!k.asked) continue;
        if (k.nodes.empty()) return MissingNode(session, c, k.name, k.effect, err);
        if (!c.nodeGiven || std::find(k.nodes.begin(), k.nodes.end(), c.node) != k.nodes.end()) continue;
        std::string list;
        for (ULONG node : k.nodes) list += (list.empty() ? "" : ", ") + std::to_string(node);
        return BadInput(err, "--node " + std::to_string(c.node) + ": " + DeviceName(c) + " has no " + k.name +
                                 " node " + std::to_string(c.node) + "; its " + k.name + " nodes: " + list +
                                 "; nothing was set");
    }
    return kExitOk;
}

// Lines joined into one, "; " between them.
std::string OneLine(std::string lines) {
    if (!lines.empty() && lines.back() == '\n') lines.pop_back();
    for (size_t at; (at = lines.find('\n')) != std::string::npos;) lines.replace(at, 1, "; ");
    return lines;
}

// What set does, on said; SetCommand prints it once the state holds it.
int ApplySet(HostSession& session, const Command& c, std::ostream& said, std::ostream& err, bool keep) {
    RenderControls controls = FindRenderControls(session);
    int code = CheckNode(session, c, err);
    if (code != kExitOk) return code;
    if (c.setVolume && !c.nodeGiven && !controls.hasVolume)
        return BadInput(err, DeviceName(c) + " has no volume node on the render path; its nodes: " + NodeKinds(session) +
                                 "; name one with --node; nothing was set");
    if (c.setMute && !c.nodeGiven && !controls.hasMute)
        return BadInput(err, DeviceName(c) + " has no mute node on the render path; its nodes: " + NodeKinds(session) +
                                 "; name one with --node; nothing was set");
    const ULONG volumeNode = c.nodeGiven ? c.node : controls.volumeNode;
    const ULONG muteNode = c.nodeGiven ? c.node : controls.muteNode;
    const bool driverOnlyMute = c.setMute && DriverOnlyMute(session, muteNode);
    code = CheckSet(session, c, volumeNode, keep && driverOnlyMute, muteNode, err);
    if (code != kExitOk) return code;
    const std::string stored = c.stateDir.empty() ? "" : ", stored in " + c.stateDir;
    if (c.setVolume) {
        LONG level = (LONG)std::lround(c.volumeDb * 65536.0);
        NTSTATUS status = SetVolume(session, volumeNode, level);
        if (NT_SUCCESS(status)) status = GetVolume(session, volumeNode, &level);
        if (!NT_SUCCESS(status)) return DriverFailure(err, "volume of node " + std::to_string(volumeNode), status);
        said << "volume (node " << volumeNode << "): " << LevelText(level) << stored << "\n";
    }
    if (c.setMute) {
        bool mute = c.mute;
        NTSTATUS status = SetMute(session, muteNode, mute);
        if (NT_SUCCESS(status)) status = GetMute(session, muteNode, &mute);
        if (!NT_SUCCESS(status)) return DriverFailure(err, "mute of node " + std::to_string(muteNode), status);
        said << "mute (node " << muteNode << "): " << (mute ? "on" : "off") << (driverOnlyMute ? ", not stored" : stored)
             << "\n";
    }
    return SetEffects(session, c, said, err);
}

// keep: refuse what the driver does not store (the demo shows the mute
// either way, and says whether it lasts). What was set is printed only
// once the state directory holds it.
int SetCommand(HostSession& session, const Command& c, std::ostream& out, std::ostream& err, bool keep = true) {
    std::ostringstream said;
    const int code = ApplySet(session, c, said, err, keep);
    if (code != kExitOk) return code;
    std::string error;
    if (!session.StoreSettings(&error)) return BadInput(err, error);
    out << said.str() << std::flush;
    // Standard output that failed (a full disk) loses the lines that say
    // what was set; it was set and stored all the same, and stderr says
    // so (the run still fails for the lost output). The demo's lines say
    // themselves what was stored.
    if (!out)
        err << "uachost: standard output failed; " << (keep ? "the values are stored all the same: " : "what was set: ")
            << OneLine(said.str()) << "\n";
    return kExitOk;
}

// ---- demo -------------------------------------------------------------------

// A demo run: the command as given and the folder its files go to.
struct DemoRun {
    const Command& command;
    std::string folder;
    std::string Path(const char* name) const { return folder + "/" + name; }
};

// One step of the demo: why the device cannot take it (empty: it can) and
// the step itself, with its exit code.
struct DemoStep {
    const char* name;
    std::string (*Lacks)(HostSession& session, const Command& c);
    int (*Run)(HostSession& session, const DemoRun& demo, std::ostream& out, std::ostream& err);
};

std::string LacksNothing(HostSession&, const Command&) { return ""; }
std::string LacksRender(HostSession& session, const Command& c) { return MissingFilter(session, c, false); }
std::string LacksCapture(HostSession& session, const Command& c) { return MissingFilter(session, c, true); }

std::string LacksVolume(HostSession& session, const Command& c) {
    return FindRenderControls(session).hasVolume ? "" : DeviceName(c) + " has no volume node on the render path";
}

std::string LacksMute(HostSession& session, const Command& c) {
    return FindRenderControls(session).hasMute ? "" : DeviceName(c) + " has no mute node on the render path";
}

// The demo's tone: 1 kHz at -20 dBFS for the command's seconds.
Command DemoTone(const DemoRun& demo) {
    Command step = demo.command;
    step.tone = true;
    step.toneHz = 1000;
    step.toneDbfs = -20;
    step.toneSeconds = demo.command.seconds;
    return step;
}

int DemoPlay(HostSession& session, const DemoRun& demo, std::ostream& out, std::ostream& err) {
    Command step = DemoTone(demo);
    step.out = demo.Path(kDemoFiles[0]);
    return PlayCommand(session, step, out, err);
}

// On a device with effect nodes, the demo's tone once more with every
// effect on, into played-effects.wav; the switches then go back to what
// they were, so the demo leaves them as it found them. A device without
// effect nodes (or without a render filter) has no such step to skip.
int DemoEffectsPlay(HostSession& session, const DemoRun& demo, std::ostream& out, std::ostream& err) {
    const EffectNodes effects = FindEffectNodes(session);
    if (!effects.hasSurround && !effects.hasHeadphone) return kExitOk;
    bool surround = false, headphone = false;
    if (effects.hasSurround) GetEffectSwitch(session, effects.surroundNode, &surround);
    if (effects.hasHeadphone) GetEffectSwitch(session, effects.headphoneNode, &headphone);
    Command on = DemoTone(demo);
    on.surroundText = effects.hasSurround ? "1" : "";
    on.headphoneText = effects.hasHeadphone ? "1" : "";
    on.room = on.mode = std::nullopt;
    on.out = demo.Path(kDemoFiles[1]);
    int code = SetEffects(session, on, out, err);
    if (code == kExitOk) code = PlayCommand(session, on, out, err);
    Command back = on;
    back.surroundText = effects.hasSurround ? (surround ? "1" : "0") : "";
    back.headphoneText = effects.hasHeadphone ? (headphone ? "1" : "0") : "";
    const int restored = SetEffects(session, back, out, err);
    return code != kExitOk ? code : restored;
}


int DemoRecord(HostSession& session, const DemoRun& demo, std::ostream& out, std::ostream& err) {
    Command step = demo.command;
    step.out = demo.Path(kDemoFiles[2]);
    return RecordCommand(session, step, out, err);
}

// set with one value; the driver's own mute is shown too (not kept).
int DemoSet(HostSession& session, const DemoRun& demo, bool volume, bool mute, std::ostream& out, std::ostream& err) {
    Command set = demo.command;
    set.setVolume = volume;
    set.volumeDb = -6;
    set.setMute = !volume;
    set.mute = mute;
    return SetCommand(session, set, out, err, false);
}

int DemoVolume(HostSession& session, const DemoRun& demo, std::ostream& out, std::ostream& err) {
    return DemoSet(session, demo, true, false, out, err);
}
int DemoMuteOn(HostSession& session, const DemoRun& demo, std::ostream& out, std::ostream& err) {
    return DemoSet(session, demo, false, true, out, err);
}
int DemoMuteOff(HostSession& session, const DemoRun& demo, std::ostream& out, std::ostream& err) {
    return DemoSet(session, demo, false, false, out, err);
}

int DemoRemove(HostSession& session, const DemoRun&, std::ostream& out, std::ostream&) {
    const NTSTATUS status = session.Remove();
    out << "device removed: " << StatusText(status) << "\n";
    return NT_SUCCESS(status) ? kExitOk : kExitDriverFailure;
}

// The demo's steps in order; a step the device cannot take is skipped
// and named.
const DemoStep kDemoSteps[] = {
    {"play a 1 kHz tone at -20 dBFS", LacksRender, DemoPlay},
    {"play it with the effects on", LacksNothing, DemoEffectsPlay},
    {"record", LacksCapture, DemoRecord},
    {"volume -6 dB", LacksVolume, DemoVolume},
    {"mute on", LacksMute, DemoMuteOn},
    {"mute off", LacksMute, DemoMuteOff},
    {"remove the device", LacksNothing, DemoRemove},
};

// The folder of the demo's files: the state directory, or a new one in
// the current directory (no file the user did not name is replaced).
bool DemoFolder(const Command& c, std::string* folder, std::string* error) {
    if (!c.stateDir.empty()) {
        *folder = c.stateDir;
        return true;
    }
    char name[] = "uachost-demo-XXXXXX";
    if (mkdtemp(name) == nullptr) {
        *error = std::string("cannot create a folder for the demo's files in the current directory: ") +
                 std::strerror(errno);
        return false;
    }
    *folder = name;
    return true;
}

// The file a demo step writes, or nullptr.
const char* DemoStepFile(const DemoStep& step, HostSession& session) {
    if (step.Run == DemoPlay) return kDemoFiles[0];
    if (step.Run == DemoRecord) return kDemoFiles[2];
    if (step.Run != DemoEffectsPlay) return nullptr;
    const EffectNodes effects = FindEffectNodes(session);
    return effects.hasSurround || effects.hasHeadphone ? kDemoFiles[1] : nullptr;
}

// The line of a demo a stop request ended between two steps: the step it
// did not run, the steps it ran and the files they wrote.
void DemoStoppedLine(std::ostream& err, const DemoRun& demo, const DemoStep& next, const std::vector<std::string>& ran,
                     const std::vector<std::string>& files) {
    err << "uachost: interrupted by " << SignalName(StopSignal()) << " before the demo's step \"" << next.name << "\": ";
    if (ran.empty()) {
        err << "it ran no step, so nothing was played, recorded or set and no file was written\n";
        return;
    }
    std::string steps, written;
    for (const std::string& name : ran) steps += (steps.empty() ? "\"" : ", \"") + name + "\"";
    for (const std::string& name : files) written += (written.empty() ? "" : ", ") + demo.Path(name.c_str());
    err << "it kept what it did in " << steps << (written.empty() ? " (no file)" : " (" + written + ")")
        << "; the steps from there on were not run\n";
}

// Runs every step the device can take, also after one failed; the exit
// code is the first failed step's. A stop request ends the demo at the
// end of the step it came in (the run reports it); one that comes between
// steps is reported here with what the demo kept.
int DemoCommand(HostSession& session, const Command& c, std::ostream& out, std::ostream& err) {
    DemoRun demo = {c, ""};
    std::string error;
    if (!DemoFolder(c, &demo.folder, &error)) return BadInput(err, error);
    // The new folder's name comes first, before the device's.
    if (c.stateDir.empty()) out << "demo files in " << demo.folder << "/\n";
    PrintShow(session, out);
    int code = kExitOk;
    bool linesShown = false;
    std::vector<std::string> ran, files;
    for (const DemoStep& step : kDemoSteps) {
        if (StopSignal()) {
            if (code != kExitOk) break;
            DemoStoppedLine(err, demo, step, ran, files);
            return Interrupted(StopSignal());
        }
        const std::string lacks = step.Lacks(session, c);
        if (!lacks.empty()) {
            out << "skipped " << step.name << ": " << lacks << "\n";
            if (!linesShown) DriverLines(err);
            linesShown = true;
            continue;
        }
        const int stepCode = step.Run(session, demo, out, err);
        if (stepCode != kExitOk && code == kExitOk) code = stepCode;
        ran.push_back(step.name);
        const char* file = DemoStepFile(step, session);
        if (stepCode == kExitOk && file != nullptr) files.push_back(file);
    }
    return code;
}

}  // namespace

int RunCommand(HostSession& session, const Command& c, std::ostream& out, std::ostream& err) {
    if (c.name == "inspect") {
        out << DumpJson(InspectJson(session));
        // The JSON holds the status too; the line says it where a user
        // who sent stdout to a file looks.
        return RequireStart(session, c, err);
    }
    // Why the driver refused the device, in its own words.
    if (!session.Running())
        for (const std::string& line : sim::DebugLog()) err << "driver: " << line << "\n";
    if (c.name == "show") {
        PrintShow(session, out);
        // A direction without a wave filter: why, in the driver's words.
        if (session.Running() && (session.FindWaveFilter(false).port == NULL || session.FindWaveFilter(true).port == NULL))
            DriverLines(err);
        return session.Running() ? kExitOk : RequireStart(session, c, err);
    }
    int code = RequireStart(session, c, err);
    if (code != kExitOk) return code;
    if (c.name == "play") return PlayCommand(session, c, out, err);
    if (c.name == "record") return RecordCommand(session, c, out, err);
    if (c.name == "set") return SetCommand(session, c, out, err);
    return DemoCommand(session, c, out, err);
}

}  // namespace host
