// The host program's command line and its run: the stand-in's kernel
// scope, the session, the command, the removal and the leak report.
//
//   uachost [--device FILE [--speed full|high]] [--state DIR] [--mic-wav FILE] [--quiet] [--verbose] COMMAND
//     demo      [--seconds S] show, a 1 kHz tone at -20 dBFS, a recording,
//               volume -6 dB, mute on and off, removal (S seconds each,
//               default 3): each step the device can take, the others
//               named as skipped; its files go to --state DIR or a new
//               folder it names in the current directory
//     show      filters, formats, the render volume and mute
//     play      (--wav IN | --tone HZ[:DBFS[:SECONDS]]) --out OUT.wav
//     record    --seconds S --out OUT.wav (with --mic-wav, a capture
//               format of the file's rate)
//     set       [--volume DB] [--mute 0|1] [--node N] (needs --state: the
//               values are stored there; a level outside the node's range,
//               a mute the driver does not store and a kind of node the
//               device lacks are refused)
//     inspect   JSON only
//   uachost --help, uachost help [COMMAND], uachost COMMAND --help: the
//   usage; --version. --mic-wav belongs to the commands that record.
// --speed: the bus speed of the --device file's device (default: high when
// its first configuration holds an Audio Class 2.0 Audio Control
// interface, else full); without --device it is refused. The global options may also follow the
// command; an option of another
// command is refused. play reports the frames the device received as
// lead-in silence, the played frames and the drain tail, and fails (2)
// when played frames did not arrive, arrived other than played (naming the
// first), or transfers failed (feedback values the driver dropped are a
// warning on stderr); record writes exactly the seconds asked.
// set stores what it set in the state directory at once, and a run writes
// the registry image once at its end if it changed: one that cannot be
// written is bad input (1). An output is checked before anything runs (an
// empty name, a missing or unwritable folder, a file the user may not
// write or, in a shared sticky folder, may not replace are refused); a write to it that fails (no space, a file-size
// limit, an I/O error) ends the run at once, the output keeping the whole
// frames written before it (1); a file whose rename into place alone is
// refused (its folder made read-only during the run) stays whole where it
// was written, and the last line names it (1). SIGINT, SIGTERM, SIGHUP,
// SIGQUIT and every other signal whose default action ends the process
// (SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,
// SIGSTKFLT, SIGPWR and the real-time signals SIGRTMIN to SIGRTMAX), but
// those a fault of the process raises, SIGPIPE and SIGXFSZ, stop
// play, record and demo as at the end of their time unless ignored at the
// start: the output holds what was received, the state is saved, a line
// names the signal, and the exit status is 128 and the signal (130, 143,
// 129, 131). A second one leaves that stop 0.4 s to end the
// run, then ends the process (128 and the second signal): the outputs
// hold what they were given (a valid WAV, no temporary left; a write
// under way is waited for) and a state not yet written stays as it was;
// the last line names every take kept in a temporary (its rename
// refused), and says the outputs keep what they were given only when
// they do. Each stop line is written whole with one write. The signals
// no program catches end a run at once without a line, leaving the
// output as it was and the take's unfinished temporary: SIGKILL, and 32
// and 33, which the C library keeps for itself below SIGRTMIN. An output
// whose folder was moved during the run gets the take there (see
// sim::Replacement), and the last line names it by the folder's path now (1).
// SIGPIPE is ignored: a closed stdout or stderr drops the lines, not the
// run; another error writing stdout fails the run (1) with the reason.
//
// Exit status (stdout carries only the command's own output, JSON for
// inspect; every reason below is printed on stderr, and so is the report
// of pool left at the end, with the permanent objects, when something is
// left or --verbose asks for it):
//   0  success
//   1  bad input: the command line (an unknown command, help topic, option
//      or node, with those that exist), an output that is the same file
//      as an input or cannot be written (standard output included), a
//      descriptor, state or WAV file
//   2  a driver or stream failure (its NTSTATUS is printed)
//   3  a stand-in rule was broken and the run went on: a driver contract
//      the harnesses check, or pool, handles or timers left at the end
//   4  the run was stopped: a bugcheck (its stop code, name and detail),
//      abort() or std::terminate
//   128 + signal  stopped by a stop signal (what was received is kept)
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/host/host_session.h"

namespace host {

enum ExitCode { kExitOk = 0, kExitBadInput = 1, kExitDriverFailure = 2, kExitRuleBroken = 3, kExitStopped = 4 };

struct Command {
    std::string name;
    DeviceChoice device;
    std::string stateDir;
    std::string speedText;  // --speed as given
    bool quiet = false, verbose = false;
    double seconds = 3.0;  // demo parts, record
    std::string wavIn, out;
    std::string toneText, muteText;  // as given
    std::string surroundText, headphoneText;  // as given, "" when absent
    std::optional<ULONG> room, mode;
    bool tone = false;
    double toneHz = 1000, toneDbfs = -20, toneSeconds = 3;
    bool setVolume = false, setMute = false, nodeGiven = false;
    double volumeDb = 0;
    bool mute = false;
    ULONG node = 0;
};

// Empty when the command is to run; otherwise the exit code, after the
// usage or version on out (0) or the reason on err (kExitBadInput).
std::optional<int> ParseCommand(const std::vector<std::string>& args, Command* command, std::ostream& out,
                                std::ostream& err);

// The files demo writes to its folder.
extern const char* const kDemoFiles[3];

// Why an output of the command is the same file as one of its inputs
// (device and inode, links followed), naming both; empty when none is.
std::string OutputReplacesInput(const Command& command);

// Why an output of the command cannot be written (see OutputPathError),
// naming it; empty when each can. Checked before anything runs, so that
// nothing is replaced and no time is spent.
std::string UnwritableOutput(const Command& command);

// Runs a parsed command on a session that is prepared and started (or
// whose start failed); the exit code.
int RunCommand(HostSession& session, const Command& command, std::ostream& out, std::ostream& err);

// The whole program (main calls this): parses, owns the kernel scope, and
// reports live pool by tag and permanent objects at the end. A stand-in
// rule reported broken during the call gives kExitRuleBroken.
int RunHost(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// "SIGTERM" for SIGTERM and the other signals that stop a run, "SIGRTMIN+3"
// for a real-time one; async-signal-safe.
const char* SignalName(int signal);

// From now on a bugcheck, abort() or std::terminate ends the process with
// kExitStopped and one line on stderr naming the cause (main calls it
// first; a bugcheck has printed its STOP line already), the stop signals
// not ignored at the start stop the run, and SIGPIPE and SIGXFSZ are
// ignored (the write fails instead).
void InstallStopHandlers();

}  // namespace host
