#pragma once
// The JSON form of a remote-reference map, as peers send it beside a sub-workflow's result: an object whose
// member names are registry keys (UUID text in any accepted form) and whose values are descriptors, each an
// object {"origin_node_id", "type_tag", "created_at_epoch_ms"} (other members ignored) or the array of those
// three values in that order. A key given twice keeps the later descriptor.

#include <string_view>
#include <unordered_map>

#include "base/json/decoder.h"
#include "base/json/error.h"
#include "base/result.h"
#include "workflow/session_ref_registry.h"

namespace travik::workflow {

using RemoteRefMap = std::unordered_map<RegistryKey, RemoteRefDescriptor, RegistryKeyHash>;

[[nodiscard]] json::Status read_remote_ref_map(json::Decoder& decoder, RemoteRefMap& out);
// The whole text must be one such map; errors carry the reader's position suffix.
[[nodiscard]] Result<RemoteRefMap, json::JsonError> remote_ref_map_from_json(std::string_view text);

}  // namespace travik::workflow
