#pragma once
// A direct reader of the chunk lines most OpenAI-format streams send: one object with at most one choice whose
// delta carries text, its strings free of escapes, no tool calls, no usage. It reads such a line with no
// decoder, so the common chunk costs one scan of its text. Anything else is left to the record reader
// (sse_records.h), which reads every line this one accepts to the same record and is the only one to report
// errors: a line this reader declines may still be valid, and an invalid one is always declined.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "llm/providers/openai/sse_records.h"

namespace travik::llm::providers::sse {

// Reads `text` (well-formed UTF-8) into `out` when it has the common shape and returns true; returns false,
// leaving `out` in no particular state, when it has not. Strings already in `out` keep their room. `content`, when
// given, views the delta's text in `text` when that is a string (a null view otherwise).
[[nodiscard]] bool read_common_chunk(std::string_view text, OaiStreamChunk& out, std::string_view* content = nullptr);

// A line read by read_common_chunk, split around its delta's text. The lines of one stream mostly differ in that
// text alone: a line equal to the kept one outside the text, whose new text has no quote, backslash or control
// character, reads to the kept line's record with only the text changed, so two compares and one scan stand in
// for reading it.
class RepeatedChunkLine {
 public:
  // Keeps `text`, whose delta's text `content` views.
  void remember(std::string_view text, std::string_view content);
  void forget() { kept_ = false; }
  // The delta's text of `text` when it repeats the kept line but for that; a view into `text`.
  [[nodiscard]] std::optional<std::string_view> content_of(std::string_view text) const;

 private:
  std::string line_;
  std::size_t head_ = 0;  // bytes before the text
  std::size_t tail_ = 0;  // bytes after it, its closing quote first
  bool kept_ = false;
};

}  // namespace travik::llm::providers::sse
