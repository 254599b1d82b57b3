// Hooks for the runtime's own tests (the quorvel._testing module): they fake
// what a test cannot make happen for real. Nothing else includes this header.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv/qv.hpp"

namespace qv::testing {

// The check of the interpreter's layouts (layout.cpp) run again, with the
// named assumption ("shared keys", "instance values", "managed dict",
// "method lookup", "slots"; "" for none) read as if it had moved. When it
// fails, this module's fast paths go off, and so do those of the modules
// imported after it. Returns the verdict ("fast" or "generic (...)").
std::string recheck_layout(std::string_view assumption);

// Whether this module's runtime, having read `attribute` of `obj` and looked
// `method` up on it twice, remembers the attribute's place and the method.
std::pair<bool, bool> remembers(handle obj, handle attribute, handle method);

// The entry of the runtime's cache of attribute places that (type, name) uses.
size_t attr_cache_slot(handle type, handle name);

// The names of every answer that this module's runtime remembers (attribute
// places and method lookups), in cache order.
std::vector<std::string> remembered_names();

// Which direct entries the runtime of this module would use for `fn`:
// "one-arg", "list", both or none.
std::vector<std::string> direct_entries(handle fn);

// Makes the direct entries of `fn` (a runtime function of this module) raise
// AssertionError when entered, so that a test sees which callers use them;
// with `other_layout`, `fn` looks as if a runtime of another layout had
// made it.
void poison_direct_entries(handle fn, bool other_layout);

}  // namespace qv::testing
