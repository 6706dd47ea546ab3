// Field access for the stage readers, and the byte-level alphabet they share.
#include <nlohmann/json.hpp>

#include <array>

#include "tokenizers/pipeline_internal.h"

namespace travik::tokenizers {

namespace field {

namespace {
// Builds the common wording of field errors: "suffix", "a string" and "BPEDecoder" give "`suffix`
// must be a string in BPEDecoder".
TokenizerError wrong(std::string_view key, std::string_view what, std::string_view where) {
  return TokenizerError::load("`" + std::string(key) + "` must be " + std::string(what) + " in " + std::string(where));
}
// An absent key, a null value and a parent that is no object all give nullptr, so the readers
// below treat them alike. The pointer leads into `obj` and is good only while `obj` lives
// unchanged.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}
}  // namespace

TokenizerResult<std::string> string(const Json& obj, std::string_view key, std::string_view where) {
  const Json* v = member(obj, key);
  if (v == nullptr || !v->is_string()) return fail(wrong(key, "a string", where));
  return v->get<std::string>();
}

TokenizerResult<std::optional<std::string>> optional_string(const Json& obj, std::string_view key,
                                                            std::string_view where) {
  const Json* v = member(obj, key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return fail(wrong(key, "a string", where));
  return std::optional<std::string>(v->get<std::string>());
}

// The fallback covers only a missing or null value; one of the wrong type, such as "true" in
// quotes, is an error.
TokenizerResult<bool> boolean(const Json& obj, std::string_view key, bool fallback, std::string_view where) {
  const Json* v = member(obj, key);
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) return fail(wrong(key, "true or false", where));
  return v->get<bool>();
}

TokenizerResult<std::optional<std::uint64_t>> optional_unsigned(const Json& obj, std::string_view key,
                                                                std::string_view where) {
  const Json* v = member(obj, key);
  if (v == nullptr) return std::optional<std::uint64_t>();
  // The JSON library keeps signed and unsigned integers apart, so a non-negative value stored as
  // signed is accepted too. Floating-point numbers are refused, even 3.0.
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
    return fail(wrong(key, "a non-negative integer", where));
  }
  return std::optional<std::uint64_t>(v->get<std::uint64_t>());
}

TokenizerResult<std::uint64_t> unsigned_int(const Json& obj, std::string_view key, std::string_view where) {
  auto v = optional_unsigned(obj, key, where);
  if (!v) return fail(std::move(v.error()));
  // The result has two layers: the outer one reports a value of the wrong type, the inner one a
  // missing value, which is an error only here.
  if (!*v) return fail(wrong(key, "a non-negative integer", where));
  return **v;
}

TokenizerResult<std::string> type_of(const Json& obj, std::string_view stage) {
  if (!obj.is_object()) return fail(TokenizerError::load("the " + std::string(stage) + " must be an object"));
  auto t = optional_string(obj, "type", stage);
  if (!t) return fail(std::move(t.error()));
  if (!*t) return fail(TokenizerError::load("the " + std::string(stage) + " has no `type`"));
  return std::move(**t);
}

}  // namespace field

namespace {
// A one-to-one map from the 256 bytes to visible characters. 188 bytes keep their own value and
// the other 68 take 256 to 323. The space, byte 32, is the 33rd of those, so it becomes 256 + 32 =
// 288, U+0120.
struct ByteAlphabet {
  std::array<char32_t, 256> to_char{};
  ByteAlphabet() {
    // Printable bytes stand for themselves; the others move to 256 and up, in byte order.
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      to_char[b] = printable ? static_cast<char32_t>(b) : next++;
    }
  }
};
const ByteAlphabet& alphabet() {
  // Built on the first call and then shared; C++ makes this initialization happen once even with
  // several threads.
  static const ByteAlphabet a;
  return a;
}
}  // namespace

char32_t byte_to_char(std::uint8_t byte) { return alphabet().to_char[byte]; }

std::optional<std::uint8_t> char_to_byte(char32_t c) {
  if (c < 256) {
    // Must be the same test as in ByteAlphabet, or the two directions would no longer be inverses.
    // A raw space or control character gives no byte, because its byte is written as a character
    // from 256 up.
    const bool printable = (c >= '!' && c <= '~') || (c >= 0xA1 && c <= 0xAC) || (c >= 0xAE && c <= 0xFF);
    if (printable) return static_cast<std::uint8_t>(c);
    return std::nullopt;
  }
  // 68 is the number of bytes moved up, so each character in this range has exactly one byte and
  // the scan finds it.
  if (c < 256 + 68) {
    for (int b = 0; b < 256; ++b) {
      if (alphabet().to_char[b] == c) return static_cast<std::uint8_t>(b);
    }
  }
  return std::nullopt;
}

// Always two uppercase digits, so byte 10 gives "<0x0A>"; parse_byte_token also takes lowercase.
std::string byte_token(std::uint8_t byte) {
  static const char* hex = "0123456789ABCDEF";
  std::string s = "<0x";
  s.push_back(hex[byte >> 4]);
  s.push_back(hex[byte & 15]);
  s.push_back('>');
  return s;
}

std::optional<std::uint8_t> parse_byte_token(std::string_view t) {
  // The length test comes first and makes the fixed indexes below valid.
  if (t.size() != 6 || t.substr(0, 3) != "<0x" || t[5] != '>') return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  const int hi = digit(t[3]);
  const int lo = digit(t[4]);
  if (hi < 0 || lo < 0) return std::nullopt;
  // "<0xE2>" gives 14 * 16 + 2 = 226.
  return static_cast<std::uint8_t>(hi * 16 + lo);
}

}  // namespace travik::tokenizers
