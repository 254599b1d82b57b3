// The worksheet extent: rows and width of the frame, and the cells a reader walks.
#include <gtest/gtest.h>

#include <string>

#include "sheet/extent.hpp"

using sheet::Extent;

namespace {

// The dimension says A1 whatever the rows hold, so an extent taken from it instead of from the
// cells would fail.
std::string sheet_xml(const std::string &rows) {
    return "<?xml version=\"1.0\"?><x:worksheet xmlns:x=\"urn:s\"><x:dimension ref=\"A1\"/><x:sheetData>" + rows +
           "</x:sheetData></x:worksheet>";
}

struct Case {
    const char *what;
    std::string rows;
    // `walked` counts one for each skipped or empty row, and a row's columns up to its last cell
    // even if that is empty. Row 2 ending at F2 and an empty row 9 give 1 + 6 + 6 + 1 = 14, while
    // rows and width stop at B2, the last value.
    std::int64_t rows_, width, walked;
};

}  // namespace

TEST(Extent, CountsAsTheReaderDoes) {
    const Case cases[] = {
        {"values", "<x:row r=\"1\"><x:c r=\"A1\"><x:v>1</x:v></x:c><x:c r=\"B1\" t=\"inlineStr\"><x:is><x:t>a</x:t></x:is></x:c></x:row>",
         1, 2, 2},
        {"no references follow the one before",
         "<x:row><x:c><x:v>1</x:v></x:c><x:c><x:v>2</x:v></x:c></x:row><x:row><x:c><x:v>3</x:v></x:c></x:row>", 2, 2, 3},
        {"empty trailing cells and rows", "<x:row r=\"2\"><x:c r=\"B2\"><x:v>1</x:v></x:c><x:c r=\"E2\" s=\"1\"/>"
                                          "<x:c r=\"F2\"><x:v></x:v></x:c></x:row><x:row r=\"9\"/>",
         2, 2, 1 + 6 + 6 + 1},
        {"sparse corner", "<x:row r=\"1048576\"><x:c r=\"XFD1048576\"><x:v>1</x:v></x:c></x:row>", 1048576, 16384,
         1048575 + 16384},
        {"saturated", "<x:row r=\"99999999999999999999999\"><x:c r=\"ZZZZZZZZZZZZZZZ1\"><x:v>1</x:v></x:c></x:row>",
         INT64_MAX, INT64_MAX, INT64_MAX},
        {"lower case and absolute references", "<x:row r=\"3\"><x:c r=\"$c$3\"><x:v>1</x:v></x:c></x:row>", 3, 3, 5},
    };
    for (const Case &c : cases) {
        Extent e;
        std::string xml = sheet_xml(c.rows);
        // fed in small pieces, as from a stream
        for (size_t at = 0; at < xml.size(); at += 7) ASSERT_TRUE(e.feed(std::string_view(xml).substr(at, 7))) << c.what;
        // The empty last piece only marks the end of the input.
        ASSERT_TRUE(e.feed({}, true)) << c.what;
        EXPECT_EQ(e.rows(), c.rows_) << c.what;
        EXPECT_EQ(e.width(), c.width) << c.what;
        EXPECT_EQ(e.walked(), c.walked) << c.what;
        // The saturated case is set apart because multiplying its two INT64_MAX values would
        // overflow.
        EXPECT_EQ(e.cells(), c.rows_ == INT64_MAX ? INT64_MAX : c.rows_ * c.width) << c.what;
    }
}

// Elements named row, c and v are not enough: without a sheetData around them they add nothing.
TEST(Extent, CellsOutsideSheetDataDoNotCount) {
    Extent e;
    ASSERT_TRUE(e.feed("<sst><si><row><c><v>1</v></c></row></si></sst>", true));
    EXPECT_EQ(e.cells(), 0);
    EXPECT_EQ(e.walked(), 0);
}

TEST(Extent, MalformedInputStops) {
    Extent e;
    EXPECT_FALSE(e.feed("PK\x03\x04 binary"));
    EXPECT_NE(e.error().find("line 1"), std::string::npos);
    // The failure sticks: even a well-formed piece is refused afterwards.
    EXPECT_FALSE(e.feed("<a/>", true));
}
