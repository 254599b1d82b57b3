// The extent of a worksheet: how many rows and columns a data frame read from
// it holds, found by streaming its XML once, without building any cell.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sheet {

// Rows and columns are counted as a spreadsheet reader that drops empty
// trailing cells and rows counts them: `rows` is the number of the last row
// holding a value, `width` the column of the rightmost value in any row. A
// cell holds a value when its `v` (value) or `t` (inline text) element holds
// any text. Rows and cells without a reference ("r") follow the one before.
// Element names are matched without their namespace prefix; only the cells of
// `sheetData` count. Numbers are saturated, never wrap.
class Extent {
public:
    Extent();
    ~Extent();
    Extent(const Extent &) = delete;
    Extent &operator=(const Extent &) = delete;

    // Reads the next piece of the XML (`last` for the final one). False once
    // the XML is not well-formed; `error()` then says why, and further
    // pieces are ignored.
    bool feed(std::string_view piece, bool last = false);

    std::int64_t rows() const;
    std::int64_t width() const;
    // rows() * width(): the cells of the frame
    std::int64_t cells() const;
    // The cells a reader walks to build the frame: every row up to the last
    // one written (with or without values), each as wide as its last cell
    // (with or without a value), at least one.
    std::int64_t walked() const;
    const std::string &error() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace sheet
