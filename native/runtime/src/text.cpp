/*
 * Turns snake_case names into camelCase: each underscore is dropped and an ASCII lower-case letter
 * right after it raised, so `font_size` gives `fontSize`.
 */
#include "qv/text.hpp"

namespace qv::text {

std::string camel_case(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    bool upper_next = false;
    for (char c : name) {
        if (c == '_') {
            upper_next = true;
            continue;
        }
        if (upper_next && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        upper_next = false;
        out.push_back(c);
    }
    return out;
}

}  // namespace qv::text
