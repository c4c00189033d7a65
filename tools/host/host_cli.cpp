// Command line and the program's run (see host_cli.h).
#include "tools/host/host_cli.h"

#include <limits.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "sim/bugcheck.h"
#include "sim/executor.h"
#include "sim/host_files.h"
#include "sim/object.h"
#include "sim/pool.h"
#include "sim/violation.h"
#include "tools/host/host_report.h"
#include "tools/host/host_stream.h"
#include "tools/host/ks_names.h"
#include "tools/host/wav_io.h"

namespace host {

// The signals that end a run as its end would, keeping what it did: every
// one whose default action ends the process that a user, the system or
// another program sends (a closed terminal, Ctrl-C, Ctrl-\\, kill, limits,
// a power failure, the real-time signals). Left as they are: those a
// fault of the process raises (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
// SIGTRAP, SIGSYS), SIGPIPE and SIGXFSZ (ignored: the write fails
// instead), and SIGKILL and signals 32 and 33 (the C library's own, below
// SIGRTMIN), which no program catches: they end a run without a line. The
// real-time ones, from the C library's SIGRTMIN (known only at run time)
// to SIGRTMAX, are added by StopSignals.
const int kStopSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                            SIGPROF, SIGXCPU, SIGIO,
#ifdef SIGSTKFLT
                            SIGSTKFLT,
#endif
#ifdef SIGPWR
                            SIGPWR,
#endif
};

namespace {

std::vector<int> StopSignals() {
    std::vector<int> signals(std::begin(kStopSignals), std::end(kStopSignals));
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; signal++) signals.push_back(signal);
    return signals;
}

// The real-time signals' names as the shell's kill -l gives them:
// "SIGRTMIN", "SIGRTMIN+1" up to the middle of the range, "SIGRTMAX-1" and
// so on from there, "SIGRTMAX". Made before main, so that a signal
// handler only reads them.
struct RealTimeNames {
    char names[_NSIG][24] = {};
    RealTimeNames() {
        const int low = SIGRTMIN, high = SIGRTMAX;
        for (int signal = low; signal <= high && signal < _NSIG; signal++) {
            if (signal == low) std::snprintf(names[signal], sizeof(names[signal]), "SIGRTMIN");
            else if (signal == high) std::snprintf(names[signal], sizeof(names[signal]), "SIGRTMAX");
            else if (signal - low <= (high - low) / 2) std::snprintf(names[signal], sizeof(names[signal]), "SIGRTMIN+%d", signal - low);
            else std::snprintf(names[signal], sizeof(names[signal]), "SIGRTMAX-%d", high - signal);
        }
    }
};

const RealTimeNames g_RealTimeNames;

}  // namespace

const char* SignalName(int signal) {
    switch (signal) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGQUIT: return "SIGQUIT";
        case SIGTERM: return "SIGTERM";
        case SIGUSR1: return "SIGUSR1";
        case SIGUSR2: return "SIGUSR2";
        case SIGALRM: return "SIGALRM";
        case SIGVTALRM: return "SIGVTALRM";
        case SIGPROF: return "SIGPROF";
        case SIGXCPU: return "SIGXCPU";
        case SIGIO: return "SIGIO";
#ifdef SIGSTKFLT
        case SIGSTKFLT: return "SIGSTKFLT";
#endif
#ifdef SIGPWR
        case SIGPWR: return "SIGPWR";
#endif
        default: break;
    }
    if (signal > 0 && signal < _NSIG && g_RealTimeNames.names[signal][0] != 0) return g_RealTimeNames.names[signal];
    return "a signal";
}

namespace {

bool ParseNumber(const std::string& text, double* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    return end && *end == 0 && std::isfinite(*value);
}

// "HZ[:DBFS[:SECONDS]]"; why text is not one, or empty.
std::string ToneError(const std::string& text, Command* c) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
    if (parts.empty() || parts.size() > 3 || !ParseNumber(parts[0], &c->toneHz) ||
        (parts.size() > 1 && !ParseNumber(parts[1], &c->toneDbfs)) ||
        (parts.size() > 2 && !ParseNumber(parts[2], &c->toneSeconds)))
        return "wants HZ[:DBFS[:SECONDS]] (numbers without units), got " + text;
    c->tone = true;
    if (!(c->toneHz > 0 && c->toneHz < 100000)) return "HZ must be above 0 and below 100000, got " + parts[0];
    if (!(c->toneDbfs <= 0)) return "DBFS is the peak level below full scale and must be at most 0, got " + parts[1];
    if (!(c->toneSeconds > 0 && c->toneSeconds <= 3600)) return "SECONDS must be above 0 and at most 3600, got " + parts[2];
    return "";
}

CLI::Validator ToneText() {
    return CLI::Validator(
        [](std::string& text) {
            Command scratch;
            return ToneError(text, &scratch);
        },
        "HZ[:DBFS[:SECONDS]]");
}

// A level in dB, a finite plain number within [-200, 200].
CLI::Validator LevelDb() {
    return CLI::Validator(
        [](std::string& text) {
            double value = 0;
            return ParseNumber(text, &value) && value >= -200 && value <= 200
                       ? std::string()
                       : "wants a level in dB from -200 to 200 as a plain number (-6, no unit), got " + text;
        },
        "DB in [-200, 200]");
}

// Above 0, at most max.
CLI::Validator PositiveUpTo(double max) {
    return CLI::Validator(
        [max](std::string& text) {
            double value = 0;
            return ParseNumber(text, &value) && value > 0 && value <= max
                       ? std::string()
                       : "wants a number above 0 and at most " + std::to_string((int)max) + ", got " + text;
        },
        "(0, " + std::to_string((int)max) + "]");
}

CLI::Option* AddSeconds(CLI::App* command, Command* c, const char* what) {
    return command->add_option("--seconds", c->seconds, what)->check(PositiveUpTo(3600));
}

void AddOut(CLI::App* command, Command* c) {
    command->add_option("--out", c->out,
                        "the WAV file to write: a new or regular file, replaced when the run ends, or a link to "
                        "one (24 bits in 32-bit containers are written as 24-bit PCM)")
        ->required();
}

// The grammar of host_cli.h; every option belongs to the commands it
// applies to. The global options may also follow the command.
void DefineCommandLine(CLI::App& app, Command* c) {
    app.set_version_flag("--version", UACHOST_VERSION);
    app.require_subcommand(1, 1);
    app.fallthrough();
    CLI::Option* device =
        app.add_option("--device", c->device.descriptorFile, "descriptor file of the device (default: the built-in headset)");
    app.add_option("--speed", c->speedText, "bus speed of the --device file's device: full or high (default: high for a class 2.0 device, "
                    "else full)")
        ->check(CLI::IsMember({"full", "high"}))
        ->needs(device);
    app.add_option("--state", c->stateDir, "state directory: the registry image and SystemRoot");
    app.add_option("--mic-wav", c->device.micWav,
                   "WAV file the device's microphone sends to record and demo; the recording takes a capture format "
                   "of its rate (and channel count where offered); a mono file feeds every channel");
    app.add_flag("--quiet", c->quiet, "no progress lines");
    app.add_flag("--verbose", c->verbose, "the pool report and the permanent objects on stderr at the end, also when nothing is left");

    CLI::App* demo = app.add_subcommand("demo", "show, a 1 kHz tone at -20 dBFS, a recording, volume -6 dB, mute on and off, removal: "
                                         "each step the device can take; played.wav and recorded.wav go to --state DIR, "
                                         "else to a new folder it names");
    AddSeconds(demo, c, "seconds of each part")->capture_default_str();
    app.add_subcommand("show", "filters, formats, the render volume and mute");
    CLI::App* play = app.add_subcommand("play",
                                        "plays a WAV file in its own format (a 3-byte 24-bit PCM file as 24 valid bits in "
                                        "32-bit containers where the device offers no 3-byte 24-bit format), or a tone in "
                                        "the filter's format; --out gets what the device received, in the device's format");
    CLI::Option* wav = play->add_option("--wav", c->wavIn, "the WAV file to play");
    play->add_option("--tone", c->toneText, "a sine: frequency, peak level in dBFS (default -20), seconds (default 3)")
        ->check(ToneText())
        ->excludes(wav);
    AddOut(play, c);
    CLI::App* record = app.add_subcommand("record", "records the capture filter's format (with --mic-wav, one of the file's rate)");
    AddSeconds(record, c, "seconds to record")->required();
    AddOut(record, c);
    CLI::App* set = app.add_subcommand("set", "sets the render volume, mute and the effects, stored in --state DIR");
    set->add_option("--volume", c->volumeDb, "level in dB, within the node's range")->check(LevelDb());
    set->add_option("--mute", c->muteText, "0 or 1")->check(CLI::IsMember({"0", "1"}));
    set->add_option("--surround", c->surroundText, "the surround effect: 0 or 1")->check(CLI::IsMember({"0", "1"}));
    set->add_option("--headphone", c->headphoneText, "the headphone effect: 0 or 1")->check(CLI::IsMember({"0", "1"}));
    set->add_option("--room", c->room, "the headphone effect's room (0 to 2)")->check(CLI::Range(0, 2));
    set->add_option("--mode", c->mode, "the headphone effect's mode (0 to 2)")->check(CLI::Range(0, 2));
    set->add_option("--node", c->node, "the node (default: the first on the render path)")->check(CLI::Range(0, 1000));
    app.add_subcommand("inspect", "the running driver as JSON");
}

// Edits from a to b: insertions, deletions, substitutions and swaps of two
// neighbouring letters.
size_t Distance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1] ? 1 : 0)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// " (did you mean NAME?)" for the known name nearest to given, when it is
// at most a third of its letters (at least one) away; else empty.
std::string DidYouMean(const std::string& given, const std::vector<std::string>& known) {
    std::string best;
    size_t bestDistance = std::max<size_t>(1, given.size() / 3) + 1;
    for (const std::string& name : known) {
        const size_t d = Distance(given, name);
        if (d < bestDistance) {
            best = name;
            bestDistance = d;
        }
    }
    return best.empty() ? "" : " (did you mean " + best + "?)";
}

std::vector<std::string> CommandNames(CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) names.push_back(command->get_name());
    return names;
}

// Every long option of the program and its commands ("--name").
std::vector<std::string> OptionNames(CLI::App& app) {
    std::vector<std::string> names;
    std::vector<CLI::App*> apps = app.get_subcommands([](CLI::App*) { return true; });
    apps.push_back(&app);
    for (const CLI::App* a : apps)
        for (const CLI::Option* option : a->get_options())
            for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    return names;
}

// The first "--name" of args (before "=") that no command knows, or empty.
std::string UnknownOption(CLI::App& app, const std::vector<std::string>& args) {
    const std::vector<std::string> known = OptionNames(app);
    for (const std::string& arg : args) {
        if (arg == "--") break;
        if (arg.rfind("--", 0) != 0) continue;
        const std::string name = arg.substr(0, arg.find('='));
        if (std::find(known.begin(), known.end(), name) == known.end()) return name;
    }
    return "";
}


// "demo, show, ..." in the order of the usage.
std::string CommandList(CLI::App& app) {
    std::string list;
    for (const std::string& name : CommandNames(app)) list += (list.empty() ? "" : ", ") + name;
    return list;
}

// "help [COMMAND]" is "--help" or "COMMAND --help".
std::vector<std::string> HelpAsOption(const std::vector<std::string>& args) {
    if (args.empty() || args[0] != "help" || args.size() > 2) return args;
    if (args.size() == 1) return {"--help"};
    return {args[1], "--help"};
}

// The option a stray argument of a command most likely lacks.
std::string MissingOption(const std::string& command) {
    if (command == "play") return "--wav";
    if (command == "record") return "--out";
    return "";
}

// Commands that record, and so use the microphone file.
bool Records(const std::string& command) { return command == "record" || command == "demo"; }

// A file the command names, and how the user named it.
struct NamedFile {
    std::string what, path;
};

// Whether a and b name one file (links followed); false when either is not
// there.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return !a.empty() && !b.empty() && stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::vector<NamedFile> Inputs(const Command& c) {
    std::vector<NamedFile> inputs = {{"--wav", c.wavIn}, {"--mic-wav", c.device.micWav}, {"--device", c.device.descriptorFile}};
    if (!c.stateDir.empty()) inputs.push_back({"the registry image (--state " + c.stateDir + ")", RegistryImage(c.stateDir)});
    return inputs;
}

// demo writes its files to --state DIR (a new folder otherwise, which
// holds nothing yet).
std::vector<NamedFile> Outputs(const Command& c) {
    std::vector<NamedFile> outputs;
    if (c.name == "play" || c.name == "record") outputs.push_back({"--out", c.out});
    if (c.name == "demo" && !c.stateDir.empty())
        for (const char* name : kDemoFiles) outputs.push_back({"demo's output (--state " + c.stateDir + ")", c.stateDir + "/" + name});
    return outputs;
}

}  // namespace

std::string OutputReplacesInput(const Command& c) {
    for (const NamedFile& output : Outputs(c))
        for (const NamedFile& input : Inputs(c))
            if (SameFile(output.path, input.path))
                return output.what + " " + output.path + " is the same file as " + input.what + " " + input.path +
                       ": writing it would replace that input; name another output (nothing was run)";
    return "";
}

std::string UnwritableOutput(const Command& c) {
    // demo's files go to a state directory that may not be there yet (the
    // run makes it): they are new files then.
    struct stat st;
    const bool demoFolderThere = stat(c.stateDir.c_str(), &st) == 0;
    for (const NamedFile& output : Outputs(c)) {
        if (output.what != "--out" && !demoFolderThere) continue;
        std::string target;
        const std::string why = OutputPathError(output.path, &target);
        if (!why.empty()) return output.what + ": " + why + " (nothing was run)";
    }
    return "";
}

std::optional<int> ParseCommand(const std::vector<std::string>& given, Command* c, std::ostream& out, std::ostream& err) {
    CLI::App app("The driver in the kernel stand-in against a simulated USB audio device.", "uachost");
    DefineCommandLine(app, c);
    const std::vector<std::string> args = HelpAsOption(given);
    const std::vector<std::string> commands = CommandNames(app);
    if (args.size() == 2 && args[1] == "--help" && given[0] == "help" &&
        std::find(commands.begin(), commands.end(), args[0]) == commands.end()) {
        err << "uachost: no help on " << args[0] << DidYouMean(args[0], commands) << "; the commands: " << CommandList(app)
            << "\n";
        return kExitBadInput;
    }
    std::vector<const char*> argv = {"uachost"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    try {
        app.parse((int)argv.size(), argv.data());
        CLI::App* command = app.get_subcommands().front();
        c->name = command->get_name();
        c->device.speed = c->speedText == "high" ? simusb::UsbSpeed::High : simusb::UsbSpeed::Full;
        c->device.speedChosen = !c->speedText.empty();
        c->tone = !c->toneText.empty() && ToneError(c->toneText, c).empty();
        const CLI::Option* volume = command->get_option_no_throw("--volume");
        c->setVolume = volume != nullptr && volume->count() > 0;
        c->setMute = !c->muteText.empty();
        c->mute = c->muteText == "1";
        const CLI::Option* node = command->get_option_no_throw("--node");
        c->nodeGiven = node != nullptr && node->count() > 0;
        if (c->name == "play" && c->wavIn.empty() && !c->tone)
            throw CLI::ValidationError("play wants --wav IN or --tone HZ[:DBFS[:SECONDS]]");
        const bool effects = !c->surroundText.empty() || !c->headphoneText.empty() || c->room || c->mode;
        if (c->name == "set" && !c->setVolume && !c->setMute && !effects)
            throw CLI::ValidationError(
                "set wants --volume DB, --mute 0|1, --surround 0|1, --headphone 0|1, --room N or --mode N");
        if (c->name == "set" && c->stateDir.empty())
            throw CLI::ValidationError("set stores its values in a state directory: without --state DIR nothing is kept");
        if (!c->device.micWav.empty() && !Records(c->name))
            throw CLI::ValidationError("--mic-wav " + c->device.micWav + " is what the microphone sends to a recording; " +
                                       c->name + " records nothing (record and demo do)");
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e, out, err);
        const std::vector<std::string> left = app.remaining();
        const std::string unknown = UnknownOption(app, args);
        const std::vector<CLI::App*> chosen = app.get_subcommands();
        const std::vector<std::string> extra = app.remaining(true);
        if (chosen.empty() && !left.empty() && left[0].rfind("-", 0) != 0) {
            err << "uachost: unknown command " << left[0] << DidYouMean(left[0], CommandNames(app)) << "; the commands: "
                << CommandList(app) << "\n";
        } else if (!chosen.empty() && unknown.empty() && !extra.empty() && extra[0].rfind("-", 0) != 0 &&
                   (dynamic_cast<const CLI::ExtrasError*>(&e) || dynamic_cast<const CLI::RequiredError*>(&e))) {
            // A bare word after the command (what else failed comes from
            // it): options are named.
            const std::string& word = extra[0];
            const std::string option = MissingOption(chosen.front()->get_name());
            err << "uachost: " << chosen.front()->get_name() << " takes no argument " << word
                << (option.empty() ? "" : " (did you mean " + option + " " + word + "?)") << "\n";
        } else if (!unknown.empty())
            err << "uachost: unknown option " << unknown << DidYouMean(unknown, OptionNames(app)) << "\n";
        else
            err << "uachost: " << e.what() << "\n";
        err << "Run uachost --help for the commands and their options.\n";
        return kExitBadInput;
    }
    return std::nullopt;
}

int RunHost(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    Command command;
    std::string error;
    if (std::optional<int> code = ParseCommand(args, &command, out, err)) return *code;
    error = OutputReplacesInput(command);
    if (error.empty()) error = UnwritableOutput(command);
    if (!error.empty()) {
        err << "uachost: " << error << "\n";
        return kExitBadInput;
    }
    const unsigned long violationsBefore = sim::ViolationCount();
    sim::ExecutorOptions options;
    int code = kExitOk;
    sim::ScopeReport report;
    {
        sim::KernelScope scope(options);
        {
            HostSession session;
            if (!command.stateDir.empty() && !session.UseStateDirectory(command.stateDir, &error)) {
                code = kExitBadInput;
            } else if (!session.PlugDevice(command.device, &error)) {
                code = kExitBadInput;
            }
            for (const std::string& warning : session.Warnings()) err << "uachost: warning: " << warning << "\n";
            if (code != kExitOk) {
                if (command.name == "inspect") out << DumpJson(ErrorJson(error));
                err << "uachost: " << error << "\n";
            } else {
                session.Start();
                code = RunCommand(session, command, out, err);
                session.Remove();
                // The image is written once here for what the run changed,
                // also after a stop request.
                if (!session.SaveState(&error) && (code == kExitOk || StopSignal() != 0)) {
                    err << "uachost: " << error << "\n";
                    code = kExitBadInput;
                }
                // A request that came after the command's runs: they are
                // whole, and the exit says it came.
                if (code == kExitOk && StopSignal() != 0) {
                    err << "uachost: interrupted by " << SignalName(StopSignal()) << " after the command's work; everything it did was kept\n";
                    code = 128 + StopSignal();
                }
            }
        }
        report = scope.Finish();
    }
    // Stdout carries only the command's output: the report goes to stderr,
    // when something was left or --verbose asks for it.
    if (!report.Clean() || command.verbose) {
        err << "live pool by tag: " << (report.Clean() ? "none\n" : "\n" + report.problems);
        if (!report.permanentObjects.empty()) err << "permanent objects (not leaks):\n" << report.permanentObjects;
    }
    if (sim::ViolationCount() != violationsBefore) {
        err << "uachost: a stand-in rule was broken (see above)\n";
        return kExitRuleBroken;
    }
    return report.Clean() ? code : kExitRuleBroken;
}

namespace {

// Only async-signal-safe calls from here to _exit: the handler may run on
// any thread, in the middle of anything.
//
// A line built in a buffer of its own, without allocating (the first stop
// line comes from a signal handler), and written with one write(2), so
// that lines of two signals back to back never mix. Text past the buffer
// is cut, marked "...".
template <size_t Size>
class StopLine {
public:
    StopLine& Add(const char* text) {
        while (*text != 0 && m_Length < Size) m_Text[m_Length++] = *text++;
        m_Cut = m_Cut || *text != 0;
        return *this;
    }
    // Writes the line and its newline.
    void Write() {
        for (size_t i = m_Cut ? m_Length - 3 : m_Length; i < m_Length; i++) m_Text[i] = '.';
        m_Text[m_Length] = '\n';
        const char* at = m_Text;
        for (size_t left = m_Length + 1; left > 0;) {
            const ssize_t written = write(STDERR_FILENO, at, left);
            if (written <= 0) return;
            at += written;
            left -= static_cast<size_t>(written);
        }
    }
    // Write when stderr takes the line now: a stop must not wait on a
    // reader that stopped reading (a full pipe).
    void WriteIfReady() {
        struct pollfd err = {STDERR_FILENO, POLLOUT, 0};
        if (poll(&err, 1, 0) == 1 && (err.revents & POLLOUT)) Write();
    }

private:
    char m_Text[Size + 1];  // and the newline
    size_t m_Length = 0;
    bool m_Cut = false;
};

void OnAbort(int) {
    sim::RemoveTemporaries();
    ULONG code = sim::PendingBugcheck();
    StopLine<256> line;
    if (code == 0) {
        line.Add("uachost: stopped by abort()");
    } else {
        char hex[11] = "0x";
        for (int i = 0; i < 8; i++) hex[2 + i] = "0123456789ABCDEF"[(code >> (28 - 4 * i)) & 0xF];
        hex[10] = 0;
        line.Add("uachost: stopped by bugcheck ").Add(hex).Add(" ").Add(sim::BugcheckName(code)).Add(" (its STOP line is above)");
    }
    line.Write();
    _exit(kExitStopped);
}

// How long a second stop signal leaves the stop under way to end the run
// itself (it takes some 40 to 120 ms) before the process ends with what
// its outputs were given so far.
constexpr std::chrono::milliseconds kStopGrace{400};

// Stop signals received so far, and the last one after the first.
std::atomic<int> g_StopsReceived{0};
std::atomic<int> g_LaterStop{0};
// Posted by a stop signal after the first; the watcher waits on it.
sem_t g_LaterStopPosted;

// The first stop signal asks the run to stop as at its end (the stream
// stopped, the output and the state written) and says so; a later one
// wakes the watcher, which ends the process should the stop hang.
void OnStopSignal(int signal) {
    if (g_StopsReceived.fetch_add(1) == 0) {
        RequestStop(signal);
        StopLine<160>()
            .Add("uachost: ")
            .Add(SignalName(signal))
            .Add(": stopping, keeping what was received (a second one ends it within a second)")
            .WriteIfReady();
        return;
    }
    g_LaterStop.store(signal);
    sem_post(&g_LaterStopPosted);
}

// Said when the end of an output waits for a write of it under way.
void SayWaiting(const char* path) {
    StopLine<PATH_MAX + 96>()
        .Add("uachost: waiting for the write of ")
        .Add(path)
        .Add(" under way, to keep what it holds")
        .WriteIfReady();
}

// The watcher's last line: what the outputs keep, naming each that did
// not end whole at its path (a take kept in its temporary, say).
StopLine<8 * PATH_MAX> g_LastLine;
bool g_OutputFailed = false;

void SayFailedOutput(const char* error) {
    g_LastLine.Add(error).Add("; ");
    g_OutputFailed = true;
}

// Waits for a stop signal after the first. The run's own stop usually
// ends the process meanwhile; when it has not after kStopGrace, the
// outputs are ended with what they were given (a write under way is
// waited for), the temporaries of what was being written (the state's)
// are removed, so that the stored state stays as it was, and the process
// ends. Its last line names every take kept outside its path.
void WatchLaterStops() {
    while (sem_wait(&g_LaterStopPosted) != 0) {
    }
    const int signal = g_LaterStop.load();
    StopLine<128>()
        .Add("uachost: a second ")
        .Add(SignalName(signal))
        .Add(": ending within a second, keeping what was written")
        .WriteIfReady();
    std::this_thread::sleep_for(kStopGrace);
    g_LastLine.Add("uachost: ended by the second signal before the stop was done: ");
    FinishOutputsNow(SayWaiting, SayFailedOutput);
    sim::RemoveTemporaries();
    g_LastLine.Add(g_OutputFailed ? "any other output keeps what it was given" : "the outputs keep what they were given")
        .Add("; a state not yet saved is as it was")
        .WriteIfReady();
    _exit(128 + signal);
}

void OnTerminate() {
    std::string reason = "no exception";
    if (std::exception_ptr exception = std::current_exception()) {
        try {
            std::rethrow_exception(exception);
        } catch (const std::exception& e) {
            reason = e.what();
        } catch (...) {
            reason = "an exception of unknown type";
        }
    }
    sim::RemoveTemporaries();
    std::fprintf(stderr, "uachost: stopped by std::terminate (%s)\n", reason.c_str());
    std::fflush(stderr);
    _exit(kExitStopped);
}

}  // namespace

void InstallStopHandlers() {
    std::signal(SIGABRT, OnAbort);
    std::set_terminate(OnTerminate);
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sem_init(&g_LaterStopPosted, 0, 0);
    std::thread(WatchLaterStops).detach();
    // A signal the process was started ignoring (nohup's SIGHUP, the
    // SIGINT a shell keeps from a background job) stays ignored.
    for (int signal : StopSignals()) {
        struct sigaction inherited = {};
        if (sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
    // A closed stdout or stderr fails the writes to it (they are dropped);
    // the run goes on and keeps its files.
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit fails the write (EFBIG) like a full disk, which
    // ends the run keeping what was written, instead of killing it.
    std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace host
