#pragma once
// The client of fal's job queue: submit, status, result and cancel, and the poll loop that waits for a job.
// Shared by the provider's compute operations, its queued LLM completions and the embedding model.
//
// Every request carries "Authorization: Key {key}" and nothing else of the caller's. The key goes only to the
// queue base URL's origin: a status or response URL from the service is followed only when its scheme, host
// and port equal the base URL's, otherwise the URL is built from the request id. Application ids are checked
// before anything is sent, request ids travel as one percent-encoded path segment and a webhook as a
// percent-encoded query value, so no outside text can move a request elsewhere.
//
// Errors: a transport failure unchanged; 401 Auth "authentication failed"; 429 RateLimit with Retry-After;
// any other non-2xx the ProviderHttp error of provider "fal" and the requested URL (the key blanked out of
// the body); an unreadable body Serialization with the reader's message. A completed job with an error is
// Compute / JobFailed; running out of polls the Provider error "poll timeout after ...".

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/boxed_json.h"
#include "compute/fal/queue_records.h"
#include "llm/error.h"
#include "net/http/http_client.h"
#include "llm/usage.h"

namespace travik::compute::fal {

// What every queue request needs: the key, the base URL and the shared client. Copied into each call.
struct QueueAccess {
  std::string api_key;
  std::string base_url;  // without a trailing slash
  std::shared_ptr<net::http::HttpClient> client;
};

// The job a poll waits for; the URLs come from a submit answer and may be absent.
struct PollTarget {
  std::string app_id;
  std::string request_id;
  std::optional<std::string> status_url;
  std::optional<std::string> response_url;
};

// What a successful wait yields.
struct QueueWait {
  BoxedJson output;  // the result body
  llm::RequestTiming timing;
  BoxedJson metadata;  // the last status answer (FalStatusResponse::to_metadata)
};

// Application ids are '/'-separated segments of [A-Za-z0-9._-], none empty, "." or "..". Validation error
// otherwise.
[[nodiscard]] llm::LlmResult<void> check_app_id(std::string_view app_id);

// True when both URLs parse and have the same scheme, host and port (default ports filled in).
[[nodiscard]] bool same_origin(std::string_view url, std::string_view base_url);

// "{base}/{app}/requests/{percent-encoded id}" and its "/status" and "/cancel" forms.
[[nodiscard]] std::string request_url(const QueueAccess& access, std::string_view app_id, std::string_view request_id);

asio::awaitable<llm::LlmResult<FalQueueSubmitResponse>> queue_submit(QueueAccess access, std::string app_id,
                                                                     BoxedJson input,
                                                                     std::optional<std::string> webhook);

asio::awaitable<llm::LlmResult<FalStatusResponse>> queue_status(QueueAccess access, std::string app_id,
                                                                std::string request_id);

// Polls every `interval` (the first query one interval after the start) at most `max_polls` times, then
// fetches the result. Nothing is retried; cancellation stops the loop and sends nothing.
asio::awaitable<llm::LlmResult<QueueWait>> poll_until_complete(QueueAccess access, PollTarget target,
                                                               std::chrono::nanoseconds interval,
                                                               std::uint32_t max_polls);

asio::awaitable<llm::LlmResult<QueueWait>> submit_and_wait(QueueAccess access, std::string app_id, BoxedJson input,
                                                           std::optional<std::string> webhook,
                                                           std::chrono::nanoseconds interval, std::uint32_t max_polls);

// PUT .../cancel. 2xx succeeds; 400 succeeds only when the body says the job already completed; anything
// else is the ProviderHttp error.
asio::awaitable<llm::LlmResult<void>> queue_cancel(QueueAccess access, std::string app_id, std::string request_id);

}  // namespace travik::compute::fal
