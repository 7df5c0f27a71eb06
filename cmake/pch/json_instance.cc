// The one instance of the JSON value type's members for every source compiled with the precompiled header, which
// declares it (cmake/pch/common.h): those sources call these instead of each compiling its own copy.
#include <nlohmann/json.hpp>

template class nlohmann::basic_json<nlohmann::ordered_map>;
