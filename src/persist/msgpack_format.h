#pragma once
// The checkpoint's MessagePack layout and the reader's nesting limit (markers: base/msgpack/format.h).
//
// Layout of a checkpoint as written: a map of 6 pairs, keys the field names in field order:
//   workflow_name: str | run_id: bin 8 of 16 bytes | timestamp: str (RFC 3339, "Z") |
//   state: map str -> value | pending_events: array of {event_type: str, data: value} | metadata: map.
// Values as base/msgpack/writer.h writes them; headers take their shortest form.

#include "base/msgpack/format.h"

namespace travik::persist::msgpack {

using namespace travik::msgpack;

// Maps and arrays nest at most this deep in total, the checkpoint's own map counting as the first.
inline constexpr int kMaxDepth = 1023;

}  // namespace travik::persist::msgpack
