// The fallback model: order of the attempts, which errors move on and which stop, the info events, the error
// when every model fails, and the same loop around opening a stream.
#include "llm/decorators/fallback.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/chat_provider.h"
#include "support/diag_capture.h"
#include "support/scripted_model.h"

namespace travik::llm::decorators {
namespace {

using testing::complete;
using testing::ScriptedModel;
using testing::summary;
using Outcome = ScriptedModel::Outcome;

// Each test chains scripted models into a FallbackModel, makes one call and compares the answer or
// error with what the members were told to do, along with how often they were called and which
// events were logged. The helpers build those members: failing() scripts a single error, while
// healthy() scripts nothing and so succeeds under its own id. Where events are checked, the
// DiagCapture is created before the call, since it can only hold what is logged after it exists.
ProviderHttpError http_status(std::uint16_t status) {
  ProviderHttpError record;
  record.provider = "openai";
  record.status = status;
  record.endpoint = "/chat/completions";
  return record;
}

// The error is the only scripted outcome, so it covers exactly one call; a ScriptedModel whose
// outcomes have run out answers successfully.
std::shared_ptr<ScriptedModel> failing(const std::string& id, TravikError error) {
  return std::make_shared<ScriptedModel>(id, std::vector<Outcome>{std::unexpected(std::move(error))});
}

std::shared_ptr<ScriptedModel> healthy(const std::string& id) { return std::make_shared<ScriptedModel>(id); }

TEST(DecoratorFallback, TheFirstSuccessAnswersAndNothingIsLogged) {
  auto first = healthy("first");
  auto second = healthy("second");
  FallbackModel model({first, second});
  testing::DiagCapture capture;
  auto answer = complete(model);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->model, "first");
  // The second member must not be called at all, not merely have its answer dropped, since a real
  // call would cost time and tokens.
  EXPECT_EQ(second->completes, 0);
  EXPECT_TRUE(capture.take().empty());
}

// Which failure of the first model moves on to the second.
TEST(DecoratorFallback, TransientErrorsMoveOnPermanentOnesStop) {
  // The error is kept in the case because it is used twice: copied into the failing model, then
  // compared with what the caller receives.
  struct Case {
    const char* name;
    TravikError error;
    bool moves_on;
  };
  const std::vector<Case> cases = {
      {"rate limit", TravikError::rate_limit(1000), true},
      {"timeout", TravikError::timeout(60000), true},
      {"http 429", TravikError::provider_http(http_status(429)), true},
      {"http 503", TravikError::provider_http(http_status(503)), true},
      {"http 404", TravikError::provider_http(http_status(404)), false},
      {"http 400", TravikError::provider_http(http_status(400)), false},
      {"auth", TravikError::auth("bad key"), false},
      {"validation", TravikError::validation("bad input"), false},
      {"content policy", TravikError::content_policy("refused"), false},
  };
  for (const auto& c : cases) {
    auto first = failing("first", c.error);
    auto second = healthy("second");
    FallbackModel model({first, second});
    testing::DiagCapture capture;
    auto answer = complete(model);
    // Checked before branching, so a wrong decision is reported for the case even when the answer
    // looks right. An ASSERT below would end the whole test and skip the remaining cases.
    EXPECT_EQ(second->completes, c.moves_on ? 1 : 0) << c.name;
    if (c.moves_on) {
      ASSERT_TRUE(answer) << c.name;
      EXPECT_EQ(answer->model, "second") << c.name;
      EXPECT_EQ(capture.take(),
                std::vector<std::string>{"INFO travik_llm::fallback: fallback: provider first failed, trying second"})
          << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      // A permanent error has to reach the caller as the first model gave it, not wrapped or
      // replaced by a general failure.
      EXPECT_EQ(summary(answer.error()), summary(c.error)) << c.name;
      EXPECT_TRUE(capture.take().empty()) << c.name;
    }
  }
}

TEST(DecoratorFallback, WhenAllFailTheLastErrorIsReturned) {
  // The three errors differ in kind, so the summary shows which member's error came back. Three
  // failures give only two events, because an event names the next model and the last member has
  // none.
  auto a = failing("a", TravikError::rate_limit(1));
  auto b = failing("b", TravikError::timeout(5));
  auto c = failing("c", TravikError::provider_http(http_status(502)));
  FallbackModel model({a, b, c});
  testing::DiagCapture capture;
  auto answer = complete(model);
  ASSERT_FALSE(answer);
  EXPECT_EQ(summary(answer.error()), summary(TravikError::provider_http(http_status(502))));
  EXPECT_EQ(capture.take(), (std::vector<std::string>{
                                "INFO travik_llm::fallback: fallback: provider a failed, trying b",
                                "INFO travik_llm::fallback: fallback: provider b failed, trying c",
                            }));
  EXPECT_EQ(model.model_id(), "a");
  // Every model saw the caller's request unchanged.
  for (const auto& member : {a, b, c}) EXPECT_EQ(member->requests(), std::vector{testing::hello()});
}

TEST(DecoratorFallback, OneModelBehavesAsThatModel) {
  // A rate limit would move on if there were a second model. With nothing to move to, it is
  // returned directly and no event is logged.
  auto only = failing("only", TravikError::rate_limit(1));
  FallbackModel model({only});
  testing::DiagCapture capture;
  auto answer = complete(model);
  ASSERT_FALSE(answer);
  EXPECT_EQ(summary(answer.error()), summary(TravikError::rate_limit(1)));
  EXPECT_TRUE(capture.take().empty());
}

TEST(DecoratorFallback, StreamsFallBackWhileOpening) {
  auto first = failing("first", TravikError::rate_limit(1));
  auto second = healthy("second");
  FallbackModel model({first, second});
  auto stream = testing::open_stream(model);
  ASSERT_TRUE(stream);
  auto items = testing::drain(std::move(*stream));
  // One item proves that the stream is the second model's alone; nothing from the failed opening
  // is put in front of it.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->delta, "ok from second");
  EXPECT_EQ(first->streams, 1);
  EXPECT_EQ(second->streams, 1);
  EXPECT_EQ(model.model_id(), "first");  // the id stays the first model's, whichever answered
}

}  // namespace
}  // namespace travik::llm::decorators
