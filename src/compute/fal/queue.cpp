/*
 * Submits jobs to an HTTP job queue, polls them to their end, fetches results and asks for
 * cancellation. submit_and_wait chains queue_submit into poll_until_complete, which reads both the
 * status and the result through get_answer. There the checks run in a fixed order: transport
 * error, then HTTP status, then body. Nothing is kept between calls. The public coroutines take
 * their arguments by value, so key, client and ids stay alive across each suspension, and each one
 * has the application id checked before it sends.
 */
#include "compute/fal/queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/diag/diagnostics.h"
#include "base/json/record.h"
#include "base/runtime/runtime.h"
#include "compute/fal/fal_diag.h"
#include "llm/completion_span.h"
#include "net/http/curl_library.h"
#include "net/url/percent.h"
#include "llm/provider_http_error.h"

namespace travik::compute::fal {

namespace {

using llm::LlmResult;
using llm::TravikError;
using net::http::curl;
using net::http::HttpMethod;
using net::http::HttpRequest;
using net::http::HttpResponse;

// Spelled out as ASCII ranges, so the locale has no say. Neither '/' nor '%' passes, which is why
// request_url can insert a checked application id without encoding it.
bool app_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// For the requests without a body, GET and PUT; queue_submit adds the same header itself.
HttpRequest keyed(HttpMethod method, std::string url, const std::string& api_key) {
  HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", "Key " + api_key);
  return request;
}

// None for 2xx; otherwise the error the queue's answers map to.
std::optional<TravikError> answer_failure(const HttpResponse& response, const std::string& url,
                                          const std::string& api_key) {
  // Redirects count as failures too: a 302 that gets this far ends up in from_response.
  if (response.status >= 200 && response.status < 300) return std::nullopt;
  if (response.status == 401) return TravikError::auth("authentication failed");
  if (response.status == 429) return TravikError::rate_limit(llm::provider_error::retry_after_ms(response.headers));
  return llm::provider_error::from_response(kProviderName, url, llm::provider_error::without_secret(response, api_key));
}

template <class Record>
LlmResult<Record> read_answer(std::string_view body) {
  auto record = json::from_json_text<Record>(body);
  if (!record) return std::unexpected(TravikError::serialization(record.error().display()));
  return std::move(*record);
}

// GET `url` and read the answer as Record.
template <class Record>
asio::awaitable<LlmResult<Record>> get_answer(const QueueAccess& access, std::string url) {
  // access is a reference into the caller's coroutine frame, so this must be awaited while that
  // frame lives, as queue_status and poll_until_complete do.
  auto response = co_await access.client->send(keyed(HttpMethod::GET, url, access.api_key));
  if (!response) co_return std::unexpected(response.error());
  if (auto failure = answer_failure(*response, url, access.api_key)) co_return std::unexpected(*failure);
  co_return read_answer<Record>(response->body);
}

// Seconds to whole milliseconds, cut rather than rounded: 1.2345 gives 1234. NaN, zero and
// negative values give 0.
std::uint64_t saturating_ms(double seconds) {
  if (std::isnan(seconds) || seconds <= 0) return 0;
  const double ms = std::trunc(seconds * 1000.0);
  // As a double this literal is 2^64, the first value that does not fit. Casting it or anything
  // larger, infinity included, would be undefined behaviour, so the maximum is returned before the
  // cast.
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

struct UrlParts {
  std::string scheme, host, port;
};

// None when libcurl cannot be loaded, the URL does not parse or a part is missing. With flags 0
// libcurl guesses no scheme, so "host/path" is refused.
std::optional<UrlParts> origin_of(std::string_view url) {
  if (!net::http::load_curl()) return std::nullopt;
  CURLU* handle = curl().url();
  if (handle == nullptr) return std::nullopt;
  std::optional<UrlParts> out;
  // libcurl wants a null-terminated string, which a string_view does not promise.
  const std::string text(url);
  if (curl().url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    char* user = nullptr;
    // A URL with a user name yields no origin at all, whatever its host.
    const bool has_user = curl().url_get(handle, CURLUPART_USER, &user, 0) == CURLUE_OK;
    if (!has_user && curl().url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl().url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl().url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      UrlParts parts{scheme, host, port};
      // Scheme and host are case-insensitive, while same_origin compares exact strings. The
      // unsigned char parameter matters, as std::tolower is undefined for negative values.
      std::ranges::transform(parts.scheme, parts.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
      std::ranges::transform(parts.host, parts.host.begin(), [](unsigned char c) { return std::tolower(c); });
      out = std::move(parts);
    }
    // The strings belong to libcurl and were copied into parts above. Pointers never filled are
    // still null, which curl_free ignores.
    curl().free(scheme);
    curl().free(host);
    curl().free(port);
    curl().free(user);
  }
  curl().url_cleanup(handle);
  return out;
}

// The service's URL when it is on the queue's origin, else none (the caller builds its own).
std::optional<std::string> trusted(const std::optional<std::string>& url, const QueueAccess& access) {
  if (!url) return std::nullopt;
  // Only the origin is compared; path and query stay as the service sent them. An empty or
  // relative URL has no origin and falls through to none.
  if (same_origin(*url, access.base_url)) return url;
  TRAVIK_DEBUG(kDiagTarget, "fal queue URL on another origin ignored", diag::field("url", *url));
  return std::nullopt;
}

// Searches the raw text instead of parsing it, so the phrase is found wherever it stands in the
// body and in any letter case.
bool says_already_completed(std::string_view body) {
  std::string lower(body);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("already completed") != std::string::npos || lower.find("already_completed") != std::string::npos ||
         lower.find("already been completed") != std::string::npos;
}

}  // namespace

LlmResult<void> check_app_id(std::string_view app_id) {
  bool valid = !app_id.empty();
  std::size_t start = 0;
  while (valid) {
    const std::size_t slash = app_id.find('/', start);
    // For the last segment the count is npos, which substr takes as "to the end".
    const std::string_view segment = app_id.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // "a/" fails here: after the slash start equals the size, substr gives an empty segment and
    // the loop ends. "." and ".." are refused because URL handling may fold them away and so
    // change the path.
    valid = !segment.empty() && segment != "." && segment != ".." && std::ranges::all_of(segment, app_char);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (valid) return {};
  return std::unexpected(TravikError::validation(
      fmt::format("fal application id \"{}\" must be '/'-separated segments of letters, digits, '.', '_' and '-', "
                  "none of them empty, '.' or '..'",
                  app_id),
      std::string("model")));
}

// Two URLs that both fail to parse are not equal: a missing origin on either side gives false.
bool same_origin(std::string_view url, std::string_view base_url) {
  auto a = origin_of(url);
  auto b = origin_of(base_url);
  return a && b && a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

// app_id goes in as it is, since its slashes must remain path separators; callers run check_app_id
// first.
std::string request_url(const QueueAccess& access, std::string_view app_id, std::string_view request_id) {
  return fmt::format("{}/{}/requests/{}", access.base_url, app_id, net::url::percent_encode(request_id));
}

asio::awaitable<LlmResult<FalQueueSubmitResponse>> queue_submit(QueueAccess access, std::string app_id, BoxedJson input,
                                                                std::optional<std::string> webhook) {
  if (auto checked = check_app_id(app_id); !checked) co_return std::unexpected(checked.error());
  std::string url = fmt::format("{}/{}", access.base_url, app_id);
  if (webhook) url = fmt::format("{}?fal_webhook={}", url, net::url::percent_encode(*webhook));
  HttpRequest bare;
  bare.method = HttpMethod::POST;
  // Copied, not moved: url is needed again for the error after the request has gone into send.
  bare.url = url;
  // json() consumes bare and can fail, so the key is added to the request it hands back.
  auto request = std::move(bare).json(input.get());
  if (!request) co_return std::unexpected(TravikError(request.error()));
  request->headers.emplace_back("Authorization", "Key " + access.api_key);
  auto response = co_await access.client->send(std::move(*request));
  if (!response) co_return std::unexpected(response.error());
  if (auto failure = answer_failure(*response, url, access.api_key)) co_return std::unexpected(*failure);
  co_return read_answer<FalQueueSubmitResponse>(response->body);
}

// One query with no waiting, always on a URL built from the ids. A completed job that carries an
// error is still a successful answer here; only poll_until_complete turns it into JobFailed.
asio::awaitable<LlmResult<FalStatusResponse>> queue_status(QueueAccess access, std::string app_id,
                                                           std::string request_id) {
  if (auto checked = check_app_id(app_id); !checked) co_return std::unexpected(checked.error());
  co_return co_await get_answer<FalStatusResponse>(access, request_url(access, app_id, request_id) + "/status");
}

asio::awaitable<LlmResult<QueueWait>> poll_until_complete(QueueAccess access, PollTarget target,
                                                          std::chrono::nanoseconds interval, std::uint32_t max_polls) {
  if (auto checked = check_app_id(target.app_id); !checked) co_return std::unexpected(checked.error());
  // The clock starts after submission, so the timings leave out the submit request.
  const auto started = std::chrono::steady_clock::now();
  const std::string status_url =
      trusted(target.status_url, access).value_or(request_url(access, target.app_id, target.request_id) + "/status");
  // Both URLs are fixed before the loop. A response_url in a later status answer only reaches the
  // metadata and does not redirect the fetch.
  const std::string response_url =
      trusted(target.response_url, access).value_or(request_url(access, target.app_id, target.request_id));
  std::uint32_t polls = 0;
  std::optional<std::chrono::steady_clock::time_point> running_since;
  std::string last_status;
  while (polls < max_polls) {
    ++polls;
    // Sleeping comes first: an interval of 2 s and 3 polls query at about 2, 4 and 6 s, plus the
    // time the requests take.
    if (!co_await runtime::sleep_for(interval))
      co_return std::unexpected(TravikError::compute(llm::ComputeErrorKind::cancelled()));
    auto answer = co_await get_answer<FalStatusResponse>(access, status_url);
    if (!answer) co_return std::unexpected(answer.error());
    last_status = answer->status;
    TRAVIK_DEBUG(kDiagTarget, "fal poll", diag::field("model", target.app_id),
                 diag::field("request_id", target.request_id), diag::field("status", last_status),
                 diag::field("elapsed_ms", llm::elapsed_ms(started)));
    if (last_status == "IN_QUEUE") continue;
    if (last_status == "IN_PROGRESS") {
      // Only the first sighting counts. The real start lies somewhere before this poll, so
      // queue_ms can be too long by about one interval.
      if (!running_since) running_since = std::chrono::steady_clock::now();
      continue;
    }
    // An unknown status does not end the wait, but it does use up a poll.
    if (last_status != "COMPLETED") {
      TRAVIK_WARN(kDiagTarget, "fal returned unexpected status", diag::field("model", target.app_id),
                  diag::field("request_id", target.request_id), diag::field("status", last_status));
      continue;
    }
    if (answer->error)
      co_return std::unexpected(TravikError::compute(
          llm::ComputeErrorKind::job_failed(llm::provider_error::redact_secret(*answer->error, access.api_key))));
    QueueWait wait;
    wait.timing.total_ms = llm::elapsed_ms(started);
    // A job that was never seen in progress, say because it went from queued to completed between
    // two polls, gets no queue_ms.
    if (running_since) {
      const auto queued = std::chrono::duration_cast<std::chrono::milliseconds>(*running_since - started).count();
      wait.timing.queue_ms = static_cast<std::uint64_t>(std::max<long long>(queued, 0));
    }
    // The service's own figure wins: 2.5 s gives 2500. Without it the time is total minus queue,
    // so 9000 and 4000 give 5000; with neither, execution_ms stays unset.
    if (answer->metrics && answer->metrics->inference_time) {
      wait.timing.execution_ms = saturating_ms(*answer->metrics->inference_time);
    } else if (wait.timing.queue_ms) {
      // The values are unsigned, so a plain subtraction would wrap if the queue time were the
      // larger.
      wait.timing.execution_ms =
          *wait.timing.total_ms > *wait.timing.queue_ms ? *wait.timing.total_ms - *wait.timing.queue_ms : 0;
    }
    wait.metadata = answer->to_metadata();
    // Runs after total_ms is taken, so the download is not timed. If it fails, the caller gets
    // that error and the collected timing and metadata are lost.
    auto output = co_await get_answer<Json>(access, response_url);
    if (!output) co_return std::unexpected(output.error());
    wait.output = std::move(*output);
    co_return wait;
  }
  // Giving up sends no cancellation; the job may still run on in the queue, and the message names
  // its request id.
  co_return std::unexpected(TravikError::provider(
      std::string(kProviderName),
      fmt::format("poll timeout after {} iterations ({}ms), last seen status: {}, model: {}, request_id: {}", max_polls,
                  llm::elapsed_ms(started), last_status.empty() ? "<none received>" : last_status, target.app_id,
                  target.request_id)));
}

asio::awaitable<LlmResult<QueueWait>> submit_and_wait(QueueAccess access, std::string app_id, BoxedJson input,
                                                      std::optional<std::string> webhook,
                                                      std::chrono::nanoseconds interval, std::uint32_t max_polls) {
  // app_id is copied here because the poll target below needs it again, while input and webhook
  // are done with.
  auto submitted = co_await queue_submit(access, app_id, std::move(input), std::move(webhook));
  if (!submitted) co_return std::unexpected(submitted.error());
  PollTarget target{std::move(app_id), std::move(submitted->request_id), std::move(submitted->status_url),
                    std::move(submitted->response_url)};
  co_return co_await poll_until_complete(std::move(access), std::move(target), interval, max_polls);
}

// Success means the queue took the request; nothing here waits for the job to stop.
asio::awaitable<LlmResult<void>> queue_cancel(QueueAccess access, std::string app_id, std::string request_id) {
  if (auto checked = check_app_id(app_id); !checked) co_return std::unexpected(checked.error());
  const std::string url = request_url(access, app_id, request_id) + "/cancel";
  auto response = co_await access.client->send(keyed(HttpMethod::PUT, url, access.api_key));
  if (!response) co_return std::unexpected(response.error());
  if (response->status >= 200 && response->status < 300) {
    TRAVIK_DEBUG(kDiagTarget, "fal cancellation requested", diag::field("request_id", request_id));
    co_return LlmResult<void>{};
  }
  // Both conditions are needed: a 400 for another reason is still an error, and the phrase under
  // another status does not count.
  if (response->status == 400 && says_already_completed(response->body)) {
    TRAVIK_DEBUG(kDiagTarget, "fal job already completed; cancel is a no-op", diag::field("request_id", request_id));
    co_return LlmResult<void>{};
  }
  // answer_failure is not used here, so 401 and 429 go to from_response like any other status.
  co_return std::unexpected(llm::provider_error::from_response(
      kProviderName, url, llm::provider_error::without_secret(*response, access.api_key)));
}

}  // namespace travik::compute::fal
