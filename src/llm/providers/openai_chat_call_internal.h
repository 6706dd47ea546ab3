#pragma once
// What the OpenAI-format chat providers do alike once their request is built: the diagnostics span, the
// exchange, the status mapping, reading and pricing the answer, and opening a stream. Each provider supplies
// its own request (URL, key header, body) and its names; OpenAI and Azure OpenAI share this.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/diag/diagnostics.h"
#include "llm/completion.h"
#include "llm/completion_model.h"
#include "llm/error.h"
#include "llm/http/http_client.h"
#include "llm/http/http_types.h"
#include "llm/providers/openai_format_response.h"

namespace travik::llm::providers::openai_chat {

// One chat call. The string_views name static texts (provider name, diagnostics target, event message).
struct ChatCall {
  std::shared_ptr<http::HttpClient> client;
  std::string_view provider;  // the span's `provider` and the ProviderHttp provider
  std::string_view target;    // diagnostics target of the span and the debug event
  std::string model;          // the span's `model`
  std::string endpoint;       // the ProviderHttp endpoint
  openai_format::ChatProviderKind kind = openai_format::ChatProviderKind::OpenAi;
  std::string_view debug_message;  // the debug event naming the request
  diag::Field debug_field;         // its one field
};

// The client every one of these providers builds: 60 s per request, 10 s to connect, no user agent.
[[nodiscard]] http::HttpClientConfig provider_client_config();

// The error of a whole answer's status, none for 2xx: 401 Auth, 404 model-not-found with the body as text,
// 429 RateLimit with the Retry-After delay, anything else ProviderHttp from the whole response.
[[nodiscard]] std::optional<TravikError> status_error(const ChatCall& call, const http::HttpResponse& response);

// The same from a response head alone (stream openings): 404 says "model not found" and ProviderHttp has
// no body text.
[[nodiscard]] std::optional<TravikError> head_status_error(const ChatCall& call, std::uint16_t status,
                                                           const http::HeaderPairs& headers);

// Cost from the pricing registry, by the model the service reported; none without usage or a price.
[[nodiscard]] std::optional<double> chat_cost(const CompletionResponse& response);

// The span "llm.complete", the debug event, send, status, parse and cost. A failed `request` (its JSON
// body) is returned unchanged.
asio::awaitable<LlmResult<CompletionResponse>> complete_chat(ChatCall call, LlmResult<http::HttpRequest> request);

// The span "llm.stream" over the opening only, the debug event, send_streaming and the head's status; on
// 2xx the server-sent-event chunks of the body.
asio::awaitable<LlmResult<CompletionStream>> open_chat_stream(ChatCall call, LlmResult<http::HttpRequest> request);

}  // namespace travik::llm::providers::openai_chat
