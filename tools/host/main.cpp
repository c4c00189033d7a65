// uachost: the driver in the stand-in against a simulated USB audio device
// (see host_cli.h for the command line and the exit status).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

#include "tools/host/host_cli.h"

namespace {

// Standard output through stdio (its buffering as before), keeping the
// first error of a write or flush with the system's reason.
class CheckedStdout : public std::streambuf {
public:
    // The first error, or 0.
    int Error() {
        sync();
        return m_Error;
    }

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof() && std::fputc(c, stdout) == EOF) Failed();
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* text, std::streamsize n) override {
        if (std::fwrite(text, 1, (size_t)n, stdout) != (size_t)n) Failed();
        return n;
    }
    // A failure so far fails the stream's flush (badbit), so that a
    // command can tell that its lines were lost.
    int sync() override {
        if (std::fflush(stdout) != 0) Failed();
        return m_Error != 0 ? -1 : 0;
    }

private:
    void Failed() {
        if (m_Error == 0) m_Error = errno != 0 ? errno : EIO;
    }
    int m_Error = 0;
};

// Standard error in whole lines, each written with one write(2): a line
// of the stop, which comes from another thread or a signal handler at any
// moment, falls between two lines, never inside one. What follows the
// last newline goes out at the end (Finish). Threads may share it.
class WholeLines : public std::streambuf {
public:
    void Finish() {
        std::lock_guard<std::mutex> hold(m_Lock);
        Write(m_Held.size());
    }

protected:
    int_type overflow(int_type c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Held.push_back((char)c);
        if (c == '\n') Write(m_Held.size());
        return c;
    }
    std::streamsize xsputn(const char* text, std::streamsize n) override {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Held.append(text, (size_t)n);
        const size_t end = m_Held.rfind('\n');
        if (end != std::string::npos) Write(end + 1);
        return n;
    }

private:
    // Writes the first bytes held; an error (stderr closed) drops them.
    void Write(size_t bytes) {
        for (size_t done = 0; done < bytes;) {
            const ssize_t n = write(STDERR_FILENO, m_Held.data() + done, bytes - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += (size_t)n;
        }
        m_Held.erase(0, bytes);
    }
    std::mutex m_Lock;  // guards m_Held
    std::string m_Held;
};

}  // namespace

int main(int argc, char** argv) {
    host::InstallStopHandlers();
    std::vector<std::string> args(argv + 1, argv + argc);
    CheckedStdout checked;
    std::ostream out(&checked);
    WholeLines lines;
    std::streambuf* const stderrBuffer = std::cerr.rdbuf(&lines);
    // stderr's lines come after what was written to stdout before them.
    std::cerr.tie(&out);
    int code = host::RunHost(args, out, std::cerr);
    // Output that did not reach its file fails the run as the shell's own
    // tools do; a reader that went away (a closed pipe) only drops it.
    const int error = checked.Error();
    if (error != 0 && error != EPIPE) {
        std::cerr << "uachost: cannot write standard output: " << std::strerror(error) << "\n";
        if (code == host::kExitOk) code = host::kExitBadInput;
    }
    std::cerr.tie(nullptr);  // out ends here
    lines.Finish();
    std::cerr.rdbuf(stderrBuffer);
    return code;
}
