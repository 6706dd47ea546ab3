#pragma once
// UUIDs: random version-4 generation, the canonical 36-character lower-case hyphenated text, and
// parsing of the accepted text forms (32 hex digits; hyphenated 8-4-4-4-12; the hyphenated form in
// braces; the hyphenated form after "urn:uuid:"; hex digits of either case).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace travik {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A fresh random (version 4, RFC 4122 variant) UUID from the thread's OS-seeded secure generator.
  static Uuid new_v4();
  // The parse error text describes the fault ("invalid length: ...", "invalid character: ...",
  // "invalid group count: ...", "invalid group length in group N: ...").
  static Result<Uuid, std::string> parse(std::string_view text);

  std::string to_string() const;  // "67e55044-10b1-426f-9247-bb680e5fe0c8"
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  int version() const { return bytes_[6] >> 4; }
  bool is_nil() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace travik
