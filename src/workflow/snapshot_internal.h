#pragma once
// Helpers shared by the snapshot's JSON and MessagePack forms.

#include <cstddef>
#include <string>

#include "base/json/fwd.h"
#include "workflow/snapshot.h"

namespace travik::workflow::snapshot_internal {

// How many arrays and objects are open at the deepest point of `value` (0 for a scalar).
std::size_t json_depth(const Json& value);

// The deepest nesting of a snapshot's JSON values, each counted with the levels above it in the snapshot:
// `top` for the snapshot itself, and the levels of the maps and lists that hold each value.
// `tag_levels` is how many levels a state value's tag adds (1 in JSON, 0 for the MessagePack reader).
std::size_t deepest_level(const WorkflowSnapshot& snapshot, std::size_t tag_levels);

// "integer `5`", "string \"x\"", "sequence", ... for a JSON value, as the readers describe what they found.
std::string describe(const Json& value);

}  // namespace travik::workflow::snapshot_internal
