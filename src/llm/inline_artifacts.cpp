#include "llm/inline_artifacts.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

namespace travik::llm {
namespace {

constexpr std::string_view kFence = "```";

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the well-formed UTF-8 sequence starting at `at` (the text is valid UTF-8 wherever it comes
// from Python; a stray byte decodes as itself, which is never white space above 0x7F).
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(at);
  std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (at + n > text.size()) n = 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) n = 1;
  }
  length = n;
  if (n == 1) return lead;
  char32_t c = lead & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (byte(at + k) & 0x3F);
  return c;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_white_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 0;
    char32_t c = decode_at(text, start, length);
    if (start + length != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

Artifact fenced_artifact(std::string_view tag, std::string_view body) {
  const std::string kind = ascii_lower(tag);
  std::string content(body);
  if (kind == "svg") return Artifact::svg(std::move(content));
  if (kind == "html") return Artifact::html(std::move(content));
  if (kind == "md" || kind == "markdown") return Artifact::markdown(std::move(content));
  if (kind == "mermaid") return Artifact::mermaid(std::move(content));
  if (kind == "tex" || kind == "latex") return Artifact::latex(std::move(content));
  std::optional<std::string> language;
  if (!tag.empty()) language = std::string(tag);
  return Artifact::code_block(std::move(language), std::move(content));
}

// The first "```" at or after `from` that directly follows a line feed, or npos.
std::size_t find_closing_fence(std::string_view text, std::size_t from) {
  for (std::size_t at = text.find(kFence, from); at != std::string_view::npos; at = text.find(kFence, at + 3)) {
    if (at > 0 && text[at - 1] == '\n') return at;
  }
  return std::string_view::npos;
}

struct Span {
  std::size_t begin;
  std::size_t end;  // exclusive
};

}  // namespace

std::vector<Artifact> extract_inline_artifacts(std::string_view text) {
  std::vector<Artifact> found;
  std::vector<Span> fenced;

  std::size_t p = 0;
  while (p + 3 <= text.size()) {
    if (text.compare(p, 3, kFence) != 0) {
      ++p;
      continue;
    }
    std::size_t line_end = text.find('\n', p + 3);
    std::size_t info_end = line_end == std::string_view::npos ? text.size() : line_end;
    std::string_view tag = trim_white_space(text.substr(p + 3, info_end - (p + 3)));
    std::size_t body_start = line_end == std::string_view::npos ? text.size() : line_end + 1;
    std::size_t close = find_closing_fence(text, body_start);
    if (close == std::string_view::npos) {
      ++p;  // backticks inside the unclosed region may still open blocks of their own
      continue;
    }
    // The line feed before the closing fence is not part of the body.
    std::string_view body = close == body_start ? std::string_view() : text.substr(body_start, close - 1 - body_start);
    fenced.push_back({p, close + 3});
    found.push_back(fenced_artifact(tag, body));
    p = close + 3;
  }

  // Spans are sorted and disjoint: the candidate is the last span starting at or before `at`.
  auto inside_fence = [&](std::size_t at) {
    auto after = std::upper_bound(fenced.begin(), fenced.end(), at,
                                  [](std::size_t pos, const Span& span) { return pos < span.begin; });
    return after != fenced.begin() && at < std::prev(after)->end;
  };
  std::size_t q = 0;
  for (;;) {
    std::size_t start = text.find("<svg", q);
    if (start == std::string_view::npos) break;
    if (inside_fence(start)) {
      q = start + 4;
      continue;
    }
    std::size_t close = text.find("</svg>", start);
    if (close == std::string_view::npos) break;
    std::size_t end = close + 6;
    found.push_back(Artifact::svg(std::string(text.substr(start, end - start))));
    q = end;
  }
  return found;
}

}  // namespace travik::llm
