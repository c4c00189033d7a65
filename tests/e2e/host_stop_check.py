#!/usr/bin/python3
"""`uachost` stopped by a signal, and its state directory as a user keeps it.

    host_stop_check.py UACHOST WORKDIR [REPEATS]

Two stop requests: SIGINT twice, 0, 10, 50 and 100 ms apart, during `play`
and `record`, each twice (REPEATS times, and nothing else, when given): the
run ends within a second of the second, its output is a valid WAV whose
declared frames are all there, no *.tmp is left, and the state loads with
the value it held. A stop that hangs (stderr a full pipe nobody reads):
the second SIGINT still ends the run within a second, keeping what was
written.

A stop request: `play --tone`, `record` and `demo` of 3600 simulated
seconds get SIGINT, SIGTERM, SIGHUP or SIGQUIT once their first progress
line is out (an event, not a delay). Each exits 128 + the signal, writes a
valid WAV of what it received (the frame count its line names, a header
that matches the file's size), saves the state, and leaves no *.tmp
behind. A closed pipe: the reader of stdout and stderr
goes away after the first progress line; the run goes on to its end (exit
0) and keeps its files.

The state directory: read-only, `show` exits 0 and leaves the image byte
for byte, `set` exits 1 naming why nothing was stored and prints nothing as
stored (the runs are made as an unprivileged user when this runs as root,
whom a read-only directory does not stop: the program and the state are
copied to a folder of their own that user can reach, wherever the checkout
lies). A registry.txt that is a link: `set` writes its target and
the link stays; a dangling link gets its target. Two `set` runs on one state
at once leave an image the next run loads.
"""
import fcntl
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import wave

NOBODY = 65534
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)  # Linux's value where Python does not name it
failures = []


def fail(text):
    print("host_stop_check: " + text)
    failures.append(text)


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
    child = subprocess.Popen([uachost] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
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
    m = re.search(r"uachost: interrupted by SIG[A-Z]+: .* keeps the (\d+) frames", err)
    return int(m.group(1)) if m else None


def check_stops(uachost, work):
    commands = [
        ("play", ["play", "--tone", "1000:-20:3600", "--out", "OUT"], "out.wav"),
        ("record", ["record", "--seconds", "3600", "--out", "OUT"], "out.wav"),
        ("demo", ["demo", "--seconds", "3600"], "played.wav"),
    ]
    cases = [(name, args, wav, sig) for name, args, wav in commands
             for sig in (signal.SIGINT, signal.SIGHUP, signal.SIGQUIT)]
    cases.append(("play", commands[0][1], "out.wav", signal.SIGTERM))
    for name, args, wav, sig in cases:
        name = "%s-%s" % (name, sig.name)
        state = os.path.join(work, name)
        os.makedirs(state)
        out = os.path.join(state, wav)
        code, err, _ = interrupt(uachost, ["--state", state] + [out if a == "OUT" else a for a in args], sig)
        if code != 128 + sig:
            fail("%s: exit %d after %s, expected %d\n%s" % (name, code, sig.name, 128 + sig, err))
            continue
        lines = [l for l in err.splitlines() if "interrupted" in l]
        frames = kept_frames(err)
        if len(lines) != 1 or frames is None or sig.name not in lines[0]:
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


def check_two_signals(uachost, work, repeats):
    """Two SIGINTs 0, 10, 50 and 100 ms apart, the first once the run's
    first progress line is out: the output is a valid WAV whose every
    declared frame is there (the frames the run's line names when the
    stop ended the run itself), no temporary is left, the run ends within
    a second of the second signal, and the state loads with what it held."""
    commands = [("play", ["play", "--tone", "1000:-20:3600", "--out", "OUT"]),
                ("record", ["record", "--seconds", "3600", "--out", "OUT"])]
    for name, args in commands:
        for gap_ms in (0, 10, 50, 100):
            for run in range(repeats):
                label = "twice-%s-%dms-%d" % (name, gap_ms, run)
                state = os.path.join(work, label)
                os.makedirs(state)
                subprocess.run([uachost, "--state", state, "set", "--volume", "-7"], capture_output=True, check=True)
                out = os.path.join(state, "out.wav")
                child = subprocess.Popen([uachost, "--state", state] + [out if a == "OUT" else a for a in args],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                lines = []
                for line in child.stderr:
                    lines.append(line)
                    if "simulated s" in line:
                        break
                child.send_signal(signal.SIGINT)
                time.sleep(gap_ms / 1000.0)
                child.send_signal(signal.SIGINT)
                second = time.monotonic()
                child.wait(timeout=60)
                took = time.monotonic() - second
                err = "".join(lines) + child.stderr.read()
                child.stdout.read()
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
    the kernel shows it (None where it shows no wait channels)."""
    seen = False
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/wchan" % (pid, task)) as f:
                channel = f.read()
        except OSError:
            continue
        if channel not in ("", "0"):
            seen = True
        if "pipe_write" in channel:
            return True
    return False if seen else None


def wait_blocked_on_pipe(child):
    """Waits until the run blocks on its first progress line (a wall second
    in) - the kernel's wait channels tell; where it shows none, a span long
    enough on an idle machine."""
    deadline = time.monotonic() + 60
    while child.poll() is None and time.monotonic() < deadline:
        blocked = blocked_on_pipe(child.pid)
        if blocked:
            return
        if blocked is None:
            time.sleep(2.0)
            return
        time.sleep(0.05)


def check_hung_stop(uachost, work):
    """A stop that hangs: stderr is a full pipe nobody reads, so the run
    blocks on its first progress line and cannot end itself. A second
    SIGINT still ends it within a second, the output a valid WAV of what
    the device received, no temporary left, the state loadable."""
    for name, args in (("play", ["play", "--tone", "1000:-20:3600"]), ("record", ["record", "--seconds", "3600"])):
        label = "hung-" + name
        state = os.path.join(work, label)
        os.makedirs(state)
        out = os.path.join(state, "out.wav")
        read_end, write_end = full_pipe()
        child = subprocess.Popen([uachost, "--state", state] + args + ["--out", out], stdout=subprocess.DEVNULL,
                                 stderr=write_end)
        os.close(write_end)
        wait_blocked_on_pipe(child)
        child.send_signal(signal.SIGINT)
        time.sleep(0.2)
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
        child = subprocess.Popen([uachost, "--state", state] + [out if a == "OUT" else a for a in args],
                                 stdout=write_end, stderr=write_end)
        os.close(write_end)
        with os.fdopen(read_end, "r") as reader:
            for line in reader:
                if "simulated s" in line:
                    break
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


def main():
    uachost, work = sys.argv[1], os.path.abspath(sys.argv[2])
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    os.chmod(work, 0o755)
    check_two_signals(uachost, work, repeats)
    if len(sys.argv) > 3:
        return 1 if failures else 0
    check_hung_stop(uachost, work)
    check_stops(uachost, work)
    check_closed_pipe(uachost, work)
    check_read_only(uachost, work)
    check_links(uachost, work)
    check_concurrent(uachost, work)
    shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
