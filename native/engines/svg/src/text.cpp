// Scanners for the few regular expressions the drawing model applies to its
// text, on code units of any width. Each keeps the leftmost-match rule of the
// interpreter's `re` for its pattern.
#include <cstring>

#include "svg/svg.hpp"

namespace svg {

namespace {

// Hand-written scanners that stand in for a handful of regular expressions over SVG text, finding
// XML declarations, namespace attributes and svg tags. The templated ones look for a literal with
// find_lit, then for the closing character with find_unit, and return half-open offsets into the
// text instead of copies. strip_document_tags works on UTF-8 bytes instead and builds a new string
// in three passes, each reading the output of the one before. No state is kept between calls.
template <class C>
bool at(std::basic_string_view<C> s, size_t i, std::string_view lit) {
    if (i + lit.size() > s.size()) return false;
    for (size_t k = 0; k < lit.size(); ++k)
        if (static_cast<char32_t>(s[i + k]) != static_cast<char32_t>(static_cast<unsigned char>(lit[k])))
            return false;
    return true;
}

template <class C>
size_t find_lit(std::basic_string_view<C> s, std::string_view lit, size_t from) {
    // One-byte units can use memchr to jump between candidates; wider units are compared one at a
    // time below. Both paths read lit[0], so lit must not be empty.
    if constexpr (sizeof(C) == 1) {
        // memchr to each candidate first character
        const auto *base = reinterpret_cast<const unsigned char *>(s.data());
        size_t i = from;
        while (i + lit.size() <= s.size()) {
            const void *hit = std::memchr(base + i, static_cast<unsigned char>(lit[0]), s.size() - i);
            if (!hit) return std::string_view::npos;
            i = static_cast<size_t>(static_cast<const unsigned char *>(hit) - base);
            // Later hits lie even closer to the end, so once the literal no longer fits there is
            // nothing left to find.
            if (i + lit.size() > s.size()) return std::string_view::npos;
            if (at(s, i, lit)) return i;
            ++i;
        }
        return std::string_view::npos;
    }
    for (size_t i = from; i + lit.size() <= s.size(); ++i) {
        if (static_cast<char32_t>(s[i]) != static_cast<char32_t>(static_cast<unsigned char>(lit[0]))) continue;
        if (at(s, i, lit)) return i;
    }
    return std::string_view::npos;
}

template <class C>
size_t find_unit(std::basic_string_view<C> s, char32_t c, size_t from) {
    // memchr compares a single byte, so for one-byte units c has to be below 256. The callers here
    // pass only '>' and the double quote.
    if constexpr (sizeof(C) == 1) {
        if (from >= s.size()) return std::string_view::npos;
        const void *hit = std::memchr(s.data() + from, static_cast<int>(c), s.size() - from);
        return hit ? static_cast<size_t>(static_cast<const C *>(hit) - s.data()) : std::string_view::npos;
    }
    for (size_t i = from; i < s.size(); ++i)
        if (static_cast<char32_t>(s[i]) == c) return i;
    return std::string_view::npos;
}

}  // namespace

template <class C>
std::optional<Span> find_declaration(std::basic_string_view<C> s, size_t from) {
    // <\?xml[^>]+>\n?
    for (size_t p = find_lit(s, "<?xml", from); p != std::string_view::npos; p = find_lit(s, "<?xml", p + 1)) {
        size_t q = find_unit(s, U'>', p + 5);
        // With no ">" after this candidate there is none after a later one either, so the search
        // ends at once.
        if (q == std::string_view::npos) return std::nullopt;
        // The + needs at least one character before the ">", so "<?xml>" is passed over and the
        // search goes on.
        if (q == p + 5) continue;
        size_t end = q + 1;
        if (end < s.size() && s[end] == C('\n')) ++end;
        return Span{p, end};
    }
    return std::nullopt;
}

template <class C>
std::optional<Span> find_default_ns(std::basic_string_view<C> s) {
    // \sxmlns="[^"]+"
    for (size_t p = find_lit(s, "xmlns=\"", 1); p != std::string_view::npos; p = find_lit(s, "xmlns=\"", p + 1)) {
        if (!is_py_space(static_cast<char32_t>(s[p - 1]))) continue;
        size_t v = p + 7;
        size_t q = find_unit(s, U'"', v);
        if (q == std::string_view::npos) return std::nullopt;
        // An empty value, as in xmlns="", cannot satisfy the +, so a later attribute may still
        // match.
        if (q == v) continue;
        // The span takes in the whitespace before the name, so cutting it out leaves no extra gap.
        return Span{p - 1, q + 1};
    }
    return std::nullopt;
}

template <class C>
std::vector<Span> find_declarations_closed(std::basic_string_view<C> s) {
    // <\?xml[^>]+\?>
    std::vector<Span> out;
    size_t from = 0;
    while (true) {
        size_t p = find_lit(s, "<?xml", from);
        if (p == std::string_view::npos) break;
        size_t q = find_unit(s, U'>', p + 5);
        if (q == std::string_view::npos) break;
        // The + needs one character of its own before "?>", so the nearest valid ">" is at p + 7.
        // In "<?xml?>" it is at p + 6 and there is no match.
        if (q >= p + 7 && s[q - 1] == C('?')) {
            out.push_back({p, q + 1});
            // Matches do not overlap: the next search resumes past this one, while a failed
            // candidate moves on by only one unit.
            from = q + 1;
        } else {
            from = p + 1;
        }
    }
    return out;
}

template <class C>
std::optional<size_t> match_svg_open(std::basic_string_view<C> s, size_t pos) {
    // <svg[^>]*>
    if (!at(s, pos, "<svg")) return std::nullopt;
    size_t q = find_unit(s, U'>', pos + 4);
    if (q == std::string_view::npos) return std::nullopt;
    return q + 1;
}

template <class C>
bool has_root_ns(std::basic_string_view<C> s) {
    // <svg[^>]+xmlns=  : some "xmlns=" after "<svg" and at least one other
    // character, with no ">" between them
    for (size_t p = find_lit(s, "<svg", 0); p != std::string_view::npos; p = find_lit(s, "<svg", p + 1)) {
        size_t q = find_unit(s, U'>', p + 4);
        size_t limit = q == std::string_view::npos ? s.size() : q;
        // Starting at p + 5 leaves the one character the + demands. Testing the first hit is
        // enough, since a later one would end further right and miss the limit as well.
        size_t x = find_lit(s, "xmlns=", p + 5);
        if (x != std::string_view::npos && x + 6 <= limit) return true;
    }
    return false;
}

template <class C>
Span strip_span(std::basic_string_view<C> s) {
    // Text that is all whitespace gives the empty span {n, n} at its end, not {0, 0}.
    size_t b = 0, e = s.size();
    while (b < e && is_py_space(static_cast<char32_t>(s[b]))) ++b;
    while (e > b && is_py_space(static_cast<char32_t>(s[e - 1]))) --e;
    return {b, e};
}

namespace {

// Length of the UTF-8 character at s[i] (one code point, as "." takes it).
size_t char_len(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    return i + n <= s.size() ? n : 1;
}

// End (past the ">") of .*> from `from`: the last ">" before the line's end.
std::optional<size_t> to_last_gt_on_line(std::string_view s, size_t from) {
    // "." does not match a newline, so the search stays on one line. The greedy .* runs to the
    // last ">", so on one line "<?xml?><svg><g>" goes as a whole.
    size_t eol = s.find('\n', from);
    if (eol == std::string_view::npos) eol = s.size();
    size_t gt = s.substr(0, eol).rfind('>');
    if (gt == std::string_view::npos || gt < from) return std::nullopt;
    return gt + 1;
}

// Deletes each match in one left-to-right pass and copies the text between. match must return an
// end beyond i, or the loop would stand still. Matching reads only s, so text joined by a deletion
// is not matched again in the same pass.
template <class Match>
std::string remove_all(std::string_view s, Match match) {
    std::string out;
    size_t i = 0, kept = 0;
    while (i < s.size()) {
        if (auto end = match(s, i)) {
            out.append(s.substr(kept, i - kept));
            kept = i = *end;
        } else {
            ++i;
        }
    }
    out.append(s.substr(kept));
    return out;
}

}  // namespace

std::string strip_document_tags(std::string_view text) {
    std::string a = remove_all(text, [](std::string_view s, size_t i) -> std::optional<size_t> {
        // <.xml.*>
        if (s[i] != '<' || i + 1 >= s.size() || s[i + 1] == '\n') return std::nullopt;
        // The "." stands for one whole character, so a multi-byte one after "<" is stepped over by
        // its full length before "xml" is compared.
        size_t p = i + 1 + char_len(s, i + 1);
        if (s.substr(p, 3) != "xml") return std::nullopt;
        return to_last_gt_on_line(s, p + 3);
    });
    std::string b = remove_all(a, [](std::string_view s, size_t i) -> std::optional<size_t> {
        // <svg[^>]*>
        if (s.substr(i, 4) != "<svg") return std::nullopt;
        // Unlike "." the class [^>] matches newlines, so an opening tag spread over several lines
        // is removed too.
        size_t gt = s.find('>', i + 4);
        if (gt == std::string_view::npos) return std::nullopt;
        return gt + 1;
    });
    return remove_all(b, [](std::string_view s, size_t i) -> std::optional<size_t> {
        // </svg.*>
        if (s.substr(i, 5) != "</svg") return std::nullopt;
        return to_last_gt_on_line(s, i + 5);
    });
}

#define SVG_TEXT_INSTANCES(C)                                                                   \
    template std::optional<Span> find_declaration<C>(std::basic_string_view<C>, size_t);        \
    template std::optional<Span> find_default_ns<C>(std::basic_string_view<C>);                 \
    template std::vector<Span> find_declarations_closed<C>(std::basic_string_view<C>);          \
    template std::optional<size_t> match_svg_open<C>(std::basic_string_view<C>, size_t);        \
    template bool has_root_ns<C>(std::basic_string_view<C>);                                    \
    template Span strip_span<C>(std::basic_string_view<C>);
// The templates are defined in this source file, so another unit type has to be added here before
// other sources can link against it.
SVG_TEXT_INSTANCES(uint8_t)
SVG_TEXT_INSTANCES(uint16_t)
SVG_TEXT_INSTANCES(uint32_t)
SVG_TEXT_INSTANCES(char)

}  // namespace svg
