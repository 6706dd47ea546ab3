#pragma once
// Forward declaration of the JSON value type used across the core; include <nlohmann/json.hpp> only in .cpp files.
#include <nlohmann/json_fwd.hpp>
namespace travik {
using Json = nlohmann::json;
}  // namespace travik
