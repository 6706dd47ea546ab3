#include "llm/inline_artifacts.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

#include "base/white_space.h"

namespace travik::llm {
namespace {

constexpr std::string_view kFence = "```";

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
  for (;;) {
    p = text.find(kFence, p);
    if (p == std::string_view::npos) break;
    std::size_t line_end = text.find('\n', p + 3);
    std::size_t body_start = line_end == std::string_view::npos ? text.size() : line_end + 1;
    std::size_t close = find_closing_fence(text, body_start);
    // A later opening fence has its body start no earlier than this one, so it finds no closing fence
    // either: stop here rather than rescan the rest of the text from every later fence.
    if (close == std::string_view::npos) break;
    std::string_view tag = trim_white_space(text.substr(p + 3, line_end - (p + 3)));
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
