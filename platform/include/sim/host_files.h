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
// one), renamed over target by Commit. The folder is opened once, and the
// temporary is made, renamed and removed only through that descriptor:
// a path the system takes is written however long the temporary's own
// would be, and a folder moved during the write still gets the take (or
// loses its temporary to RemoveTemporaries). Until Commit the temporary
// is on the list RemoveTemporaries empties, and the destructor removes it.
class Replacement {
public:
    Replacement() = default;
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    // The temporary's descriptor (owned by the object until Commit or
    // Discard), or -1 with errno set (the folder's reason where it cannot
    // be opened).
    int Create(const std::string& target);
    int Fd() const { return m_Fd; }
    // The temporary's path as target names its folder.
    std::string Temporary() const { return m_Prefix + m_TempName; }
    // Closes the descriptor and renames the temporary over target; false
    // with *error (the step and the system's reason) after removing it.
    // A folder that is no longer at target's path (moved, or moved and
    // replaced) gets the take under target's name only where no file of
    // that name is there: *error says so, and *kept names the file by
    // the folder's path now. With kept given, a temporary that was closed
    // whole and that only the rename refused stays where it is, off the
    // list, and *kept names it the same way.
    bool Commit(std::string* error, std::string* kept = nullptr);
    // Closes and removes the temporary; nothing when there is none.
    void Discard();

private:
    // Takes the temporary off the list and out of this object's hands,
    // and closes the folder.
    void Forget();
    // Whether the folder at m_Prefix is still the one opened.
    bool FolderInPlace() const;
    // The folder's path now: m_Prefix while in place, else the path the
    // system gives its descriptor, else a phrase naming its first path.
    // name is put in it ("DIR/NAME").
    std::string PathNow(const std::string& name) const;

    std::string m_Target;    // as given
    std::string m_Prefix;    // target's folder as given, with its '/' ("" for a bare name)
    std::string m_Name;      // target's name in its folder
    std::string m_TempName;  // the temporary's name in the same folder
    int m_Dir = -1;          // the folder (O_PATH)
    int m_Fd = -1;
    int m_Slot = -1;
};

// Removes every temporary of a live Replacement (through its folder's
// descriptor, wherever the folder is now). Async-signal-safe: for a
// handler that ends the process at once.
void RemoveTemporaries();

}  // namespace sim
