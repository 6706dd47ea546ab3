#pragma once
// Structured extraction, the native half: the strict "json_schema" response format built from a schema, the
// request (the caller's messages with the default system prompt in front when they start without a system
// message; nothing else of the defaults), and the call that parses the answer's whole text as one JSON document.
// Validating the document against the caller's type is the binding layer's step.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/fwd.h"
#include "base/result.h"
#include "llm/chat_message.h"
#include "llm/completion_model.h"
#include "llm/custom/provider_defaults.h"

namespace travik::llm::custom {

// The format name used when the schema has no name of its own.
inline constexpr std::string_view kDefaultExtractionName = "Extracted";

// {"json_schema": {"name": name, "schema": schema, "strict": true}, "type": "json_schema"}.
[[nodiscard]] Json extraction_response_format(std::optional<std::string> name, const Json& schema);

// `messages` (copied in order) and `response_format`; tools and every option left unset.
[[nodiscard]] CompletionRequest extraction_request(const CompletionProviderDefaults& defaults,
                                                   std::vector<ChatMessage> messages, Json response_format);

// The answer's text was not one JSON document; message() is the text users see.
class InvalidExtractionAnswer {
 public:
  InvalidExtractionAnswer(std::string parser_message, std::string raw_content);
  // "extract(): provider response was not valid JSON: {}; raw content: {}"
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

using ExtractionError = std::variant<TravikError, InvalidExtractionAnswer>;

// Sends `request` to `model` once and parses the whole content text (absent content reads as empty), with no
// trimming of code fences or prose. Errors: the model's TravikError unchanged, or InvalidExtractionAnswer.
[[nodiscard]] asio::awaitable<Result<Json, ExtractionError>> extract_json(std::shared_ptr<CompletionModel> model,
                                                                          CompletionRequest request);

}  // namespace travik::llm::custom
