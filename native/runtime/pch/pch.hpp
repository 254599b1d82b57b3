// The headers every module parses: nanobind and the standard library headers
// the runtime uses.  Precompiled once and shared by all modules; only stable
// third-party and standard headers belong here (a change to the runtime's own
// headers must not rebuild it).
#pragma once
#include <Python.h>
#include <nanobind/nanobind.h>

#include <algorithm>
#include <coroutine>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>
