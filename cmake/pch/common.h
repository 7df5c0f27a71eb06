// The precompiled header of the core library and the tests (QUORVIA_PCH): the JSON library, which
// app/common/json.h brings to most sources, and the standard headers most sources include. None of them defines a
// macro a source could trip over (JSON's internal ones are undefined at its end).
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// Every member of the value type app/common/json.h uses (Json) that is not a template itself is compiled once, in
// cmake/pch/json_instance.cc, rather than in every source that calls it: most of what a sanitizer build spends on
// a source that handles JSON.
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
