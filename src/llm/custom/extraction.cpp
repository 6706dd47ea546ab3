// Structured extraction: the response format, the request, and reading the answer.
#include "llm/custom/extraction.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

#include "base/json/record.h"
#include "llm/completion.h"

namespace travik::llm::custom {

// Builds a schema-bound request and turns the model's answer into JSON. The response format goes
// into the request along with the caller's messages, and extract_json() sends that request and
// parses the reply, keeping model failures and unparsable text as separate alternatives of one
// error type.
Json extraction_response_format(std::optional<std::string> name, const Json& schema) {
  Json inner = Json::object();
  // Only an absent name takes the fallback; a name that is present but empty is kept.
  inner["name"] = name ? std::move(*name) : std::string(kDefaultExtractionName);
  inner["schema"] = schema;
  inner["strict"] = true;
  Json format = Json::object();
  format["type"] = "json_schema";
  format["json_schema"] = std::move(inner);
  return format;
}

CompletionRequest extraction_request(const CompletionProviderDefaults& defaults, std::vector<ChatMessage> messages,
                                     Json response_format) {
  // Only a leading system message keeps the default prompt out (unlike the provider defaults, which look at
  // every message).
  if (defaults.system_prompt && (messages.empty() || messages.front().role != Role::System)) {
    // Messages ordered user, system still get the default in front, giving default, user, system,
    // because only the first role is checked.
    messages.insert(messages.begin(), ChatMessage::system(*defaults.system_prompt));
  }
  auto request = CompletionRequest::of(std::move(messages));
  request.response_format = BoxedJson(std::move(response_format));
  return request;
}

// Parser text and raw content are format arguments, so braces in the answer are copied as they
// stand and not read as placeholders.
InvalidExtractionAnswer::InvalidExtractionAnswer(std::string parser_message, std::string raw_content)
    : message_(fmt::format("extract(): provider response was not valid JSON: {}; raw content: {}", parser_message,
                           raw_content)) {}

asio::awaitable<Result<Json, ExtractionError>> extract_json(std::shared_ptr<CompletionModel> model,
                                                            CompletionRequest request) {
  auto answer = co_await model->complete(std::move(request));
  if (!answer) co_return fail(ExtractionError(std::move(answer.error())));
  // The text is kept beside the parsed value because a parse failure quotes it in full.
  const std::string content = answer->content.value_or("");
  Json parsed;
  if (auto status = json::parse_json(content, parsed); !status) {
    co_return fail(ExtractionError(InvalidExtractionAnswer(status.error().display(), content)));
  }
  co_return parsed;
}

}  // namespace travik::llm::custom
