/*
 * Support code for the end-to-end tests. It reads a file whole, picks and clears a folder for each
 * test under the work folder, lists descriptor files and names parameterized tests after them,
 * makes 16-bit samples that are never zero, and gives a plugged device new ids. TestDirectory only
 * removes its folder, so a caller creates it before writing there.
 */
#include "tests/e2e/e2e_fixture.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace e2etest {

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string WorkDirectory() {
    const char* root = std::getenv("E2E_WORK_ROOT");
    if (root == nullptr || *root == 0) return E2E_WORK_DIR;
    // Only the last name of E2E_WORK_DIR is kept: with E2E_WORK_DIR ending in /e2e and
    // E2E_WORK_ROOT set to /tmp/r, the result is /tmp/r/e2e.
    return std::string(root) + "/" + std::filesystem::path(E2E_WORK_DIR).filename().string();
}

std::string TestDirectory(const std::string& name) {
    // This needs a running test, whose suite and test names make the folder unique to it.
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string leaf = std::string(info->test_suite_name()) + "." + info->name() + "." + name;
    // Parameterized names hold '/', as in EffectsDevice/EffectsDevicePlayTest, so each '/' becomes
    // '_' and the leaf stays one path component.
    for (char& c : leaf)
        if (c == '/') c = '_';
    const std::string dir = WorkDirectory() + "/" + leaf;
    const std::string command = "rm -rf '" + dir + "'";
    // A failing command only records a test failure; the path is still returned.
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cannot clear " << dir;
    return dir;
}

std::vector<std::string> DescriptorFiles(const std::string& sourceDir) {
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    for (const char* dir : {"tests/fixtures", "tests/e2e/devices"}) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(fs::path(sourceDir) / dir, error), end; !error && it != end;
             it.increment(error)) {
            if (!it->is_regular_file()) continue;
            std::ifstream in(it->path());
            std::string line;
            bool device = false;
            while (!device && std::getline(in, line)) device = line.rfind("device:", 0) == 0;
            if (device) files.push_back(fs::relative(it->path(), sourceDir).generic_string());
        }
    }
    // Sorting fixes the order of the list, which directory iteration leaves unspecified.
    std::sort(files.begin(), files.end());
    return files;
}

std::string FileTestName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    for (char& c : name)
        if (!std::isalnum((unsigned char)c)) c = '_';
    return name;
}

std::vector<uint8_t> NonSilentRamp(uint64_t frames, unsigned channels) {
    std::vector<uint8_t> bytes(frames * 2 * channels);
    for (uint64_t i = 0; i < frames * channels; ++i) {
        // The modulo and the added 1 keep each value in 1 to 65535, so no sample is zero; the
        // value is stored low byte first.
        const uint16_t v = (uint16_t)(1 + (i * 2654435761u >> 7) % 65535);
        bytes[2 * i] = (uint8_t)v;
        bytes[2 * i + 1] = (uint8_t)(v >> 8);
    }
    return bytes;
}

void SetUpRemapDevice(host::HostSession& session, USHORT vendor, USHORT product, bool chipId) {
    auto& d = session.Device();
    {
        // The ids of the device descriptor (bytes 8 to 11).
        auto lock = d.lock();
        // descriptors() is const, so the cast lets the ids be written in place while the lock is
        // held.
        auto& device = const_cast<simusb::DescriptorSet&>(d.descriptors()).device;
        device[8] = (uint8_t)vendor;
        device[9] = (uint8_t)(vendor >> 8);
        device[10] = (uint8_t)product;
        device[11] = (uint8_t)(product >> 8);
    }
    d.SetVendorAnswer(0xC3, 0x81, 0, 9, {(uint8_t)(chipId ? 0x9F : 0)});
    d.SetVendorAnswer(0xC3, 0x81, 0, 8, {(uint8_t)(chipId ? 0x03 : 0)});
}

}  // namespace e2etest
