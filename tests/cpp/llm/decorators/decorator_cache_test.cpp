// The response cache decorator: hits and misses, which request fields separate entries, time-to-live on a fake
// clock, eviction of the oldest entry, pass-through of errors and streams, and the debug event of a hit.
#include "llm/decorators/cache.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "llm/decorators/cache_key.h"
#include "llm/decorators/siphash_internal.h"
#include "support/chat_provider.h"
#include "support/diag_capture.h"
#include "support/scripted_model.h"

namespace travik::llm::decorators {
namespace {

using testing::complete;
using testing::hello;
using testing::ScriptedModel;

// A monotonic clock that moves only when the test says so.
struct FakeClock {
  CachedCompletionModel::TimePoint now{};
  CachedCompletionModel::Clock fn() {
    return [this] { return now; };
  }
};

struct CacheFixture {
  explicit CacheFixture(CacheConfig config = {})
      : inner(std::make_shared<ScriptedModel>("base-model")),
        cache(std::make_shared<CachedCompletionModel>(inner, config, clock.fn())) {}
  FakeClock clock;
  std::shared_ptr<ScriptedModel> inner;
  std::shared_ptr<CachedCompletionModel> cache;
};

CompletionRequest prompt(const std::string& text) { return CompletionRequest::of({ChatMessage::user(text)}); }

TEST(DecoratorCache, SecondIdenticalCallIsServedWithTheSameResponse) {
  auto response = ScriptedModel::ok_response("base-model");
  response.usage = TokenUsage{10, 5, 15};
  response.cost = 0.0004;
  response.timing = RequestTiming{std::nullopt, 7, 9};
  auto inner = std::make_shared<ScriptedModel>("base-model", std::vector<ScriptedModel::Outcome>{response});
  CachedCompletionModel cache(inner, {});

  auto first = complete(cache);
  auto second = complete(cache);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, response);
  EXPECT_EQ(*second, response);
  EXPECT_EQ(inner->completes, 1);
  EXPECT_EQ(cache.model_id(), "base-model");
}

// The mended key: every field that can change the answer separates entries, each under its own name.
TEST(DecoratorCache, EveryAnswerChangingFieldSeparatesEntries) {
  struct Case {
    const char* name;
    std::function<void(CompletionRequest&)> change;
  };
  const std::vector<Case> cases = {
      {"messages", [](CompletionRequest& r) { r.messages.push_back(ChatMessage::user("more")); }},
      {"model", [](CompletionRequest& r) { r.model = "other-model"; }},
      {"temperature", [](CompletionRequest& r) { r.temperature = 0.5f; }},
      {"max_tokens", [](CompletionRequest& r) { r.max_tokens = 64; }},
      {"top_p", [](CompletionRequest& r) { r.top_p = 0.9f; }},
      {"tools", [](CompletionRequest& r) { r.tools.push_back({"lookup", "find", Json::object()}); }},
      {"response_format", [](CompletionRequest& r) { r.response_format = Json{{"type", "json_object"}}; }},
      {"modalities", [](CompletionRequest& r) { r.modalities = std::vector<std::string>{"text"}; }},
      {"image_config", [](CompletionRequest& r) { r.image_config = Json{{"size", "1024x1024"}}; }},
      {"audio_config", [](CompletionRequest& r) { r.audio_config = Json{{"voice", "alloy"}}; }},
  };
  for (const auto& c : cases) {
    CacheFixture f;
    auto changed = hello();
    c.change(changed);
    ASSERT_TRUE(complete(*f.cache, hello()));
    ASSERT_TRUE(complete(*f.cache, changed));
    EXPECT_EQ(f.inner->completes, 2) << c.name;
    ASSERT_TRUE(complete(*f.cache, changed));  // and the changed request has its own entry
    EXPECT_EQ(f.inner->completes, 2) << c.name;
  }
}

// Without field names, an absent temperature and max_tokens 0 with a temperature of bit pattern 0 could meet;
// with them, two requests that each set a different single field never collide.
TEST(DecoratorCache, FieldsOfEqualBytesDoNotShareAKey) {
  auto a = hello();
  a.temperature = 0.0f;
  auto b = hello();
  b.max_tokens = 0;
  auto c = hello();
  c.top_p = 0.0f;
  EXPECT_NE(cache_key(a, "m"), cache_key(b, "m"));
  EXPECT_NE(cache_key(a, "m"), cache_key(c, "m"));
  EXPECT_NE(cache_key(b, "m"), cache_key(c, "m"));
  auto image = hello();
  image.image_config = Json{{"a", 1}};
  auto audio = hello();
  audio.audio_config = Json{{"a", 1}};
  EXPECT_NE(cache_key(image, "m"), cache_key(audio, "m"));
}

TEST(DecoratorCache, NamingTheWrappedModelExplicitlySharesTheKey) {
  CacheFixture f;
  auto named = hello();
  named.model = "base-model";
  ASSERT_TRUE(complete(*f.cache, hello()));
  ASSERT_TRUE(complete(*f.cache, named));
  EXPECT_EQ(f.inner->completes, 1);
}

TEST(DecoratorCache, EntriesExpireOnceOlderThanTheirTimeToLive) {
  CacheFixture f(CacheConfig{CacheStrategy::ContentHash, 10, 1000});
  ASSERT_TRUE(complete(*f.cache));
  f.clock.now += std::chrono::seconds(10);  // exactly ttl: still served
  ASSERT_TRUE(complete(*f.cache));
  EXPECT_EQ(f.inner->completes, 1);
  f.clock.now += std::chrono::milliseconds(1);  // older than ttl: refetched and re-stored
  ASSERT_TRUE(complete(*f.cache));
  EXPECT_EQ(f.inner->completes, 2);
  ASSERT_TRUE(complete(*f.cache));
  EXPECT_EQ(f.inner->completes, 2);
}

TEST(DecoratorCache, ZeroTimeToLiveServesOnlyAnEntryOfAgeZero) {
  CacheFixture f(CacheConfig{CacheStrategy::ContentHash, 0, 1000});
  ASSERT_TRUE(complete(*f.cache));
  ASSERT_TRUE(complete(*f.cache));  // same instant on the fake clock
  EXPECT_EQ(f.inner->completes, 1);
  f.clock.now += std::chrono::nanoseconds(1);
  ASSERT_TRUE(complete(*f.cache));
  EXPECT_EQ(f.inner->completes, 2);
}

TEST(DecoratorCache, AFullCacheEvictsTheOldestForANewKeyOnly) {
  CacheFixture f(CacheConfig{CacheStrategy::ContentHash, 300, 3});
  for (const char* text : {"a", "b", "c"}) {
    ASSERT_TRUE(complete(*f.cache, prompt(text)));
    f.clock.now += std::chrono::seconds(1);
  }
  // Re-storing a known key when full evicts nothing: refresh "a" after it went stale.
  f.clock.now += std::chrono::seconds(400);
  ASSERT_TRUE(complete(*f.cache, prompt("a")));  // stale: miss, refreshed in place
  EXPECT_EQ(f.inner->completes, 4);
  f.clock.now += std::chrono::seconds(1);
  // A new key evicts the oldest store, which is now "b".
  ASSERT_TRUE(complete(*f.cache, prompt("d")));
  EXPECT_EQ(f.inner->completes, 5);
  ASSERT_TRUE(complete(*f.cache, prompt("a")));
  ASSERT_TRUE(complete(*f.cache, prompt("d")));
  EXPECT_EQ(f.inner->completes, 5);  // "a" and "d" still held
}

TEST(DecoratorCache, ZeroMaxEntriesKeepsOneEntry) {
  CacheFixture f(CacheConfig{CacheStrategy::ContentHash, 300, 0});
  ASSERT_TRUE(complete(*f.cache, prompt("a")));
  ASSERT_TRUE(complete(*f.cache, prompt("a")));
  EXPECT_EQ(f.inner->completes, 1);
  ASSERT_TRUE(complete(*f.cache, prompt("b")));  // evicts "a"
  ASSERT_TRUE(complete(*f.cache, prompt("a")));
  EXPECT_EQ(f.inner->completes, 3);
}

TEST(DecoratorCache, ErrorsPassThroughAndAreNeverStored) {
  auto inner = std::make_shared<ScriptedModel>(
      "base-model", std::vector<ScriptedModel::Outcome>{std::unexpected(TravikError::auth("bad key"))});
  CachedCompletionModel cache(inner, {});
  auto first = complete(cache);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), TravikError::auth("bad key").display());
  EXPECT_TRUE(complete(cache));
  EXPECT_EQ(inner->completes, 2);
}

TEST(DecoratorCache, StreamsAndTheOffStrategyPassThrough) {
  CacheFixture streaming;
  ASSERT_TRUE(testing::open_stream(*streaming.cache));
  ASSERT_TRUE(complete(*streaming.cache));
  EXPECT_EQ(streaming.inner->completes, 1);  // the stream stored nothing
  ASSERT_TRUE(testing::open_stream(*streaming.cache));
  EXPECT_EQ(streaming.inner->streams, 2);  // and a cached request still streams from the model

  CacheFixture off(CacheConfig{CacheStrategy::Off, 300, 1000});
  for (int call = 0; call < 3; ++call) ASSERT_TRUE(complete(*off.cache));
  EXPECT_EQ(off.inner->completes, 3);
  for (auto strategy : {CacheStrategy::AnthropicEphemeral, CacheStrategy::Auto}) {
    CacheFixture cached(CacheConfig{strategy, 300, 1000});
    ASSERT_TRUE(complete(*cached.cache));
    ASSERT_TRUE(complete(*cached.cache));
    EXPECT_EQ(cached.inner->completes, 1);
  }
}

TEST(DecoratorCache, TwoDecoratorsNeverShareEntries) {
  auto inner = std::make_shared<ScriptedModel>("base-model");
  CachedCompletionModel one(inner, {});
  CachedCompletionModel two(inner, {});
  ASSERT_TRUE(complete(one));
  ASSERT_TRUE(complete(two));
  EXPECT_EQ(inner->completes, 2);
}

TEST(DecoratorCache, AHitLogsItsKeyAtDebugLevel) {
  CacheFixture f;
  testing::DiagCapture capture;
  ASSERT_TRUE(complete(*f.cache));
  EXPECT_TRUE(capture.take().empty());  // a miss and a store log nothing
  ASSERT_TRUE(complete(*f.cache));
  const auto key = cache_key(hello(), "base-model");
  EXPECT_EQ(capture.take(), std::vector<std::string>{"DEBUG travik_llm::cache: cache hit key=" + std::to_string(key)});
}

TEST(DecoratorCache, StrategyNames) {
  EXPECT_EQ(cache_strategy_name(CacheStrategy::Off), "None");
  EXPECT_EQ(cache_strategy_name(CacheStrategy::ContentHash), "ContentHash");
  EXPECT_EQ(cache_strategy_name(CacheStrategy::AnthropicEphemeral), "AnthropicEphemeral");
  EXPECT_EQ(cache_strategy_name(CacheStrategy::Auto), "Auto");
  EXPECT_EQ(CacheConfig{}, (CacheConfig{CacheStrategy::ContentHash, 300, 1000}));
}

}  // namespace
}  // namespace travik::llm::decorators

namespace travik::llm::decorators {
namespace {

TEST(DecoratorCache, KeyHashIsTheSameWhateverTheSplit) {
  const std::string bytes = "the quick brown fox jumps over the lazy dog, twice over";
  SipHasher13 whole;
  whole.write(bytes);
  for (std::size_t first = 0; first <= bytes.size(); ++first) {
    for (std::size_t second = first; second <= bytes.size(); second += 3) {
      SipHasher13 pieces;
      pieces.write(std::string_view(bytes).substr(0, first));
      pieces.write(std::string_view(bytes).substr(first, second - first));
      pieces.write(std::string_view(bytes).substr(second));
      ASSERT_EQ(pieces.finish(), whole.finish()) << "split at " << first << ", " << second;
    }
  }
}

// Reference digests with both keys zero, as CPython's siphash13 gives them for bytes under PYTHONHASHSEED=0.
TEST(DecoratorCache, KeyHashMatchesSipHash13) {
  const std::vector<std::pair<std::string, std::uint64_t>> vectors = {
      {"a", 4644417185603328019ULL},
      {"hello", 16350172494705860510ULL},
      {"the quick brown fox jumps over the lazy dog", 9270190908246317613ULL},
  };
  for (const auto& [bytes, digest] : vectors) {
    SipHasher13 hasher;
    hasher.write(bytes);
    EXPECT_EQ(hasher.finish(), digest) << bytes;
  }
}

}  // namespace
}  // namespace travik::llm::decorators
