/*
 * Turns an embedding vector into a short text ID and measures how far apart two such IDs are.
 * Encoding normalises the vector, takes a 128-bit SimHash, puts a two-byte header before it and
 * writes the 18 bytes as 29 base32hex digits. Comparison reverses the text step, checks the
 * headers and counts differing hash bits. A hash can also be cut into equal bands, written with
 * the same digits.
 */
#include "memory/hash/elid.h"

#include <bit>
#include <cmath>
#include <fmt/format.h>

#include "memory/hash/simhash.h"

namespace travik::memory::hash {
namespace {

constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
constexpr std::uint8_t kMini128 = 1;

// Built once, on first use. -1 marks characters outside the alphabet, upper-case letters among
// them.
const std::array<std::int8_t, 256>& decode_table() {
  static const std::array<std::int8_t, 256> table = [] {
    std::array<std::int8_t, 256> t;
    t.fill(-1);
    for (int i = 0; i < 32; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  return table;
}

// Decodes base32hex digits into `dest`, which has room for text.size() * 5 / 8 bytes (exactly what it takes).
// False for a length no encoding has, a character outside the alphabet or fill bits that are not zero.
bool decode_into(std::string_view text, std::uint8_t* dest) {
  // Lengths with remainder 1, 3 or 6 would leave five or more unused bits, a whole digit too many,
  // so the encoder never produces them.
  switch (text.size() % 8) {
    case 0:
    case 2:
    case 4:
    case 5:
    case 7: break;
    default: return false;
  }
  const auto& table = decode_table();
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t n = 0;
  for (const char c : text) {
    const std::int8_t value = table[static_cast<unsigned char>(c)];
    if (value < 0) return false;
    // Old bits are not masked off: at most 12 low bits are still pending, and the cast to a byte
    // drops whatever lies above.
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      dest[n++] = static_cast<std::uint8_t>(buffer >> (bits - 8));
      bits -= 8;
    }
  }
  // Without this, several texts would decode to the same bytes. 29 digits hold 145 bits, so an ID
  // has one fill bit.
  return (buffer & ((1u << bits) - 1)) == 0;  // fill bits must be zero
}

}  // namespace

std::string ElidError::display() const {
  switch (kind_) {
    case Kind::invalid_dimension:
      return fmt::format("Invalid dimension: got {}, expected range ({}, {})", dimension_, kMinDimension,
                         kMaxDimension);
    case Kind::invalid_value: return "Invalid embedding value (NaN or Inf detected)";
    case Kind::invalid_encoding: return "Invalid base32hex encoding";
    case Kind::invalid_header: return "Invalid ID header";
    case Kind::profile_mismatch: return fmt::format("Profile mismatch: expected {}, got {}", expected_, got_);
  }
  return {};
}

std::string base32hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const std::uint8_t byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 0x1F]);
      bits -= 5;
    }
  }
  // Pads the last digit with zero bits on the right: the byte 0xFF gives "v", then 111 becomes
  // 11100, "s".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1F]);
  return out;
}

// Empty text decodes to an empty vector, not nullopt.
std::optional<std::vector<std::uint8_t>> base32hex_decode(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() * 5 / 8);
  if (!decode_into(text, out.data())) return std::nullopt;
  return out;
}

// The seed is not recorded in the header, so a distance is meaningful only between IDs made with
// the same seed, which the caller must ensure.
std::array<std::uint8_t, 2> write_elid_header(const ElidProfile&) { return {kMini128, 0x00}; }

Result<std::string, ElidError> encode_elid(std::span<const float> vector, const ElidProfile& profile) {
  if (vector.size() < kMinDimension || vector.size() > kMaxDimension) {
    return fail(ElidError::invalid_dimension(vector.size()));
  }
  for (const float v : vector) {
    if (!std::isfinite(v)) return fail(ElidError::invalid_value());
  }
  std::vector<float> unit(vector.begin(), vector.end());
  float sum = 0.0f;
  for (const float v : unit) {
    // volatile forces the product to be rounded to float before the addition, so the compiler
    // cannot fuse the two steps and change the low bits of the sum.
    const volatile float square = v * v;
    sum = sum + square;
  }
  // A zero vector is left as it is; dividing by its norm would give NaN.
  if (sum > 0.0f) {
    const float norm = std::sqrt(sum);
    for (float& v : unit) v = v / norm;
  }
  const auto payload = simhash_bytes(embedding_simhash(unit, profile.seed));
  std::array<std::uint8_t, 18> bytes;
  const auto header = write_elid_header(profile);
  bytes[0] = header[0];
  bytes[1] = header[1];
  std::copy(payload.begin(), payload.end(), bytes.begin() + 2);
  return base32hex_encode(bytes);
}

std::vector<std::string> simhash_bands(const std::array<std::uint8_t, 16>& bytes, std::size_t num_bands) {
  // Only the low byte counts: 256 becomes 0 and yields no bands. The count must divide 16, so 4
  // gives four bands of 4 bytes, each 7 digits long.
  const std::size_t count = num_bands & 0xFF;
  if (count == 0 || 16 % count != 0) return {};
  const std::size_t width = 16 / count;
  std::vector<std::string> bands;
  bands.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    bands.push_back(base32hex_encode(std::span<const std::uint8_t>(bytes).subspan(k * width, width)));
  }
  return bands;
}

namespace {

// Decodes without allocating: ELIDs are compared once per candidate in every search. Longer texts than
// an ELID cannot pass the length check anyway, but are decoded in full so the error order stays.
struct Decoded {
  // Holds texts of up to 52 digits; an ID needs only 18 of these bytes.
  std::array<std::uint8_t, 32> small{};
  std::vector<std::uint8_t> large;
  std::size_t size = 0;
  const std::uint8_t* data() const { return large.empty() ? small.data() : large.data(); }
};

bool decode(std::string_view text, Decoded& out) {
  const std::size_t bytes = text.size() * 5 / 8;
  std::uint8_t* dest = out.small.data();
  if (bytes > out.small.size()) {
    out.large.resize(bytes);
    dest = out.large.data();
  }
  if (!decode_into(text, dest)) return false;
  out.size = bytes;
  return true;
}

}  // namespace

// Each stage covers both texts before the next begins, so an encoding error in `b` is reported
// ahead of a header error in `a`.
Result<std::uint32_t, ElidError> elid_hamming_distance(std::string_view a, std::string_view b) {
  const auto& table = decode_table();
  for (const std::string_view text : {a, b}) {
    for (const char c : text) {
      if (table[static_cast<unsigned char>(c)] < 0) return fail(ElidError::invalid_encoding());
    }
  }
  Decoded da;
  Decoded db;
  if (!decode(a, da) || !decode(b, db)) return fail(ElidError::invalid_encoding());
  for (const Decoded* d : {&da, &db}) {
    // A text too short to hold a header has no profile to read.
    if (d->size < 2 || (d->data()[0] & 0x0F) == 4) return fail(ElidError::invalid_header());
  }
  for (const Decoded* d : {&da, &db}) {
    const unsigned code = d->data()[0] & 0x0F;
    if (code != kMini128) return fail(ElidError::profile_mismatch("Mini128", fmt::format("Type {:#x}", code)));
  }
  // Checked after the profile, so a text of the wrong length with a foreign type code reports the
  // mismatch instead.
  if (da.size != 18 || db.size != 18) return fail(ElidError::invalid_encoding());
  std::uint32_t distance = 0;
  // Starts behind the header, so the result runs from 0 to 128.
  for (std::size_t i = 2; i < 18; ++i) distance += std::popcount(static_cast<unsigned>(da.data()[i] ^ db.data()[i]));
  return distance;
}

}  // namespace travik::memory::hash
