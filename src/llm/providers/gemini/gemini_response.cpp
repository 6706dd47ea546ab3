/*
 * Converts Gemini's answer records into the provider-neutral completion and stream chunk. Both
 * conversions use the first candidate and send its parts through one walk, which sorts them into
 * answer, reasoning and tool calls. Strings are moved out of the records on the way, so a record
 * is spent once converted. Nothing is remembered between calls: a stream has to carry the part
 * count from one event to the next itself.
 */
#include "llm/providers/gemini/gemini_response.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "llm/pricing/registry.h"

namespace travik::llm::providers::gemini {
namespace {

// Also the name the price is looked up under when the answer reports no model version.
constexpr std::string_view kDefaultModelName = "gemini";

// What the parts of a candidate say, split by channel.
struct PartsRead {
  // Absent when there was no answer text at all, but an empty string when a text part was empty.
  std::optional<std::string> answer;
  std::vector<std::string> reasoning;
  std::optional<std::string> signature;  // of the last thought part that had one
  std::vector<ToolCall> tool_calls;
};

// Moves the strings out of `content`, so it can be run only once on the same content. With
// first_position 5, the parts thought "a", text "b" and a function call give reasoning "a", answer
// "b" and the id "gemini_call_7".
PartsRead read_parts(std::optional<GeminiContent>& content, std::size_t first_position) {
  PartsRead read;
  if (!content || !content->parts) return read;
  std::size_t position = first_position;
  for (GeminiPart& part : *content->parts) {
    if (part.text) {
      if (part.thought) {
        read.reasoning.push_back(std::move(*part.text));
      } else {
        if (!read.answer) read.answer.emplace();
        read.answer->append(*part.text);
      }
    }
    // Looked at apart from the text, since a thought part may bring a signature and no text.
    if (part.thought && part.thought_signature) read.signature = std::move(part.thought_signature);
    if (part.function_call) {
      GeminiFunctionCall& call = *part.function_call;
      read.tool_calls.push_back(ToolCall{
          .id = fmt::format("gemini_call_{}", position),
          .name = std::move(call.name),
          .arguments = call.args ? std::move(*call.args) : BoxedJson(),
      });
    }
    // Counts every part, even one that gave nothing. This keeps the ids in step with the part
    // count that response_to_chunk reports.
    ++position;
  }
  return read;
}

// "a" and "b" give "a\nb"; an empty list gives none, which callers take as no reasoning.
std::optional<std::string> joined(const std::vector<std::string>& texts) {
  if (texts.empty()) return std::nullopt;
  std::string out = texts.front();
  for (std::size_t text_idx = 1; text_idx < texts.size(); ++text_idx) out.append("\n").append(texts[text_idx]);
  return out;
}

std::vector<Citation> grounding_citations(const GroundingMetadata& grounding) {
  std::vector<Citation> citations;
  if (grounding.grounding_chunks.empty()) return citations;
  // The service lists the queries for the answer as a whole, so each citation gets the same copy.
  const Json metadata{{"web_search_queries", grounding.web_search_queries}};
  for (const GroundingChunk& chunk : grounding.grounding_chunks) {
    if (!chunk.web) continue;
    citations.push_back(Citation{.url = chunk.web->uri, .title = chunk.web->title, .metadata = metadata});
  }
  return citations;
}

LlmResult<CompletionResponse> invalid_response(std::string text) {
  return fail(TravikError::completion(CompletionErrorKind::invalid_response(std::move(text))));
}

}  // namespace

LlmResult<CompletionResponse> body_to_completion(std::string_view body) {
  auto read = read_response_bytes(body);
  if (!read) return invalid_response(fmt::format("serialization error: {}", read.error().display()));
  GeminiResponse& answer = *read;
  if (!answer.candidates) return invalid_response("no candidates in response");
  if (answer.candidates->empty()) return invalid_response("empty candidates array");
  // Refers into `read`, and is valid only because the two checks above have ruled out a missing or
  // empty list.
  GeminiCandidate& candidate = answer.candidates->front();

  PartsRead parts = read_parts(candidate.content, 0);
  CompletionResponse response;
  // Has to be set before the price lookup below, which uses this name and not the one the caller
  // asked for.
  response.model = answer.model_version ? std::move(*answer.model_version) : std::string(kDefaultModelName);
  response.content = std::move(parts.answer);
  response.tool_calls = std::move(parts.tool_calls);
  // The signature travels inside the trace, so it is kept only when there is thought text.
  if (auto text = joined(parts.reasoning)) {
    response.reasoning = ReasoningTrace{.text = std::move(*text), .signature = std::move(parts.signature)};
  }
  response.finish_reason = std::move(candidate.finish_reason);
  if (candidate.grounding_metadata) response.citations = grounding_citations(*candidate.grounding_metadata);
  if (answer.usage_metadata) {
    const GeminiUsageMetadata& usage = *answer.usage_metadata;
    // Copied as sent: a missing total stays 0 rather than being derived from the other two.
    response.usage = TokenUsage{
        .prompt_tokens = usage.prompt_token_count.value_or(0),
        .completion_tokens = usage.candidates_token_count.value_or(0),
        .total_tokens = usage.total_token_count.value_or(0),
    };
    // A model the registry does not know leaves the cost unset, which is different from a cost of
    // 0.
    if (auto pricing = pricing::lookup_pricing(response.model)) {
      response.cost =
          pricing::completion_cost(*pricing, response.usage->prompt_tokens, response.usage->completion_tokens);
    }
  }
  return response;
}

std::optional<StreamChunk> response_to_chunk(GeminiResponse response, std::size_t first_position,
                                             std::size_t& parts_seen) {
  // Set first, so that the early return also leaves a valid count. If one event starts at 0 and
  // holds 2 parts, the next should start at 2.
  parts_seen = 0;
  if (!response.candidates || response.candidates->empty()) return std::nullopt;
  GeminiCandidate& candidate = response.candidates->front();
  if (candidate.content && candidate.content->parts) parts_seen = candidate.content->parts->size();
  PartsRead parts = read_parts(candidate.content, first_position);
  // A candidate without parts still gives a chunk, so a closing event that has only a finish
  // reason is not lost.
  StreamChunk chunk;
  chunk.delta = std::move(parts.answer);
  chunk.tool_calls = std::move(parts.tool_calls);
  chunk.finish_reason = std::move(candidate.finish_reason);
  // The newline goes only between thought parts of the same event; none is added between events.
  chunk.reasoning_delta = joined(parts.reasoning);
  return chunk;
}

}  // namespace travik::llm::providers::gemini
