// WAV files of the host program, read and written in blocks: plain and
// extensible WAV (and RIFX, RF64 and Wave64 to read) with 8, 16, 24 or
// 32-bit integer PCM or 32-bit float, 1 to 32 channels. A file is read
// through one walk over its chunks (wav_chunks.h), which decides what
// plays; libsndfile writes files and names the other containers it reads
// (told from their magic bytes first, so that a file of another kind
// never reaches a decoder library that prints on stderr). The sample
// bytes pass through as they are stored (little-endian, 8-bit unsigned),
// which is also the layout of the wave pin's buffer, so nothing is
// converted; a big-endian file's samples are turned to little-endian, bit
// for bit. A file the host cannot play as written (64-bit float, another
// container, a compressed format) is refused with the reason.
#pragma once

#include <sndfile.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "portcls/portcls_types.h"
#include "sim/host_files.h"

namespace host {

// "PATH is a directory" when path names one, else empty.
std::string DirectoryError(const std::string& path);

class WavReader {
public:
    WavReader() = default;
    ~WavReader();
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;

    // False with a reason naming the file (a file without a whole frame
    // "holds no audio frames"; a data chunk that declares 0 bytes with
    // bytes after it is refused, and so is a file whose chunks contradict
    // each other). The data chunk's declared size bounds the frames: what
    // follows it never plays. A data chunk that declares more bytes than
    // the file holds is read up to the whole frames present and leaves a
    // warning (Warning()) with both sizes, in every container.
    bool Open(const std::string& path, std::string* error);
    // The extensible record of the file's shape (PCM or IEEE float); an
    // extensible file's valid bits where fewer than its container's.
    const WAVEFORMATEXTENSIBLE& Format() const { return m_Format; }
    // Whether the file names its channels' speaker positions (an
    // extensible file with a channel mask); Format() then has them, else
    // the first positions in order.
    bool NamesPositions() const { return m_NamesPositions; }
    uint64_t Frames() const { return m_Frames; }
    uint64_t Bytes() const { return m_Frames * m_Format.Format.nBlockAlign; }
    const std::string& Warning() const { return m_Warning; }
    // Up to maxBytes (whole frames) of sample bytes; 0 at the end or on a
    // read error (Failed()).
    size_t Read(uint8_t* out, size_t maxBytes);
    bool Failed() const { return m_Failed; }

private:
    friend bool ReadWavSamples(const std::string& path, size_t maxSamples, WAVEFORMATEXTENSIBLE* format,
                               std::vector<int32_t>* samples, std::string* warning, std::string* error);
    // Open without refusing 64-bit float samples (the microphone file
    // takes them as their value).
    bool OpenFile(const std::string& path, std::string* error);

    int m_Fd = -1;
    WAVEFORMATEXTENSIBLE m_Format = {};
    uint64_t m_DataOffset = 0;
    uint64_t m_Frames = 0, m_FramesRead = 0;
    std::string m_Path, m_Warning;
    bool m_Failed = false;
    bool m_NamesPositions = false;
    bool m_SwapBytes = false;  // a big-endian file
};

// Why path cannot take a WAV file WavWriter writes, naming it (an empty
// name, "-", a directory, a device or FIFO, a folder that is missing or
// takes no new file, an existing file the user may not write: its own
// permission counts, as for the shell's ">"; in a shared folder, one with
// the sticky bit, a file of another user where the folder is not the
// user's either, unless the user may override that); empty when it can. *target is the
// file that is replaced (a link's target).
std::string OutputPathError(const std::string& path, std::string* target);

// Writes a WAV through a temporary file of its own name beside it, renamed
// into place by Finish: a path that names a regular file the user may
// write or nothing is replaced whole (keeping the replaced file's mode), a
// symbolic link's target is written (the link stays), and anything else
// (see OutputPathError) is refused and left as it is. A plain header for
// 1 or 2 channels of 8 or 16-bit PCM, an extensible one otherwise; samples
// of at most 24 valid bits in 32-bit containers are written as 24-bit PCM
// (a WAV header cannot say how many bits of a container are valid). A
// RIFF file holds at most 4294967295 bytes: an output expected (Expect) to
// reach 1 MiB less than that, header and frames counted in its own format,
// is written as RF64, every other one as RIFF. A RIFF output that would
// still pass its limit (more came than expected) stops before it, as at a
// full disk below, with an error that says so.
// Errors name the file and the system's reason. A write the file system
// refuses (no space, a file-size limit, an I/O error) ends the file: Write
// returns false from then on, and Finish keeps the whole frames written
// before it as a valid WAV at the path (Kept) and returns the error. A
// finished file whose rename into place is refused (its folder made
// read-only meanwhile) stays whole in its temporary, which the error names;
// a folder moved during the run gets the file under its name where none is
// there (else it stays in its temporary), and the error names it by the
// folder's path now (see sim::Replacement).
// Write may come from another thread than Open and Finish (the device's);
// FinishOutputsNow may end the file from a third.
class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();  // an unfinished file is removed
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool Open(const std::string& path, const WAVEFORMATEXTENSIBLE& format, std::string* error);
    // Another format for the header, before the first Write (the stream's
    // own, once the device names it).
    bool SetFormat(const WAVEFORMATEXTENSIBLE& format, std::string* error);
    // The frames the file is expected to hold (lead-in and drain
    // included), before the first Write: they choose RIFF or RF64. None
    // unless told.
    void Expect(uint64_t frames) {
        std::lock_guard<std::timed_mutex> hold(m_Lock);
        m_ExpectedFrames = frames;
    }
    // Whole frames; false once the file takes no more (a write failed, or
    // the file was ended): later writes are dropped.
    bool Write(const uint8_t* data, size_t bytes);
    uint64_t BytesWritten() const {
        std::lock_guard<std::timed_mutex> hold(m_Lock);
        return m_Written;
    }
    // Closes and renames; false with the first error of the run.
    bool Finish(std::string* error);
    // After a Finish that failed on a write: whether the path holds the
    // whole frames written before it (FramesKept of them) as a valid WAV.
    // After one that succeeded, FramesKept is the frames the file holds
    // (the writes it took; those after an end FinishOutputsNow made are
    // not among them).
    bool Kept() const {
        std::lock_guard<std::timed_mutex> hold(m_Lock);
        return m_Kept;
    }
    uint64_t FramesKept() const {
        std::lock_guard<std::timed_mutex> hold(m_Lock);
        return m_FramesKept;
    }

private:
    friend void FinishOutputsNow(void (*waiting)(const char* path), void (*failed)(const char* error));
    // The ones below run with m_Lock held.
    bool Begin();
    bool Flush();
    size_t BytesThatFit() const;
    void Close();
    bool CloseFile();
    bool CutToWholeFrames();
    void Discard();
    void List();
    void Unlist();

    // Guards everything below it.
    mutable std::timed_mutex m_Lock;
    bool m_Done = false;  // closed by Finish or FinishOutputsNow
    SNDFILE* m_File = nullptr;
    sim::Replacement m_Output;
    WAVEFORMATEXTENSIBLE m_Format = {};
    bool m_Pack = false;
    std::vector<uint8_t> m_Buffer;
    std::string m_Path, m_Error;
    uint64_t m_Written = 0;
    off_t m_DataStart = 0;  // where the samples start in the file
    uint64_t m_ExpectedFrames = 0;
    // The sample bytes in the file, and the most bytes the file may hold
    // (a RIFF file's limit; none for RF64).
    uint64_t m_DataBytes = 0, m_FileLimit = UINT64_MAX;
    bool m_Kept = false;
    uint64_t m_FramesKept = 0;
};

// Ends every WavWriter between Open and Finish as Finish would, from a
// thread that does not write them: the file holds what it was given so far
// as a whole WAV at its path, and later writes are dropped. A writer busy
// inside a write is waited for (waiting, when given, is told its path
// first), so that no stop deletes audio a writer holds. failed, when
// given, is told the error of each writer that did not end so (Finish's
// error: a take kept in its temporary is named there), also of one whose
// Finish failed before. For a stop that ends the process before its run
// ends.
void FinishOutputsNow(void (*waiting)(const char* path) = nullptr, void (*failed)(const char* error) = nullptr);

// A whole file's frames as 32-bit left-aligned integers (the microphone's
// samples): float samples as they are written (1.0 is full scale; nothing
// is normalised); refuses a file of more than maxSamples (all channels),
// giving its length and the most its rate and channel count allow as
// time. *warning as
// WavReader::Warning().
bool ReadWavSamples(const std::string& path, size_t maxSamples, WAVEFORMATEXTENSIBLE* format,
                    std::vector<int32_t>* samples, std::string* warning, std::string* error);

}  // namespace host
