// Number text and number reading with the interpreter's rules.
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "svg/svg.hpp"

namespace svg {

// Turns text into doubles by Python's float() rules, and supplies the whitespace test, strip and
// split that go with them. read_float first tries the plain ASCII grammar in read_float_ascii and
// hands what that refuses to the reader installed through set_slow_float; with no reader installed
// it throws Error. Input is taken as UTF-8, so strip and split decode whole characters before
// testing them for whitespace. The installed reader and the C locale are function-local statics
// shared by the whole process, so a reader must be set before the first read that needs it.
bool is_py_space(char32_t c) {
    if (c < 128) return (c >= 9 && c <= 13) || (c >= 0x1c && c <= 0x20);
    return c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
           c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

namespace {

// Decode one UTF-8 sequence at s[i] (lenient: a bad byte reads as itself).
char32_t decode(std::string_view s, size_t i, size_t &len) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        len = 1;
        return b;
    }
    int n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    // A stray continuation byte, or a sequence cut off by the end of s, gives 0xfffd with length
    // 1, so a caller's loop still moves forward.
    if (n == 1 || i + n > s.size()) {
        len = 1;
        return 0xfffd;
    }
    // The mask keeps the payload bits of the lead byte. For 0xc2 0xa0, n is 2: 0xc2 & 0x1f is 2,
    // shifted by 6 it is 0x80, and the low bits 0x20 make 0xa0, the no-break space.
    char32_t c = b & (0x7f >> n);
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    len = static_cast<size_t>(n);
    return c;
}

// Length of the interpreter whitespace character ending at s[end-1], or 0.
size_t space_before(std::string_view s, size_t end) {
    size_t start = end;
    for (int k = 0; k < 4 && start > 0; ++k) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xc0) != 0x80) break;
    }
    size_t len;
    char32_t c = decode(s, start, len);
    // The decoded length must land exactly on end; otherwise the bytes before end are not one
    // whole character and nothing is stripped.
    return (start + len == end && is_py_space(c)) ? len : 0;
}

SlowFloat &slow_reader() {
    static SlowFloat reader;
    return reader;
}

double strtod_c(const std::string &text) {
    // strtod takes its decimal point from the locale, so a C locale is created on first use and
    // kept for the life of the process.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return strtod_l(text.c_str(), nullptr, c_locale);
}

bool lower_eq(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

std::string_view strip_py(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e) {
        size_t len;
        if (!is_py_space(decode(s, b, len))) break;
        b += len;
    }
    while (e > b) {
        size_t len = space_before(s, e);
        if (!len) break;
        e -= len;
    }
    return s.substr(b, e - b);
}

std::vector<std::string_view> split_py(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        size_t len;
        bool space = is_py_space(decode(s, i, len));
        if (space && start != std::string_view::npos) {
            out.push_back(s.substr(start, i - start));
            // npos marks being between words, so a run of several spaces yields no empty pieces.
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

std::optional<double> read_float_ascii(std::string_view t) {
    // The ASCII whitespace float() strips.
    auto sp = [](char c) { return (c >= 9 && c <= 13) || (c >= 0x1c && c <= 0x20); };
    while (!t.empty() && sp(t.front())) t.remove_prefix(1);
    while (!t.empty() && sp(t.back())) t.remove_suffix(1);
    if (t.empty()) return std::nullopt;
    bool neg = false;
    std::string_view body = t;
    if (body[0] == '+' || body[0] == '-') {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    if (lower_eq(body, "inf") || lower_eq(body, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
    if (lower_eq(body, "nan")) return neg ? -std::nan("") : std::nan("");
    // digits with single underscores between digits
    std::string clean;
    clean.reserve(body.size() + 1);
    // from_chars accepts a leading minus but no leading plus, so a plus is dropped here.
    if (neg) clean.push_back('-');
    size_t i = 0, n = body.size();
    auto digits = [&](bool &any) {
        any = false;
        while (i < n) {
            char c = body[i];
            if (c >= '0' && c <= '9') {
                clean.push_back(c);
                any = true;
                ++i;
            } else if (c == '_' && any && i + 1 < n && body[i + 1] >= '0' && body[i + 1] <= '9') {
                ++i;
            } else {
                break;
            }
        }
    };
    bool int_digits = false, frac_digits = false;
    digits(int_digits);
    if (i < n && body[i] == '.') {
        clean.push_back('.');
        ++i;
        digits(frac_digits);
    }
    // One side of the point is enough, so "5." and ".5" pass and "." alone does not.
    if (!int_digits && !frac_digits) return std::nullopt;
    if (i < n && (body[i] == 'e' || body[i] == 'E')) {
        clean.push_back('e');
        ++i;
        if (i < n && (body[i] == '+' || body[i] == '-')) clean.push_back(body[i++]);
        bool exp_digits = false;
        digits(exp_digits);
        if (!exp_digits) return std::nullopt;
    }
    if (i != n) return std::nullopt;
    double v = 0;
    auto r = std::from_chars(clean.data(), clean.data() + clean.size(), v);
    // from_chars leaves v unset on overflow and underflow alike. strtod supplies the limit value
    // instead, so "1e999" becomes infinity.
    if (r.ec == std::errc::result_out_of_range) return strtod_c(clean);
    if (r.ec != std::errc() || r.ptr != clean.data() + clean.size()) return std::nullopt;
    return v;
}

void set_slow_float(SlowFloat reader) { slow_reader() = std::move(reader); }

double read_float(std::string_view text) {
    bool ascii = true;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (ascii) {
        // No stripping is needed first, as read_float_ascii strips ASCII whitespace itself. The
        // other branch needs strip_py for wider spaces such as U+00A0.
        if (auto v = read_float_ascii(text)) return *v;
    } else if (auto v = read_float_ascii(strip_py(text))) {
        return *v;
    }
    if (slow_reader()) return slow_reader()(text);
    throw Error{Error::Number, "could not convert string to float", std::string(text)};
}

}  // namespace svg
