#pragma once
// A stream request answered with one whole JSON body instead of server-sent events: a service that ignores
// "stream": true, or one that sends an error object with a success status. Such a body is read whole (up to
// the client's whole-body cap) and handed out as the stream's items: the answer as one chunk, or the error
// object's message as the stream's error; never an empty stream that looks like a clean end.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fwd.h"
#include "llm/completion.h"
#include "llm/completion_model.h"
#include "llm/error.h"
#include "llm/providers/common/body_chunk_stream.h"
#include "llm/stream_chunk.h"
#include "net/http/http_types.h"

namespace travik::llm::providers {

// True when the head says the body is JSON ("application/json" or a "+json" type, any parameters).
[[nodiscard]] bool is_json_answer(const net::http::HeaderPairs& headers);

// A dialect's reading of a whole answer body: its chunks, or error items.
using WholeAnswerReader = std::function<std::vector<LlmResult<StreamChunk>>(std::string_view body)>;

// The stream whose items `read` makes from the whole of `body`. A body past `max_body_bytes` or a failed
// read yields one stream error.
[[nodiscard]] CompletionStream whole_answer_stream(net::http::ByteStream body, std::uint64_t max_body_bytes,
                                                   WholeAnswerReader read);

// A whole answer as one chunk: its text, tool calls, finish reason, reasoning text, citations, artifacts,
// usage and cost.
[[nodiscard]] StreamChunk chunk_of_response(CompletionResponse response);

// The message of an error object ({"error": {"message": "..."}}, {"error": "..."}, or Anthropic's
// {"type": "error", "error": {...}}); nullopt when the body is no such object. Without a message text the
// error member's compact JSON stands in. A non-empty `secret` becomes "[REDACTED]".
[[nodiscard]] std::optional<std::string> error_object_message(std::string_view body, std::string_view secret);
// The same for a body parsed already.
[[nodiscard]] std::optional<std::string> error_object_message(const Json& value, std::string_view secret);

// Opens the chunk stream of a 2xx streamed answer: `SseStream` over the body, held to ending as an answer
// (body_chunk_stream.h), or the whole-answer stream when the head says JSON. `make_reader()` gives the whole answer's
// reader: it is called only for a JSON answer, so a stream of events does not build (and allocate) a reader it never
// uses.
template <class SseStream, class MakeReader>
[[nodiscard]] CompletionStream open_answer_stream(net::http::HttpStreamingResponse& reply,
                                                  const net::http::HttpClientConfig& config, MakeReader make_reader) {
  if (is_json_answer(reply.headers))
    return whole_answer_stream(std::move(reply.body), config.max_body_bytes, make_reader());
  return SseStream::open(std::move(reply.body), config.max_stream_event_bytes,
                         answer_head(reply.status, reply.headers));
}

}  // namespace travik::llm::providers
