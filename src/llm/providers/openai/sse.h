#pragma once
// The server-sent-event reader of the OpenAI-format streams (OpenAI, Azure OpenAI, OpenAI-compatible):
// turns a streamed response body into StreamChunk items.
//
// Lines: split at line feeds, trimmed of Unicode white space (so "\r\n" endings work); empty lines,
// comments (":" first) and every line not starting "data: " are skipped. A data line's payload is either
// "[DONE]" or the JSON text of one chunk (sse_records.h); a chunk with an empty "choices" yields nothing,
// otherwise its first choice yields one StreamChunk: the delta's content and the choice's finish reason.
//
// Tool calls arrive in fragments; they are assembled and each whole call is yielded once, in the chunk
// that carries the choice's finish reason, or, when the body ends without one, in a last chunk of its own.
// "[DONE]" yields a chunk carrying the last finish reason the stream reported ("stop" when none); lines
// after it are still read.
//
// Usage: a chunk's "usage" object (the last chunk, with empty "choices", when the request set
// "stream_options": {"include_usage": true}) is kept, priced by the model the chunks name, and handed out
// on the "[DONE]" chunk, or, when the body ends without one, on the last chunk finish() gives (a chunk of
// its own if need be). A "usage" that is null or not a usage record is ignored.
//
// Error items, all of them TravikError completion / stream errors, none of which ends the stream:
//   "failed to parse SSE chunk: {json error}"  a data line that is not one valid chunk (also logged as a
//                                              warning under "travik_llm::providers::sse");
//   "{message}"                                a data line that is an error object ({"error": {"message":
//                                              ...}}, the error member's JSON without a message), as the
//                                              service sends when it fails mid-stream;
//   "invalid arguments of tool call `{name}`: {json error}"  assembled argument text that is not one JSON
//                                              value (the call is left out of its chunk, which follows);
//   the transport's text                       a failed read of the body, which then ends.
// Text after the body's last line feed is discarded.

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/decoder.h"
#include "base/utf8.h"
#include "llm/async_stream.h"
#include "llm/error.h"
#include "llm/providers/common/body_chunk_stream.h"
#include "llm/providers/openai/sse_common_shape.h"
#include "llm/providers/openai/sse_records.h"
#include "llm/providers/openai/sse_tool_calls.h"
#include "llm/stream_chunk.h"
#include "net/http/http_types.h"
#include "net/http/sse/line_buffer.h"

namespace travik::llm::providers::sse {

using ChunkItem = LlmResult<StreamChunk>;

// The line-level reader: decoded body text in, items out. It keeps what one line leaves for the next: the
// unread text, the tool calls being assembled and the last finish reason. Not thread-safe.
class ChunkReader {
 public:
  // Adds decoded body text: well-formed UTF-8, which the JSON reading does not check again.
  void append(std::string_view text) { lines_.append(text); }
  // Decodes a piece of the body straight into the unread text.
  void append_decoded(Utf8Decoder& decoder, std::string_view piece) {
    lines_.append_with([&](std::string& text) {
      // Room for the piece and, beyond it, for the partial line the next piece finds ahead of it: made once for
      // pieces of one size, not again (doubled) on the next piece.
      if (text.capacity() < text.size() + piece.size()) text.reserve(text.size() + piece.size() + piece.size() / 4);
      decoder.decode(piece, text);
    });
  }

  // Reads complete lines until one yields an item and returns it; nullopt when the complete lines are used
  // up without one (a partial line stays for the next append).
  [[nodiscard]] std::optional<ChunkItem> next_chunk();

  // The body has ended: drops the partial line and hands out what is still owed, one item per call (the
  // tool calls gathered without a finish reason, as one chunk), then nullopt.
  [[nodiscard]] std::optional<ChunkItem> finish();

  // For the stream's end check: a data line was read; "[DONE]" was, or is the dropped last line.
  static constexpr std::string_view kEndMarker = "[DONE]";
  bool saw_event() const { return saw_event_; }
  bool saw_end() const { return saw_done_; }

 private:
  // Each sets `out` (empty on entry) to the line's item, if it has one.
  void read_line(std::string_view line, std::optional<ChunkItem>& out);
  void read_payload(std::string_view payload, std::optional<ChunkItem>& out);
  // Reads one chunk's JSON text into `parsed_`.
  json::Status read_record(std::string_view payload);
  // Queues the errors of the assembled calls and returns the calls, for the chunk that ends a choice.
  std::vector<ToolCall> take_tool_calls();
  std::optional<ChunkItem> pop_ready();

  // Moves the usage kept so far onto `chunk`.
  void attach_usage(StreamChunk& chunk);

  net::http::sse::LineBuffer lines_;
  ToolCallAssembler tool_calls_;
  std::optional<std::string> last_finish_reason_;
  std::optional<std::string> model_;  // the model the chunks name, for pricing the usage
  std::optional<TokenUsage> usage_;   // the last usage reported and not yet handed out
  std::deque<ChunkItem> ready_;       // items decided by one line and not yet handed out
  OaiStreamChunk parsed_;             // each line's record, read in place so its buffers are reused
  RepeatedChunkLine repeated_;        // the last line read directly, when a later one may repeat it
  bool finished_ = false;
  bool saw_event_ = false;
  bool saw_done_ = false;
};

// The stream over a response body, as AsyncStream::Source.
using SseChunkStream = BodyChunkStream<ChunkReader, &ChunkReader::next_chunk>;

}  // namespace travik::llm::providers::sse
