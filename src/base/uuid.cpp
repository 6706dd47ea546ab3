#include "base/uuid.h"

#include "base/secure_random.h"
#include "base/utf8.h"

namespace travik {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole character that starts at `at`, so the message names it rather than its first byte; a byte
// that starts no well-formed sequence is shown alone. Positions stay counted in bytes.
std::string_view character_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length > 1 && at + length <= text.size() && valid_utf8(text.substr(at, length))) {
    return text.substr(at, length);
  }
  return text.substr(at, 1);
}

std::string invalid_character(std::string_view shown, std::size_t index) {
  return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
         std::string(shown) + "` at " + std::to_string(index + 1);
}

}  // namespace

Uuid Uuid::new_v4() {
  std::array<std::uint8_t, 16> bytes;
  secure_random_bytes(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

bool Uuid::is_nil() const {
  for (auto b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0xF]);
  }
  return out;
}

Result<Uuid, std::string> Uuid::parse(std::string_view text) {
  // Braces or the "urn:uuid:" prefix around the hyphenated form; otherwise the body is the whole text.
  std::string_view body = text;
  std::size_t offset = 0;  // position of body within text, for error indexes
  bool simple = true;      // no prefix: a text without hyphens is judged as the 32-digit form
  if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
    offset = 1;
    simple = false;
  } else if (body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
    offset = 9;
    simple = false;
  }

  // Faults in the order they are reported: a character that is neither a digit nor '-', then the
  // length of the 32-digit form, then the number of groups, then a group's length.
  std::size_t hyphens = 0;
  std::array<std::size_t, 4> hyphen_at{};
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '-') {
      if (hyphens < 4) hyphen_at[hyphens] = i;
      ++hyphens;
    } else if (hex_digit(body[i]) < 0) {
      return std::unexpected(invalid_character(character_at(body, i), i + offset));
    }
  }
  if (hyphens == 0 && simple && body.size() != 32) {
    return std::unexpected("invalid length: expected length 32 for simple format, found " +
                           std::to_string(body.size()));
  }
  if (hyphens != 0 || !simple) {
    if (hyphens != 4) return std::unexpected("invalid group count: expected 5, found " + std::to_string(hyphens + 1));
    static constexpr std::size_t kGroupStarts[] = {0, 9, 14, 19, 24};
    static constexpr std::size_t kGroupLengths[] = {8, 4, 4, 4, 12};
    for (std::size_t group = 0; group < 4; ++group) {
      if (hyphen_at[group] != kGroupStarts[group + 1] - 1) {
        return std::unexpected("invalid group length in group " + std::to_string(group) + ": expected " +
                               std::to_string(kGroupLengths[group]) + ", found " +
                               std::to_string(hyphen_at[group] - kGroupStarts[group]));
      }
    }
    if (body.size() != 36) {
      return std::unexpected("invalid group length in group 4: expected 12, found " + std::to_string(body.size() - 24));
    }
  }

  std::array<std::uint8_t, 16> bytes{};
  std::size_t nibble = 0;
  for (char c : body) {
    if (c == '-') continue;
    const int value = hex_digit(c);
    auto& b = bytes[nibble / 2];
    b = static_cast<std::uint8_t>(nibble % 2 == 0 ? (value << 4) : (b | value));
    ++nibble;
  }
  return Uuid(bytes);
}

}  // namespace travik
