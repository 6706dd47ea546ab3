/*
 * Decoded JSON answers become a CompletionResponse here. parse_llm_response picks one reader by
 * endpoint kind. The chat, Responses and prompt readers first decode the JSON into a record type
 * through its json_spec table and then move the fields out, while the embeddings reader checks the
 * raw JSON by hand. A malformed answer comes back as an error value, and to_token_usage turns
 * whatever counters were sent into full token counts. Timing and cost are not set here;
 * FalProvider::complete adds them afterwards and replaces the model name.
 */
#include "compute/fal/llm_answers.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "llm/provider_http_error.h"

namespace travik::compute::fal {

namespace {

using json::field;
using json::kDefault;
using llm::CompletionResponse;
using llm::LlmResult;
using llm::TravikError;

// Absent text gives no trace, but a present, empty string still gives a trace with empty text, so
// read_responses tests for emptiness before calling.
std::optional<llm::ReasoningTrace> reasoning_of(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  llm::ReasoningTrace trace;
  trace.text = std::move(*text);
  return trace;
}

// Only the first choice is read; further choices are dropped. Strings are moved out of the local
// `parsed`, so each field may be read only once.
LlmResult<CompletionResponse> read_chat(std::string_view model, const Json& answer) {
  auto parsed = json::from_json_value<FalOpenAiChatResponse>(answer);
  if (!parsed)
    return std::unexpected(
        TravikError::serialization(fmt::format("fal openai chat parse: {}", parsed.error().display())));
  // This check has to come before front(), which is undefined on an empty vector.
  if (parsed->choices.empty()) return std::unexpected(TravikError::serialization("fal openai chat: no choices"));
  FalOpenAiChatChoice& choice = parsed->choices.front();
  CompletionResponse response;
  response.content = std::move(choice.message.content);
  // The test is on presence, not content: when both fields are sent, "reasoning_content" wins over
  // "reasoning" even if it is an empty string.
  response.reasoning = reasoning_of(choice.message.reasoning_content ? std::move(choice.message.reasoning_content)
                                                                     : std::move(choice.message.reasoning));
  response.tool_calls = llm::providers::openai_format::to_tool_calls(choice.message.tool_calls);
  response.finish_reason = std::move(choice.finish_reason);
  // Without usage in the answer the field stays unset instead of becoming zeros, which lets the
  // pricing step tell "unknown" from "free".
  if (parsed->usage) response.usage = parsed->usage->to_token_usage();
  response.model = parsed->model ? std::move(*parsed->model) : std::string(model);
  return response;
}

// Appends each "text" of the items of `item`["content"] that pass `wanted`, joined with "\n".
void append_texts(const Json& item, std::string& out, bool output_text_only) {
  // An item without a content array adds nothing and is not an error.
  auto content = item.find("content");
  if (content == item.end() || !content->is_array()) return;
  for (const Json& piece : *content) {
    if (!piece.is_object()) continue;
    auto text = piece.find("text");
    if (text == piece.end() || !text->is_string()) continue;
    // With [{"type":"output_text","text":"a"},{"type":"other","text":"b"}] the flag gives "a";
    // without it the type is ignored and the result is "a\nb".
    if (output_text_only) {
      auto type = piece.find("type");
      if (type == piece.end() || *type != "output_text") continue;
    }
    // `out` carries over from earlier items, so texts of separate items are also split by a
    // newline. The test is on the text so far: "" then "b" gives "b", while "a" then "" gives
    // "a\n".
    if (!out.empty()) out += "\n";
    out += text->get<std::string>();
  }
}

// Walks the output items once, gathering message text and reasoning text in two separate strings.
// Items of other types are skipped, and neither tool calls nor a finish reason are filled in on
// this route.
LlmResult<CompletionResponse> read_responses(std::string_view model, const Json& answer) {
  auto parsed = json::from_json_value<FalOpenAiResponsesResponse>(answer);
  if (!parsed)
    return std::unexpected(
        TravikError::serialization(fmt::format("fal openai responses parse: {}", parsed.error().display())));
  std::string content;
  std::string reasoning;
  for (const BoxedJson& boxed : parsed->output) {
    const Json& item = boxed.get();
    if (!item.is_object()) continue;
    auto type = item.find("type");
    if (type == item.end() || !type->is_string()) continue;
    if (*type == "message") append_texts(item, content, true);
    else if (*type == "reasoning") append_texts(item, reasoning, false);
  }
  CompletionResponse response;
  // No message text leaves content unset rather than set to an empty string; the next line treats
  // reasoning the same way.
  if (!content.empty()) response.content = std::move(content);
  if (!reasoning.empty()) response.reasoning = reasoning_of(std::move(reasoning));
  if (parsed->usage) response.usage = parsed->usage->to_token_usage();
  response.model = std::string(model);
  return response;
}

// The one reader that needs the key, because it copies the service's own error text into the
// returned error.
LlmResult<CompletionResponse> read_prompt(std::string_view model, const Json& answer, std::string_view secret) {
  auto parsed = json::from_json_value<FalLlmResponse>(answer);
  if (!parsed)
    return std::unexpected(
        TravikError::serialization(fmt::format("fal prompt-string parse: {}", parsed.error().display())));
  // An error wins over output: an answer that has both fails, and its output is dropped. The key
  // is cut out before the text enters the message.
  if (parsed->error)
    return std::unexpected(
        TravikError::request(fmt::format("fal: {}", llm::provider_error::redact_secret(*parsed->error, secret))));
  CompletionResponse response;
  // A missing "output" is not a failure; the response then simply has no content.
  response.content = std::move(parsed->output);
  // The decoded record has no finish reason, so a fixed one is set for each answer without an
  // error.
  response.finish_reason = "stop";
  response.model = std::string(model);
  return response;
}

// A completion sent to the embeddings family gets the embeddings answer back: no text, the answer's usage,
// and the answer itself (its vectors) as metadata.
LlmResult<CompletionResponse> read_embeddings(std::string_view model, const Json& answer) {
  // The order matters: the const operator[] of nlohmann::json requires the key to exist, so
  // contains() must run first. An empty array passes.
  if (!answer.is_object() || !answer.contains("data") || !answer["data"].is_array())
    return std::unexpected(TravikError::serialization("fal embeddings: missing 'data' field"));
  CompletionResponse response;
  response.model = std::string(model);
  // Usage is optional here to the point that a block which does not decode is ignored, and the
  // vectors are still returned.
  if (auto usage = answer.find("usage"); usage != answer.end() && usage->is_object()) {
    auto parsed = json::from_json_value<FalAnswerUsage>(*usage);
    if (parsed) response.usage = parsed->to_token_usage();
  }
  response.metadata = answer;
  return response;
}

}  // namespace

// The table is a function-local static, built on the first call and shared by later ones. The
// aliases let one record serve both the chat and the Responses counter names.
const json::RecordSpec& FalAnswerUsage::json_spec() {
  static const json::RecordSpec spec(
      "struct FalOpenAiUsage",
      {
          json::with_alias(field<&FalAnswerUsage::prompt_tokens>("prompt_tokens"), "input_tokens"),
          json::with_alias(field<&FalAnswerUsage::completion_tokens>("completion_tokens"), "output_tokens"),
          field<&FalAnswerUsage::total_tokens>("total_tokens"),
          field<&FalAnswerUsage::completion_tokens_details>("completion_tokens_details"),
      });
  return spec;
}

// {"input_tokens": 12, "output_tokens": 5} gives prompt 12, completion 5, total 17 and reasoning
// 0. A total that was sent is kept as it is, even when it differs from the sum.
llm::TokenUsage FalAnswerUsage::to_token_usage() const {
  llm::TokenUsage usage;
  usage.prompt_tokens = prompt_tokens.value_or(0);
  usage.completion_tokens = completion_tokens.value_or(0);
  usage.total_tokens = total_tokens ? *total_tokens : usage.prompt_tokens + usage.completion_tokens;
  usage.reasoning_tokens = completion_tokens_details ? completion_tokens_details->reasoning_tokens : 0;
  return usage;
}

const json::RecordSpec& FalOpenAiChatChoice::json_spec() {
  static const json::RecordSpec spec("struct FalOpenAiChatChoice",
                                     {
                                         field<&FalOpenAiChatChoice::message>("message"),
                                         field<&FalOpenAiChatChoice::finish_reason>("finish_reason"),
                                     });
  return spec;
}

// "id" is decoded but read_chat does not pass it on; "model" replaces the caller's name when
// present.
const json::RecordSpec& FalOpenAiChatResponse::json_spec() {
  static const json::RecordSpec spec("struct FalOpenAiChatResponse",
                                     {
                                         field<&FalOpenAiChatResponse::id>("id"),
                                         field<&FalOpenAiChatResponse::model>("model"),
                                         field<&FalOpenAiChatResponse::choices>("choices"),
                                         field<&FalOpenAiChatResponse::usage>("usage"),
                                     });
  return spec;
}

// No model is mapped, which is why read_responses uses the name it was given.
const json::RecordSpec& FalOpenAiResponsesResponse::json_spec() {
  static const json::RecordSpec spec("struct FalOpenAiResponsesResponse",
                                     {
                                         field<&FalOpenAiResponsesResponse::output>("output"),
                                         field<&FalOpenAiResponsesResponse::usage>("usage"),
                                     });
  return spec;
}

// read_prompt uses "output" and "error" and does not look at "partial".
const json::RecordSpec& FalLlmResponse::json_spec() {
  static const json::RecordSpec spec("struct FalLlmResponse", {
                                                                  field<&FalLlmResponse::output>("output"),
                                                                  field<&FalLlmResponse::error>("error"),
                                                                  field<&FalLlmResponse::partial>("partial"),
                                                              });
  return spec;
}

LlmResult<CompletionResponse> parse_llm_response(std::string_view model, const FalLlmEndpoint& endpoint,
                                                 const Json& answer, std::string_view secret) {
  using Kind = FalLlmEndpoint::Kind;
  switch (endpoint.kind) {
    case Kind::OpenAiChat: return read_chat(model, answer);
    case Kind::OpenAiEmbeddings: return read_embeddings(model, answer);
    case Kind::OpenAiResponses: return read_responses(model, answer);
    // The prompt kinds (OpenRouter, AnyLlm, Vision, Audio, Video) land here. A newly added kind
    // would too, without a compiler warning, so give it a case of its own if its answer has
    // another shape.
    default: return read_prompt(model, answer, secret);
  }
}

}  // namespace travik::compute::fal
