#pragma once
// A whole Anthropic Messages reply turned into a CompletionResponse: texts joined, tool calls in order,
// thinking into the reasoning trace, usage as the service counted it. Cost and timing are the caller's.

#include <string_view>

#include "llm/completion.h"
#include "llm/error.h"
#include "llm/providers/anthropic/anthropic_wire.h"

namespace travik::llm::providers::anthropic {

// Reads the reply bytes; a body that is not one AnthropicResponse fails with Completion invalid-response
// "serialization error: {reader's message}". A block of a kind this library does not know is skipped with
// a WARN diagnostic: the reply is billed, and the blocks it knows still make a sound answer.
[[nodiscard]] LlmResult<CompletionResponse> parse_messages_response(std::string_view body);

// The mapping alone, for a reply already read.
[[nodiscard]] CompletionResponse response_to_completion(AnthropicResponse reply);

}  // namespace travik::llm::providers::anthropic
