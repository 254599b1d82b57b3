/*
 * Asks the standard library for the shortest round-trip scientific text of a double, splits it
 * into sign, digits and decimal exponent, and lays those out again. NaN and the infinities return
 * first, so the digit code meets finite values alone. No state is kept between calls.
 */
#include "numtext/numtext.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace numtext {

std::string float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Shortest round-trip digits in scientific form, then laid out the way the
    // interpreter's repr() does: positional for decimal exponents in [-4, 16),
    // else scientific with at least two exponent digits.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    bool neg = false;
    if (!sci.empty() && sci[0] == '-') {
        neg = true;
        sci.remove_prefix(1);
    }
    size_t epos = sci.find('e');
    // The string copy supplies the terminating zero that atoi needs and a view lacks; "e-05" gives
    // -5.
    int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out;
    if (neg) out.push_back('-');
    int n = static_cast<int>(digits.size());
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            out += "0.";
            out.append(static_cast<size_t>(-exp - 1), '0');
            out += digits;
        } else if (exp + 1 >= n) {
            // The point belongs after exp + 1 digits: 1500 has digits 15 and exp 3, so two zeros
            // go before ".0".
            out += digits;
            out.append(static_cast<size_t>(exp + 1 - n), '0');
            out += ".0";
        } else {
            // 12.5 has digits 125 and exp 1, so two digits go before the point.
            out += digits.substr(0, static_cast<size_t>(exp + 1));
            out.push_back('.');
            out += digits.substr(static_cast<size_t>(exp + 1));
        }
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        char ebuf[16];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += ebuf;
    }
    return out;
}

}  // namespace numtext
