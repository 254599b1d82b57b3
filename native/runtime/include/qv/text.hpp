// Text helpers shared by every module; plain C++, no Python.
#pragma once
#include <numtext/numtext.hpp>

namespace qv::text {

// The shortest text that reads back as the same double, in the interpreter's
// own form: "1.0", "0.1", "1e+16", "1.5e-05", "inf", "-inf", "nan" (the
// numtext engine's, which the runtime links).
using numtext::float_repr;

}  // namespace qv::text
