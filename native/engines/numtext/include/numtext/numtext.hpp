// Number text in the interpreter's own form, for the runtime and the engines;
// plain C++.
#pragma once
#include <string>

namespace numtext {

// The interpreter's repr() of a float: the shortest text that reads back as
// the same double, "1.0", "0.1", "1e+16", "1.5e-05", "inf", "-inf", "nan".
std::string float_repr(double value);

}  // namespace numtext
