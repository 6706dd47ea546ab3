#pragma once
// The server-sent-event reader of a Gemini stream (":streamGenerateContent?alt=sse"): a streamed
// response body in, one StreamChunk per event out.
//
// Lines: the body is decoded as one UTF-8 stream (invalid bytes become U+FFFD), split at line feeds and
// trimmed (so "\r\n" works); only lines starting "data: " carry data, each read on its own, and a line is
// dropped from the buffer as soon as it has been looked at. "[DONE]" yields a chunk with finish reason
// "stop"; an event without candidates (usage only, for instance) yields nothing; any other event yields
// the chunk of its first candidate (gemini_response.h). The usage of an event that carries a finish reason
// rides on its chunk, priced by the event's model version; grounding never reaches a chunk.
//
// Tool-call ids are "gemini_call_{position}", the position counted over the parts of every event of the
// stream so far, so no two calls of one stream share an id.
//
// Error items (Completion / stream errors), none of which ends the stream:
//   "failed to parse Gemini SSE chunk: {reader's message}"  a data line that is not one GeminiResponse
//                          (also a warning, which shows only a short prefix of the line and its length);
//   "{message}"            an event that is an error object ({"error": {"message": ...}}), as the service
//                          sends when it fails mid-stream;
//   the transport's text   a failed read of the body.
// Neither "[DONE]" nor a finish reason ends the stream: it ends with the body, and an unterminated last
// line is dropped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "llm/async_stream.h"
#include "llm/error.h"
#include "llm/providers/common/body_chunk_stream.h"
#include "llm/providers/common/whole_answer_stream.h"
#include "llm/stream_chunk.h"
#include "net/http/http_types.h"
#include "net/http/sse/line_buffer.h"

namespace travik::llm::providers::gemini {

using ChunkItem = LlmResult<StreamChunk>;

// The line-level reader: decoded body text in, items out. Not thread-safe.
class StreamReader {
 public:
  void append(std::string_view text) { lines_.append(text); }
  // Reads complete lines until one yields an item; nullopt when the complete lines are used up.
  [[nodiscard]] std::optional<ChunkItem> next_stream_chunk();

  // For the stream's end check: a data line was read. The dialect has no end marker of its own ("[DONE]"
  // yields its finish reason).
  static constexpr std::string_view kEndMarker = "";
  bool saw_event() const { return saw_event_; }
  bool saw_end() const { return false; }

 private:
  std::optional<ChunkItem> read_payload(std::string_view payload);

  net::http::sse::LineBuffer lines_;
  std::size_t parts_before_ = 0;  // parts of the events read so far: where the next event's positions start
  bool saw_event_ = false;
};

// The stream over a response body, as AsyncStream::Source.
using GeminiChunkStream = BodyChunkStream<StreamReader, &StreamReader::next_stream_chunk>;

// A whole JSON answer to a stream request, as the stream's items: an error object's message (the key
// blanked out) as a stream error; one GeminiResponse as the one chunk of its completion (usage and cost
// included); an array of them (the stream without "alt=sse") as their chunks in order.
[[nodiscard]] WholeAnswerReader whole_stream_answer(std::string secret);

// At most the first 64 bytes of a payload (cut at a character boundary) with "…" when cut: enough to
// recognise a bad line in a log without writing out model output.
[[nodiscard]] std::string payload_preview(std::string_view payload);

}  // namespace travik::llm::providers::gemini
