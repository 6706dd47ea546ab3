#pragma once
// The event stream of a prompt application's "/stream" route: each event's data is {"output", "partial"}
// (or {"error"}), the output cumulative, so a chunk carries what an event added to the last one.
//
// Events end at a blank line, whether the lines end in "\n" or "\r\n". The body is decoded as UTF-8 across
// its pieces, so a character split between two network reads arrives whole. Only the unsent part of the
// text is kept: the buffer of unread events (those read are let go at the next append, not one by one, which
// would move the rest of the buffer each time) and the count of output bytes already sent.

#include <cstddef>
#include <optional>
#include <string>

#include "base/utf8.h"
#include "llm/async_stream.h"
#include "llm/completion_model.h"
#include "llm/error.h"
#include "net/http/http_types.h"
#include "llm/stream_chunk.h"

namespace travik::compute::fal {

// The event reader, apart from the body: text in, chunks out.
class PromptEventReader {
 public:
  // A service error quoting `secret` (the key sent) shows "[REDACTED]" in its place.
  explicit PromptEventReader(std::string secret = {}) : secret_(std::move(secret)) {}
  void append(std::string_view text);
  // The next chunk or error from the complete events held; none when they are used up or the stream is done.
  std::optional<llm::LlmResult<llm::StreamChunk>> next();
  bool done() const { return done_; }
  void set_done() { done_ = true; }

 private:
  // One event's lines; a chunk or error when a line yields one.
  std::optional<llm::LlmResult<llm::StreamChunk>> read_event(std::string_view event);
  std::optional<llm::LlmResult<llm::StreamChunk>> read_payload(std::string_view payload);

  std::string secret_;
  std::string buffer_;
  std::size_t read_ = 0;     // bytes of `buffer_` whose events were read
  std::size_t emitted_ = 0;  // bytes of the cumulative output already sent
  bool done_ = false;
};

// The stream over a response body.
[[nodiscard]] llm::CompletionStream prompt_event_stream(net::http::ByteStream body, std::string secret = {});

}  // namespace travik::compute::fal
