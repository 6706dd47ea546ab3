/*
 * Turns the JSON text of a chat answer into a CompletionResponse in two steps. parse_chat_response
 * reads the body into nested Oai records, each guided by the field table its json_spec returns.
 * response_to_completion takes that result, error or not, and moves the first choice's parts into
 * the response, using to_tool_calls and to_token_usage on the way. The Fal records have tables of
 * the same form but lie outside this path. The tables are the only lasting state and are constant
 * once built.
 */
#include "llm/providers/openai/openai_format_response.h"

#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "llm/providers/openai_compat/openai_compat_citation.h"

namespace travik::llm::providers::openai_format {

using json::field;
using json::kDefault;

const json::RecordSpec& OaiFunction::json_spec() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together, and the returned reference stays valid until the program exits. The other tables
  // work the same way. Neither key is marked kDefault, so a call without "arguments" fails the
  // whole body.
  static const json::RecordSpec spec("struct OaiFunction", {
                                                               field<&OaiFunction::name>("name"),
                                                               field<&OaiFunction::arguments>("arguments"),
                                                           });
  return spec;
}

const json::RecordSpec& OaiToolCall::json_spec() {
  static const json::RecordSpec spec("struct OaiToolCall", {
                                                               field<&OaiToolCall::id>("id"),
                                                               field<&OaiToolCall::function>("function"),
                                                           });
  return spec;
}

const json::RecordSpec& OaiMessage::json_spec() {
  // The two lists need kDefault because a plain text answer may leave their keys out; the optional
  // members need no mark, as a missing key already reads as none.
  static const json::RecordSpec spec("struct OaiMessage",
                                     {
                                         field<&OaiMessage::content>("content"),
                                         field<&OaiMessage::tool_calls>("tool_calls", kDefault),
                                         field<&OaiMessage::reasoning_content>("reasoning_content"),
                                         field<&OaiMessage::reasoning>("reasoning"),
                                         field<&OaiMessage::citations>("citations", kDefault),
                                     });
  return spec;
}

const json::RecordSpec& OaiChoice::json_spec() {
  static const json::RecordSpec spec("struct OaiChoice", {
                                                             field<&OaiChoice::message>("message"),
                                                             field<&OaiChoice::finish_reason>("finish_reason"),
                                                         });
  return spec;
}

const json::RecordSpec& OaiCompletionTokensDetails::json_spec() {
  // With kDefault an empty details object reads as 0 reasoning tokens, the same count
  // to_token_usage gives when there are no details.
  static const json::RecordSpec spec(
      "struct OaiCompletionTokensDetails",
      {
          field<&OaiCompletionTokensDetails::reasoning_tokens>("reasoning_tokens", kDefault),
      });
  return spec;
}

const json::RecordSpec& OaiUsage::json_spec() {
  // "usage" may be absent, but once present it needs its three plain counters: {"prompt_tokens":
  // 5, "total_tokens": 5} fails the whole body with "missing field `completion_tokens`".
  static const json::RecordSpec spec("struct OaiUsage",
                                     {
                                         field<&OaiUsage::prompt_tokens>("prompt_tokens"),
                                         field<&OaiUsage::completion_tokens>("completion_tokens"),
                                         field<&OaiUsage::total_tokens>("total_tokens"),
                                         field<&OaiUsage::completion_tokens_details>("completion_tokens_details"),
                                     });
  return spec;
}

const json::RecordSpec& OaiResponse::json_spec() {
  // A missing "choices" key fails here, while "choices": [] reads well and is turned down later by
  // response_to_completion.
  static const json::RecordSpec spec("struct OaiResponse", {
                                                               field<&OaiResponse::model>("model"),
                                                               field<&OaiResponse::choices>("choices"),
                                                               field<&OaiResponse::usage>("usage"),
                                                           });
  return spec;
}

const json::RecordSpec& FalOpenAiChatMessage::json_spec() {
  // The tool calls use OaiToolCall, so to_tool_calls can convert them unchanged.
  static const json::RecordSpec spec("struct FalOpenAiChatMessage",
                                     {
                                         field<&FalOpenAiChatMessage::content>("content"),
                                         field<&FalOpenAiChatMessage::reasoning_content>("reasoning_content"),
                                         field<&FalOpenAiChatMessage::reasoning>("reasoning"),
                                         field<&FalOpenAiChatMessage::tool_calls>("tool_calls", kDefault),
                                     });
  return spec;
}

const json::RecordSpec& FalOpenAiCompletionDetails::json_spec() {
  static const json::RecordSpec spec(
      "struct FalOpenAiCompletionDetails",
      {
          field<&FalOpenAiCompletionDetails::reasoning_tokens>("reasoning_tokens", kDefault),
      });
  return spec;
}

const json::RecordSpec& FalOpenAiUsage::json_spec() {
  // {"input_tokens": 12, "output_tokens": 3, "total_tokens": 15} gives 12 prompt and 3 completion
  // tokens; the total has a single key.
  static const json::RecordSpec spec(
      "struct FalOpenAiUsage",
      {
          json::with_alias(field<&FalOpenAiUsage::prompt_tokens>("prompt_tokens"), "input_tokens"),
          json::with_alias(field<&FalOpenAiUsage::completion_tokens>("completion_tokens"), "output_tokens"),
          field<&FalOpenAiUsage::total_tokens>("total_tokens"),
          field<&FalOpenAiUsage::completion_tokens_details>("completion_tokens_details"),
      });
  return spec;
}

LlmResult<OaiResponse> parse_chat_response(std::string_view body) {
  auto response = json::from_json_text<OaiResponse>(body);
  if (!response) return fail(TravikError::serialization(response.error().display()));
  return std::move(*response);
}

BoxedJson tool_arguments_from_text(std::string_view text) {
  Json value;
  // The failure is not reported, so one call with broken arguments, such as {"a": or an empty
  // text, does not cost the caller the rest of the answer.
  if (!json::parse_json(text, value)) return BoxedJson();
  return BoxedJson(std::move(value));
}

std::vector<ToolCall> to_tool_calls(const std::vector<OaiToolCall>& calls) {
  std::vector<ToolCall> out;
  out.reserve(calls.size());
  for (const OaiToolCall& call : calls) {
    out.push_back(ToolCall{
        .id = call.id,
        .name = call.function.name,
        .arguments = tool_arguments_from_text(call.function.arguments),
    });
  }
  return out;
}

// The total is passed on as reported, not summed: 10, 20 and 35 stay 10, 20 and 35.
TokenUsage to_token_usage(const OaiUsage& usage) {
  return TokenUsage{
      .prompt_tokens = usage.prompt_tokens,
      .completion_tokens = usage.completion_tokens,
      .total_tokens = usage.total_tokens,
      .reasoning_tokens = usage.completion_tokens_details ? usage.completion_tokens_details->reasoning_tokens : 0,
  };
}

LlmResult<CompletionResponse> response_to_completion(LlmResult<OaiResponse> parsed, ChatProviderKind kind) {
  // A reading error changes kind here, from Serialization to Completion, and keeps its text.
  if (!parsed) return fail(TravikError::completion(CompletionErrorKind::invalid_response(parsed.error().display())));
  OaiResponse& answer = *parsed;
  // Must come before front(), which is undefined on an empty vector.
  if (answer.choices.empty()) {
    return fail(TravikError::completion(CompletionErrorKind::invalid_response("empty choices array")));
  }
  // These references point into `parsed`, held by value until the return, so its strings can be
  // moved out; a field must not be read again after its move.
  OaiChoice& choice = answer.choices.front();
  OaiMessage& message = choice.message;

  CompletionResponse response;
  response.model = std::move(answer.model);
  response.content = std::move(message.content);
  response.tool_calls = to_tool_calls(message.tool_calls);
  response.finish_reason = std::move(choice.finish_reason);
  if (answer.usage) response.usage = to_token_usage(*answer.usage);
  if (kind == ChatProviderKind::OpenAiCompat) {
    // Presence decides, not length: an empty "reasoning_content" beside a "reasoning" of "abc"
    // gives a trace with empty text.
    std::optional<std::string>& text = message.reasoning_content ? message.reasoning_content : message.reasoning;
    if (text) response.reasoning = ReasoningTrace{.text = std::move(*text)};
    response.citations.reserve(message.citations.size());
    for (BoxedJson& entry : message.citations) {
      response.citations.push_back(openai_compat::citation_from_json(std::move(entry)));
    }
  }
  return response;
}

}  // namespace travik::llm::providers::openai_format
