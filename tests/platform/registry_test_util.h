// Shared fixture and helpers of the registry tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "nt/zw.h"
#include "sim/pool.h"
#include "sim/registry.h"
#include "sim/strings.h"
#include "temp_dir_util.h"

namespace regtest {

// Starts every test with a fresh registry and ends it with no key handle
// open and no pool block leaked.
class RegistryTest : public ::testing::Test {
protected:
    // The registry is reset before the pool count is read, so any blocks the reset itself leaves
    // allocated are part of the baseline rather than reported as a leak.
    void SetUp() override {
        sim::RegistryReset();
        baseline_ = sim::PoolLiveBlocks();
    }
    void TearDown() override {
        sim::PoolClearFailures();
        EXPECT_EQ(sim::RegistryOpenKeyCount(), 0u);
        // The leak report is built and streamed only when the live block count differs from the
        // count taken in SetUp.
        EXPECT_EQ(sim::PoolLiveBlocks(), baseline_) << sim::PoolLeakReport();
        // Resetting again at the end keeps this test's keys out of whatever runs next in the
        // process.
        sim::RegistryReset();
    }

    // The counted string in `name` backs `oa`, so it must outlive the ZwCreateKey call; it does,
    // being destroyed only when Create returns. A null `root` makes `path` absolute, and
    // `disposition` may stay null.
    static NTSTATUS Create(const std::u16string& path, HANDLE* key, ACCESS_MASK access = KEY_ALL_ACCESS,
                           HANDLE root = nullptr, ULONG attributes = OBJ_CASE_INSENSITIVE, ULONG options = 0,
                           ULONG* disposition = nullptr) {
        sim::UString name(path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, name.get(), attributes, root, nullptr);
        return ZwCreateKey(key, access, &oa, 0, nullptr, options, disposition);
    }

    static NTSTATUS Open(const std::u16string& path, HANDLE* key, ACCESS_MASK access = KEY_ALL_ACCESS,
                         HANDLE root = nullptr, ULONG attributes = OBJ_CASE_INSENSITIVE) {
        sim::UString name(path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, name.get(), attributes, root, nullptr);
        return ZwOpenKey(key, access, &oa);
    }

    static NTSTATUS Set(HANDLE key, const std::u16string& name, ULONG type, const void* data, ULONG size) {
        sim::UString valueName(name);
        // ZwSetValueKey takes its data as a non-const pointer, hence the cast; the title index is
        // always 0.
        return ZwSetValueKey(key, valueName.get(), 0, type, const_cast<void*>(data), size);
    }

    // The caller's buffer and length pass straight through; `result` receives the size
    // ZwQueryValueKey reports.
    static NTSTATUS Query(HANDLE key, const std::u16string& name, KEY_VALUE_INFORMATION_CLASS cls, void* out,
                          ULONG length, ULONG* result) {
        sim::UString valueName(name);
        return ZwQueryValueKey(key, valueName.get(), cls, out, length, result);
    }

    // A scratch file path unique to the running test.
    static std::string TempPath(const std::string& suffix) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name() + "_" + suffix;
        // Value-parameterised test names such as "Prefix/Suite" and "Test/0" contain '/', which
        // would otherwise turn the name into subdirectories.
        for (char& c : name)
            if (c == '/') c = '_';
        return (testtmp::ProcessDir() / name).string();
    }

    int64_t baseline_ = 0;
};

// A file's bytes ("" when it cannot be read), and a file made of text.
inline std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
inline void WriteFileText(const std::string& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement; binary mode writes
    // `text` byte for byte.
    std::ofstream(path, std::ios::binary) << text;
}

constexpr char16_t kSoftware[] = u"\\Registry\\Machine\\SOFTWARE";

}  // namespace regtest
