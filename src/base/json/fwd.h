#pragma once
// The JSON value type of the whole library, forward-declared so headers can name it without the full
// nlohmann header. Its objects are std::maps, so members stay sorted by the bytes of their UTF-8 names.

#include <nlohmann/json_fwd.hpp>

namespace travik {

using Json = nlohmann::json;

}  // namespace travik
