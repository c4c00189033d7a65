// The host program run in the test's process as main runs it: its exit
// code, stdout and stderr.
#pragma once

// A suite that runs the host program belongs to the host set, which CI
// runs a second time as a user without root: only the host set's test
// program (e2e_host_tests, tests/e2e/CMakeLists.txt) defines this.
#ifndef E2E_HOST_SET
#error "tests/e2e/host_run.h runs the host program: put this source in e2e_host_tests (tests/e2e/CMakeLists.txt), the host set"
#endif

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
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

// Makes dir/registry.txt a link to an image holding text at a path so long
// (4090 bytes, folders of 200 characters) that a temporary beside it, by
// its path, would pass the system's limit on a path, though the image is
// read and its folder locked. Whether the link was made.
inline bool LinkToAnImageAtALongPath(const std::string& dir, const std::string& text) {
    const size_t length = PATH_MAX - 6;
    std::string relative;
    while (length - dir.size() - 1 - relative.size() > 255) {
        relative += std::string(200, 'd') + "/";
        mkdir((dir + "/" + relative).c_str(), 0755);
    }
    relative += std::string(length - dir.size() - 1 - relative.size(), 'r');
    std::ofstream(dir + "/" + relative) << text;
    return symlink(relative.c_str(), (dir + "/registry.txt").c_str()) == 0;
}

// Makes dir/registry.txt a link into a "folder" that is a regular file
// (dir/file.txt): no image can be read or written there, by any user,
// root too. Whether the link was made.
inline bool LinkIntoAFileAsAFolder(const std::string& dir) {
    std::ofstream(dir + "/file.txt") << "not a folder";
    return symlink("file.txt/registry.txt", (dir + "/registry.txt").c_str()) == 0;
}

}  // namespace e2etest
