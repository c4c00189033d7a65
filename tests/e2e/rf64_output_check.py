#!/usr/bin/python3
"""`uachost play` whose output passes 4 GiB: every frame readable.

    rf64_output_check.py UACHOST WORKDIR

Makes a sparse 100-minute 7.1 RF64 input (8 channels of 16-bit PCM at
48 kHz, mask 0x63F, 4.6 GB of which only the header and a last second of
ramp are stored), plays it on the 8-channel speaker, and checks that the
4.6 GB output is an RF64 file whose header counts every frame the device
received (its size the header and those frames) and that python's
soundfile reads as many, with the input's last second where it was
played; then plays the output itself, so that uachost reads every frame of
it. Reads the headers rather than the 4.6 GB, and removes every file at
the end. Needs about 9.3 GB of free disk for a while.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import time

DEVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "usb", "uac1_speaker_8ch_48k_2ch_96k.txt")
CHANNELS, RATE, WIDTH, MASK = 8, 48000, 2, 0x63F
FRAMES = 100 * 60 * RATE
BLOCK = CHANNELS * WIDTH
MARK_FRAMES = RATE  # the last second: never silence


def mark():
    """The last second's samples: a ramp over every channel, never 0."""
    return b"".join(struct.pack("<h", (n % 32000) + 1) for n in range(MARK_FRAMES * CHANNELS))


def write_sparse_rf64(path):
    data = FRAMES * BLOCK
    fmt = struct.pack("<HHIIHHHHI16s", 0xFFFE, CHANNELS, RATE, RATE * BLOCK, BLOCK, 16, 22, 16, MASK,
                      bytes.fromhex("0100000000001000800000aa00389b71"))
    ds64 = struct.pack("<QQQI", 4 + (8 + 28) + (8 + len(fmt)) + 8 + data, data, FRAMES, 0)
    header = (b"RF64" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE" + b"ds64" + struct.pack("<I", len(ds64)) + ds64 +
              b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", 0xFFFFFFFF))
    with open(path, "wb") as f:
        f.write(header)
        f.seek(len(header) + (FRAMES - MARK_FRAMES) * BLOCK)
        f.write(mark())
    return len(header)


def rf64_frames(path):
    """(container, frames the header counts, bytes the header and they make)."""
    with open(path, "rb") as f:
        head = f.read(4096)
    if head[:4] != b"RF64":
        return head[:4].decode("latin-1"), 0, 0
    data = struct.unpack_from("<Q", head, 28)[0]  # ds64 (at 12): RIFF size at 20, data size at 28
    at = head.find(b"data", 12)
    return "RF64", data // BLOCK, at + 8 + data


def play(uachost, wav, out):
    started = time.monotonic()
    run = subprocess.run([uachost, "--quiet", "--device", DEVICE, "play", "--wav", wav, "--out", out],
                         capture_output=True, text=True)
    print("rf64_output_check: play %s: exit %d in %.0f s\n%s%s" % (os.path.basename(wav), run.returncode,
                                                                   time.monotonic() - started, run.stdout, run.stderr))
    m = re.search(r"played (\d+) frames .* received (\d+) frames of lead-in silence, (\d+) played frames and "
                  r"(\d+) frames of drain tail", run.stdout)
    return run.returncode, [int(g) for g in m.groups()] if m else None


def check(uachost, work, failures):
    film, out, back = (os.path.join(work, n) for n in ("film.rf64.wav", "film_out.wav", "film_back.wav"))
    write_sparse_rf64(film)
    code, counts = play(uachost, film, out)
    if code != 0 or counts is None or counts[0] != FRAMES or counts[2] != FRAMES:
        failures.append("the play of %d frames did not end with every frame received" % FRAMES)
        return
    received = counts[1] + counts[2] + counts[3]
    container, frames, size = rf64_frames(out)
    print("rf64_output_check: %s: %s, %d frames, %d bytes" % (out, container, frames, os.path.getsize(out)))
    if container != "RF64" or frames != received or size != os.path.getsize(out):
        failures.append("%s is %s of %d frames (%d bytes), the device received %d frames" %
                        (out, container, frames, os.path.getsize(out), received))
        return
    try:
        import soundfile
    except ImportError:
        failures.append("python3-soundfile missing; run scripts/setup")
        return
    with soundfile.SoundFile(out) as f:
        if f.frames != received:
            failures.append("soundfile reads %d frames of %d" % (f.frames, received))
            return
        f.seek(counts[1] + FRAMES - MARK_FRAMES)
        last = f.read(MARK_FRAMES, dtype="int16").tobytes()
    if last != mark():
        failures.append("the input's last second is not where soundfile reads it")
    code, again = play(uachost, out, back)
    os.remove(back)
    if code != 0 or again is None or again[0] != received:
        failures.append("uachost did not play the %d frames of %s" % (received, out))


def main():
    from work_root import work_folder
    uachost, work = sys.argv[1], work_folder(sys.argv[2])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    started = time.monotonic()
    failures = []
    try:
        check(uachost, work, failures)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("rf64_output_check: %.0f s" % (time.monotonic() - started))
    for f in failures:
        print("rf64_output_check: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
