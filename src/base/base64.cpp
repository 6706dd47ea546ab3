// Standard base64 with padding; strict, canonical decoding.
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace travik {
namespace {

// Converts between bytes and text by packing three bytes into a 24-bit group and reading it as
// four 6-bit digits. The encoder indexes this alphabet directly, while the decoder uses the
// reverse table built from it at compile time, so the two directions cannot drift apart.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::int8_t kNoDigit = -1;

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  // Zero is the digit for 'A', so unused entries need a value of their own.
  table.fill(kNoDigit);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16 |
                                static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += kAlphabet[group >> 6 & 63];
    out += kAlphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // One or two bytes are left. The single byte 0x4D gives digits 19 and 16, then two pads: "TQ==".
  std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
  if (rest == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
  out += kAlphabet[group >> 18 & 63];
  out += kAlphabet[group >> 12 & 63];
  out += rest == 2 ? kAlphabet[group >> 6 & 63] : '=';
  out += '=';
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding may only close the final group: "xx==" or "xxx=".
    std::size_t padding = 0;
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::int8_t value = 0;
      // Pad positions count as zero bits; an '=' anywhere else is looked up, has no digit and is
      // refused.
      if (k < 4 - padding) {
        value = kDecode[static_cast<unsigned char>(text[i + k])];
        if (value == kNoDigit) return std::nullopt;
      }
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    out += static_cast<char>(group >> 16 & 0xFF);
    if (padding == 2) {
      // "TQ==" leaves the low 16 bits zero, but "TR==" leaves 0x1000 and is refused, though both
      // would yield 0x4D.
      if ((group & 0xFFFF) != 0) return std::nullopt;  // unused bits of the last character must be zero
      break;
    }
    out += static_cast<char>(group >> 8 & 0xFF);
    if (padding == 1) {
      if ((group & 0xFF) != 0) return std::nullopt;
      break;
    }
    out += static_cast<char>(group & 0xFF);
  }
  return out;
}

}  // namespace travik
