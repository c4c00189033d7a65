// Registry calls: paths, case, dispositions, the query size protocol,
// enumeration, deletion and access rights on handles.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nt/ke.h"
#include "registry_test_util.h"
#include "sim/executor.h"
#include "tests/support/kernel_test.h"

namespace {

using regtest::kSoftware;
using regtest::RegistryTest;

// ---------------------------------------------------------------------------
// ZwQueryValueKey size protocol, one row per class and buffer length.
// The value is "Level" (10 name bytes), REG_BINARY with 6 data bytes:
// Basic needs 12 + 10 = 22, Partial 12 + 6 = 18, Full 20 + 10 padded to
// 32, + 6 = 38.
// ---------------------------------------------------------------------------
struct QueryCase {
    // Each row gives the information class, the buffer length passed to the query and the status
    // it must return.
    const char* name;
    KEY_VALUE_INFORMATION_CLASS cls;
    ULONG length;
    NTSTATUS status;
};

// Lets the test output name a case by its row name instead of printing bytes.
std::ostream& operator<<(std::ostream& os, const QueryCase& c) { return os << c.name; }

// The result length expected for every row, whatever the status. It is the full size from the
// table above: 22 for Basic, 18 for Partial, 38 for Full.
ULONG Required(KEY_VALUE_INFORMATION_CLASS cls) {
    return cls == KeyValueBasicInformation ? 22 : cls == KeyValuePartialInformation ? 18 : 38;
}

// The size of the fixed header. Full has TitleIndex, Type, DataOffset, DataLength and NameLength,
// five ULONGs, 20 bytes. Basic and Partial each have three ULONGs, 12 bytes.
ULONG Fixed(KEY_VALUE_INFORMATION_CLASS cls) { return cls == KeyValueFullInformation ? 20 : 12; }

// A length below the fixed header gives STATUS_BUFFER_TOO_SMALL. A length that holds the header
// but not the rest gives STATUS_BUFFER_OVERFLOW. A length of the full size or more succeeds. For
// example, Partial with 17 bytes is one short of 18.
const QueryCase kQueryCases[] = {
    {"PartialZero", KeyValuePartialInformation, 0, STATUS_BUFFER_TOO_SMALL},
    {"PartialBelowHeader", KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL},
    {"PartialHeaderOnly", KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW},
    {"PartialOneShort", KeyValuePartialInformation, 17, STATUS_BUFFER_OVERFLOW},
    {"PartialExact", KeyValuePartialInformation, 18, STATUS_SUCCESS},
    {"PartialLarge", KeyValuePartialInformation, 40, STATUS_SUCCESS},
    {"BasicBelowHeader", KeyValueBasicInformation, 11, STATUS_BUFFER_TOO_SMALL},
    {"BasicHeaderOnly", KeyValueBasicInformation, 12, STATUS_BUFFER_OVERFLOW},
    {"BasicExact", KeyValueBasicInformation, 22, STATUS_SUCCESS},
    {"FullBelowHeader", KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL},
    {"FullHeaderOnly", KeyValueFullInformation, 20, STATUS_BUFFER_OVERFLOW},
    {"FullOneShort", KeyValueFullInformation, 37, STATUS_BUFFER_OVERFLOW},
    {"FullExact", KeyValueFullInformation, 38, STATUS_SUCCESS},
};

class QueryValueProtocol : public RegistryTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryValueProtocol, StatusResultLengthAndBytes) {
    const QueryCase& c = GetParam();
    const UCHAR data[6] = {1, 2, 3, 4, 5, 6};
    HANDLE key;
    ASSERT_EQ(Create(std::u16string(kSoftware) + u"\\Vendor", &key), STATUS_SUCCESS);
    ASSERT_EQ(Set(key, u"Level", REG_BINARY, data, sizeof(data)), STATUS_SUCCESS);

    constexpr UCHAR kFill = 0xA5;
    // The buffer has at least length + 1 bytes, so the byte just past the length can be checked.
    // It has at least 64, so the five-ULONG header read and the Full data at 32 + 6 stay in
    // bounds. Every byte starts as kFill, to show which ones were written.
    std::vector<UCHAR> buffer(std::max<size_t>(c.length + 1, 64), kFill);
    ULONG result = 0;
    EXPECT_EQ(Query(key, u"Level", c.cls, buffer.data(), c.length, &result), c.status);
    // The required size is reported on the failing statuses too, which is how a caller sizes a
    // second call.
    EXPECT_EQ(result, Required(c.cls));
    EXPECT_EQ(buffer[c.length], kFill) << "wrote past the length";
    // Five ULONGs cover the whole 20-byte Full header. For the 12-byte headers, the later words
    // are data, name or fill.
    ULONG header[5];
    memcpy(header, buffer.data(), sizeof(header));
    if (c.status == STATUS_BUFFER_TOO_SMALL) {
        // Below the header nothing is written at all, not even the first byte.
        EXPECT_EQ(buffer[0], kFill) << "nothing is written below the header";
    } else {
        // Type is the second ULONG in all three layouts.
        EXPECT_EQ(header[1], ULONG(REG_BINARY));
        if (c.cls == KeyValuePartialInformation) {
            // In the Partial layout the third ULONG is DataLength.
            EXPECT_EQ(header[2], 6u);
        }
        if (c.cls == KeyValueFullInformation) {
            // In the Full layout the third ULONG is DataOffset and the fourth is DataLength.
            EXPECT_EQ(header[3], 6u);
        }
        if (c.status == STATUS_BUFFER_OVERFLOW) {
            // On overflow only the fixed header is filled, and the first byte after it still holds
            // kFill.
            EXPECT_EQ(buffer[Fixed(c.cls)], kFill) << "header only";
        }
    }
    if (c.status == STATUS_SUCCESS && c.cls == KeyValuePartialInformation) {
        // Partial data follows its 12-byte header directly.
        EXPECT_EQ(memcmp(buffer.data() + 12, data, 6), 0);
    }
    if (c.status == STATUS_SUCCESS && c.cls == KeyValueFullInformation) {
        // The name takes bytes 20 to 30 (5 UTF-16 units), and the data offset is rounded up from
        // 30 to 32.
        EXPECT_EQ(header[2], 32u);  // DataOffset
        EXPECT_EQ(memcmp(buffer.data() + 32, data, 6), 0);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer.data() + 20), 5), u"Level");
    }
    ZwClose(key);
}

INSTANTIATE_TEST_SUITE_P(Registry, QueryValueProtocol, ::testing::ValuesIn(kQueryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryTest, MissingValueAndBadArgumentsGiveClearStatuses) {
    HANDLE key;
    ASSERT_EQ(Create(std::u16string(kSoftware) + u"\\Vendor", &key), STATUS_SUCCESS);
    UCHAR buffer[32];
    ULONG result = 0;
    EXPECT_EQ(Query(key, u"Missing", KeyValuePartialInformation, buffer, sizeof(buffer), &result),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Query(nullptr, u"X", KeyValuePartialInformation, buffer, sizeof(buffer), &result),
              STATUS_INVALID_HANDLE);
    ULONG one = 1;
    ASSERT_EQ(Set(key, u"X", REG_DWORD, &one, 4), STATUS_SUCCESS);
    // X is stored first so the name lookup succeeds and the call fails on the class, which is not
    // a value information class.
    EXPECT_EQ(Query(key, u"X", static_cast<KEY_VALUE_INFORMATION_CLASS>(9), buffer, sizeof(buffer), &result),
              STATUS_INVALID_INFO_CLASS);
    // A null result-length pointer is refused even though the buffer is large enough.
    EXPECT_EQ(Query(key, u"X", KeyValuePartialInformation, buffer, sizeof(buffer), nullptr),
              STATUS_INVALID_PARAMETER);
    // Length 3 is an odd byte count, which no UTF-16 name can have, so the value name is refused.
    UNICODE_STRING odd{3, 4, const_cast<PWSTR>(u"XY")};
    EXPECT_EQ(ZwSetValueKey(key, &odd, 0, REG_DWORD, &one, 4), STATUS_INVALID_PARAMETER);
    ZwClose(key);
}

TEST_F(RegistryTest, QueryKeySizedByAFirstCall) {
    HANDLE key;
    ASSERT_EQ(Create(std::u16string(kSoftware) + u"\\0003", &key), STATUS_SUCCESS);
    ULONG needed = 0;
    // A null buffer with length 0 is the usual first call: it fails but reports the size needed.
    EXPECT_EQ(ZwQueryKey(key, KeyBasicInformation, nullptr, 0, &needed), STATUS_BUFFER_TOO_SMALL);
    // The 16 bytes are LastWriteTime (8), TitleIndex (4) and NameLength (4). The 8 are "0003",
    // four UTF-16 units of 2 bytes.
    EXPECT_EQ(needed, 16u + 8u);
    std::vector<UCHAR> buffer(needed);
    ULONG result = 0;
    ASSERT_EQ(ZwQueryKey(key, KeyBasicInformation, buffer.data(), needed, &result), STATUS_SUCCESS);
    auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer.data());
    // Basic information names only the leaf key.
    EXPECT_EQ(std::u16string(info->Name, info->NameLength / 2), u"0003");

    std::vector<UCHAR> name(200);
    ASSERT_EQ(ZwQueryKey(key, KeyNameInformation, name.data(), 200, &result), STATUS_SUCCESS);
    auto* full = reinterpret_cast<KEY_NAME_INFORMATION*>(name.data());
    // The full name spells the root keys in upper case, while the leaf keeps the spelling it was
    // created with.
    EXPECT_EQ(std::u16string(full->Name, full->NameLength / 2), u"\\REGISTRY\\MACHINE\\SOFTWARE\\0003");
    ZwClose(key);
}

TEST_F(RegistryTest, FullInformationCountsSubkeysAndValues) {
    HANDLE key, sub;
    ASSERT_EQ(Create(std::u16string(kSoftware) + u"\\Vendor", &key), STATUS_SUCCESS);
    ASSERT_EQ(Create(u"LongerName", &sub, KEY_ALL_ACCESS, key), STATUS_SUCCESS);
    ZwClose(sub);
    UCHAR blob[7] = {};
    ASSERT_EQ(Set(key, u"A", REG_BINARY, blob, 7), STATUS_SUCCESS);
    ASSERT_EQ(Set(key, u"Bcd", REG_BINARY, blob, 2), STATUS_SUCCESS);
    KEY_FULL_INFORMATION info;
    ULONG result = 0;
    ASSERT_EQ(ZwQueryKey(key, KeyFullInformation, &info, sizeof(info), &result), STATUS_SUCCESS);
    // The 44 bytes are the fixed fields with no class name stored. MaxNameLen 20 is "LongerName",
    // 10 units of 2 bytes. MaxValueNameLen 6 is "Bcd", and MaxValueDataLen 7 is A's blob.
    EXPECT_EQ(result, 44u);
    EXPECT_EQ(info.SubKeys, 1u);
    EXPECT_EQ(info.MaxNameLen, 20u);
    EXPECT_EQ(info.Values, 2u);
    EXPECT_EQ(info.MaxValueNameLen, 6u);
    EXPECT_EQ(info.MaxValueDataLen, 7u);
    ZwClose(key);
}

TEST_F(RegistryTest, NamesMatchWithoutCaseAndKeepTheirFirstSpelling) {
    HANDLE key, again;
    ASSERT_EQ(Create(std::u16string(kSoftware) + u"\\Vendor", &key), STATUS_SUCCESS);
    // The path in mixed case opens the same key as a second handle.
    ASSERT_EQ(Open(u"\\registry\\MACHINE\\software\\vENDOR", &again), STATUS_SUCCESS);
    ULONG v1 = 1, v2 = 2;
    ASSERT_EQ(Set(key, u"Volume", REG_DWORD, &v1, 4), STATUS_SUCCESS);
    // Writing "VOLUME" through the other handle replaces the value rather than adding a second
    // one.
    ASSERT_EQ(Set(again, u"VOLUME", REG_DWORD, &v2, 4), STATUS_SUCCESS);
    // The stored name keeps its first spelling, "Volume", although the key is looked up as
    // "VENDOR".
    EXPECT_EQ(sim::RegistryValueNames(std::u16string(kSoftware) + u"\\VENDOR"), std::vector<std::u16string>{u"Volume"});
    KEY_VALUE_PARTIAL_INFORMATION info;
    ULONG result;
    ASSERT_EQ(Query(key, u"volume", KeyValuePartialInformation, &info, sizeof(info), &result), STATUS_SUCCESS);
    EXPECT_EQ(*reinterpret_cast<ULONG*>(info.Data), 2u);
    // The subkey is listed as first created, "Vendor", not as later opened, "vENDOR".
    EXPECT_EQ(sim::RegistrySubkeys(kSoftware), std::vector<std::u16string>{u"Vendor"});
    ZwClose(again);
    ZwClose(key);
}

struct PathCase {
    const char* name;
    const char16_t* path;
    bool relative;  // relative to "\Registry\Machine\SOFTWARE"
    NTSTATUS openStatus;
    NTSTATUS createStatus;
};

std::ostream& operator<<(std::ostream& os, const PathCase& c) { return os << c.name; }

class PathResolution : public RegistryTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathResolution, OpenAndCreate) {
    const PathCase& c = GetParam();
    // Vendor\Existing exists in every case, so Vendor is a present parent while Nope is a missing
    // one.
    ASSERT_EQ(sim::RegistryCreateKey(std::u16string(kSoftware) + u"\\Vendor\\Existing"), STATUS_SUCCESS);
    HANDLE root = nullptr;
    // Relative rows resolve against a handle to SOFTWARE. A null root means the path must be
    // absolute.
    if (c.relative) {
        ASSERT_EQ(Open(kSoftware, &root), STATUS_SUCCESS);
    }
    HANDLE key = nullptr;
    EXPECT_EQ(Open(c.path, &key, KEY_READ, root), c.openStatus);
    // Only handles that were actually opened are closed.
    if (NT_SUCCESS(c.openStatus)) ZwClose(key);
    EXPECT_EQ(Create(c.path, &key, KEY_READ, root), c.createStatus);
    if (NT_SUCCESS(c.createStatus)) ZwClose(key);
    if (root) ZwClose(root);
}

// Open needs every name on the path to exist, while Create makes only the last one, so a missing
// parent fails both. Doubled or trailing backslashes make an empty name, which is invalid. An
// empty relative path reopens the root. A relative path may not start with a backslash.
const PathCase kPathCases[] = {
    {"AbsoluteExisting", u"\\Registry\\Machine\\SOFTWARE\\Vendor\\Existing", false, STATUS_SUCCESS, STATUS_SUCCESS},
    {"AbsoluteNewLeaf", u"\\Registry\\Machine\\SOFTWARE\\Vendor\\New", false, STATUS_OBJECT_NAME_NOT_FOUND,
     STATUS_SUCCESS},
    {"AbsoluteMissingParent", u"\\Registry\\Machine\\SOFTWARE\\Nope\\New", false, STATUS_OBJECT_NAME_NOT_FOUND,
     STATUS_OBJECT_NAME_NOT_FOUND},
    {"RegistryRoot", u"\\Registry", false, STATUS_SUCCESS, STATUS_SUCCESS},
    {"OutsideRegistry", u"\\Device\\Foo", false, STATUS_OBJECT_PATH_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND},
    {"NoLeadingBackslash", u"Registry\\Machine", false, STATUS_OBJECT_PATH_SYNTAX_BAD,
     STATUS_OBJECT_PATH_SYNTAX_BAD},
    {"DoubledBackslash", u"\\Registry\\\\Machine", false, STATUS_OBJECT_NAME_INVALID, STATUS_OBJECT_NAME_INVALID},
    {"TrailingBackslash", u"\\Registry\\Machine\\", false, STATUS_OBJECT_NAME_INVALID, STATUS_OBJECT_NAME_INVALID},
    {"RelativeExisting", u"Vendor\\Existing", true, STATUS_SUCCESS, STATUS_SUCCESS},
    {"RelativeNew", u"Vendor\\New", true, STATUS_OBJECT_NAME_NOT_FOUND, STATUS_SUCCESS},
    {"RelativeEmptyReopensRoot", u"", true, STATUS_SUCCESS, STATUS_SUCCESS},
    {"RelativeWithLeadingBackslash", u"\\Vendor", true, STATUS_OBJECT_PATH_SYNTAX_BAD,
     STATUS_OBJECT_PATH_SYNTAX_BAD},
};

INSTANTIATE_TEST_SUITE_P(Registry, PathResolution, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryTest, CreateReportsItsDisposition) {
    HANDLE key;
    ULONG disposition = 0;
    // A first create of the key reports that it was made.
    ASSERT_EQ(Create(std::u16string(kSoftware) + u"\\Settings", &key, KEY_ALL_ACCESS, nullptr,
                     OBJ_CASE_INSENSITIVE, REG_OPTION_NON_VOLATILE, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    ZwClose(key);
    // A second create of the same key, spelled in other case, opens the existing key.
    ASSERT_EQ(Create(std::u16string(kSoftware) + u"\\SETTINGS", &key, KEY_ALL_ACCESS, nullptr,
                     OBJ_CASE_INSENSITIVE, 0, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
    HANDLE child;
    // A create with REG_OPTION_CREATE_LINK is refused with STATUS_INVALID_PARAMETER.
    EXPECT_EQ(Create(u"Sub", &child, KEY_ALL_ACCESS, key, OBJ_CASE_INSENSITIVE, REG_OPTION_CREATE_LINK),
              STATUS_INVALID_PARAMETER);
    ZwClose(key);
}

TEST_F(RegistryTest, VolatileKeysTakeOnlyVolatileChildren) {
    HANDLE key, child;
    ASSERT_EQ(Create(std::u16string(kSoftware) + u"\\Run", &key, KEY_ALL_ACCESS, nullptr, OBJ_CASE_INSENSITIVE,
                     REG_OPTION_VOLATILE),
              STATUS_SUCCESS);
    // A child created without REG_OPTION_VOLATILE under a volatile key is refused, and only a
    // volatile child is accepted.
    EXPECT_EQ(Create(u"Stable", &child, KEY_ALL_ACCESS, key), STATUS_CHILD_MUST_BE_VOLATILE);
    ASSERT_EQ(Create(u"Temp", &child, KEY_ALL_ACCESS, key, OBJ_CASE_INSENSITIVE, REG_OPTION_VOLATILE),
              STATUS_SUCCESS);
    ZwClose(child);
    ZwClose(key);
}

TEST_F(RegistryTest, EnumerationOrderAndEnd) {
    HANDLE key, sub;
    ASSERT_EQ(Create(std::u16string(kSoftware) + u"\\Vendor", &key), STATUS_SUCCESS);
    // The subkeys are created in the order beta, Alpha, GAMMA, which is neither sorted nor
    // case-consistent.
    for (const char16_t* name : {u"beta", u"Alpha", u"GAMMA"}) {
        ASSERT_EQ(Create(name, &sub, KEY_ALL_ACCESS, key), STATUS_SUCCESS);
        ZwClose(sub);
    }
    for (const char16_t* name : {u"Zed", u"Ann"}) ASSERT_EQ(Set(key, name, REG_NONE, nullptr, 0), STATUS_SUCCESS);

    std::vector<std::u16string> keys, values;
    UCHAR buffer[128];
    ULONG result;
    // Each loop counts up the index until the call stops succeeding. The 128-byte buffer fits
    // these short names.
    for (ULONG i = 0; ZwEnumerateKey(key, i, KeyBasicInformation, buffer, sizeof(buffer), &result) == STATUS_SUCCESS;
         ++i) {
        auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
        keys.emplace_back(info->Name, info->NameLength / 2);
    }
    for (ULONG i = 0;
         ZwEnumerateValueKey(key, i, KeyValueBasicInformation, buffer, sizeof(buffer), &result) == STATUS_SUCCESS;
         ++i) {
        auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
        values.emplace_back(info->Name, info->NameLength / 2);
    }
    // Subkeys come back sorted without regard to case, while values come back in creation order.
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"beta", u"GAMMA"}));
    EXPECT_EQ(values, (std::vector<std::u16string>{u"Zed", u"Ann"}));
    // An index equal to the count ends the enumeration with STATUS_NO_MORE_ENTRIES.
    EXPECT_EQ(ZwEnumerateKey(key, 3, KeyBasicInformation, buffer, sizeof(buffer), &result), STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(ZwEnumerateValueKey(key, 2, KeyValueBasicInformation, buffer, sizeof(buffer), &result),
              STATUS_NO_MORE_ENTRIES);
    ZwClose(key);
}

TEST_F(RegistryTest, DeleteKeysAndValues) {
    HANDLE parent, child, again;
    ASSERT_EQ(Create(std::u16string(kSoftware) + u"\\Vendor", &parent), STATUS_SUCCESS);
    ASSERT_EQ(Create(u"Child", &child, KEY_ALL_ACCESS, parent), STATUS_SUCCESS);
    ULONG one = 1;
    ASSERT_EQ(Set(child, u"V", REG_DWORD, &one, 4), STATUS_SUCCESS);
    sim::UString name(u"V");
    EXPECT_EQ(ZwDeleteValueKey(child, name.get()), STATUS_SUCCESS);
    // A second delete of the same value finds nothing.
    EXPECT_EQ(ZwDeleteValueKey(child, name.get()), STATUS_OBJECT_NAME_NOT_FOUND);

    // A key that still has a subkey cannot be deleted.
    EXPECT_EQ(ZwDeleteKey(parent), STATUS_CANNOT_DELETE);
    ASSERT_EQ(ZwDeleteKey(child), STATUS_SUCCESS);
    // The handle to the deleted key stays valid to close, but any write through it reports
    // STATUS_KEY_DELETED.
    EXPECT_EQ(Set(child, u"V", REG_DWORD, &one, 4), STATUS_KEY_DELETED);
    EXPECT_EQ(Open(u"Child", &again, KEY_READ, parent), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwClose(child), STATUS_SUCCESS);
    // With its only child gone, the parent can be deleted.
    EXPECT_EQ(ZwDeleteKey(parent), STATUS_SUCCESS);
    ZwClose(parent);

    HANDLE hive;
    ASSERT_EQ(Open(kSoftware, &hive), STATUS_SUCCESS);
    // The SOFTWARE key itself cannot be deleted.
    EXPECT_EQ(ZwDeleteKey(hive), STATUS_CANNOT_DELETE);
    ZwClose(hive);
}

// A unit stores one value per channel and control: a key of hundreds of
// values, found by name in any case, also after deletions and after the
// tree went back to a copy.
TEST_F(RegistryTest, ManyValuesAreFoundByNameAfterDeletionsAndARestore) {
    HANDLE key;
    ASSERT_EQ(Create(std::u16string(kSoftware) + u"\\Settings", &key), STATUS_SUCCESS);
    constexpr ULONG kCount = 300;
    // The upper-case spelling is used for deletes and lookups, so every match must go through case
    // folding.
    auto name = [](ULONG i, bool upper) {
        return sim::FromUtf8((upper ? "LEVEL" : "Level") + std::to_string(i));
    };
    for (ULONG i = 0; i < kCount; ++i) ASSERT_EQ(Set(key, name(i, false), REG_DWORD, &i, 4), STATUS_SUCCESS);
    // The copy holds all 300 values. It is restored at the end.
    std::shared_ptr<const sim::RegistryCopy> copy = sim::RegistryTakeCopy();
    // Every third value is deleted (0, 3, … 297), 100 in all, which leaves 200, that is kCount -
    // kCount / 3.
    for (ULONG i = 0; i < kCount; i += 3) {
        sim::UString deleted(name(i, true));
        ASSERT_EQ(ZwDeleteValueKey(key, deleted.get()), STATUS_SUCCESS);
    }
    auto expectValues = [&](HANDLE k, bool deletedGone) {
        for (ULONG i = 0; i < kCount; ++i) {
            // The buffer has room for a DWORD's data past the partial header.
            UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 4];
            ULONG result = 0;
            NTSTATUS status = Query(k, name(i, true), KeyValuePartialInformation, buffer, sizeof(buffer), &result);
            if (deletedGone && i % 3 == 0) {
                EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND) << i;
                continue;
            }
            ASSERT_EQ(status, STATUS_SUCCESS) << i;
            EXPECT_EQ(*reinterpret_cast<ULONG*>(reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer)->Data), i);
        }
    };
    expectValues(key, true);
    std::vector<std::u16string> names = sim::RegistryValueNames(std::u16string(kSoftware) + u"\\Settings");
    ASSERT_EQ(names.size(), kCount - kCount / 3);
    // Level0 was deleted because 0 % 3 == 0, so Level1 comes first. Level299 stays because 299 % 3
    // == 2.
    EXPECT_EQ(names.front(), u"Level1");  // creation order, deleted ones left out
    EXPECT_EQ(names.back(), u"Level299");
    ZwClose(key);

    // Restoring brings back the deleted values. The key is reopened by another spelling to check
    // that lookup still folds case after the restore.
    sim::RegistryRestoreCopy(*copy);
    ASSERT_EQ(Open(std::u16string(kSoftware) + u"\\SETTINGS", &key), STATUS_SUCCESS);
    expectValues(key, false);
    ZwClose(key);
}

// Paths of more names than the lookup keeps in place, and names outside
// ASCII, which fold through the platform's table.
TEST_F(RegistryTest, DeepPathsAndLatin1NamesResolve) {
    std::u16string deep(kSoftware);
    // Builds 24 names below SOFTWARE, Level0 to Level23.
    for (int i = 0; i < 24; ++i) deep += u"\\Level" + sim::FromUtf8(std::to_string(i));
    ASSERT_EQ(sim::RegistryCreateKey(deep), STATUS_SUCCESS);
    HANDLE key;
    ASSERT_EQ(Open(deep, &key), STATUS_SUCCESS);
    ZwClose(key);
    std::u16string upper = deep;
    // Only ASCII letters are raised, including those of the SOFTWARE prefix.
    for (auto& c : upper)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    ASSERT_EQ(Open(upper, &key), STATUS_SUCCESS);
    ZwClose(key);
    // The deepest key is Level23, so one name more is not found.
    EXPECT_EQ(Open(deep + u"\\Level24", &key), STATUS_OBJECT_NAME_NOT_FOUND);

    // ä and Ä fold to the same name, but plain A does not match either.
    ASSERT_EQ(Create(std::u16string(kSoftware) + u"\\\u00e4rger", &key), STATUS_SUCCESS);
    ZwClose(key);
    ASSERT_EQ(Open(std::u16string(kSoftware) + u"\\\u00c4RGER", &key), STATUS_SUCCESS);
    ZwClose(key);
    EXPECT_EQ(Open(std::u16string(kSoftware) + u"\\ARGER", &key), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, ResetInvalidatesOpenHandles) {
    HANDLE key;
    ASSERT_EQ(Create(std::u16string(kSoftware) + u"\\Vendor", &key), STATUS_SUCCESS);
    // A reset drops the whole tree, and a handle opened before it reports STATUS_KEY_DELETED
    // afterwards.
    sim::RegistryReset();
    ULONG result;
    EXPECT_EQ(ZwQueryKey(key, KeyBasicInformation, nullptr, 0, &result), STATUS_KEY_DELETED);
    EXPECT_FALSE(sim::RegistryKeyExists(std::u16string(kSoftware) + u"\\Vendor"));
    ZwClose(key);
}

// ---------------------------------------------------------------------------
// Access rights recorded on handles.
// ---------------------------------------------------------------------------
TEST_F(RegistryTest, WritesThroughAReadOnlyHandleAreDenied) {
    ASSERT_EQ(sim::RegistrySetDword(std::u16string(kSoftware) + u"\\Settings", u"Old", 7), STATUS_SUCCESS);
    HANDLE readOnly, child;
    // A handle with only KEY_QUERY_VALUE is denied every write, and the checks below show that the
    // tree did not change.
    ASSERT_EQ(Open(std::u16string(kSoftware) + u"\\Settings", &readOnly, KEY_QUERY_VALUE), STATUS_SUCCESS);
    ULONG one = 1;
    sim::UString old(u"Old");
    EXPECT_EQ(Set(readOnly, u"New", REG_DWORD, &one, 4), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwDeleteValueKey(readOnly, old.get()), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwDeleteKey(readOnly), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Create(u"Sub", &child, KEY_ALL_ACCESS, readOnly), STATUS_ACCESS_DENIED);
    EXPECT_FALSE(sim::RegistryGetValue(std::u16string(kSoftware) + u"\\Settings", u"New").has_value());
    EXPECT_FALSE(sim::RegistryKeyExists(std::u16string(kSoftware) + u"\\Settings\\Sub"));
    KEY_VALUE_PARTIAL_INFORMATION info;
    ULONG result;
    EXPECT_EQ(Query(readOnly, u"Old", KeyValuePartialInformation, &info, sizeof(info), &result), STATUS_SUCCESS);
    ZwClose(readOnly);

    HANDLE writeOnly;
    // KEY_SET_VALUE alone allows a set but not a query.
    ASSERT_EQ(Open(std::u16string(kSoftware) + u"\\Settings", &writeOnly, KEY_SET_VALUE), STATUS_SUCCESS);
    EXPECT_EQ(Query(writeOnly, u"Old", KeyValuePartialInformation, &info, sizeof(info), &result),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(Set(writeOnly, u"New", REG_DWORD, &one, 4), STATUS_SUCCESS);
    ZwClose(writeOnly);

    HANDLE generic;
    // GENERIC_READ grants query rights but not set rights.
    ASSERT_EQ(Open(std::u16string(kSoftware) + u"\\Settings", &generic, GENERIC_READ), STATUS_SUCCESS);
    EXPECT_EQ(Query(generic, u"Old", KeyValuePartialInformation, &info, sizeof(info), &result), STATUS_SUCCESS);
    EXPECT_EQ(Set(generic, u"New", REG_DWORD, &one, 4), STATUS_ACCESS_DENIED);
    ZwClose(generic);
}

TEST_F(RegistryTest, KernelHandlesAreNotLimitedByTheirAccessMask) {
    HANDLE key, child;
    // With OBJ_KERNEL_HANDLE, the KEY_QUERY_VALUE mask stops neither the set nor the child create
    // below.
    ASSERT_EQ(Create(std::u16string(kSoftware) + u"\\Settings", &key, KEY_QUERY_VALUE, nullptr,
                     OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE),
              STATUS_SUCCESS);
    ULONG one = 1;
    EXPECT_EQ(Set(key, u"New", REG_DWORD, &one, 4), STATUS_SUCCESS);
    ASSERT_EQ(Create(u"Sub", &child, KEY_QUERY_VALUE, key, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE),
              STATUS_SUCCESS);
    ZwClose(child);
    ZwClose(key);
}

TEST_F(RegistryTest, HandleAllocationFailureLeavesTheTreeUnchanged) {
    HANDLE key = nullptr;
    // A pool allocation is made to fail for the create, which must report
    // STATUS_INSUFFICIENT_RESOURCES and leave no Fresh key in the tree.
    sim::PoolFailNth(1);
    EXPECT_EQ(Create(std::u16string(kSoftware) + u"\\Fresh", &key), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(sim::RegistryKeyExists(std::u16string(kSoftware) + u"\\Fresh"));
}

TEST_F(RegistryTest, WriteRegistryValueCreatesTheLastKey) {
    ULONG v = 5;
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\SOFTWARE\\Vendor", u"Five",
                                    REG_DWORD, &v, 4),
              STATUS_SUCCESS);
    auto stored = sim::RegistryGetValue(std::u16string(kSoftware) + u"\\Vendor", u"Five");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->type, ULONG(REG_DWORD));
    EXPECT_EQ(stored->data, (std::vector<uint8_t>{5, 0, 0, 0}));
    // Only the last key of the path is created, so a missing middle key, Missing, fails the write.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"Missing\\Deeper", u"X", REG_DWORD, &v, 4),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // Once Services exists, a one-name relative path creates its key. The lookup uses other case
    // for System, usbaudio and Start.
    ASSERT_EQ(sim::RegistryCreateKey(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services"), STATUS_SUCCESS);
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"usbaudio", u"Start", REG_DWORD, &v, 4), STATUS_SUCCESS);
    EXPECT_TRUE(sim::RegistryGetValue(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\UsbAudio", u"start"));
}

// Every registry call is pageable code.
TEST_F(RegistryTest, CallsAboveApcLevelBugcheck) {
    // The threadsafe style runs the death test in a fresh run of the test binary, so the bugcheck
    // ends only that child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Raising to DISPATCH_LEVEL before ZwOpenKey trips its PAGED_CODE check, and the death message
    // must name that call.
    EXPECT_DEATH(
        {
            HANDLE key;
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            Open(kSoftware, &key);
        },
        "PAGED_CODE in ZwOpenKey");
}

// Built on KernelTest rather than RegistryTest, so the tree is reset here, after the kernel's own
// set-up.
class RegistryClockTest : public sim::KernelTest {
protected:
    void SetUp() override {
        sim::KernelTest::SetUp();
        sim::RegistryReset();
    }
};

TEST_F(RegistryClockTest, LastWriteTimeFollowsTheVirtualClock) {
    sim::UString path(std::u16string(kSoftware) + u"\\Clock");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, path.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key;
    ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
    KEY_BASIC_INFORMATION created, written;
    ULONG result;
    // The fixed size of KEY_BASIC_INFORMATION leaves no room for all of "Clock", so the call
    // overflows. It still fills the fixed part, LastWriteTime included.
    ASSERT_EQ(ZwQueryKey(key, KeyBasicInformation, &created, sizeof(created), &result), STATUS_BUFFER_OVERFLOW);
    // Advances the virtual clock by two seconds between the create and the write.
    sim::Sleep(2 * sim::kTicksPerSecond);
    ULONG one = 1;
    sim::UString name(u"V");
    ASSERT_EQ(ZwSetValueKey(key, name.get(), 0, REG_DWORD, &one, 4), STATUS_SUCCESS);
    ASSERT_EQ(ZwQueryKey(key, KeyBasicInformation, &written, sizeof(written), &result), STATUS_BUFFER_OVERFLOW);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // The write stamps the key with the current virtual time, exactly two seconds of ticks after
    // its creation.
    EXPECT_EQ(written.LastWriteTime.QuadPart, now.QuadPart);
    EXPECT_EQ(written.LastWriteTime.QuadPart - created.LastWriteTime.QuadPart, 2 * sim::kTicksPerSecond);
    ZwClose(key);
}

}  // namespace
