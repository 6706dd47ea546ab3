/*
 * Turns a JSON string into a UUID or a wide instant: the decoder reads the text and its errors
 * pass through unchanged, a parse failure becomes a custom JSON error, and the output is assigned
 * only on success.
 */
#include "base/json/text_values.h"

#include <string>

#include "base/json/error.h"

namespace travik::json {

Status read_uuid_text(Decoder& d, Uuid& out) {
  std::string text;
  if (auto st = d.read_string("a formatted UUID string", text); !st) return st;
  auto parsed = Uuid::parse(text);
  if (!parsed) return std::unexpected(custom("UUID parsing failed: " + parsed.error()));
  out = *parsed;
  return {};
}

Status read_rfc3339_text(Decoder& d, WideInstant& out) {
  std::string text;
  if (auto st = d.read_string("an RFC 3339 formatted date and time string", text); !st) return st;
  auto parsed = parse_rfc3339_wide(text);
  if (!parsed) return std::unexpected(custom(std::move(parsed.error())));
  out = *parsed;
  return {};
}

}  // namespace travik::json
