#pragma once
// Values that JSON carries as text: a UUID in its 36-character form and an RFC 3339 time. One reader each, so
// every record that holds one reports the same expectation and error text.

#include "base/json/decoder.h"
#include "base/json/writer.h"
#include "base/time_text.h"
#include "base/uuid.h"

namespace travik::json {

// A string that parses as a UUID; "UUID parsing failed: {reason}" otherwise.
Status read_uuid_text(Decoder& d, Uuid& out);
// A string that parses as an RFC 3339 date and time.
Status read_rfc3339_text(Decoder& d, WideInstant& out);

// A record field codec (see record.h) for a UUID kept as its text.
struct UuidTextCodec {
  static Status read(Decoder& d, Uuid& out) { return read_uuid_text(d, out); }
  static void write(Encoder& e, const Uuid& value) { e.write_string(value.to_string()); }
};

}  // namespace travik::json
