// Worksheet extent: expat streams the XML; only the row and cell references
// and whether a cell's value elements hold text are looked at.
#include "sheet/extent.hpp"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace sheet {

namespace {

constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();

// Tests against MAX - b before adding, because signed overflow is undefined. This needs b >= 0,
// which the callers here keep.
std::int64_t add(std::int64_t a, std::int64_t b) { return a > MAX - b ? MAX : a + b; }
// The zero test comes first so that MAX / a never divides by zero; both operands are expected to
// be non-negative.
std::int64_t mul(std::int64_t a, std::int64_t b) { return a != 0 && b > MAX / a ? MAX : a * b; }

// "sheetData" of "x:sheetData"
const char *local(const char *name) {
    const char *colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

const char *attribute(const char **atts, const char *name) {
    // expat passes names and values alternately, ended by a null pointer, hence the step of two.
    // The first name that matches without its prefix wins.
    for (; *atts; atts += 2)
        if (std::strcmp(local(atts[0]), name) == 0) return atts[1];
    return nullptr;
}

// The row number of "12" (a leading sign or blanks allowed), or -1.
std::int64_t row_number(const char *text) {
    while (*text == ' ') ++text;
    if (*text == '+') ++text;
    std::int64_t n = 0;
    bool digits = false;
    // Reading stops at the first character that is no digit, so "12x" gives 12. An overlong number
    // sticks at MAX.
    for (; *text >= '0' && *text <= '9'; ++text, digits = true) n = add(mul(n, 10), *text - '0');
    return digits ? n : -1;
}

// The column number of a cell reference "AB12" or "$AB$12", or -1.
std::int64_t column_number(const char *ref) {
    if (*ref == '$') ++ref;
    std::int64_t n = 0;
    bool letters = false;
    // Letters are digits 1 to 26 with no zero: "AB" is 1 * 26 + 2 = 28. The row part, or the "$"
    // before it, ends the loop.
    for (;; ++ref, letters = true) {
        char c = *ref;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z') break;
        n = add(mul(n, 26), c - 'A' + 1);
    }
    return letters ? n : -1;
}

}  // namespace

struct Extent::State {
    XML_Parser parser = nullptr;
    std::string error;
    bool failed = false;

    // Elements outside sheetData are ignored while this is zero, so a "row" or "c" used elsewhere
    // in the XML is not counted.
    int sheet_depth = 0;   // > 0 inside sheetData
    bool in_row = false, in_cell = false, in_text = false;
    std::int64_t row = 0, column = 0;         // the counters of the row and cell being read
    std::int64_t row_last = 0;                // the highest row number met
    std::int64_t row_value_width = 0;         // rightmost value of the current row
    std::int64_t row_any_width = 0;           // rightmost cell of the current row
    bool cell_value = false;

    std::int64_t rows = 0, width = 0, walked = 0;

    void start(const char *name, const char **atts) {
        const char *tag = local(name);
        if (std::strcmp(tag, "sheetData") == 0) {
            ++sheet_depth;
            return;
        }
        if (sheet_depth == 0) return;
        if (!in_row && std::strcmp(tag, "row") == 0) {
            in_row = true;
            const char *r = attribute(atts, "r");
            std::int64_t n = r ? row_number(r) : -1;
            // A missing or unreadable reference counts on from the previous row: after row 5 comes
            // row 6.
            row = n >= 0 ? n : add(row, 1);
            if (row > row_last) {
                // A jump from row 2 to row 6 adds 3, one for each skipped row. A row number at or
                // below row_last adds no gap, so the difference cannot be negative.
                walked = add(walked, row - row_last - 1);  // the empty rows in between
                row_last = row;
            }
            // Column counting restarts with each row, so a first cell without a reference lands in
            // column 1.
            column = 0;
            row_value_width = row_any_width = 0;
        } else if (in_row && !in_cell && std::strcmp(tag, "c") == 0) {
            in_cell = true;
            const char *r = attribute(atts, "r");
            std::int64_t n = r ? column_number(r) : -1;
            column = n >= 0 ? n : add(column, 1);
            // Widened for every cell, with or without a value, since it feeds walked;
            // row_value_width waits until the cell's end shows whether it held text.
            row_any_width = std::max(row_any_width, column);
            cell_value = false;
        } else if (in_cell && (std::strcmp(tag, "v") == 0 || std::strcmp(tag, "t") == 0)) {
            // Being anywhere inside the cell is enough, so a "t" nested deeper in inline text
            // counts too.
            in_text = true;
        }
    }

    void end(const char *name) {
        const char *tag = local(name);
        if (std::strcmp(tag, "sheetData") == 0) {
            if (sheet_depth > 0) --sheet_depth;
            return;
        }
        if (sheet_depth == 0) return;
        if (in_text && (std::strcmp(tag, "v") == 0 || std::strcmp(tag, "t") == 0)) {
            in_text = false;
        } else if (in_cell && std::strcmp(tag, "c") == 0) {
            in_cell = in_text = false;
            if (cell_value) row_value_width = std::max(row_value_width, column);
        } else if (in_row && !in_cell && std::strcmp(tag, "row") == 0) {
            in_row = false;
            // The row's own cost is added at its end, when its widest cell is known; a row without
            // cells still costs 1.
            walked = add(walked, std::max<std::int64_t>(1, row_any_width));
            // A row without values leaves rows and width alone, so trailing empty rows do not
            // enlarge the frame.
            if (row_value_width > 0) {
                rows = std::max(rows, row);
                width = std::max(width, row_value_width);
            }
        }
    }

    static void XMLCALL on_start(void *self, const XML_Char *name, const XML_Char **atts) {
        static_cast<State *>(self)->start(name, atts);
    }
    static void XMLCALL on_end(void *self, const XML_Char *name) { static_cast<State *>(self)->end(name); }
    static void XMLCALL on_text(void *self, const XML_Char *, int len) {
        auto *s = static_cast<State *>(self);
        // expat may deliver one text in several pieces, so this only sets a flag that start()
        // clears for the next cell. Blanks count as text.
        if (s->in_text && len > 0) s->cell_value = true;
    }
};

Extent::Extent() : s_(std::make_unique<State>()) {
    s_->parser = XML_ParserCreate(nullptr);
    // The callbacks get the State's address back as their first argument. It lives on the heap
    // behind s_, so the address holds as long as the Extent does.
    XML_SetUserData(s_->parser, s_.get());
    XML_SetElementHandler(s_->parser, State::on_start, State::on_end);
    XML_SetCharacterDataHandler(s_->parser, State::on_text);
}

// Runs before s_ is destroyed, so the parser pointer can still be read from the State.
Extent::~Extent() { XML_ParserFree(s_->parser); }

bool Extent::feed(std::string_view piece, bool last) {
    if (s_->failed) return false;
    while (true) {
        // expat takes at most INT_MAX bytes at a time
        size_t n = std::min<size_t>(piece.size(), std::numeric_limits<int>::max());
        // Only the slice that reaches the end of the last piece may be marked final; marking an
        // earlier one would end the document too soon.
        bool final = last && n == piece.size();
        if (XML_Parse(s_->parser, piece.data(), static_cast<int>(n), final) != XML_STATUS_OK) {
            s_->failed = true;
            s_->error = XML_ErrorString(XML_GetErrorCode(s_->parser));
            s_->error += ": line " + std::to_string(XML_GetCurrentLineNumber(s_->parser)) + ", column " +
                         std::to_string(XML_GetCurrentColumnNumber(s_->parser));
            return false;
        }
        piece.remove_prefix(n);
        // Tested after the parse, so an empty piece with last set still reaches expat and closes
        // the document.
        if (piece.empty()) return true;
    }
}

std::int64_t Extent::rows() const { return s_->rows; }
std::int64_t Extent::width() const { return s_->width; }
std::int64_t Extent::cells() const { return mul(s_->rows, s_->width); }
std::int64_t Extent::walked() const { return s_->walked; }
const std::string &Extent::error() const { return s_->error; }

}  // namespace sheet
