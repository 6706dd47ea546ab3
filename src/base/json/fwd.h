#pragma once
// The JSON value type of the whole library, forward-declared so headers can name it without the full
// nlohmann header. Its objects are std::maps, so members stay sorted by the bytes of their UTF-8 names. Its nodes
// come from a pooled allocator (json/node_allocator.h): trees of many small values are built and freed often.

#include "base/json/node_allocator.h"

#include <nlohmann/json_fwd.hpp>

namespace travik {

using Json = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t, std::uint64_t, double,
                                  json_nodes::TreeAllocator>;

}  // namespace travik
