// Text helpers shared by every module; plain C++, no Python.
#pragma once
#include <string>
#include <string_view>

#include <numtext/numtext.hpp>

namespace qv::text {

// "use_loader" -> "useLoader": drop each underscore and upper-case the letter
// after it; every other letter is kept as it is ("sxMap" stays "sxMap").
std::string camel_case(std::string_view name);

// The shortest text that reads back as the same double, in the interpreter's
// own form: "1.0", "0.1", "1e+16", "1.5e-05", "inf", "-inf", "nan" (the
// numtext engine's, which the runtime links).
using numtext::float_repr;

}  // namespace qv::text
