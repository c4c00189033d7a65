#!/usr/bin/python3
"""`uachost` stopped by a signal, and its state directory as a user keeps it.

    host_stop_check.py UACHOST WORKDIR SECTION [REPEATS]

SECTION is one of the parts below (each its own ctest entry). Every run
gets the signals this check sends at their default, so that it passes
under nohup or from a background job too.

two-signals: SIGINT twice, 0 and 10 ms apart, during `play` and `record`,
each twice (REPEATS times when given): the run ends within a second of the
second, its output is a valid WAV whose declared frames are all there, no
temporary is left, the state loads with the value it held, and every line
on stderr is whole.

hung-stop: a stop that hangs (stderr a full pipe nobody reads), the second
SIGINT 50, 100 and 200 ms after the first: it still ends the run within a
second, keeping what was written (these runs reach the watcher).

busy-writer: writes slowed by the test hook UACHOST_TEST_WRITE_DELAY_MS,
a second SIGINT while a writer is inside a write longer than the watcher
waits: the output is a valid WAV at its path that uachost plays, holding
every frame the writer had, and no temporary is left.

full-output: a file-size limit (and, where the check may mount one, a
small file system) during `record --seconds 600` and `play --tone` of 600
seconds: exit 1 within 2 s of the first failed write, naming the reason (a
run that went on would take far longer); the output is a valid WAV of the
whole frames that fitted, the run's first frames, and no temporary is
left.

outputs: `--out ""` is refused at once, nothing run; --out names of 250
and 255 characters are written. As a user without root (this user, or
uid 65534 when this runs as root): a file of the user's that is read-only
and a missing folder are refused and left byte for byte, a file the user
may write is replaced keeping its mode, and a folder made read-only during
`record` ends it with exit 1 and a last line naming the temporary that
holds the whole take. As root only: another user's file and folder are
refused too. The cases left out are named; run by a user without root,
the section fails when one of that user's cases did not run.

second-signal: a second signal while the rename at the end is refused:
`record --seconds 600 --out mid/r.wav`, every write held 0.7 s
(UACHOST_TEST_WRITE_DELAY_MS), its folder moved (and a new one made at
its path), a directory put at the output's path or, as a user without
root (uid 65534 when this runs as root), its folder made read-only; then
SIGTERM and SIGINT 50 ms later. The last line names where the take is
kept, by the folder's path now, and does not say that the outputs keep
what they were given; the take is a valid WAV of the run's first frames,
no other temporary is left, and every line is whole. Each row once
(REPEATS times when given). Before them, `play` and `record` whose
output's folder is moved (and a new one made at its path) during the run:
exit 1, the last line names the whole take in the moved folder.

ignored-signals: `record --seconds 300` started with SIGPWR, SIGIO,
SIGRTMIN, SIGHUP and SIGINT ignored runs to its end through them all, sent
once its first progress line is out; without the ignore it stops at the
first and keeps what it had.

stops: a stop request: `play --tone`, `record` and `demo` of 3600 simulated
seconds get SIGINT, SIGHUP, SIGQUIT, SIGPWR, SIGIO or SIGRTMIN (`play`
SIGTERM too, `record` SIGRTMIN+3) once their first progress line is out
(an event, not a delay). Each exits 128 + the signal, names it on the line
saying what it kept, writes a valid WAV of what it received (the frame
count its line names, a header that matches the file's size), saves the
state, and leaves no *.tmp behind.

closed-pipe: the reader of stdout and stderr
goes away after the first progress line; the run goes on to its end (exit
0) and keeps its files.

state: the state directory read-only, `show` exits 0 and leaves the image byte
for byte, `set` exits 1 naming why nothing was stored and prints nothing as
stored (the runs are made as an unprivileged user when this runs as root,
whom a read-only directory does not stop: the program and the state are
copied to a folder of their own that user can reach, wherever the checkout
lies). A registry.txt that is a link: `set` writes its target and
the link stays; a dangling link gets its target. Two `set` runs on one state
at once leave an image the next run loads.
"""
import fcntl
import hashlib
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import wave

NOBODY = 65534
UACHOST = None  # the program under test, for the checks that play what was kept
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)  # Linux's value where Python does not name it
failures = []


def fail(text):
    print("host_stop_check: " + text)
    failures.append(text)


# The signals this check sends: a run gets them at their default whatever
# the check itself inherited (nohup, a background job's ignored SIGINT).
SENT = (signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGTERM, signal.SIGPWR, signal.SIGIO, signal.SIGRTMIN,
        signal.SIGRTMIN + 3)


def signal_name(sig):
    """The name uachost gives a signal: "SIGPWR", "SIGRTMIN", "SIGRTMIN+3"."""
    if signal.SIGRTMIN < sig <= (signal.SIGRTMIN + signal.SIGRTMAX) // 2:
        return "SIGRTMIN+%d" % (sig - signal.SIGRTMIN)
    return signal.Signals(sig).name


def child_setup(ignored=(), uid=None):
    """A preexec_fn: the signals sent at their default, `ignored` ignored,
    and root dropped to uid when given."""
    def setup():
        for sig in SENT:
            signal.signal(sig, signal.SIG_IGN if sig in ignored else signal.SIG_DFL)
        if uid is not None and os.geteuid() == 0:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
    return setup


def read_until(stream, text, lines=None):
    """Reads stream's lines up to the first that holds text (or its end),
    adding them to lines when given: waits for an event of the run, such as
    its first progress line ("simulated s"), not for a span of time."""
    for line in stream:
        if lines is not None:
            lines.append(line)
        if text in line:
            return


def launch(args, ignored=(), **kwargs):
    return subprocess.Popen(args, preexec_fn=child_setup(ignored), **kwargs)


def temporaries(*dirs):
    found = []
    for top in dirs:
        for root, _, files in os.walk(top):
            found += [os.path.join(root, f) for f in files if f.endswith(".tmp")]
    return found


def check_wav(path, frames):
    """A WAV whose header matches its size, holding `frames` frames."""
    try:
        with wave.open(path, "rb") as w:
            block = w.getnchannels() * w.getsampwidth()
            got = w.getnframes()
            data = len(w.readframes(got))
    except (OSError, wave.Error, EOFError) as e:
        fail("%s is not a valid WAV: %s" % (path, e))
        return
    if got != frames or data != got * block:
        fail("%s holds %d frames (%d bytes of data), the run said %d" % (path, got, data, frames))
    if got == 0:
        fail("%s is empty: nothing received was kept" % path)


def interrupt(uachost, args, sig, second=False):
    """Runs uachost with args, sends sig after the first progress line (and
    again once the first one's line is out, when second); the exit code,
    stderr and stdout."""
    child = launch([uachost] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    sent = False
    for line in child.stderr:
        lines.append(line)
        if "simulated s" in line and not sent:
            child.send_signal(sig)
            sent = True
            if not second:
                break
        elif second and sent and "stopping" in line:
            child.send_signal(sig)
            break
    rest_out, rest_err = child.communicate(timeout=300)
    return child.returncode, "".join(lines) + rest_err, rest_out


def kept_frames(err):
    m = re.search(r"uachost: interrupted by SIG[A-Z0-9+-]+: .* keeps the (\d+) frames", err)
    return int(m.group(1)) if m else None


def check_stops(uachost, work):
    commands = [
        ("play", ["play", "--tone", "1000:-20:3600", "--out", "OUT"], "out.wav"),
        ("record", ["record", "--seconds", "3600", "--out", "OUT"], "out.wav"),
        ("demo", ["demo", "--seconds", "3600"], "played.wav"),
    ]
    # The common stop signals, and those a power failure, a program's I/O
    # and real-time signals bring, which end a process as surely.
    cases = [(name, args, wav, sig) for name, args, wav in commands
             for sig in (signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGPWR, signal.SIGIO, signal.SIGRTMIN)]
    cases.append(("play", commands[0][1], "out.wav", signal.SIGTERM))
    cases.append(("record", commands[1][1], "out.wav", signal.SIGRTMIN + 3))
    for name, args, wav, sig in cases:
        name = "%s-%s" % (name, signal_name(sig))
        state = os.path.join(work, name)
        os.makedirs(state)
        out = os.path.join(state, wav)
        code, err, _ = interrupt(uachost, ["--state", state] + [out if a == "OUT" else a for a in args], sig)
        if code != 128 + sig:
            fail("%s: exit %d after %s, expected %d\n%s" % (name, code, signal_name(sig), 128 + sig, err))
            continue
        lines = [l for l in err.splitlines() if "interrupted" in l]
        frames = kept_frames(err)
        if len(lines) != 1 or frames is None or "interrupted by %s:" % signal_name(sig) not in lines[0]:
            fail("%s: no single line saying what was kept:\n%s" % (name, err))
            continue
        check_wav(out, frames)
        show = subprocess.run([uachost, "--state", state, "show"], capture_output=True, text=True)
        if show.returncode != 0:
            fail("%s: the state was not saved loadable: %s" % (name, show.stderr))
        if temporaries(state):
            fail("%s: temporaries left: %s" % (name, temporaries(state)))
        print("host_stop_check: %s: exit %d, %d frames kept" % (name, code, frames))


def riff_whole(path):
    """Whether the RIFF size of the WAV at path counts the file to its end."""
    with open(path, "rb") as f:
        head = f.read(8)
    return len(head) == 8 and int.from_bytes(head[4:8], "little") == os.path.getsize(path) - 8


def check_kept(label, out, state, frames=None, err=""):
    """The output a stop kept: a valid WAV whose RIFF size matches the file,
    with `frames` frames (those its header declares when None), and no
    temporary left in the state. Returns the frames, or None without an
    output."""
    if not os.path.exists(out):
        fail("%s: no output kept\n%s" % (label, err))
        return None
    if frames is None:
        with wave.open(out, "rb") as w:
            frames = w.getnframes()
    check_wav(out, frames)
    if not riff_whole(out):
        fail("%s: the RIFF size does not match the file's" % label)
    if temporaries(state):
        fail("%s: temporaries left: %s" % (label, temporaries(state)))
    return frames


def check_two_signals(uachost, work, repeats=2):
    """Two SIGINTs 0 and 10 ms apart, the first once the run's
    first progress line is out: the output is a valid WAV whose every
    declared frame is there (the frames the run's line names when the
    stop ended the run itself), no temporary is left, the run ends within
    a second of the second signal, and the state loads with what it held."""
    commands = [("play", ["play", "--tone", "1000:-20:3600", "--out", "OUT"]),
                ("record", ["record", "--seconds", "3600", "--out", "OUT"])]
    for name, args in commands:
        for gap_ms in (0, 10):
            for run in range(repeats):
                label = "twice-%s-%dms-%d" % (name, gap_ms, run)
                state = os.path.join(work, label)
                os.makedirs(state)
                subprocess.run([uachost, "--state", state, "set", "--volume", "-7"], capture_output=True, check=True)
                out = os.path.join(state, "out.wav")
                child = launch([uachost, "--state", state] + [out if a == "OUT" else a for a in args],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                lines = []
                read_until(child.stderr, "simulated s", lines)
                child.send_signal(signal.SIGINT)
                time.sleep(gap_ms / 1000.0)
                child.send_signal(signal.SIGINT)
                second = time.monotonic()
                child.wait(timeout=60)
                took = time.monotonic() - second
                err = "".join(lines) + child.stderr.read()
                child.stdout.read()
                whole_lines(label, err)
                if child.returncode != 130:
                    fail("%s: exit %d, expected 130\n%s" % (label, child.returncode, err))
                if took > 1.0:
                    fail("%s: ended %.2f s after the second signal, expected within 1 s" % (label, took))
                frames = check_kept(label, out, state, kept_frames(err), err)
                if frames is None:
                    continue
                show = subprocess.run([uachost, "--state", state, "show"], capture_output=True, text=True)
                if show.returncode != 0 or "-7.00 dB" not in show.stdout:
                    fail("%s: the state is not whole: exit %d\n%s" % (label, show.returncode, show.stderr))
                print("host_stop_check: %s: exit %d, %d frames kept, ended %.2f s after the second" %
                      (label, child.returncode, frames, took))
                shutil.rmtree(state, ignore_errors=True)


def full_pipe():
    """A pipe whose buffer is full: a writer to it blocks."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
    flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    try:
        while True:
            os.write(write_end, b"x" * 512)
    except BlockingIOError:
        pass
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags)
    return read_end, write_end


def blocked_on_pipe(pid):
    """Whether a thread of the process waits to write into a full pipe, as
    the kernel shows it."""
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return False
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/wchan" % (pid, task)) as f:
                if "pipe_write" in f.read():
                    return True
        except OSError:
            continue
    return False


def wait_blocked_on_pipe(child):
    """Waits until the run blocks on its first progress line (a wall second
    in) - the kernel's wait channels tell; where it shows none, a span long
    enough on an idle machine."""
    if not wait_channels_shown():
        time.sleep(2.0)
        return
    deadline = time.monotonic() + 60
    while child.poll() is None and not blocked_on_pipe(child.pid) and time.monotonic() < deadline:
        time.sleep(0.05)


def check_hung_stop(uachost, work):
    """A stop that hangs: stderr is a full pipe nobody reads, so the run
    blocks on its first progress line and cannot end itself. A second
    SIGINT 50, 100 or 200 ms after the first still ends it within a second,
    the output a valid WAV of what the device received, no temporary left,
    the state loadable."""
    commands = (("play", ["play", "--tone", "1000:-20:3600"]), ("record", ["record", "--seconds", "3600"]))
    for (name, args), gap_ms in [(c, g) for c in commands for g in (50, 100, 200)]:
        label = "hung-%s-%dms" % (name, gap_ms)
        state = os.path.join(work, label)
        os.makedirs(state)
        out = os.path.join(state, "out.wav")
        read_end, write_end = full_pipe()
        child = launch([uachost, "--state", state] + args + ["--out", out], stdout=subprocess.DEVNULL,
                       stderr=write_end)
        os.close(write_end)
        wait_blocked_on_pipe(child)
        child.send_signal(signal.SIGINT)
        time.sleep(gap_ms / 1000.0)
        if child.poll() is not None:
            fail("%s: the run ended at the first signal (exit %d); nothing hung" % (label, child.returncode))
        child.send_signal(signal.SIGINT)
        second = time.monotonic()
        try:
            child.wait(timeout=10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
            fail("%s: still running 10 s after the second signal" % label)
        took = time.monotonic() - second
        os.close(read_end)
        if child.returncode != 130:
            fail("%s: exit %d, expected 130" % (label, child.returncode))
        if took > 1.0:
            fail("%s: ended %.2f s after the second signal, expected within 1 s" % (label, took))
        frames = check_kept(label, out, state)
        if frames is None:
            continue
        show = subprocess.run([uachost, "--state", state, "show"], capture_output=True, text=True)
        if show.returncode != 0:
            fail("%s: the state does not load: %s" % (label, show.stderr))
        print("host_stop_check: %s: exit %d, %d frames kept, ended %.2f s after the second" %
              (label, child.returncode, frames, took))
        shutil.rmtree(state, ignore_errors=True)


def check_closed_pipe(uachost, work):
    """The reader of both output streams goes away after the first progress
    line: the run ends as it would have, exit 0, its files whole."""
    seconds = 100
    frames = seconds * 48000
    commands = [
        ("play", ["play", "--tone", "1000:-20:%d" % seconds, "--out", "OUT"], ["out.wav"]),
        ("record", ["record", "--seconds", str(seconds), "--out", "OUT"], ["out.wav"]),
        ("demo", ["demo", "--seconds", str(seconds)], ["played.wav", "recorded.wav"]),
    ]
    for name, args, wavs in commands:
        state = os.path.join(work, "pipe-" + name)
        os.makedirs(state)
        out = os.path.join(state, wavs[0])
        read_end, write_end = os.pipe()
        child = launch([uachost, "--state", state] + [out if a == "OUT" else a for a in args],
                       stdout=write_end, stderr=write_end)
        os.close(write_end)
        with os.fdopen(read_end, "r") as reader:
            read_until(reader, "simulated s")
        code = child.wait(timeout=300)
        if code != 0:
            fail("pipe-%s: exit %d after its output was closed, expected 0" % (name, code))
            continue
        for wav in wavs:
            path = os.path.join(state, wav)
            with wave.open(path, "rb") as w:
                got = w.getnframes()
            if got < frames or (name == "record" and got != frames):
                fail("pipe-%s: %s holds %d frames, the run was of %d" % (name, wav, got, frames))
        if temporaries(state):
            fail("pipe-%s: temporaries left: %s" % (name, temporaries(state)))
        print("host_stop_check: pipe-%s: exit %d, files whole" % (name, code))


def as_user(uid):
    """A preexec_fn that drops root to uid (nothing when not root)."""
    def drop():
        if os.geteuid() == 0:
            os.setgid(uid)
            os.setuid(uid)
    return drop


def reachable_copy(uachost):
    """A folder of mode 0755 in the system's temporary directory holding a
    copy of uachost: an unprivileged user reaches both wherever the checkout
    lies (a clone under a private home directory, say)."""
    folder = tempfile.mkdtemp(prefix="uachost-read-only-")
    os.chmod(folder, 0o755)
    copy = os.path.join(folder, "uachost")
    shutil.copy2(uachost, copy)
    os.chmod(copy, 0o755)
    return folder, copy


def check_read_only(uachost, work):
    folder, program = reachable_copy(uachost)
    try:
        read_only(program, folder)
    finally:
        for root, dirs, _ in os.walk(folder):
            for name in dirs:
                os.chmod(os.path.join(root, name), 0o755)
        shutil.rmtree(folder, ignore_errors=True)


def read_only(uachost, folder):
    state = os.path.join(folder, "read-only")
    run = subprocess.run([uachost, "--state", state, "set", "--volume", "-6"], capture_output=True, text=True)
    if run.returncode != 0:
        fail("read-only: cannot prepare the state: " + run.stderr)
        return
    image = os.path.join(state, "registry.txt")
    with open(image, "rb") as f:
        before = f.read()
    for root, dirs, files in os.walk(state):
        for name in dirs + files:
            os.chmod(os.path.join(root, name), 0o555 if name in dirs else 0o444)
    os.chmod(state, 0o555)
    drop = as_user(NOBODY)
    show = subprocess.run([uachost, "--state", state, "show"], capture_output=True, text=True, preexec_fn=drop)
    if show.returncode != 0 or "-6.00 dB" not in show.stdout:
        fail("read-only: show exit %d\n%s%s" % (show.returncode, show.stdout, show.stderr))
    with open(image, "rb") as f:
        if f.read() != before:
            fail("read-only: show changed the image")
    set_ = subprocess.run([uachost, "--state", state, "set", "--volume", "-3"], capture_output=True, text=True,
                          preexec_fn=drop)
    if set_.returncode != 1 or "the settings were not stored in " + image not in set_.stderr:
        fail("read-only: set exit %d, expected 1 with the reason\n%s" % (set_.returncode, set_.stderr))
    if "stored" in set_.stdout:
        fail("read-only: set said it stored what it did not:\n" + set_.stdout)


def check_links(uachost, work):
    for name, make_target in (("link", True), ("dangling", False)):
        state = os.path.join(work, name)
        kept = os.path.join(work, name + "-kept")
        os.makedirs(state)
        os.makedirs(kept)
        target = os.path.join(kept, "registry.txt")
        if make_target:
            subprocess.run([uachost, "--state", kept, "show"], capture_output=True)
        os.symlink(target, os.path.join(state, "registry.txt"))
        run = subprocess.run([uachost, "--state", state, "set", "--volume", "-7"], capture_output=True, text=True)
        if run.returncode != 0:
            fail("%s: set exit %d\n%s" % (name, run.returncode, run.stderr))
        if not stat.S_ISLNK(os.lstat(os.path.join(state, "registry.txt")).st_mode):
            fail("%s: registry.txt is no longer a link" % name)
        show = subprocess.run([uachost, "--state", kept, "show"], capture_output=True, text=True)
        if "-7.00 dB" not in show.stdout:
            fail("%s: the link's target does not hold the volume set:\n%s%s" % (name, show.stdout, show.stderr))
        if temporaries(state, kept):
            fail("%s: temporaries left: %s" % (name, temporaries(state, kept)))


def check_concurrent(uachost, work):
    state = os.path.join(work, "concurrent")
    for round_ in range(3):
        runs = [subprocess.Popen([uachost, "--state", state, "set", "--volume", str(-1 - i - round_)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE) for i in range(2)]
        for r in runs:
            r.communicate()
    show = subprocess.run([uachost, "--state", state, "show"], capture_output=True, text=True)
    if show.returncode != 0:
        fail("concurrent: the image left does not load: " + show.stderr)
    if temporaries(state):
        fail("concurrent: temporaries left: %s" % temporaries(state))


def wav_frames(path):
    """The frames of a WAV file and its sample bytes."""
    with wave.open(path, "rb") as w:
        frames = w.getnframes()
        return frames, w.readframes(frames)


def reference(uachost, work, label, args):
    """The output of an undisturbed run of args (OUT its output): the frames
    any run of the command starts with."""
    out = os.path.join(work, label + "-reference.wav")
    run = subprocess.run([uachost, "--quiet"] + [out if a == "OUT" else a for a in args], capture_output=True,
                         text=True, preexec_fn=child_setup())
    if run.returncode != 0:
        fail("%s: the reference run failed: exit %d\n%s" % (label, run.returncode, run.stderr))
        return b""
    return wav_frames(out)[1]


def check_prefix(label, out, ref):
    """out is a valid WAV whose every declared frame is there and whose
    samples are the reference run's first ones; its frames."""
    frames = check_kept(label, out, os.path.dirname(out))
    if frames is None:
        return None
    data = wav_frames(out)[1]
    if frames == 0 or data != ref[:len(data)] or len(data) > len(ref):
        fail("%s: the %d frames kept are not the run's first frames" % (label, frames))
    with wave.open(out, "rb") as w:
        mono = w.getnchannels() == 1
    # The built-in headset plays stereo and records mono: a mono file is
    # what its microphone sends.
    args = (["--mic-wav", out, "record", "--seconds", "0.1"] if mono else ["play", "--wav", out])
    played = os.path.dirname(out) + "-played.wav"  # beside its folder, which may be full
    plays = subprocess.run([UACHOST, "--quiet"] + args + ["--out", played],
                           capture_output=True, text=True, preexec_fn=child_setup())
    if plays.returncode != 0:
        fail("%s: uachost does not play what was kept: exit %d\n%s" % (label, plays.returncode, plays.stderr))
    return frames


def watch_full(child, folder, limit):
    """Waits for the run and for the first write the limit refused (a file
    in folder reaching limit bytes, as far as polling sees it); the seconds
    from that to the run's end, and stderr."""
    full_at = None
    while child.poll() is None:
        if full_at is None:
            for entry in os.scandir(folder):
                if entry.is_file() and entry.stat().st_size >= limit:
                    full_at = time.monotonic()
        time.sleep(0.01)
    ended = time.monotonic()
    err = child.stderr.read()
    return (ended - full_at) if full_at else 0.0, err


def full_output_run(uachost, label, folder, args, ref, limit, rlimit):
    out = os.path.join(folder, "out.wav")
    def setup():
        child_setup()()
        if rlimit:
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    child = subprocess.Popen([uachost] + [out if a == "OUT" else a for a in args], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, preexec_fn=setup)
    took, err = watch_full(child, folder, limit if rlimit else 1)
    reason = "File too large" if rlimit else "No space left on device"
    if child.returncode != 1 or "cannot write %s: %s" % (out, reason) not in err:
        fail("%s: exit %d, expected 1 naming %s\n%s" % (label, child.returncode, reason, err))
    if took > 2.0:
        fail("%s: ended %.2f s after the first failed write, expected within 2 s" % (label, took))
    frames = check_prefix(label, out, ref)
    m = re.search(r"keeps the (\d+) whole frames", err)
    if frames is not None and (m is None or int(m.group(1)) != frames):
        fail("%s: the line does not name the %d frames kept\n%s" % (label, frames, err))
    print("host_stop_check: %s: exit %d, %s frames kept, ended %.2f s after the first failed write" %
          (label, child.returncode, frames, took))


def small_file_system(folder, size):
    """Mounts a tmpfs of size bytes on folder; False where the check may not."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        return False
    return subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", folder],
                          capture_output=True).returncode == 0


def check_full_output(uachost, work):
    """A write the file system refuses ends the run at once, keeping the
    whole frames that fitted. The runs are of 600 simulated seconds: one
    that went on after the failed write would take many seconds more than
    the bound on any machine."""
    limit = 1 << 20
    commands = [("record", ["record", "--seconds", "600", "--out", "OUT"], ["record", "--seconds", "12", "--out", "OUT"]),
                ("play", ["play", "--tone", "1000:-20:600", "--out", "OUT"], ["play", "--tone", "1000:-20:8", "--out", "OUT"])]
    for name, args, short in commands:
        ref = reference(uachost, work, "full-" + name, short)
        if len(ref) <= limit:
            fail("full-%s: the reference is too short to compare: %d bytes" % (name, len(ref)))
        folder = os.path.join(work, "full-limit-" + name)
        os.makedirs(folder)
        full_output_run(uachost, "full-limit-" + name, folder, args, ref, limit, True)
        folder = os.path.join(work, "full-disk-" + name)
        os.makedirs(folder)
        if not small_file_system(folder, limit):
            print("host_stop_check: full-disk-%s: no tmpfs could be mounted here; the file-size limit stands for it" % name)
            continue
        try:
            full_output_run(uachost, "full-disk-" + name, folder, args, ref, limit, False)
        finally:
            subprocess.run(["umount", folder], capture_output=True)


def wait_channels_shown():
    """Whether this kernel names what a sleeping thread waits in: a child
    sleeping in nanosleep shows it within a moment where it does."""
    probe = subprocess.Popen(["sleep", "5"])
    try:
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            try:
                with open("/proc/%d/wchan" % probe.pid) as f:
                    if "nanosleep" in f.read():
                        return True
            except OSError:
                return False
            time.sleep(0.01)
        return False
    finally:
        probe.kill()
        probe.wait()


def main_thread_sleeps(pid):
    """Whether the run's main thread sleeps in nanosleep: the test hook's
    write delay, as nothing else on that thread sleeps so. A thread on a CPU
    or in a futex shows something else, so this is polled, never read once."""
    try:
        with open("/proc/%d/task/%d/wchan" % (pid, pid)) as f:
            return "nanosleep" in f.read()
    except OSError:
        return False


def check_busy_writer(uachost, work):
    """A second SIGINT while a writer is inside a write that takes longer
    than the watcher waits for it: the output is kept whole at its path.
    The run's last write (a record of 0.3 s, its only one) gives an exact
    count; a write in the middle of a long run keeps every frame before it."""
    env = dict(os.environ, UACHOST_TEST_WRITE_DELAY_MS="1500")
    ref = reference(uachost, work, "busy", ["record", "--seconds", "20", "--out", "OUT"])
    shown = wait_channels_shown()
    # Where the kernel hides wait channels, the stop goes as long after the
    # start as an undelayed run takes, and a little more: the write, held
    # 1.5 s, is then under way for longer than the watcher waits.
    started = time.monotonic()
    reference(uachost, work, "busy-short", ["record", "--seconds", "0.3", "--out", "OUT"])
    undelayed = time.monotonic() - started
    for label, args, frames in (("busy-last-write", ["record", "--seconds", "0.3"], 14400),
                                ("busy-mid-run", ["record", "--seconds", "3600"], None)):
        folder = os.path.join(work, label)
        os.makedirs(folder)
        out = os.path.join(folder, "out.wav")
        child = launch([uachost] + args + ["--out", out], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       text=True, env=env)
        if frames is None:
            # Any stop while the run goes on: its end waits on the delayed
            # write of what it holds.
            read_until(child.stderr, "simulated s")
        elif shown:
            # The stop once the run's only write is under way: the main
            # thread asleep in the delay, after the recording ended.
            deadline = time.monotonic() + 60
            while child.poll() is None and not main_thread_sleeps(child.pid) and time.monotonic() < deadline:
                time.sleep(0.01)
        else:
            time.sleep(undelayed + 0.3)
        child.send_signal(signal.SIGINT)
        time.sleep(0.05)
        child.send_signal(signal.SIGINT)
        child.wait(timeout=30)
        err = child.stderr.read()
        if child.returncode != 130 or "waiting for the write of " + out not in err:
            fail("%s: exit %d, expected 130 after a line waiting for the write\n%s" % (label, child.returncode, err))
        kept = check_prefix(label, out, ref)
        if kept is not None and frames is not None and kept != frames:
            fail("%s: %d frames kept of the %d the writer had" % (label, kept, frames))
        if kept is not None and frames is None and kept < 32768:
            fail("%s: %d frames kept, fewer than the block being written" % (label, kept))
        print("host_stop_check: %s: exit %d, %s frames kept" % (label, child.returncode, kept))


def whole_lines(label, err):
    """Every line of stderr is one whole line of uachost's: lines of two
    signals back to back are not mixed."""
    for line in err.splitlines():
        if not line.startswith("uachost: ") or line.count("uachost: ") != 1:
            fail("%s: a line is not whole: %r\n%s" % (label, line, err))
            return


# The refusals of the rename at the end of a run that hold for root too:
# the folder moved (and a new one made at its path), a directory put at
# the output's path. Each takes the run's folder and output.
def move_folder(mid, out):
    os.rename(mid, mid + "2")


def move_and_replace_folder(mid, out):
    os.rename(mid, mid + "2")
    os.mkdir(mid)


def directory_in_the_way(mid, out):
    os.mkdir(out)


def folder_read_only(mid, out):
    os.chmod(mid, 0o555)


def second_signal_run(uachost, label, folder, refuse, uid, ref):
    """`record --seconds 600 --out mid/r.wav` with every block's write held
    0.7 s; once it streams, its rename is refused (refuse), then SIGTERM
    and SIGINT 50 ms later. The take is kept where the last line says (the
    folder's path now), a valid WAV of the run's first frames; that line
    says the outputs keep what they were given only when no take is kept
    elsewhere; every line is whole."""
    mid = os.path.join(folder, "mid")
    os.makedirs(mid)
    if uid is not None:
        os.chown(mid, uid, uid)
    out = os.path.join(mid, "r.wav")
    env = dict(os.environ, UACHOST_TEST_WRITE_DELAY_MS="700")
    child = subprocess.Popen([uachost, "record", "--seconds", "600", "--out", out], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, env=env, preexec_fn=child_setup(uid=uid))
    lines = []
    read_until(child.stderr, "simulated s", lines)
    refuse(mid, out)
    child.send_signal(signal.SIGTERM)
    time.sleep(0.05)
    child.send_signal(signal.SIGINT)
    try:
        err = "".join(lines) + child.communicate(timeout=60)[1]
    except subprocess.TimeoutExpired:
        child.kill()
        err = "".join(lines) + child.communicate()[1]
        fail("%s: still running 60 s after the second signal" % label)
    for path in (mid, mid + "2"):
        if os.path.isdir(path):
            os.chmod(path, 0o755)
    whole_lines(label, err)
    last = err.splitlines()[-1] if err.strip() else ""
    m = re.search(r"; the take is kept in (.+?)(; any other output keeps what it was given; a state not yet saved is as "
                  r"it was)?$", last)
    if child.returncode not in (1, 130) or m is None or "the outputs keep what they were given" in last:
        fail("%s: exit %d, expected 1 or 130 with a last line naming where the take is kept: %r\n%s" %
             (label, child.returncode, last, err))
        return
    kept = m.group(1)
    left = [t for t in temporaries(folder) if os.path.realpath(t) != os.path.realpath(kept)]
    if left:
        fail("%s: temporaries no line names: %s\n%s" % (label, left, err))
    if not os.path.isfile(kept):
        fail("%s: the take is not where the last line says: %s\n%s" % (label, kept, err))
        return
    check_wav(kept, wav_frames(kept)[0])
    data = wav_frames(kept)[1]
    if not data or data != ref[:len(data)]:
        fail("%s: the %d bytes kept in %s are not the run's first ones" % (label, len(data), kept))
    print("host_stop_check: %s: exit %d, the take kept in %s" % (label, child.returncode,
                                                                 os.path.relpath(kept, folder)))


def folder_moved_runs(uachost, work):
    """`play` and `record` of 30 s whose output's folder is moved (and a
    new one made at its path) once the run has made its temporary: exit 1,
    the last line names the take under its name in the moved folder, a
    valid WAV of the whole run, and no temporary is left."""
    seconds = 30
    for name, args, frames in (("play", ["play", "--tone", "1000:-20:%d" % seconds], None),
                               ("record", ["record", "--seconds", str(seconds)], seconds * 48000)):
        for label_end, refuse in (("moved", move_folder), ("moved-replaced", move_and_replace_folder)):
            label = "%s-%s" % (name, label_end)
            folder = os.path.join(work, label)
            mid = os.path.join(folder, "mid")
            os.makedirs(mid)
            out = os.path.join(mid, "r.wav")
            child = subprocess.Popen([uachost, "--quiet"] + args + ["--out", out], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, preexec_fn=child_setup())
            deadline = time.monotonic() + 60
            while child.poll() is None and not temporaries(mid) and time.monotonic() < deadline:
                time.sleep(0.002)
            if child.poll() is not None:
                fail("%s: the run ended before its folder could be moved" % label)
                continue
            refuse(mid, out)
            err = child.communicate(timeout=300)[1]
            kept = os.path.join(os.path.realpath(folder), "mid2", "r.wav")
            last = err.splitlines()[-1] if err.strip() else ""
            said = "uachost: cannot write %s: its folder was moved during the run; the take is kept in %s" % (out, kept)
            if child.returncode != 1 or last != said:
                fail("%s: exit %d, expected 1 with the last line %r\n%s" % (label, child.returncode, said, err))
                continue
            check_wav(kept, frames if frames is not None else wav_frames(kept)[0])
            if frames is None and wav_frames(kept)[0] < seconds * 48000:
                fail("%s: %d frames kept, fewer than were played" % (label, wav_frames(kept)[0]))
            if temporaries(folder) or (os.path.isdir(mid) and os.listdir(mid)):
                fail("%s: left behind: %s %s" % (label, temporaries(folder), os.listdir(mid)))
            print("host_stop_check: %s: exit %d, the take in mid2/r.wav" % (label, child.returncode))


def check_second_signal(uachost, work, repeats=1):
    """A second signal while the rename at the end is refused: the last
    line names the take kept (REPEATS runs of each row). As root, the
    refusals that hold for root; the read-only folder, which root's rename
    passes, runs as a user without root (uid 65534 when this runs as
    root, left out where that user cannot run uachost)."""
    folder_moved_runs(uachost, work)
    ref = reference(uachost, work, "second", ["record", "--seconds", "20", "--out", "OUT"])
    rows = [("moved", move_folder), ("moved-replaced", move_and_replace_folder),
            ("directory-in-the-way", directory_in_the_way)]
    user_rows = [("read-only-folder", folder_read_only)]
    for run in range(repeats):
        for name, refuse in rows + (user_rows if os.geteuid() != 0 else []):
            label = "second-%s-%d" % (name, run)
            folder = os.path.join(work, label)
            os.makedirs(folder)
            second_signal_run(uachost, label, folder, refuse, None, ref)
    if os.geteuid() != 0:
        return
    copy, program = reachable_copy(uachost)
    try:
        if not runs_as(program, NOBODY):
            print("host_stop_check: second-signal: uid %d cannot run uachost here, so the read-only folder rows "
                  "are left out" % NOBODY)
            return
        for run in range(repeats):
            for name, refuse in user_rows:
                label = "second-%s-%d" % (name, run)
                folder = os.path.join(copy, label)
                os.makedirs(folder)
                os.chown(folder, NOBODY, NOBODY)
                second_signal_run(program, label, folder, refuse, NOBODY, ref)
    finally:
        for root, dirs, _ in os.walk(copy):
            for name in dirs:
                os.chmod(os.path.join(root, name), 0o755)
        shutil.rmtree(copy, ignore_errors=True)


def check_ignored_signals(uachost, work):
    """SIGHUP, SIGINT, SIGPWR, SIGIO and SIGRTMIN ignored at the start stay
    ignored; not ignored, the first stops the run, which keeps what it had.
    The run is long enough to print its first progress line a wall second
    in on any machine."""
    seconds = 300
    ignoring = (signal.SIGPWR, signal.SIGIO, signal.SIGRTMIN, signal.SIGHUP, signal.SIGINT)
    for label, ignored in (("ignored", ignoring), ("not-ignored", ())):
        folder = os.path.join(work, label)
        os.makedirs(folder)
        out = os.path.join(folder, "out.wav")
        child = launch([uachost, "record", "--seconds", str(seconds), "--out", out], ignored=ignored,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # The signals once the run streams (its first progress line), so
        # that they meet the handlers it installed, however slow its start.
        lines = []
        read_until(child.stderr, "simulated s", lines)
        for sig in ignored[:-2]:
            child.send_signal(sig)
        child.send_signal(signal.SIGHUP)
        if not ignored:
            # The SIGINT once the SIGHUP's stop is under way: two signals
            # at once may reach two threads in either order.
            read_until(child.stderr, "stopping", lines)
        child.send_signal(signal.SIGINT)
        rest_out, rest_err = child.communicate(timeout=600)
        err = "".join(lines) + rest_err
        if ignored:
            if child.returncode != 0 or "stopping" in err:
                fail("%s: exit %d, expected 0 through the ignored signals\n%s" % (label, child.returncode, err))
            check_kept(label, out, folder, seconds * 48000, err)
        else:
            if child.returncode not in (129, 130) or "SIGHUP: stopping" not in err:
                fail("%s: exit %d, expected to stop at the SIGHUP\n%s" % (label, child.returncode, err))
            frames = check_kept(label, out, folder, None, err)
            if frames is not None and frames >= seconds * 48000:
                fail("%s: ran to its end through the signals" % label)
        print("host_stop_check: %s: exit %d" % (label, child.returncode))


# The cases of a user's own files (user_outputs), each noted in tried as it
# runs: a user without root meets them all, so that run fails when one was
# left out.
USER_CASES = ("outputs-read-only.wav", "outputs-missing/x.wav", "outputs-mine.wav", "outputs-read-only-folder")
tried = set()


def check_outputs(uachost, work):
    """The outputs section; as a user without root, every case of the
    user's own files ran."""
    outputs(uachost, work)
    if os.geteuid() != 0:
        left = [case for case in USER_CASES if case not in tried]
        if left:
            fail("outputs: as a user without root every case of the user's own files runs; left out: " +
                 ", ".join(left))
        else:
            print("host_stop_check: outputs: the %d cases of the user's own files ran" % len(USER_CASES))


def outputs(uachost, work):
    """Outputs that cannot be written are refused before anything runs and
    are left as they are."""
    start = time.monotonic()
    run = subprocess.run([uachost, "record", "--seconds", "600", "--out", ""], capture_output=True, text=True,
                         cwd=work, preexec_fn=child_setup())
    took = time.monotonic() - start
    if run.returncode != 1 or 'cannot write "": an empty name' not in run.stderr or "nothing was run" not in run.stderr:
        fail("empty-out: exit %d, expected 1 naming the empty path\n%s" % (run.returncode, run.stderr))
    if took > 1.0 or "simulated s" in run.stderr:
        fail("empty-out: took %.2f s; it ran before it was refused" % took)
    if temporaries(work) or os.listdir(work):
        fail("empty-out: files left in the current directory: %s" % os.listdir(work))
    long_names(uachost, work)
    if os.geteuid() != 0:
        # This user's own files need no root; another user's do.
        own = os.path.join(work, "own")
        os.makedirs(own)
        user_outputs(uachost, own, None)
        print("host_stop_check: outputs: not root, so no other user's file or folder to try: "
              "outputs-root-owned.wav and outputs-root-only/x.wav are left out")
        return
    folder, program = reachable_copy(uachost)
    try:
        if not runs_as(program, NOBODY):
            print("host_stop_check: outputs: uid %d cannot run uachost here, so the cases of a user without root "
                  "(the user's own files, another user's file and folder) are left out" % NOBODY)
            return
        user_outputs(program, folder, NOBODY)
        other_users_outputs(program, folder)
    finally:
        for root, dirs, _ in os.walk(folder):
            for name in dirs:
                os.chmod(os.path.join(root, name), 0o755)
        shutil.rmtree(folder, ignore_errors=True)


def runs_as(uachost, uid):
    """Whether root may drop to uid and run uachost here (a container may
    map no such user)."""
    try:
        return subprocess.run([uachost, "--version"], capture_output=True,
                              preexec_fn=child_setup(uid=uid)).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


def sha256(path):
    """The digest of the file at path, None where there is none."""
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def refused_output(uachost, label, path, reason, cwd, uid):
    """`play --out path` as uid (this user when None) is refused before
    anything runs, naming path and reason, and path is left as it was."""
    before = sha256(path)
    run = subprocess.run([uachost, "play", "--tone", "1000:-20:1", "--out", path], capture_output=True, text=True,
                         cwd=cwd, preexec_fn=child_setup(uid=uid))
    tried.add(label)
    if run.returncode != 1 or path not in run.stderr or reason not in run.stderr or "nothing was run" not in run.stderr:
        fail("%s: exit %d, expected 1 naming %s and why\n%s" % (label, run.returncode, path, run.stderr))
    if sha256(path) != before:
        fail("%s: the file was changed" % label)
    print("host_stop_check: %s: exit %d, left as it was" % (label, run.returncode))


def user_outputs(uachost, folder, uid):
    """The cases of a user's own files, as uid (this user when None, in a
    folder of its own): a read-only file and a missing folder are refused,
    a 0600 file is replaced keeping its mode, and a folder made read-only
    during a run keeps the take in a file the last line names."""
    user = os.path.join(folder, "user")
    os.makedirs(user)
    files = {"read-only.wav": 0o444, "mine.wav": 0o600}
    for name, mode in files.items():
        path = os.path.join(user, name)
        with open(path, "wb") as f:
            f.write(name.encode() * 100)
        os.chmod(path, mode)
        if uid is not None:
            os.chown(path, uid, uid)
    if uid is not None:
        os.chown(user, uid, uid)
    for name, reason in (("read-only.wav", "Permission denied"), ("missing/x.wav", "No such file or directory")):
        refused_output(uachost, "outputs-" + name, os.path.join(user, name), reason, user, uid)
    path = os.path.join(user, "mine.wav")
    run = subprocess.run([uachost, "play", "--tone", "1000:-20:1", "--out", path], capture_output=True, text=True,
                         cwd=user, preexec_fn=child_setup(uid=uid))
    tried.add("outputs-mine.wav")
    mode = stat.S_IMODE(os.stat(path).st_mode)
    if run.returncode != 0 or mode != 0o600:
        fail("outputs-mine.wav: exit %d, mode %o; a file the user may write is replaced keeping its mode\n%s" %
             (run.returncode, mode, run.stderr))
    print("host_stop_check: outputs-mine.wav: exit %d, replaced, mode %o" % (run.returncode, mode))
    if temporaries(user):
        fail("outputs: temporaries left: %s" % temporaries(user))
    folder_made_read_only(uachost, user, uid)


def folder_made_read_only(uachost, user, uid):
    """`record --out mid/r.wav` whose folder is made read-only during the
    run: the rename at its end is refused, and the last line names the
    temporary, which holds the whole take as a valid WAV (the one place a
    temporary stays). Root's rename would go through: this runs as a user
    without root."""
    seconds = 100
    mid = os.path.join(user, "mid")
    os.makedirs(mid)
    if uid is not None:
        os.chown(mid, uid, uid)
    out = os.path.join(mid, "r.wav")
    child = subprocess.Popen([uachost, "record", "--seconds", str(seconds), "--out", out], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, preexec_fn=child_setup(uid=uid))
    # Read-only once the run has made its temporary (it does so before it
    # streams), long before the run ends.
    deadline = time.monotonic() + 60
    while child.poll() is None and not temporaries(mid) and time.monotonic() < deadline:
        time.sleep(0.005)
    os.chmod(mid, 0o555)
    err = child.communicate(timeout=300)[1]
    os.chmod(mid, 0o755)
    tried.add("outputs-read-only-folder")
    last = err.splitlines()[-1] if err.strip() else ""
    m = re.match(r"uachost: cannot replace %s: Permission denied; the take is kept in (\S+)$" % re.escape(out), last)
    if child.returncode != 1 or m is None:
        fail("outputs-read-only-folder: exit %d, expected 1 with a last line naming the file that holds the take\n%s" %
             (child.returncode, err))
        return
    kept = m.group(1)
    name = os.path.basename(kept)
    if os.path.dirname(kept) != mid or not name.startswith(".r.wav.") or temporaries(mid) != [kept]:
        fail("outputs-read-only-folder: the take is not the one temporary beside %s: %s, found %s" %
             (out, kept, temporaries(mid)))
    elif os.path.exists(out):
        fail("outputs-read-only-folder: %s was written through a folder made read-only" % out)
    else:
        check_wav(kept, seconds * 48000)
    print("host_stop_check: outputs-read-only-folder: exit %d, the take kept in %s" % (child.returncode, name))
    shutil.rmtree(mid, ignore_errors=True)


def other_users_outputs(uachost, folder):
    """Another user's files, which only root can make: a root-owned file in
    the user's folder and a folder only root may write are refused and left
    as they are."""
    user = os.path.join(folder, "user")
    root_folder = os.path.join(folder, "root-only")
    os.makedirs(root_folder)
    os.chmod(root_folder, 0o755)
    path = os.path.join(user, "root-owned.wav")
    with open(path, "wb") as f:
        f.write(b"root-owned.wav" * 100)
    os.chmod(path, 0o644)
    for label, path, reason in (("root-owned.wav", path, "Permission denied"),
                                ("root-only/x.wav", os.path.join(root_folder, "x.wav"), "cannot create a file in")):
        refused_output(uachost, "outputs-" + label, path, reason, user, NOBODY)
    if temporaries(folder):
        fail("outputs: temporaries left: %s" % temporaries(folder))


def long_names(uachost, work):
    """An --out name as long as the file system takes (250 and 255
    characters) is written, though its temporary's name would be longer."""
    for length in (250, 255):
        folder = os.path.join(work, "long-%d" % length)
        os.makedirs(folder)
        out = os.path.join(folder, "n" * (length - 4) + ".wav")
        run = subprocess.run([uachost, "--quiet", "play", "--tone", "1000:-20:0.1", "--out", out], capture_output=True,
                             text=True, preexec_fn=child_setup())
        if run.returncode != 0:
            fail("outputs-long-name-%d: exit %d, expected the file written\n%s" % (length, run.returncode, run.stderr))
            continue
        check_kept("outputs-long-name-%d" % length, out, folder)
        print("host_stop_check: outputs-long-name-%d: exit %d, written" % (length, run.returncode))


SECTIONS = {
    "two-signals": check_two_signals,
    "hung-stop": check_hung_stop,
    "busy-writer": check_busy_writer,
    "stops": check_stops,
    "closed-pipe": check_closed_pipe,
    "full-output": check_full_output,
    "outputs": check_outputs,
    "ignored-signals": check_ignored_signals,
    "second-signal": check_second_signal,
    "state": lambda uachost, work: [f(uachost, work) for f in (check_read_only, check_links, check_concurrent)],
}


def main():
    global UACHOST
    if len(sys.argv) < 4 or sys.argv[3] not in SECTIONS:
        print("usage: host_stop_check.py UACHOST WORKDIR SECTION [REPEATS]; sections: " + ", ".join(SECTIONS))
        return 2
    from work_root import work_folder
    UACHOST, work, section = os.path.abspath(sys.argv[1]), work_folder(sys.argv[2]), sys.argv[3]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    os.chmod(work, 0o755)
    if len(sys.argv) > 4:
        SECTIONS[section](UACHOST, work, int(sys.argv[4]))
    else:
        SECTIONS[section](UACHOST, work)
    shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
