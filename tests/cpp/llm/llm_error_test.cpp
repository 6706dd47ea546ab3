/*
 * Checks how the library's error type describes itself, whether it counts as worth retrying, and
 * how transport errors turn into it. A table of errors built by the factory functions is compared
 * with exact texts and retry answers, and each error is copied to see that its text survives. A
 * second test measures the shortened reply body that ends an HTTP error's text. The last one
 * converts errors of the HTTP layer and looks at kind, text, retry answer and the details carried
 * along. The tests share only the small record builder and the row type, and no state.
 */
#include "llm/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using travik::llm::CompletionErrorKind;
using travik::llm::ComputeErrorKind;
using travik::llm::MediaErrorKind;
using travik::llm::ProviderHttpError;
using travik::llm::TravikError;

namespace {

// Only the status varies. Body and request id stay unset, so the expected texts of these records
// end right after the colon and space that follow the endpoint.
ProviderHttpError http_record(std::uint16_t status) {
  ProviderHttpError r;
  r.provider = "openai";
  r.status = status;
  r.endpoint = "/chat/completions";
  return r;
}

struct Case {
  TravikError error;
  std::string display;
  bool retryable;
};

}  // namespace

// The text alone does not settle the retry answer, so each row states both. A provider error
// without a status is retryable, and so is one with 500, but one with 429 is not. An HTTP record
// answers differently: 429 and 503 are retryable, 499 is not. For a failed job the answer is the
// flag given as third argument, which is false when left out, as the two "oom" rows show.
TEST(TravikError, DisplayAndRetryTest) {
  // Adds a body and a request id to the 503 record, which gives the full tail "upstream down
  // (request-id=req_1)".
  auto with_id = http_record(503);
  with_id.raw_body = "upstream down";
  with_id.request_id = "req_1";
  const std::vector<Case> cases = {
      {TravikError::auth("bad key"), "authentication failed: bad key", false},
      {TravikError::rate_limit(std::nullopt), "rate limited", true},
      {TravikError::rate_limit(1500), "rate limited: retry after 1500ms", true},
      {TravikError::timeout(250), "timed out after 250ms", true},
      {TravikError::provider("anthropic", "overloaded"), "anthropic error: overloaded", true},
      {TravikError::provider("anthropic", "slow down", 429), "anthropic error: slow down", false},
      {TravikError::provider("anthropic", "boom", 500), "anthropic error: boom", true},
      {TravikError::provider_http(http_record(429)), "openai HTTP 429 at /chat/completions: ", true},
      {TravikError::provider_http(http_record(499)), "openai HTTP 499 at /chat/completions: ", false},
      {TravikError::provider_http(with_id), "openai HTTP 503 at /chat/completions: upstream down (request-id=req_1)",
       true},
      {TravikError::validation("empty", "messages"), "invalid input: empty", false},
      {TravikError::content_policy("blocked"), "content policy violation: blocked", false},
      {TravikError::unsupported("audio"), "unsupported: audio", false},
      {TravikError::serialization("eof"), "serialization error: eof", false},
      {TravikError::request("connection refused", "io"), "request failed: connection refused", true},
      // A request that could not be sent as given reads the same but is never worth sending again.
      {TravikError::malformed_request("invalid URL"), "request failed: invalid URL", false},
      {TravikError::completion(CompletionErrorKind::no_content()), "completion error: model returned no content",
       false},
      {TravikError::completion(CompletionErrorKind::model_not_found("gpt-9")),
       "completion error: model not found: gpt-9", false},
      {TravikError::completion(CompletionErrorKind::invalid_response("x")), "completion error: invalid response: x",
       false},
      {TravikError::completion(CompletionErrorKind::stream("cut")), "completion error: stream error: cut", false},
      {TravikError::compute(ComputeErrorKind::job_failed("oom", std::nullopt, true)), "compute error: job failed: oom",
       true},
      {TravikError::compute(ComputeErrorKind::job_failed("oom")), "compute error: job failed: oom", false},
      {TravikError::compute(ComputeErrorKind::cancelled()), "compute error: job cancelled", false},
      {TravikError::compute(ComputeErrorKind::quota_exceeded("daily")), "compute error: quota exceeded: daily", false},
      {TravikError::media(MediaErrorKind::invalid("not a png")), "media error: invalid media: not a png", false},
      {TravikError::media(MediaErrorKind::too_large(10, 5)), "media error: media too large: 10 bytes (max 5)", false},
      {TravikError::tool("unknown tool: x"), "tool error: unknown tool: x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.is_retryable(), c.retryable) << c.display;
    TravikError copy = c.error;  // copies keep the owned record
    EXPECT_EQ(copy.display(), c.display);
  }
}

// The shortened body is limited by characters, so that a cut never falls inside a multi-byte one.
TEST(TravikError, TailCountsCharactersNotBytes) {
  std::string body;
  for (int i = 0; i < 250; ++i) body += "\xC3\xA9";  // 250 two-byte characters
  auto tail = travik::llm::format_provider_http_tail(body, std::nullopt, std::nullopt);
  // The body is 250 characters in 500 bytes. The tail keeps 200 of them, which is 400 bytes; a
  // limit counted in bytes would give another size.
  EXPECT_EQ(tail.size(), 400u);
  EXPECT_EQ(travik::llm::format_provider_http_tail(body, std::string(), std::nullopt), "");
  EXPECT_EQ(travik::llm::format_provider_http_tail("short", std::nullopt, std::string("id9")),
            "short (request-id=id9)");
}

// Covers the conversion between the two error types. Transport and malformed errors both become
// Request and read alike, so the retry answer is what keeps them apart. Config errors become
// Validation, and serialization errors keep their own kind.
TEST(TravikError, ATransportErrorMapsToOneKindWithTheSameText) {
  using travik::net::http::HttpError;
  struct MapCase {
    HttpError from;
    TravikError::Kind kind;
    std::string display;
    bool retryable;
  };
  const MapCase cases[] = {
      {HttpError::transport("connection refused", std::string("curl: 7")), TravikError::Kind::Request,
       "request failed: connection refused", true},
      {HttpError::malformed("invalid URL"), TravikError::Kind::Request, "request failed: invalid URL", false},
      {HttpError::config("user agent is not a valid HTTP header value", "user_agent"), TravikError::Kind::Validation,
       "invalid input: user agent is not a valid HTTP header value", false},
      {HttpError::serialization("JSON body holds a string that is not valid UTF-8"), TravikError::Kind::Serialization,
       "serialization error: JSON body holds a string that is not valid UTF-8", false},
  };
  for (const auto& c : cases) {
    // The conversion is implicit, so code that returns a TravikError can pass on an HttpError as
    // it is. Making it explicit would break this line.
    const TravikError mapped = c.from;
    EXPECT_EQ(mapped.kind(), c.kind) << c.display;
    EXPECT_EQ(mapped.display(), c.display);
    EXPECT_EQ(c.from.display(), c.display);  // peer, memory and telemetry show the transport's own text
    EXPECT_EQ(mapped.is_retryable(), c.retryable) << c.display;
  }
  // The low-level detail moves into the source field and stays out of the displayed text: the
  // first row above carries "curl: 7", but its display does not mention it.
  const TravikError transport = HttpError::transport("reset", std::string("curl: 56"));
  ASSERT_NE(transport.get_if<TravikError::Request>(), nullptr);
  EXPECT_EQ(transport.get_if<TravikError::Request>()->source, "curl: 56");
  const TravikError config = HttpError::config("bad", "user_agent");
  // get_if gives null for another kind, so the pointer is asserted before it is used. The name of
  // the rejected setting must arrive as the subject, since the displayed text does not include it.
  ASSERT_NE(config.get_if<TravikError::Validation>(), nullptr);
  EXPECT_EQ(config.get_if<TravikError::Validation>()->subject, "user_agent");
}
