// libFuzzer target of the SVG engine: the XML parser and serialiser, the
// transform reader and the path reader on arbitrary bytes. The first byte
// picks the entry point; engine errors are expected, crashes are not.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "svg/svg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
    try {
        switch (data[0] % 3) {
            case 0: {
                svg::ParseResult r = svg::parse(text);
                if (r.doc) {
                    std::string out = svg::serialise(*r.doc, {{"http://www.w3.org/XML/1998/namespace", "xml"}});
                    // what is written parses again to the same text
                    svg::ParseResult again = svg::parse(out);
                    if (!again.doc || svg::serialise(*again.doc, {{"http://www.w3.org/XML/1998/namespace", "xml"}}) != out)
                        __builtin_trap();
                    svg::extreme_points(*r.doc);
                }
                break;
            }
            case 1:
                svg::parse_transform(text);
                break;
            default:
                svg::path_points(text);
                break;
        }
    } catch (const svg::Error &) {
    }
    return 0;
}
