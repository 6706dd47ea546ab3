#include "llm/providers/gemini/gemini_stream.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

#include "base/diag/diagnostics.h"
#include "base/json/record.h"
#include "base/utf8_chars.h"
#include "base/white_space.h"
#include "llm/pricing/registry.h"
#include "llm/providers/gemini/gemini_records.h"
#include "llm/providers/gemini/gemini_response.h"

namespace travik::llm::providers::gemini {
namespace {

constexpr std::string_view kGeminiStreamTarget = "travik_llm::providers::gemini";
constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kDone = "[DONE]";
constexpr std::size_t kPreviewBytes = 64;

}  // namespace

std::string payload_preview(std::string_view payload) {
  if (payload.size() <= kPreviewBytes) return std::string(payload);
  return std::string(utf8_first_bytes(payload, kPreviewBytes)) + "…";
}

std::optional<ChunkItem> StreamReader::next_stream_chunk() {
  while (auto line = lines_.next_line()) {
    std::string_view trimmed = trim_white_space(*line);
    // Trimmed first, so "data:" with nothing after it has lost its space and is passed over.
    if (!trimmed.starts_with(kDataPrefix)) continue;
    if (auto item = read_payload(trim_white_space(trimmed.substr(kDataPrefix.size())))) return item;
  }
  return std::nullopt;
}

std::optional<ChunkItem> StreamReader::read_payload(std::string_view payload) {
  saw_event_ = true;
  if (payload == kDone) {
    StreamChunk done;
    done.finish_reason = "stop";
    return done;
  }
  auto response = read_response_text(payload);
  if (!response) {
    if (std::optional<std::string> message = error_object_message(payload, {}))
      return stream_error(std::move(*message));
    std::string reason = response.error().display();
    // The line is model output: the log gets its length and a short prefix, never all of it.
    TRAVIK_WARN(kGeminiStreamTarget, "failed to parse Gemini SSE chunk", diag::display("error", reason),
                diag::field("data", payload_preview(payload)), diag::field("data_len", payload.size()));
    return stream_error(fmt::format("failed to parse Gemini SSE chunk: {}", reason));
  }
  std::optional<GeminiUsageMetadata> usage = response->usage_metadata;
  std::string model = response->model_version.value_or("gemini");
  std::size_t parts = 0;
  auto chunk = response_to_chunk(std::move(*response), parts_before_, parts);
  parts_before_ += parts;
  if (!chunk) {
    // An event without candidates may be the service failing mid-stream: its error object. Read again only
    // when it can be one, not for every usage-only event.
    if (payload.find("\"error\"") == std::string_view::npos) return std::nullopt;
    if (std::optional<std::string> message = error_object_message(payload, {}))
      return stream_error(std::move(*message));
    return std::nullopt;
  }
  // The event that finishes the answer carries the stream's usage: it rides on that chunk, priced.
  if (chunk->finish_reason && usage) {
    chunk->usage = TokenUsage{.prompt_tokens = usage->prompt_token_count.value_or(0),
                              .completion_tokens = usage->candidates_token_count.value_or(0),
                              .total_tokens = usage->total_token_count.value_or(0)};
    if (auto pricing = pricing::lookup_pricing(model))
      chunk->cost = pricing::completion_cost(*pricing, chunk->usage->prompt_tokens, chunk->usage->completion_tokens);
  }
  return std::move(*chunk);
}

WholeAnswerReader whole_stream_answer(std::string secret) {
  return [secret = std::move(secret)](std::string_view body) -> std::vector<ChunkItem> {
    // Parsed once, for the error object and for the array.
    Json value;
    const bool parsed = static_cast<bool>(json::parse_json(body, value));
    if (parsed) {
      if (auto message = error_object_message(value, secret)) return {stream_error(std::move(*message))};
    }
    if (parsed && value.is_array()) {
      std::vector<ChunkItem> items;
      std::size_t positions = 0;
      for (const Json& element : value) {
        // Read where it lies; only one the value reader refuses is written out and read as text, so its error
        // names the place in that text as it always did.
        auto response = json::from_json_value<GeminiResponse>(element);
        if (!response) response = read_response_text(element.dump());
        if (!response) {
          items.push_back(
              stream_error(fmt::format("failed to parse Gemini SSE chunk: {}", response.error().display())));
          continue;
        }
        std::size_t parts = 0;
        auto chunk = response_to_chunk(std::move(*response), positions, parts);
        positions += parts;
        if (chunk) items.push_back(std::move(*chunk));
      }
      return items;
    }
    auto completion = body_to_completion(body);
    if (!completion) return {std::unexpected(std::move(completion.error()))};
    return {chunk_of_response(std::move(*completion))};
  };
}

}  // namespace travik::llm::providers::gemini
