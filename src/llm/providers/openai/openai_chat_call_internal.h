#pragma once
// What the OpenAI-format chat providers do alike once their request is built: the diagnostics span, the
// exchange, the status mapping, reading and pricing the answer, and opening a stream. Each provider supplies
// its own request (URL, key header, body) and its names; OpenAI and Azure OpenAI share this.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/diag/diagnostics.h"
#include "llm/completion.h"
#include "llm/completion_model.h"
#include "llm/error.h"
#include "llm/providers/common/whole_answer_stream.h"
#include "llm/providers/openai/openai_format_response.h"
#include "net/http/http_client.h"
#include "net/http/http_types.h"

namespace travik::llm::providers::openai_chat {

// One chat call. The string_views name static texts (provider name, diagnostics target, event message).
struct ChatCall {
  std::shared_ptr<net::http::HttpClient> client;
  std::string_view provider;  // the span's `provider` and the ProviderHttp provider
  std::string_view target;    // diagnostics target of the span and the debug event
  std::string model;          // the span's `model`
  std::string endpoint;       // the ProviderHttp endpoint
  openai_format::ChatProviderKind kind = openai_format::ChatProviderKind::OpenAi;
  std::string_view debug_message;  // the debug event naming the request
  diag::Field debug_field;         // its one field
  std::string secret;              // the key sent, blanked out of error bodies
};

// Cost from the pricing registry, by the model the service reported; none without usage or a price.
[[nodiscard]] std::optional<double> chat_cost(const CompletionResponse& response);

// The span "llm.complete", the debug event, send, status, parse and cost. A failed `request` (its JSON
// body) is returned unchanged.
asio::awaitable<LlmResult<CompletionResponse>> complete_chat(ChatCall call, LlmResult<net::http::HttpRequest> request);

// A whole Chat Completions answer to a stream request, as the stream's items: its error object's message
// as a stream error, else the answer (priced) as one chunk, else the reading error.
[[nodiscard]] WholeAnswerReader whole_chat_answer(openai_format::ChatProviderKind kind, std::string secret);

// The span "llm.stream" over the opening only, the debug event, send_streaming and the head's status; on
// 2xx the server-sent-event chunks of the body, or the whole answer when the service sent JSON instead.
asio::awaitable<LlmResult<CompletionStream>> open_chat_stream(ChatCall call, LlmResult<net::http::HttpRequest> request);

}  // namespace travik::llm::providers::openai_chat
