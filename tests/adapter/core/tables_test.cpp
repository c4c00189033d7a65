// The constant tables of the device core: endpoint names, the per-product
// rows, the model-string choice, and the string-descriptor length rule.
#include <gtest/gtest.h>

#include <string>

#include "adapter/asio/asio_state.h"
#include "adapter/family_choice.h"
#include "adapter/product_table.h"
#include "interfaces/endpoint_type.h"
#include "nt/rtl.h"

namespace {

// Four entries are checked by their index, and the summed length of every name, 102 characters,
// guards the rest of the table: adding or dropping an entry, or retyping one to a different
// length, changes the sum.
TEST(EndpointNames, TableIsTranscribed) {
    EXPECT_EQ(std::u16string(ENDPOINT_TYPE_NAMES[ENDPOINT_STREAM]), u"Stream");
    EXPECT_EQ(std::u16string(ENDPOINT_TYPE_NAMES[ENDPOINT_DISPLAYPORT]), u"DisplayPort");
    EXPECT_EQ(std::u16string(ENDPOINT_TYPE_NAMES[ENDPOINT_HANDSET]), u"HandSet");
    EXPECT_EQ(std::u16string(ENDPOINT_TYPE_NAMES[ENDPOINT_REC]), u"Rec");
    size_t characters = 0;
    // The range-for needs ENDPOINT_TYPE_NAMES to be an array of known bound, not a pointer, and
    // every entry must be a non-null string so that a u16string can be built from it.
    for (PCWSTR name : ENDPOINT_TYPE_NAMES) characters += std::u16string(name).size();
    EXPECT_EQ(characters, 102u);
}

TEST(EndpointNames, FormatsRenderCaptureAndRefusesUnknownTypes) {
    WCHAR name[ENDPOINT_NAME_CCH];
    // The name is the type's text, then Out when the flag is FALSE or In when it is TRUE, then the
    // number in two digits. For example, ENDPOINT_SPK with 1 gives SPKOut01, and
    // ENDPOINT_SPEAKERPHONE with 12 gives SpeakerphoneIn12.
    ASSERT_EQ(FormatEndpointName(name, FALSE, ENDPOINT_SPK, 1), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"SPKOut01");
    ASSERT_EQ(FormatEndpointName(name, TRUE, ENDPOINT_SPEAKERPHONE, 12), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"SpeakerphoneIn12");
    // A type equal to ENDPOINT_TYPE_COUNT is refused. Even on failure the buffer is left holding
    // an empty string, so a caller that ignores the status never reads stale text.
    EXPECT_EQ(FormatEndpointName(name, FALSE, ENDPOINT_TYPE_COUNT, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(name[0], 0);
}

// The last row is the fallback: vendor 0, no flags and ASIOSTInt16LSB. It must stay last because
// it sits outside the sort order that the loop below checks.
TEST(ProductTable, IsSortedUniqueAndEndsWithTheDefault) {
    ASSERT_GT(PRODUCT_TABLE_ROWS, 1u);
    const PRODUCT_ROW& last = PRODUCT_TABLE[PRODUCT_TABLE_ROWS - 1];
    EXPECT_EQ(last.VendorId, 0);
    EXPECT_EQ(last.Flags, 0u);
    EXPECT_EQ(last.AsioSampleType, (ULONG)ASIOSTInt16LSB);
    // The loop compares each neighbouring pair, stopping before the fallback row. Rows are ordered
    // by vendor. Within one vendor, product rows come first in strictly rising product order, and
    // the vendor-wide row comes after them. So two equal pairs fail, and so do two vendor-wide
    // rows for the same vendor, because aWide must be false.
    for (ULONG i = 1; i + 1 < PRODUCT_TABLE_ROWS; ++i) {
        const PRODUCT_ROW& a = PRODUCT_TABLE[i - 1];
        const PRODUCT_ROW& b = PRODUCT_TABLE[i];
        bool aWide = (a.Flags & PRODUCT_VENDOR_WIDE) != 0, bWide = (b.Flags & PRODUCT_VENDOR_WIDE) != 0;
        bool ordered = a.VendorId < b.VendorId ||
                       (a.VendorId == b.VendorId && !aWide && (bWide || a.ProductId < b.ProductId));
        EXPECT_TRUE(ordered) << "rows " << i - 1 << " and " << i;
    }
}

struct ProductCase {
    const char* name;
    USHORT vendor, product;
    ULONG asioType;
    bool writesAsio;
    bool writesMfg;
};

class ProductLookup : public ::testing::TestWithParam<ProductCase> {};

// The returned row is dereferenced without a null check, so every vendor/product pair, including
// an unknown one, must map to some row.
TEST_P(ProductLookup, GivesTheRowsFlags) {
    const ProductCase& c = GetParam();
    const PRODUCT_ROW* row = LookupProduct(c.vendor, c.product);
    EXPECT_EQ(row->AsioSampleType, c.asioType);
    EXPECT_EQ((row->Flags & PRODUCT_WRITE_ASIO_SAMPLE_TYPE) != 0, c.writesAsio);
    // writesMfg is the inverse of the PRODUCT_NO_MFG bit, and writesAsio follows
    // PRODUCT_WRITE_ASIO_SAMPLE_TYPE.
    EXPECT_EQ((row->Flags & PRODUCT_NO_MFG) == 0, c.writesMfg);
}

// Product 0x0058 of vendor 0x5A3E has no row of its own, so it takes the vendor-wide row, which
// has PRODUCT_NO_MFG. Product 0x0161 has its own row and keeps Mfg. Product 0x17A9 of vendor
// 0x0B05 gets neither flag, so sharing a vendor with listed products is not enough to get a
// product's flags.
INSTANTIATE_TEST_SUITE_P(Table, ProductLookup,
                         ::testing::Values(ProductCase{"Packed24", 0x0B05, 0x17F3, 17, true, true},
                                           ProductCase{"Container32", 0x0B05, 0x17A8, 27, true, true},
                                           ProductCase{"SecondVendor", 0x1043, 0x8593, 27, true, true},
                                           ProductCase{"SameVendorOtherProduct", 0x0B05, 0x17A9, 16, false, true},
                                           ProductCase{"VendorWithMfgProduct", 0x5A3E, 0x0161, 16, false, true},
                                           ProductCase{"VendorWide", 0x5A3E, 0x0058, 16, false, false},
                                           ProductCase{"Unknown", 0x1234, 0x5678, 16, false, true}),
                         [](const ::testing::TestParamInfo<ProductCase>& info) { return std::string(info.param.name); });

// A string descriptor as the device would send it: bLength, type 3, text.
std::vector<UCHAR> StringDescriptor(const std::u16string& text, int lengthOverride = -1, UCHAR type = 3) {
    // bLength defaults to 2 header bytes plus 2 per UTF-16 unit, so "Z7AK" gives 10. An override
    // lets the length byte disagree with the bytes that follow, because the full text is always
    // appended.
    std::vector<UCHAR> bytes = {(UCHAR)(lengthOverride >= 0 ? lengthOverride : 2 + 2 * text.size()), type};
    for (char16_t c : text) {
        // Each unit is written low byte first, matching the little-endian UTF-16 of USB string
        // descriptors.
        bytes.push_back((UCHAR)(c & 0xFF));
        bytes.push_back((UCHAR)(c >> 8));
    }
    return bytes;
}

struct UnitsCase {
    const char* name;
    std::vector<UCHAR> bytes;
    ULONG received;
    ULONG units;
};

class StringUnits : public ::testing::TestWithParam<UnitsCase> {};

TEST_P(StringUnits, StayWithinWhatArrived) {
    const UnitsCase& c = GetParam();
    // The count is (min(bLength, received) - 2) / 2, rounded down, and it is 0 when the type is
    // not 3 or when fewer than 2 bytes are usable. For example, length 9 gives 3; length 255 with
    // 6 received gives 2; length 255 for 130 units gives 126; length 0, length 1 or a single
    // received byte gives 0.
    EXPECT_EQ(StringDescriptorUnits(c.bytes.data(), c.received), c.units);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StringUnits,
    ::testing::Values(UnitsCase{"Whole", StringDescriptor(u"Z7AK"), 10, 4},
                      UnitsCase{"LengthZero", StringDescriptor(u"Z7AK", 0), 10, 0},
                      UnitsCase{"LengthOne", StringDescriptor(u"Z7AK", 1), 10, 0},
                      UnitsCase{"OddLength", StringDescriptor(u"Z7AK", 9), 10, 3},
                      UnitsCase{"LengthBeyondReceived", StringDescriptor(u"Z7AK", 255), 6, 2},
                      UnitsCase{"NotAString", StringDescriptor(u"Z7AK", -1, 2), 10, 0},
                      UnitsCase{"OneByteArrived", StringDescriptor(u"Z7AK"), 1, 0},
                      UnitsCase{"LongestLength", StringDescriptor(std::u16string(130, u'x'), 255), 262, 126}),
    [](const ::testing::TestParamInfo<UnitsCase>& info) { return std::string(info.param.name); });

struct ChoiceCase {
    const char* name;
    std::vector<UCHAR> bytes;  // empty: no string could be read
    FAMILY_MODEL model;
    UCHAR variant;
};

class ModelChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ModelChoice, FirstMatchingRowWins) {
    const ChoiceCase& c = GetParam();
    // An empty case passes NULL with size 0, which stands for a string that could not be read, and
    // must choose the generic model.
    FAMILY_CHOICE choice = ChooseUac1Model(c.bytes.empty() ? NULL : c.bytes.data(), (ULONG)c.bytes.size());
    EXPECT_EQ(choice.Model, c.model);
    EXPECT_EQ(choice.ChipVariant, c.variant);
}

// Matching looks at a leading prefix: "Z7BPQ" still picks chip B, and "XRW4QS6x" picks chip C with
// variant 6. The family-C prefix needs a following 5 or 6; any other character, or none, falls
// back to the generic model, as do a wrong type and a length below 2.
INSTANTIATE_TEST_SUITE_P(
    Table, ModelChoice,
    ::testing::Values(
        ChoiceCase{"Remapped", StringDescriptor(u"\x000B\x0005\x0050rest"), FAMILY_MODEL_UAC1_REMAP, 0},
        ChoiceCase{"ChipA", StringDescriptor(u"Z7AK"), FAMILY_MODEL_CHIP_A, 0},
        ChoiceCase{"ChipB", StringDescriptor(u"Z7BPQ"), FAMILY_MODEL_CHIP_B, 0},
        ChoiceCase{"ChipC5", StringDescriptor(u"XRW4QS5"), FAMILY_MODEL_CHIP_C, 5},
        ChoiceCase{"ChipC6", StringDescriptor(u"XRW4QS6x"), FAMILY_MODEL_CHIP_C, 6},
        ChoiceCase{"FamilyCOtherVariantIsGeneric", StringDescriptor(u"XRW4QS7"), FAMILY_MODEL_UAC1, 0},
        ChoiceCase{"FamilyCNoVariantIsGeneric", StringDescriptor(u"XRW4QS"), FAMILY_MODEL_UAC1, 0},
        ChoiceCase{"Other", StringDescriptor(u"Headset"), FAMILY_MODEL_UAC1, 0},
        ChoiceCase{"NoString", {}, FAMILY_MODEL_UAC1, 0},
        // The length byte covers only "Z7A": the K that follows is not
        // part of the string.
        ChoiceCase{"ShortLengthHidesTheRest", StringDescriptor(u"Z7AK", 8), FAMILY_MODEL_UAC1, 0},
        ChoiceCase{"WrongTypeIsNoString", StringDescriptor(u"Z7AK", -1, 2), FAMILY_MODEL_UAC1, 0},
        ChoiceCase{"LengthBelowTwo", StringDescriptor(u"Z7AK", 1), FAMILY_MODEL_UAC1, 0}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

TEST(ModelChoice, ReadsNoMoreThanWasReceived) {
    // "Z7AK" with the last unit beyond what arrived.
    std::vector<UCHAR> bytes = StringDescriptor(u"Z7AK");
    // With 8 bytes received, only "Z7A" arrived, so the received count limits the read even though
    // bLength says 10. The full 10 bytes give chip A.
    EXPECT_EQ(ChooseUac1Model(bytes.data(), 8).Model, FAMILY_MODEL_UAC1);
    EXPECT_EQ(ChooseUac1Model(bytes.data(), 10).Model, FAMILY_MODEL_CHIP_A);
}

}  // namespace
