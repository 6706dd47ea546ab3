#pragma once
// The server-sent-event reader of the Anthropic Messages stream: turns a streamed response body into
// StreamChunk items, one per poll, each setting exactly one of delta, tool_calls, finish_reason and
// reasoning_delta.
//
// Lines: split at line feeds, trimmed of Unicode white space (so "\r\n" endings work); only lines starting
// "data: " are read, each one StreamEvent (anthropic_wire.h). Text deltas become `delta`, thinking (and
// "[redacted]" for a redacted block) `reasoning_delta`; a tool-use block's "partial_json" pieces are joined
// and its stop yields the whole call. "message_delta" yields the service's stop reason; "message_stop"
// yields it once more, or "end_turn" when the service gave none, with the message's usage (input tokens
// from "message_start", output tokens from the last count given) and its price.
//
// Error items, all of them TravikError completion / stream errors, none of which ends the stream:
//   "failed to parse SSE event: {json error}"  a data line that is not one StreamEvent (also logged as a
//                                              warning with a short prefix of the line);
//   "{message}"                                an "error" event;
//   "invalid arguments of tool call `{name}`: {json error}"  joined argument text that is not one JSON
//                                              value (instead of the call's chunk);
//   "tool call `{name}` was cut off: the stream ended before its block closed"  at the end of the body;
//   the transport's text                       a failed read of the body, which then ends.
// A tool-use block that received no argument text yields the call with null arguments. Text after the
// body's last line feed is discarded.

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "llm/async_stream.h"
#include "llm/error.h"
#include "llm/providers/anthropic/anthropic_wire.h"
#include "llm/providers/common/body_chunk_stream.h"
#include "llm/stream_chunk.h"
#include "net/http/http_types.h"
#include "net/http/sse/line_buffer.h"

namespace travik::llm::providers::anthropic {

using ChunkItem = LlmResult<StreamChunk>;

// A tool-use block that has started and not yet stopped.
struct OpenToolUse {
  std::string id;
  std::string name;
  std::string input_json;  // the "partial_json" pieces so far, in arrival order
};

// The line-level reader: decoded body text (well-formed UTF-8, not checked again) in, items out. Not
// thread-safe.
class StreamEventReader {
 public:
  void append(std::string_view text) { lines_.append(text); }

  // Reads complete lines until one yields an item and returns it; nullopt when the complete lines are used
  // up without one (a partial line stays for the next append).
  [[nodiscard]] std::optional<ChunkItem> next_stream_event();

  // The body has ended: drops the partial line and reports each tool-use block still open, one item per
  // call, then nullopt.
  [[nodiscard]] std::optional<ChunkItem> finish();

  // For the stream's end check: a data line was read; "message_stop" was, or is the dropped last line.
  static constexpr std::string_view kEndMarker = "message_stop";
  bool saw_event() const { return saw_event_; }
  bool saw_end() const { return saw_stop_; }

 private:
  std::optional<ChunkItem> read_payload(std::string_view payload);
  std::optional<ChunkItem> apply(StreamEvent::Value& event);
  std::optional<ChunkItem> close_tool_use();

  net::http::sse::LineBuffer lines_;
  std::vector<OpenToolUse> open_;           // the last one is the innermost
  std::optional<std::string> stop_reason_;  // from "message_delta", repeated by "message_stop"
  std::optional<std::string> model_;        // from "message_start", for pricing the usage
  std::optional<TokenUsage> usage_;         // input from "message_start", output from the latest count
  std::deque<ChunkItem> cut_off_;           // filled by finish()
  bool finished_ = false;
  bool saw_event_ = false;
  bool saw_stop_ = false;
};

// The stream over a response body, as AsyncStream::Source.
using AnthropicEventStream = BodyChunkStream<StreamEventReader, &StreamEventReader::next_stream_event>;

}  // namespace travik::llm::providers::anthropic
