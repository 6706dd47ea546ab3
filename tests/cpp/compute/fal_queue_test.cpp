// fal's job queue against the loopback mock: the poll loop (limits, timing, metadata, failures and its
// timeout text, with a millisecond interval), the answer status table, and the rules that keep the key on
// the queue's origin: service URLs followed only on that origin, application ids checked, request ids and
// webhooks percent-encoded, and the cancel answers.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <nlohmann/json.hpp>

#include <regex>

#include "base/runtime/runtime.h"
#include "compute/fal/fal_provider.h"
#include "compute/fal/queue.h"
#include "support/content_streams.h"
#include "support/diag_capture.h"
#include "support/fal_wire.h"
#include "support/shared_mock_server.h"
#include "base/json/fwd.h"

namespace travik::compute::fal {
namespace {

using testing::await;
using namespace std::chrono_literals;

// The tests search error texts and log lines for this exact string, so it has to be distinctive
// enough not to turn up there by chance.
constexpr const char* kFalQueueKey = "fal-canary-key:Q9x";

class FalQueue : public testing::SharedMockServer {
 protected:
  // The base URL ends in /q and queue() registers its routes under the same prefix. The two must
  // stay equal, since the tests also compare recorded paths that begin with /q/.
  QueueAccess access() { return {kFalQueueKey, server().url("/q"), provider_client()}; }
  static std::shared_ptr<net::http::HttpClient> provider_client() {
    // The function-local static builds the client on the first call and shares it afterwards. Its
    // option key "k" is not the key under test, which travels in QueueAccess instead.
    static auto client = FalProvider::from_options({.api_key = "k"})->http_client();
    return client;
  }
  void queue(travik::Json args) { server().add_route(testing::fal_wire::queue("/q", std::move(args))); }
  // Runs submit and poll to the end with no webhook and a 1 ms interval, so `polls` is what bounds
  // a job that never completes.
  llm::LlmResult<QueueWait> submit_wait(std::uint32_t polls, std::string app = "fal-ai/flux/schnell") {
    return await(submit_and_wait(access(), std::move(app), Json{{"prompt", "p"}}, std::nullopt, 1ms, polls));
  }
  std::size_t status_queries() {
    std::size_t count = 0;
    // Counts by path ending, so it works for any application id and leaves out the submit and the
    // final result request.
    for (const auto& request : server().requests())
      if (request["path"].get<std::string>().ends_with("/status")) ++count;
    return count;
  }
};

TEST_F(FalQueue, WaitOutcomes) {
  struct Case {
    travik::Json script;
    std::uint32_t polls;
    std::string expected;  // the error's display (its elapsed milliseconds as N), or "timing q/e/t" with - for absent
  } cases[] = {
      {{{"states", Json::parse(R"(["IN_QUEUE"])")}},
       0,
       "fal error: poll timeout after 0 iterations (Nms), last seen status: <none received>, model: "
       "fal-ai/flux/schnell, "
       "request_id: req-1"},
      {{{"states", Json::parse(R"(["IN_QUEUE", "COMPLETED"])")}, {"error", "OOM"}},
       5,
       "compute error: job failed: OOM"},
      {{{"states", Json::parse(R"(["FAILED"])")}}, 3, "FAILED"},
      {{{"states", Json::parse(R"(["COMPLETED"])")}, {"inference_time", 2.5}}, 5, "timing -/2500"},
      {{{"states", Json::parse(R"(["COMPLETED"])")}}, 5, "timing -/-"},
      {{{"states", Json::parse(R"(["IN_PROGRESS", "COMPLETED"])")}, {"inference_time", -1}}, 5, "timing q/0"},
      {{{"states", Json::parse(R"(["IN_QUEUE"])")}, {"submit_status", 401}},
       5,
       "authentication failed: authentication failed"},
      {{{"states", Json::parse(R"(["IN_QUEUE"])")}, {"submit_body", "{}"}, {"submit_status", 200}},
       5,
       "serialization error: missing field `request_id` at line 1 column 2"},
  };
  // The cases share one mock, so it is reset before a new script is installed; otherwise the
  // routes and recorded requests of the previous case would still be there.
  for (const auto& c : cases) {
    server().reset();
    queue(c.script);
    auto wait = submit_wait(c.polls);
    std::string got;
    if (!wait) {
      got = wait.error().display();
      // Serves the FAILED case: that status does not end the loop, so three polls run out and the
      // result is a timeout. "last seen status: " is 18 characters long, and the six after it are
      // the word FAILED.
      if (got.starts_with("fal error: poll timeout after 3")) got = got.substr(got.find("last seen status: ") + 18, 6);
      // The elapsed time is the clock's: a slow or loaded machine may take a millisecond or more even for no poll.
      got = std::regex_replace(got, std::regex(R"(\((\d+)ms\))"), "(Nms)");
    } else {
      // Queue time depends on the clock, so only its presence is shown. Execution time comes from
      // the script: 2.5 seconds prints as 2500. When a queue time exists only the first character
      // is kept, so an inference time of -1 must have become 0, as a negative number would print
      // "-".
      got =
          "timing " + std::string(wait->timing.queue_ms ? "q" : "-") + "/" +
          (wait->timing.execution_ms ? (wait->timing.queue_ms ? std::to_string(*wait->timing.execution_ms).substr(0, 1)
                                                              : std::to_string(*wait->timing.execution_ms))
                                     : "-");
    }
    EXPECT_EQ(got, c.expected) << c.script.dump();
  }
}

TEST_F(FalQueue, CompletedJobYieldsOutputAndStatusMetadata) {
  // The second state is an object holding nothing but a status, which lets the metadata check
  // below show what happens to the fields the service left out.
  queue({{"states", Json::parse(R"(["IN_QUEUE",{"status":"COMPLETED"}])")},
         {"output", {{"answer", 42}}},
         {"urls", "none"}});
  auto wait = submit_wait(10);
  ASSERT_TRUE(wait) << wait.error().display();
  EXPECT_EQ(wait->output.get(), Json({{"answer", 42}}));
  // The four fields absent from the scripted status answer appear as null, so the metadata has the
  // same keys whatever the service sent.
  EXPECT_EQ(wait->metadata.get().dump(),
            R"({"error":null,"metrics":null,"queue_position":null,"response_url":null,"status":"COMPLETED"})");
  // One query sees IN_QUEUE and one sees COMPLETED. The loop stops there although the limit of 10
  // leaves eight polls unused.
  EXPECT_EQ(status_queries(), 2u);
  // Without URLs in the submit answer, the poll builds them from the request id.
  EXPECT_EQ(server().requests_to("/q/fal-ai/flux/schnell/requests/req-1").size(), 1u);
}

TEST_F(FalQueue, AnswerStatusTable) {
  struct Case {
    int status;
    std::string expected_start;
  } cases[] = {
      {401, "authentication failed: authentication failed"},
      {429, "rate limited: retry after 3000ms"},
      {404, "fal HTTP 404 at "},
      {500, "fal HTTP 500 at "},
  };
  for (const auto& c : cases) {
    server().reset();
    // Each status gets the same Retry-After header, but it shows only in the 429 text, where 3
    // seconds become 3000ms. The body repeats the key, as a service might when it rejects one.
    server().add_route({{"path", "/q/fal-ai/x/requests/r/status"},
                        {"status", c.status},
                        {"headers", Json::parse(R"([["Retry-After","3"]])")},
                        {"body", std::string(R"({"detail":"no such key )") + kFalQueueKey + "\"}"}});
    auto status = await(queue_status(access(), "fal-ai/x", "r"));
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().display().starts_with(c.expected_start)) << status.error().display();
    // The body above contains the key, so this holds only if the error text masks it or leaves
    // that part out.
    EXPECT_EQ(status.error().display().find(kFalQueueKey), std::string::npos);
  }
}

TEST_F(FalQueue, ServiceUrlsOnAnotherOriginAreNotFollowed) {
  // The submit answer names URLs on a different host and port. The job still completes in two
  // status queries, so the poll must have used URLs built on its own base.
  queue({{"states", Json::parse(R"(["IN_QUEUE", "COMPLETED"])")}, {"urls", "http://127.0.0.2:1"}});
  auto wait = submit_wait(5);
  ASSERT_TRUE(wait) << wait.error().display();
  EXPECT_EQ(status_queries(), 2u);
  for (const auto& request : server().requests())
    EXPECT_TRUE(request["target"].get<std::string>().starts_with("/q/")) << request.dump();

  // An explicit default port equals an absent one, and the next check shows that letter case in
  // scheme and host makes no difference.
  EXPECT_TRUE(same_origin("http://127.0.0.1:80/a", "http://127.0.0.1/q"));
  EXPECT_TRUE(same_origin("HTTPS://Queue.fal.run/x", "https://queue.fal.run"));
  // The host must match as a whole, not as a prefix. The checks after it refuse user information
  // even with the right host, a different scheme, port 444 against the implied 443, and a relative
  // URL, which has no origin to compare.
  EXPECT_FALSE(same_origin("https://queue.fal.run.evil.example/x", "https://queue.fal.run"));
  EXPECT_FALSE(same_origin("https://user@queue.fal.run/x", "https://queue.fal.run"));
  EXPECT_FALSE(same_origin("http://queue.fal.run/x", "https://queue.fal.run"));
  EXPECT_FALSE(same_origin("https://queue.fal.run:444/x", "https://queue.fal.run"));
  EXPECT_FALSE(same_origin("/relative", "https://queue.fal.run"));
}

TEST_F(FalQueue, ApplicationIdsAreCheckedBeforeSending) {
  for (std::string app : {"fal-ai/flux/schnell", "a.b_c-d/E9"}) EXPECT_TRUE(check_app_id(app)) << app;
  // Covers empty segments, dot segments and characters that would change how the URL is split or
  // decoded, since the id becomes part of the request path.
  for (std::string app : {"", "/a", "a/", "a//b", "a/../b", ".", "a/./b", "a?b", "a#b", "a b", "a%2Fb", "a\\b"}) {
    auto refused = submit_wait(1, app);
    ASSERT_FALSE(refused) << app;
    EXPECT_EQ(refused.error().kind(), llm::TravikError::Kind::Validation) << app;
  }
  // An empty record shows that the ids were refused before the submit request went out, not by the
  // mock's answer.
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(FalQueue, RequestIdAndWebhookAreEncoded) {
  // The id holds a slash, a question mark and a hash. Unencoded, these would add a path segment,
  // start a query or cut the URL short.
  queue({{"states", Json::parse(R"(["IN_QUEUE"])")}, {"request_id", "a/b?c#d"}, {"urls", "none"}});
  auto submitted = await(queue_submit(access(), "fal-ai/x", Json::object(), "https://hook.example/cb?x=1&y=2"));
  ASSERT_TRUE(submitted) << submitted.error().display();
  // Requests are recorded in order: index 0 is the submit and index 1 the status query. Encoding
  // the webhook's own & as %26 keeps y=2 inside the fal_webhook value.
  EXPECT_EQ(server().requests()[0]["query"], "fal_webhook=https%3A%2F%2Fhook.example%2Fcb%3Fx%3D1%26y%3D2");
  auto status = await(queue_status(access(), "fal-ai/x", submitted->request_id));
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(server().requests()[1]["target"], "/q/fal-ai/x/requests/a%2Fb%3Fc%23d/status");
}

TEST_F(FalQueue, CancelAnswers) {
  struct Case {
    int status;
    std::string body;
    bool ok;
  } cases[] = {
      {202, R"({"status":"CANCELLATION_REQUESTED"})", true},
      {400, R"({"status":"ALREADY_COMPLETED"})", true},
      {400, R"({"detail":"Request already completed"})", true},
      {400, R"({"detail":"Invalid request id"})", false},
      {404, R"({"detail":"Not Found"})", false},
      {401, R"({"detail":"Unauthorized"})", false},
  };
  // A 400 counts as success only when the body says that the job had already completed, either in
  // `status` or in `detail`; the same code with another detail is an error.
  for (const auto& c : cases) {
    server().reset();
    server().add_route(
        {{"path", "/q/fal-ai/x/requests/r/cancel"}, {"method", "PUT"}, {"status", c.status}, {"body", c.body}});
    auto cancelled = await(queue_cancel(access(), "fal-ai/x", "r"));
    EXPECT_EQ(cancelled.has_value(), c.ok) << c.status << " " << c.body;
    if (!cancelled) {
      // This includes 401, which the status query reports as an authentication failure instead.
      EXPECT_EQ(cancelled.error().kind(), llm::TravikError::Kind::ProviderHttp);
    }
  }
}

TEST_F(FalQueue, KeyStaysOutOfLogsAndErrors) {
  // The capture has to exist before the first request, and at trace level, so that the most
  // detailed lines are searched too.
  testing::DiagCapture log(diag::Level::trace);
  queue({{"states", Json::parse(R"(["IN_QUEUE", "IN_PROGRESS", "COMPLETED"])")},
         {"error", std::string("bad key ") + kFalQueueKey}});
  auto wait = submit_wait(5);
  ASSERT_FALSE(wait);
  auto lines = log.take();
  // Without this check the loop below would pass on an empty capture.
  EXPECT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_EQ(line.find(kFalQueueKey), std::string::npos) << line;
}

TEST_F(FalQueue, DroppingTheWaitStopsPolling) {
  queue({{"states", Json::parse(R"(["IN_QUEUE"])")}});
  using namespace asio::experimental::awaitable_operators;
  // The coroutine reads `this` from the lambda object, not from its own frame. That temporary
  // lives until the full expression ends, and await() returns only after the coroutine has
  // finished.
  auto raced = await([this]() -> asio::awaitable<int> {
    // A million polls at 1 ms would take over 1000 seconds, so the 50 ms sleep finishes first and
    // the operator cancels the wait. Index 1 names the second operand.
    auto outcome = co_await (submit_and_wait(access(), "fal-ai/x", Json::object(), std::nullopt, 1ms, 1'000'000) ||
                             runtime::sleep_for(50ms));
    co_return static_cast<int>(outcome.index());
  }());
  EXPECT_EQ(raced, 1);
  // A status query already on the wire when the wait is dropped may still reach the mock after this
  // count; a poll loop left running would add dozens more at a 1 ms interval.
  const std::size_t seen = status_queries();
  await(runtime::sleep_for(100ms));
  EXPECT_LE(status_queries(), seen + 1);
  // Dropping the wait ends only the local loop; no cancel request is sent for the job.
  EXPECT_TRUE(server().requests_to("/q/fal-ai/x/requests/req-1/cancel").empty());
}

}  // namespace
}  // namespace travik::compute::fal
