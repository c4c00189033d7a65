// uachost: the driver in the stand-in against a simulated USB audio device
// (see host_cli.h for the command line and the exit status).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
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

}  // namespace

int main(int argc, char** argv) {
    host::InstallStopHandlers();
    std::vector<std::string> args(argv + 1, argv + argc);
    CheckedStdout checked;
    std::ostream out(&checked);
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
    std::cerr.tie(nullptr);  // out ends here; the exit flushes std::cerr
    return code;
}
