#pragma once
// ELIDs and LSH bands: the text forms of an embedding's SimHash that entries are stored and indexed by.
//
// ELID bytes (18): byte 0 the header (bits 7-4 version, written 0; bits 3-0 profile code, 1 for Mini128),
// byte 1 reserved (0x00), bytes 2-17 the embedding SimHash of the unit-length vector, big-endian. ELIDs and
// bands are written in lowercase base32hex without padding, so every ELID begins with "04".
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace travik::memory::hash {

inline constexpr std::size_t kMinDimension = 64;
inline constexpr std::size_t kMaxDimension = 2048;

class ElidError {
 public:
  enum class Kind { invalid_dimension, invalid_value, invalid_encoding, invalid_header, profile_mismatch };

  static ElidError invalid_dimension(std::size_t got) { return ElidError(Kind::invalid_dimension, got, {}, {}); }
  static ElidError invalid_value() { return ElidError(Kind::invalid_value, 0, {}, {}); }
  static ElidError invalid_encoding() { return ElidError(Kind::invalid_encoding, 0, {}, {}); }
  static ElidError invalid_header() { return ElidError(Kind::invalid_header, 0, {}, {}); }
  static ElidError profile_mismatch(std::string expected, std::string got) {
    return ElidError(Kind::profile_mismatch, 0, std::move(expected), std::move(got));
  }

  Kind kind() const { return kind_; }
  std::string display() const;
  friend bool operator==(const ElidError&, const ElidError&) = default;

 private:
  ElidError(Kind kind, std::size_t dimension, std::string expected, std::string got)
      : kind_(kind), dimension_(dimension), expected_(std::move(expected)), got_(std::move(got)) {}
  Kind kind_;
  std::size_t dimension_;
  std::string expected_;
  std::string got_;
};

// The only profile: Mini128 with a 64-bit seed.
struct ElidProfile {
  std::uint64_t seed;
};

std::string base32hex_encode(std::span<const std::uint8_t> bytes);
// Accepts only texts a writer can produce (lowercase alphabet, valid length, zero fill bits).
std::optional<std::vector<std::uint8_t>> base32hex_decode(std::string_view text);

std::array<std::uint8_t, 2> write_elid_header(const ElidProfile& profile);
[[nodiscard]] Result<std::string, ElidError> encode_elid(std::span<const float> vector, const ElidProfile& profile);
// Equal chunks of the 16 SimHash bytes as texts; empty unless the count's low byte divides 16.
std::vector<std::string> simhash_bands(const std::array<std::uint8_t, 16>& bytes, std::size_t num_bands);
// Differing payload bits of two ELIDs (0 to 128).
[[nodiscard]] Result<std::uint32_t, ElidError> elid_hamming_distance(std::string_view a, std::string_view b);

}  // namespace travik::memory::hash
