#pragma once
// The snapshot's MessagePack layout (markers: base/msgpack/format.h).
//
// Layout of a snapshot: a map of 8 entries keyed by field name in declaration order; run_id as bin 8 of 16
// bytes; the timestamp as the JSON form's text; state values as one-entry maps {"Json"|"Bytes"|"Native":
// payload} with byte payloads as bin; events as maps of 3 entries. JSON values as base/msgpack/writer.h
// writes them. Every header is the shortest the format allows.

#include "base/msgpack/format.h"

namespace travik::workflow::msgpack {

using namespace travik::msgpack;

}  // namespace travik::workflow::msgpack
