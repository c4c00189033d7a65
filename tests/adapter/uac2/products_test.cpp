// The UAC 2.0 model's per-product data: the stored words and the
// capability rows, as the model answers them per device, direction and
// endpoint type.
#include <gtest/gtest.h>

#include "adapter/model/uac2_products.h"
#include "interfaces/endpoint_type.h"

namespace {

// Checks the table's shape: at least one row; a last row with vendor and product 0, no feature
// bits and ASIO flags; strictly increasing keys before it; and a lookup of an unlisted id that
// lands on that last row.
TEST(Uac2ProductTable, SortedUniqueWithTheDefaultLast) {
    ASSERT_GE(UAC2_PRODUCT_TABLE_ROWS, 1u);
    const UAC2_PRODUCT_ROW& last = UAC2_PRODUCT_TABLE[UAC2_PRODUCT_TABLE_ROWS - 1];
    EXPECT_EQ(last.VendorId, 0);
    EXPECT_EQ(last.ProductId, 0);
    // The default: no feature bits, ASIO both ways.
    EXPECT_EQ(last.FeatureMask, 0u);
    EXPECT_EQ(last.EndpointFlags, (ULONG)ENDPOINT_CAPS_ASIO);
    // The loop stops at i + 1 < rows, so it compares every pair except the last row, whose key 0
    // would sort first. With 4 rows, i = 1 and 2 compare rows 0–1 and 1–2.
    for (ULONG i = 1; i + 1 < UAC2_PRODUCT_TABLE_ROWS; ++i) {
        // The key packs vendor above product, so 0x0B05/0x189D becomes 0x0B05189D. A strict
        // less-than therefore proves both the sort order and that no pair repeats.
        const ULONG a = (ULONG)UAC2_PRODUCT_TABLE[i - 1].VendorId << 16 | UAC2_PRODUCT_TABLE[i - 1].ProductId;
        const ULONG b = (ULONG)UAC2_PRODUCT_TABLE[i].VendorId << 16 | UAC2_PRODUCT_TABLE[i].ProductId;
        EXPECT_LT(a, b) << "row " << i;
    }
    // The result is compared by address, so the fallback must be the table's own last row, not a
    // copy.
    EXPECT_EQ(LookupUac2Product(0x1234, 0x5678), &last);
}

struct CapsCase {
    const char* name;
    USHORT vendor, product;
    bool capture;
    ULONG type;
    // The engine count can change the answer: a generic S/PDIF render gives the stored flags with
    // 1 engine and 0 with 2.
    ULONG engines;
    // These are the words Uac2EndpointCapabilities must write into the output.
    ULONG featureMask, flags;  // expected
};
// Makes gtest print only the case name in failure messages, not the struct's raw bytes.
void PrintTo(const CapsCase& c, std::ostream* os) { *os << c.name; }

class Uac2CapsTest : public ::testing::TestWithParam<CapsCase> {};

// The stored words of these cases: every feature bit, flags 0x5A.
constexpr ULONG kStoredMask = 0xFFFFFFFF;
constexpr ULONG kStoredFlags = 0x5A;

TEST_P(Uac2CapsTest, FirstMatchingRowDecides) {
    const CapsCase& c = GetParam();
    ENDPOINT_CAPS stored = {};
    stored.FeatureMask = kStoredMask;
    stored.Flags = kStoredFlags;
    ENDPOINT_CAPS caps;
    // Filling with 0xCC means any field the call leaves unwritten reads 0xCCCCCCCC, not a zero
    // that would pass by chance.
    memset(&caps, 0xCC, sizeof(caps));
    Uac2EndpointCapabilities(c.vendor, c.product, c.capture, c.type, stored, c.engines, &caps);
    EXPECT_EQ(caps.FeatureMask, c.featureMask);
    EXPECT_EQ(caps.Flags, c.flags);
    // ExtendedCaps and Reserved0 come from no input, so they must be cleared explicitly.
    EXPECT_EQ(caps.ExtendedCaps, 0u);
    EXPECT_EQ(caps.Reserved0, 0u);
}

// The lambda turns each case's name into its test name, so names must stay unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Table, Uac2CapsTest,
    ::testing::Values(
        CapsCase{"A189DSpeaker", 0x0B05, 0x189D, false, ENDPOINT_SPK, 2, 0x3C0087, 2},
        CapsCase{"A189DHeadphonesCapture", 0x0B05, 0x189D, true, ENDPOINT_HP, 2, 0x3C0026, 2},
        CapsCase{"A189DLine", 0x0B05, 0x189D, false, ENDPOINT_LINE, 2, 0, 2},
        CapsCase{"A189DMic", 0x0B05, 0x189D, true, ENDPOINT_MIC, 2, 0x28000, 2},
        CapsCase{"A189DOther", 0x0B05, 0x189D, false, ENDPOINT_HDMI, 2, 0, 0},
        CapsCase{"A17B1Headphones", 0x0B05, 0x17B1, false, ENDPOINT_HP, 2, 0x603F, 3},
        CapsCase{"A17B1Mic", 0x0B05, 0x17B1, true, ENDPOINT_MIC, 2, 0x29000, 0},
        CapsCase{"A17B1Other", 0x0B05, 0x17B1, true, ENDPOINT_LINE, 2, 0, 0},
        CapsCase{"B01E1Mic", 0x5A3E, 0x01E1, true, ENDPOINT_MIC, 2, 0, 2},
        CapsCase{"B01E1SpdifRender", 0x5A3E, 0x01E1, false, ENDPOINT_SPDIF, 2, 0, 2},
        CapsCase{"B01E1SpdifCapture", 0x5A3E, 0x01E1, true, ENDPOINT_SPDIF, 2, 0, 0},
        CapsCase{"GenericCaptureSpdif", 0x1209, 0x7A26, true, ENDPOINT_SPDIF, 2, 0, 0},
        CapsCase{"GenericCaptureMic", 0x1209, 0x7A26, true, ENDPOINT_MIC, 2, 0x28000, 0x12},
        CapsCase{"GenericCaptureRec", 0x1209, 0x7A26, true, ENDPOINT_REC, 2, 0x28000, 0x12},
        CapsCase{"GenericCaptureLine", 0x1209, 0x7A26, true, ENDPOINT_LINE, 2, 0, 0x12},
        CapsCase{"GenericRenderSpdifOneEngine", 0x1209, 0x7A26, false, ENDPOINT_SPDIF, 1, 0, kStoredFlags},
        CapsCase{"GenericRenderSpdifTwoEngines", 0x1209, 0x7A26, false, ENDPOINT_SPDIF, 2, 0, 0},
        CapsCase{"GenericRenderHeadphones", 0x1209, 0x7A26, false, ENDPOINT_HP, 2, 0x3FE0FF, kStoredFlags},
        // Takes the generic rows, without ASIO on capture.
        CapsCase{"A180FCaptureMic", 0x0B05, 0x180F, true, ENDPOINT_MIC, 2, 0x28000, 0x10},
        CapsCase{"A180FRender", 0x0B05, 0x180F, false, ENDPOINT_HP, 2, 0x3FE0FF, kStoredFlags},
        CapsCase{"TypePastTheBitmap", 0x1209, 0x7A26, true, 40, 2, 0, 0x12}),
    [](const ::testing::TestParamInfo<CapsCase>& info) { return std::string(info.param.name); });

}  // namespace
