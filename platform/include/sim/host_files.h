// Host files the stand-in and the host program read and replace: inputs
// that must be regular files (a FIFO or a device would block or never
// end), and outputs written whole through a temporary file beside their
// target and renamed into place, so that a reader never sees half a file.
#pragma once

#include <string>

namespace sim {

// Opens path for reading without blocking (a FIFO with no writer would
// wait for ever) and keeps it only when it is a regular file or a link to
// one. The descriptor (close-on-exec, blocking again), or -1 with *error
// naming the path and why: "PATH is a directory", "cannot read PATH: it
// is a FIFO, not a regular file", or the system's reason.
int OpenRegularFile(const std::string& path, std::string* error);

// The folder that holds path: "." for a bare name, "/" for a file at the
// root.
std::string DirectoryOf(const std::string& path);

// The file an output path is written to: the path itself when it names a
// regular file or nothing, the final target of a chain of symbolic links
// (a dangling link's target is created). Anything else (a directory, a
// device, a FIFO, a socket) is refused with *error naming path.
bool ReplacementTarget(const std::string& path, std::string* target, std::string* error);

// A file being written in place of target: a new file beside it under a
// name no other process takes (".NAME.XXXXXXXX.tmp", created exclusively;
// NAME is the target's name, cut short where the whole would pass the
// folder's limit on a name) with the mode target has (0644 for a new
// one), renamed over target by Commit. Until then it is on the list
// RemoveTemporaries empties, and the destructor removes it.
class Replacement {
public:
    Replacement() = default;
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    // The temporary's descriptor (owned by the object until Commit or
    // Discard), or -1 with errno set.
    int Create(const std::string& target);
    int Fd() const { return m_Fd; }
    const std::string& Temporary() const { return m_Temp; }
    // Closes the descriptor and renames the temporary over target; false
    // with *error (the step and the system's reason) after removing it.
    // With kept given, a temporary that was closed whole and that only the
    // rename refused stays where it is, off the list, and *kept names it.
    bool Commit(std::string* error, std::string* kept = nullptr);
    // Closes and removes the temporary; nothing when there is none.
    void Discard();

private:
    // Takes the temporary off the list and out of this object's hands.
    void Forget();

    std::string m_Target, m_Temp;
    int m_Fd = -1;
    int m_Slot = -1;
};

// Removes every temporary of a live Replacement. Async-signal-safe: for a
// handler that ends the process at once.
void RemoveTemporaries();

}  // namespace sim
