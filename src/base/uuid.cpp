#include "base/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace travik {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void fill_random(std::uint8_t* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t got = getrandom(out + filled, size - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // No getrandom (very old kernels): fall back to the C++ random device.
      std::random_device device;
      for (; filled < size; ++filled) out[filled] = static_cast<std::uint8_t>(device());
    }
  }
}

std::string invalid_character(char c, std::size_t index) {
  std::string shown(1, c);
  return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" + shown +
         "` at " + std::to_string(index + 1);
}

}  // namespace

Uuid Uuid::new_v4() {
  std::array<std::uint8_t, 16> bytes;
  fill_random(bytes.data(), bytes.size());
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
  std::string_view body = text;
  std::size_t offset = 0;  // position of body within text, for error indexes
  if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
    offset = 1;
  } else if (body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
    offset = 9;
  }

  std::array<std::uint8_t, 16> bytes{};
  auto put_nibble = [&](std::size_t nibble_index, int value) {
    auto& b = bytes[nibble_index / 2];
    b = static_cast<std::uint8_t>(nibble_index % 2 == 0 ? (value << 4) : (b | value));
  };

  if (body.find('-') == std::string_view::npos) {
    // Simple form: 32 hex digits.
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (hex_digit(body[i]) < 0) return std::unexpected(invalid_character(body[i], i + offset));
    }
    if (body.size() != 32) {
      return std::unexpected("invalid length: expected length 32 for simple format, found " +
                             std::to_string(body.size()));
    }
    for (std::size_t i = 0; i < 32; ++i) put_nibble(i, hex_digit(body[i]));
    return Uuid(bytes);
  }

  // Hyphenated form: five groups of 8-4-4-4-12 hex digits.
  static constexpr std::size_t kGroupLengths[] = {8, 4, 4, 4, 12};
  std::size_t group = 0, group_length = 0, nibble = 0;
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i == body.size() || body[i] == '-') {
      if (group < 5 && group_length != kGroupLengths[group]) {
        return std::unexpected("invalid group length in group " + std::to_string(group) + ": expected " +
                               std::to_string(kGroupLengths[group]) + ", found " + std::to_string(group_length));
      }
      ++group;
      group_length = 0;
      if (group > 5) break;
      continue;
    }
    int value = hex_digit(body[i]);
    if (value < 0) return std::unexpected(invalid_character(body[i], i + offset));
    if (group < 5 && nibble < 32) put_nibble(nibble, value);
    ++nibble;
    ++group_length;
  }
  if (group != 5) return std::unexpected("invalid group count: expected 5, found " + std::to_string(group));
  return Uuid(bytes);
}

}  // namespace travik
