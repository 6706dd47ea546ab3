#pragma once
// What a Gemini answer becomes: the whole body of a completion as a CompletionResponse, and one streamed
// event as a StreamChunk. Only the first candidate is read; the others are ignored.
//
// A candidate's parts are walked in order: the text of a thought part ("thought": true) is reasoning, any
// other text is answer (concatenated with no separator), and each "functionCall" is a tool call whose id is
// "gemini_call_{position}", the position counted over all parts of the candidate.

#include <cstddef>
#include <optional>
#include <string_view>

#include "llm/completion.h"
#include "llm/error.h"
#include "llm/providers/gemini/gemini_records.h"
#include "llm/stream_chunk.h"

namespace travik::llm::providers::gemini {

// The completion of a 2xx body. Fails with Completion invalid-response: "serialization error: {reader's
// message}" for a body that does not read as a GeminiResponse, "no candidates in response" and "empty
// candidates array". `model` is the reported modelVersion, else "gemini"; the cost comes from the pricing
// registry under that name when the answer has usage.
[[nodiscard]] LlmResult<CompletionResponse> body_to_completion(std::string_view body);

// The chunk of one event, none when it has no candidate. Tool-call positions start at `first_position`, so
// a stream that numbers its events' parts on from the last keeps every id unique; a completion starts at 0.
// `parts_seen` is set to the number of parts the first candidate holds.
[[nodiscard]] std::optional<StreamChunk> response_to_chunk(GeminiResponse response, std::size_t first_position,
                                                           std::size_t& parts_seen);

}  // namespace travik::llm::providers::gemini
