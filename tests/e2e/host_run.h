// The host program run in the test's process as main runs it: its exit
// code, stdout and stderr.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "tools/host/host_cli.h"

namespace e2etest {

struct HostRun {
    int code;
    std::string out, err;
};

inline HostRun RunUachost(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int code = host::RunHost(args, out, err);
    return {code, out.str(), err.str()};
}

inline std::string Describe(const HostRun& r) {
    return "exit " + std::to_string(r.code) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

}  // namespace e2etest
