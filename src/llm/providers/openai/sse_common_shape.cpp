#include "llm/providers/openai/sse_common_shape.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace travik::llm::providers::sse {

namespace {

static_assert(std::endian::native == std::endian::little, "string scan reads words little-endian");

bool stops_string(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// The high bit is set in each byte of `word` that stops a string and maybe in bytes after the first of them (a
// borrow runs only upward), never before it: the lowest set bit marks the first stop in memory order.
std::uint64_t string_stops(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto below = [&](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
  return below(word ^ (kOnes * '"'), 1) | below(word ^ (kOnes * '\\'), 1) | below(word, 0x20);
}

// True when no byte of `text` would end or escape a string.
bool plain_string_bytes(std::string_view text) {
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    if (string_stops(word) != 0) return false;
  }
  for (; at < text.size(); ++at)
    if (stops_string(static_cast<unsigned char>(text[at]))) return false;
  return true;
}

// A cursor over one chunk's text. Every step returns false on anything it does not expect, which declines the
// line; none of them reports why, since the record reader then reads the line again and says so.
class Scan {
 public:
  explicit Scan(std::string_view text) : text_(text) {}

  bool at_end() {
    skip_space();
    return at_ == text_.size();
  }

  // Consumes `c` after white space.
  bool take(char c) {
    skip_space();
    if (at_ == text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  // True when the next character after white space is `c`, which is left in place.
  bool sees(char c) {
    skip_space();
    return at_ < text_.size() && text_[at_] == c;
  }

  // A string without escapes or control characters; the view is of its content.
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const std::size_t start = at_;
    // Eight bytes at a time to the first quote, backslash or control character, then byte by byte near the end.
    for (;;) {
      if (at_ + 8 <= text_.size()) {
        std::uint64_t word;
        std::memcpy(&word, text_.data() + at_, 8);
        const std::uint64_t stops = string_stops(word);
        if (stops == 0) {
          at_ += 8;
          continue;
        }
        at_ += static_cast<std::size_t>(std::countr_zero(stops)) / 8;
      } else {
        while (at_ < text_.size() && !stops_string(static_cast<unsigned char>(text_[at_]))) ++at_;
        if (at_ == text_.size()) return false;
      }
      if (text_[at_] != '"') return false;
      out = text_.substr(start, at_ - start);
      ++at_;
      return true;
    }
  }

  bool null() {
    skip_space();
    if (text_.substr(at_, 4) != "null") return false;
    at_ += 4;
    return true;
  }

  // A JSON number, checked against the grammar and skipped.
  bool number() {
    skip_space();
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    if (at_ < text_.size() && text_[at_] == '0') ++at_;
    else if (!digits()) return false;
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return false;
    }
    return true;
  }

  // A string or null into `out`, whose room is kept; `text` views a string's content in the line.
  bool optional_string(std::optional<std::string>& out, std::string_view* text = nullptr) {
    if (sees('"')) {
      std::string_view value;
      if (!string(value)) return false;
      if (out) out->assign(value);
      else out.emplace(value);
      if (text) *text = value;
      return true;
    }
    if (!null()) return false;
    out.reset();
    return true;
  }

  // A string or null, skipped.
  bool skipped_string() {
    if (sees('"')) {
      std::string_view value;
      return string(value);
    }
    return null();
  }

  // Reads the members of an object whose '{' is next, calling `member(key)` with the cursor at each value;
  // `member` returns false to decline.
  template <class Member>
  bool object(Member&& member) {
    if (!take('{')) return false;
    if (take('}')) return true;
    do {
      std::string_view key;
      if (!string(key) || !take(':') || !member(key)) return false;
    } while (take(','));
    return take('}');
  }

 private:
  void skip_space() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++at_;
    }
  }

  bool digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// True when `key`, already known to be as long as `name`, is `name`: a compare of constant length, done inline.
template <std::size_t N>
bool is(std::string_view key, const char (&name)[N]) {
  return std::memcmp(key.data(), name, N - 1) == 0;
}

// Marks `bit` in `seen`; false when it was already there (a repeated key, which the record reader refuses).
bool first_time(std::uint32_t& seen, std::uint32_t bit) {
  if (seen & bit) return false;
  seen |= bit;
  return true;
}

bool read_delta(Scan& scan, OaiStreamDelta& delta, std::string_view* content) {
  delta.tool_calls.clear();
  delta.citations.clear();
  std::uint32_t seen = 0;
  const bool read = scan.object([&](std::string_view key) {
    switch (key.size()) {
      case 4: return is(key, "role") && first_time(seen, 2) && scan.skipped_string();
      case 7:
        if (is(key, "content")) return first_time(seen, 1) && scan.optional_string(delta.content, content);
        return is(key, "refusal") && first_time(seen, 4) && scan.skipped_string();
      case 9: return is(key, "reasoning") && first_time(seen, 16) && scan.optional_string(delta.reasoning);
      case 17:
        return is(key, "reasoning_content") && first_time(seen, 8) && scan.optional_string(delta.reasoning_content);
      default: return false;
    }
  });
  // Absent strings are dropped only now, so that present ones were read into the room they had.
  if (!(seen & 1)) delta.content.reset();
  if (!(seen & 8)) delta.reasoning_content.reset();
  if (!(seen & 16)) delta.reasoning.reset();
  return read;
}

bool read_choice(Scan& scan, OaiStreamChoice& choice, std::string_view* content) {
  std::uint32_t seen = 0;
  const bool read = scan.object([&](std::string_view key) {
    switch (key.size()) {
      case 5:
        if (is(key, "delta")) return first_time(seen, 1) && read_delta(scan, choice.delta, content);
        return is(key, "index") && first_time(seen, 4) && scan.number();
      case 8: return is(key, "logprobs") && first_time(seen, 8) && scan.null();
      case 13: return is(key, "finish_reason") && first_time(seen, 2) && scan.optional_string(choice.finish_reason);
      default: return false;
    }
  });
  if (!(seen & 2)) choice.finish_reason.reset();
  return read && (seen & 1) != 0;  // the delta is required
}

bool read_choices(Scan& scan, std::vector<OaiStreamChoice>& choices, std::string_view* content) {
  if (!scan.take('[')) return false;
  if (scan.take(']')) {
    choices.clear();
    return true;
  }
  choices.resize(1);
  return read_choice(scan, choices.front(), content) && scan.take(']');  // a second choice is left to the record reader
}

}  // namespace

bool read_common_chunk(std::string_view text, OaiStreamChunk& out, std::string_view* content) {
  if (content) *content = {};
  Scan scan(text);
  out.usage.reset();
  std::uint32_t seen = 0;
  const bool read = scan.object([&](std::string_view key) {
    // By length first: most keys are told apart before any bytes are compared.
    switch (key.size()) {
      case 2: return is(key, "id") && first_time(seen, 4) && scan.skipped_string();
      case 5:
        if (is(key, "model")) return first_time(seen, 2) && scan.optional_string(out.model);
        return is(key, "usage") && first_time(seen, 128) && scan.null();
      case 6: return is(key, "object") && first_time(seen, 8) && scan.skipped_string();
      case 7:
        if (is(key, "choices")) return first_time(seen, 1) && read_choices(scan, out.choices, content);
        return is(key, "created") && first_time(seen, 16) && scan.number();
      case 11: return is(key, "obfuscation") && first_time(seen, 256) && scan.skipped_string();  // padding OpenAI adds
      case 12: return is(key, "service_tier") && first_time(seen, 64) && scan.skipped_string();
      case 18: return is(key, "system_fingerprint") && first_time(seen, 32) && scan.skipped_string();
      default: return false;
    }
  });
  if (!(seen & 2)) out.model.reset();
  return read && (seen & 1) != 0 && scan.at_end();  // the choices are required
}

void RepeatedChunkLine::remember(std::string_view text, std::string_view content) {
  line_.assign(text);
  head_ = static_cast<std::size_t>(content.data() - text.data());
  tail_ = text.size() - head_ - content.size();
  kept_ = true;
}

std::optional<std::string_view> RepeatedChunkLine::content_of(std::string_view text) const {
  if (!kept_ || text.size() < head_ + tail_) return std::nullopt;
  const std::size_t length = text.size() - head_ - tail_;
  if (std::memcmp(text.data(), line_.data(), head_) != 0) return std::nullopt;
  if (std::memcmp(text.data() + head_ + length, line_.data() + line_.size() - tail_, tail_) != 0) return std::nullopt;
  std::string_view content = text.substr(head_, length);
  if (!plain_string_bytes(content)) return std::nullopt;
  return content;
}

}  // namespace travik::llm::providers::sse
