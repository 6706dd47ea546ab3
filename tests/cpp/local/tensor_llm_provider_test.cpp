// The tensor-library LLM provider against a loopback hub mock, with a scripted model in place of the GGUF
// build: option checks, which files it asks for and at which revision, load once under the slot's lock,
// the completion adapter's answers ("stop", "length", stream chunks) and a dropped stream that releases
// the engine.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/runtime/runtime.h"
#include "llm/chat_message.h"
#include "llm/completion.h"
#include "llm/stream_chunk.h"
#include "local/tensor_llm/completion_adapter.h"
#include "local/tensor_llm/provider.h"
#include "local/tensor_llm_fixture.h"
#include "support/mock_http.h"
#include "support/stream_bursts.h"
#include "base/json/fwd.h"

namespace travik::local::tensor_llm {
namespace {

namespace fs = std::filesystem;
using testing::MockHttp;
using testing::ScopedEnv;
using testing::TempDir;

// hub_route sends this one id with every route, whichever revision the path names, so "main" and
// "v2" both resolve to the same commit here.
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";
// byte_tokenizer_json numbers the special tokens from 256 in list order, so this is the id of the
// first one, "<|end|>". It holds only while serve_tokenizer keeps that text at the front of its
// list.
constexpr std::uint32_t kEndToken = 256;

// One file of the mock hub. The content travels as base64, so a body need not be valid JSON text,
// and the etag is the same for every file. A test registers just the files it wants found; asking
// for a path without a route counts as a failed download.
travik::Json hub_route(const std::string& path, const std::string& content) {
  return {{"method", "GET"},
          {"path", path},
          {"ranges", true},
          {"body_b64", base64_encode(content)},
          {"headers", travik::Json::array(
                          {travik::Json::array({"x-repo-commit", kCommit}), travik::Json::array({"etag", "\"e1\""})})}};
}

// Sets the repository alone and leaves the rest to the defaults, which the tests below show to be
// revision "main", quantization "Q4_K_M" and a context of 4096.
local::CandleLlmOptions options_for(std::string repo) {
  local::CandleLlmOptions options;
  options.model_id = std::move(repo);
  return options;
}

// Joins a mock hub, a temporary home and a provider whose loader builds a ScriptedLlama. The
// loader writes what it saw into the fields at the end, so a test reads them after a load rather
// than after building the provider.
class TensorLlmProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This must happen before a provider is made or loaded: downloads then go to the mock without
    // a proxy between, and HOME points at a fresh directory, so files cached on the machine cannot
    // stand in for a request that a test counts.
    env_.clear_proxies().set("HF_ENDPOINT", hub_.origin().c_str()).set("HOME", home_.path().c_str());
  }

  // A provider whose model builds count themselves and answer from `script`.
  CandleLlmProvider provider(local::CandleLlmOptions options,
                             std::vector<std::uint32_t> script = {'o', 'k', kEndToken}) {
    auto created = CandleLlmProvider::from_options(std::move(options));
    EXPECT_TRUE(created);
    // The loader runs during load(), not here. It captures the fixture by pointer, so a provider
    // must not outlive its test, and the script by copy, since the argument is gone by then.
    created->set_model_loader([this, script](const fs::path& path, std::size_t context) {
      ++builds_;
      loaded_from_ = path.filename().string();
      context_ = context;
      // 260 is the 256 byte ids plus the four special tokens of serve_tokenizer. ScriptedLlama
      // indexes its logits by script id, so each id in a script has to be below this.
      auto model = std::make_unique<ScriptedLlama>(260, script);
      // The model is about to be moved into the provider, so its recording is shared out first. A
      // later build replaces both pointers, and the fixture then follows the newest model.
      passes_ = model->passes;
      pass_count_ = model->pass_count;
      return CandleResult<std::unique_ptr<QuantizedLlama>>(std::move(model));
    });
    return std::move(*created);
  }

  // The requested paths in order, with a run of equal paths reduced to one, because a single file
  // may take several requests. Asking a, a, b gives a, b, while a, b, a stays as three.
  std::vector<std::string> paths_asked() {
    std::vector<std::string> paths;
    for (const auto& request : hub_.requests()) {
      std::string path = request["path"];
      if (paths.empty() || paths.back() != path) paths.push_back(path);
    }
    return paths;
  }

  // The list order fixes the ids: "<|end|>" 256, "<|user|>" 257, "<|assistant|>" 258 and
  // "<|system|>" 259. CompletionsSayStopOrLength repeats the same list to encode its expected
  // prompt, so the two must change together.
  void serve_tokenizer(const std::string& repo, const std::string& revision = "main") {
    hub_.add_route(hub_route("/" + repo + "/resolve/" + revision + "/tokenizer.json",
                             byte_tokenizer_json({"<|end|>", "<|user|>", "<|assistant|>", "<|system|>"})));
  }

  MockHttp hub_;
  TempDir home_;
  // Declared after hub_ and home_, so it is destroyed before the server and the directory that its
  // variables point to.
  ScopedEnv env_;
  // Atomic because loads may come from several threads at once, as in
  // ConcurrentFirstLoadsBuildOnce.
  std::atomic<int> builds_{0};
  std::string loaded_from_;
  std::size_t context_ = 0;
  std::shared_ptr<std::vector<ScriptedLlama::Pass>> passes_;
  // Null until the first load has built a model, so a test that reads it earlier has to check.
  std::shared_ptr<std::atomic<std::size_t>> pass_count_;
};

// Construction refuses only a text that is given and empty. A missing model id, a blank device " "
// and the unsupported "cuda:0" all pass here; the missing id and "cuda:0" are refused later, by
// load().
TEST_F(TensorLlmProviderTest, ConstructionChecksOnlyGivenEmptyTexts) {
  struct Case {
    std::optional<std::string> model_id;
    std::optional<std::string> device;
    std::string error;  // empty: accepted
  };
  // With both texts empty the error names model_id, which shows that it is checked before the
  // device.
  for (const Case& c : {Case{"", "", "candle LLM invalid options: model_id must not be empty when specified"},
                        Case{"o/m", "", "candle LLM invalid options: device must not be empty when specified"},
                        Case{std::nullopt, " ", ""}, Case{"o/m", "cuda:0", ""}}) {
    local::CandleLlmOptions options;
    options.model_id = c.model_id;
    options.device = c.device;
    auto created = CandleLlmProvider::from_options(options);
    // Success is mapped to an empty string, so accepted and refused cases share one comparison.
    EXPECT_EQ(created ? std::string() : created.error().display(), c.error);
  }
}

// These options pass from_options and are refused by load() before it sends a request or builds a
// model.
TEST_F(TensorLlmProviderTest, LoadRefusalsAskNothingOfTheHub) {
  struct Case {
    // Applied to options that are otherwise valid, so the error can only come from the one field
    // the case changes.
    std::function<void(local::CandleLlmOptions&)> change;
    std::string error;
  };
  // The two context lengths sit just outside the accepted range: 0 is one below the minimum, and
  // 2147483648 is one above the maximum of 2147483647.
  const std::vector<Case> cases = {
      {[](auto& o) { o.model_id.reset(); },
       "candle-llm error: candle LLM invalid options: model_id is required for engine init"},
      {[](auto& o) { o.device = "CPU"; }, "candle-llm error: candle LLM invalid options: unsupported device: CPU"},
      {[](auto& o) { o.device = "cuda:0"; },
       "candle-llm error: candle LLM invalid options: unsupported device: cuda:0"},
      {[](auto& o) { o.context_length = 0; },
       "candle-llm error: candle LLM invalid options: context_length must be between 1 and 2147483647, got 0"},
      {[](auto& o) { o.context_length = 2147483648ULL; },
       "candle-llm error: candle LLM invalid options: context_length must be between 1 and 2147483647, got "
       "2147483648"},
      {[](auto& o) { o.model_id = "../etc"; },
       "candle-llm error: candle LLM invalid options: model_id '../etc' is not a hub repository id"},
      {[](auto& o) { o.model_id = "/abs/repo"; },
       "candle-llm error: candle LLM invalid options: model_id '/abs/repo' is not a hub repository id"},
      {[](auto& o) { o.model_id = "a/b/c"; },
       "candle-llm error: candle LLM invalid options: model_id 'a/b/c' is not a hub repository id"},
      {[](auto& o) { o.revision = "../../x"; },
       "candle-llm error: candle LLM invalid options: revision '../../x' is not a hub revision"},
  };
  for (const Case& c : cases) {
    auto options = options_for("org/model");
    c.change(options);
    auto model = provider(options);
    auto loaded = runtime::block_on(model.load());
    ASSERT_FALSE(loaded) << c.error;
    EXPECT_EQ(loaded.error().display(), c.error);
    EXPECT_FALSE(runtime::block_on(model.is_loaded()));
  }
  // The hub and the build counter are shared by all the cases, so checking them once after the
  // loop covers every refusal.
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_EQ(builds_, 0);
}

TEST_F(TensorLlmProviderTest, TriesTheCandidatesInOrderAtTheRevision) {
  serve_tokenizer("org/model", "v2");
  // Only the third candidate name has a route. The first two must fail without ending the load,
  // and the fourth, model.gguf, must not be asked for once this one is found.
  hub_.add_route(hub_route("/org/model/resolve/v2/Q4_K_M.gguf", "weights"));
  auto options = options_for("org/model");
  options.revision = "v2";
  auto model = provider(options);
  ASSERT_TRUE(runtime::block_on(model.load()));
  EXPECT_EQ(paths_asked(), (std::vector<std::string>{
                               "/org/model/resolve/v2/tokenizer.json", "/org/model/resolve/v2/unsloth.Q4_K_M.gguf",
                               "/org/model/resolve/v2/model-q4_k_m.gguf", "/org/model/resolve/v2/Q4_K_M.gguf"}));
  EXPECT_EQ(loaded_from_, "Q4_K_M.gguf");
  // No context length was set, so this is the default as handed to the loader.
  EXPECT_EQ(context_, 4096U);
  EXPECT_TRUE(runtime::block_on(model.is_loaded()));
  // Loaded: a second load asks nothing more.
  const auto asked = hub_.requests().size();
  ASSERT_TRUE(runtime::block_on(model.load()));
  EXPECT_EQ(hub_.requests().size(), asked);
  EXPECT_EQ(builds_, 1);
  ASSERT_TRUE(runtime::block_on(model.unload()));
  EXPECT_FALSE(runtime::block_on(model.is_loaded()));
  // Unloading a provider that holds no model succeeds too, so callers need not check is_loaded()
  // first.
  ASSERT_TRUE(runtime::block_on(model.unload()));
}

// An empty quantization is used as given rather than replaced by the default, which yields the odd
// names "unsloth..gguf", "model-.gguf" and ".gguf". Only the last candidate is served, so all four
// get asked for.
TEST_F(TensorLlmProviderTest, AnEmptyQuantizationTriesAllFourCandidates) {
  serve_tokenizer("org/model");
  hub_.add_route(hub_route("/org/model/resolve/main/model.gguf", "weights"));
  auto options = options_for("org/model");
  options.quantization = "";
  auto model = provider(options);
  ASSERT_TRUE(runtime::block_on(model.load()));
  EXPECT_EQ(paths_asked(),
            (std::vector<std::string>{"/org/model/resolve/main/tokenizer.json", "/org/model/resolve/main/unsloth..gguf",
                                      "/org/model/resolve/main/model-.gguf", "/org/model/resolve/main/.gguf",
                                      "/org/model/resolve/main/model.gguf"}));
  EXPECT_EQ(loaded_from_, "model.gguf");
}

TEST_F(TensorLlmProviderTest, DownloadFailuresAndTheirTexts) {
  {
    // Nothing is routed for this repository. The error names the tokenizer because it is fetched
    // before any weights.
    auto model = provider(options_for("org/none"));
    auto loaded = runtime::block_on(model.load());
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().display().starts_with(
        "candle-llm error: candle LLM model load failed: tokenizer download failed: "))
        << loaded.error().display();
  }
  {
    // The tokenizer has to be there, or the load would end with the download error of the block
    // above and never reach the candidates.
    serve_tokenizer("org/nogguf");
    auto options = options_for("org/nogguf");
    options.quantization = "../../x";  // a candidate that would leave the repository is never asked for
    auto model = provider(options);
    auto loaded = runtime::block_on(model.load());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().display(),
              "candle-llm error: candle LLM model load failed: no GGUF file found in repo 'org/nogguf'; tried: "
              "unsloth.../../x.gguf, model-../../x.gguf, ../../x.gguf, model.gguf");
    // The error text lists all four candidates, including those that were skipped, so only the
    // request log can show that no path with ".." went out. The log also holds the requests of the
    // block above, which have none either.
    for (const auto& path : paths_asked()) EXPECT_EQ(path.find(".."), std::string::npos) << path;
  }
  {
    // The file downloads but does not parse. No weights are routed here, so getting the tokenizer
    // error instead of "no GGUF file found" shows that parsing comes before the search for
    // weights. Only the start of the text is compared, as the rest describes the parse failure.
    hub_.add_route(hub_route("/org/badtok/resolve/main/tokenizer.json", "{not json"));
    auto model = provider(options_for("org/badtok"));
    auto loaded = runtime::block_on(model.load());
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().display().starts_with(
        "candle-llm error: candle LLM model load failed: failed to load tokenizer: "));
  }
  EXPECT_EQ(builds_, 0);
}

TEST_F(TensorLlmProviderTest, ConcurrentFirstLoadsBuildOnce) {
  serve_tokenizer("org/model");
  hub_.add_route(hub_route("/org/model/resolve/main/model.gguf", "weights"));
  // All the threads must share one provider, since what is tested is the lock on its model slot;
  // separate providers would each build their own.
  auto model = std::make_shared<CandleLlmProvider>(provider(options_for("org/model")));
  std::vector<std::future<bool>> loads;
  for (int i = 0; i < 4; ++i) {
    // std::launch::async gives each load a thread of its own. With the default policy a load could
    // be deferred until get() and the four would run one after another.
    loads.push_back(std::async(std::launch::async, [model] { return runtime::block_on(model->load()).has_value(); }));
  }
  // Each load has to report success, not just the one that did the build: the others find the
  // model in place once they get the lock.
  for (auto& load : loads) EXPECT_TRUE(load.get());
  EXPECT_EQ(builds_, 1);
  EXPECT_EQ(loaded_from_, "model.gguf");
}

// A system message and a user message whose two texts have an image between them, so the prompt
// check can see how parts are joined. Temperature 0 keeps the answers the same from run to run.
// Without max_tokens the provider's own default limit applies.
llm::CompletionRequest ask(std::optional<std::uint32_t> max_tokens = std::nullopt) {
  llm::ChatMessage message;
  message.content = llm::MessageContent::parts({llm::ContentPart::text("a"),
                                                llm::ContentPart::image({llm::ImageSource::url("u"), {}}),
                                                llm::ContentPart::text("b")});
  auto request = llm::CompletionRequest::of({llm::ChatMessage::system("s"), message});
  request.max_tokens = max_tokens;
  request.temperature = 0.0F;
  return request;
}

TEST_F(TensorLlmProviderTest, CompletionsSayStopOrLength) {
  serve_tokenizer("org/model");
  hub_.add_route(hub_route("/org/model/resolve/main/model.gguf", "weights"));
  // The prompt pass yields "o", the next pass "k" and the third the end token, which stops the
  // generation. The end token is neither in the text nor in the count, hence "ok" with 2
  // completion tokens.
  CandleLlmCompletionModel adapter(provider(options_for("org/model"), {'o', 'k', kEndToken}));
  EXPECT_EQ(adapter.model_id(), "org/model");
  auto stopped = runtime::block_on(adapter.complete(ask()));
  ASSERT_TRUE(stopped) << stopped.error().display();
  EXPECT_EQ(stopped->content, "ok");
  EXPECT_EQ(stopped->finish_reason, "stop");
  EXPECT_EQ(stopped->model, "org/model");
  // The image part is dropped and the text parts joined with a line feed.
  auto expected = byte_tokenizer({"<|end|>", "<|user|>", "<|assistant|>", "<|system|>"})
                      .encode("<|system|>\ns\n<|end|>\n<|user|>\na\nb\n<|end|>\n<|assistant|>\n", true);
  // The first recorded pass holds the whole prompt, so comparing its tokens checks the chat
  // template exactly, down to the open "<|assistant|>" line at its end.
  EXPECT_EQ((*passes_)[0].tokens, expected->ids);
  EXPECT_EQ(stopped->usage->prompt_tokens, expected->ids.size());
  ASSERT_TRUE(stopped->usage);
  EXPECT_EQ(stopped->usage->completion_tokens, 2U);
  EXPECT_EQ(stopped->usage->total_tokens, stopped->usage->prompt_tokens + 2U);
  ASSERT_TRUE(stopped->timing && stopped->timing->total_ms);
  EXPECT_FALSE(stopped->timing->queue_ms);

  // The same loaded model answers again. Its script restarts because the new prompt begins at
  // position 0, so "o" comes first and the limit of 1 ends the answer before the end token is
  // reached.
  auto cut = runtime::block_on(adapter.complete(ask(1)));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->finish_reason, "length");
  EXPECT_EQ(cut->usage->completion_tokens, 1U);
}

// Flattens a stream item to one string so that whole streams can be compared as lists. The error
// is tested first, then the text; a finish reason shows only when the chunk has no text.
std::string text_of(const llm::LlmResult<llm::StreamChunk>& item) {
  if (!item) return "error: " + item.error().display();
  if (item->delta) return *item->delta;
  return "finish: " + item->finish_reason.value_or("none");
}

// Takes the stream by value and reads until next() gives nothing, so a stream that failed to end
// would hang here. An error is recorded like any other item and does not stop the loop.
std::vector<std::string> drain(llm::CompletionStream stream) {
  std::vector<std::string> seen;
  while (auto item = runtime::block_on(stream.next())) seen.push_back(text_of(*item));
  return seen;
}

TEST_F(TensorLlmProviderTest, StreamsEndWithTheirFinishChunk) {
  serve_tokenizer("org/model");
  hub_.add_route(hub_route("/org/model/resolve/main/model.gguf", "weights"));
  CandleLlmCompletionModel adapter(provider(options_for("org/model"), {'o', 'k', kEndToken}));
  auto opened = runtime::block_on(adapter.stream(ask()));
  ASSERT_TRUE(opened);
  EXPECT_EQ(drain(std::move(*opened)), (std::vector<std::string>{"o", "k", "finish: stop"}));
  auto cut = runtime::block_on(adapter.stream(ask(1)));
  EXPECT_EQ(drain(std::move(*cut)), (std::vector<std::string>{"o", "finish: length"}));

  auto options = options_for("org/model");
  // A context of 4 cannot hold the 8 tokens that the request below reserves for its answer,
  // whatever the prompt. The stream still opens, since the model itself loads; the failure arrives
  // as its first and only item.
  options.context_length = 4;
  CandleLlmCompletionModel small(provider(options));
  auto failing = runtime::block_on(small.stream(ask(8)));
  ASSERT_TRUE(failing);
  EXPECT_EQ(
      drain(std::move(*failing)),
      (std::vector<std::string>{"error: completion error: stream error: candle LLM inference failed: max_tokens 8 "
                                "leaves no room for the prompt in a context of 4 tokens"}));
  // A load failure is reported differently from a failed generation: stream() itself returns the
  // error and there is no stream to read.
  CandleLlmCompletionModel unloadable(provider(options_for("org/missing")));
  auto refused = runtime::block_on(unloadable.stream(ask()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("candle-llm error: candle LLM model load failed: "));
}

// What the generation has already queued is taken without waiting, the finish chunk or the error last; the
// stream then ends.
TEST_F(TensorLlmProviderTest, QueuedItemsAreTakenWithoutWaiting) {
  serve_tokenizer("org/model");
  hub_.add_route(hub_route("/org/model/resolve/main/model.gguf", "weights"));
  CandleLlmCompletionModel adapter(provider(options_for("org/model"), {'o', 'k', kEndToken}));
  auto options = options_for("org/model");
  options.context_length = 4;
  CandleLlmCompletionModel small(provider(options));
  // The first two cases restate the known answers. The third takes its expected text from a real
  // run read through next(), so the case compares the two ways of reading with each other.
  struct Case {
    CandleLlmCompletionModel* model;
    std::uint32_t max_tokens;
    std::vector<std::string> items;
  } cases[] = {
      {&adapter, 16, {"o", "k", "finish: stop"}},
      {&adapter, 1, {"o", "finish: length"}},
      {&small, 8, drain(std::move(*runtime::block_on(small.stream(ask(8)))))},  // the error next() gives
  };
  // Guards the third case: had drain returned nothing, there would be no error to compare and
  // items.back() below would be invalid.
  ASSERT_EQ(cases[2].items.size(), 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items.back());
    auto opened = runtime::block_on(c.model->stream(ask(c.max_tokens)));
    ASSERT_TRUE(opened);
    std::vector<std::string> taken;
    for (const auto& item : testing::take_at_hand(*opened, c.items.size())) taken.push_back(text_of(item));
    EXPECT_EQ(taken, c.items);
    // An empty try_next() may only mean that nothing is ready yet. The empty next() after it is
    // what proves that the stream has ended.
    EXPECT_FALSE(opened->try_next());
    EXPECT_FALSE(runtime::block_on(opened->next()));
  }
}

TEST_F(TensorLlmProviderTest, ADroppedStreamStopsAndReleasesTheEngine) {
  serve_tokenizer("org/model");
  hub_.add_route(hub_route("/org/model/resolve/main/model.gguf", "weights"));
  auto options = options_for("org/model");
  // Large enough for the budget of a million tokens requested below, which would otherwise be
  // refused as leaving no room for the prompt.
  options.context_length = 2'000'000;
  auto engine_provider = provider(options, {'a'});  // never a stop token
  CandleLlmCompletionModel adapter(engine_provider);
  // The first round drops the stream while the generation may still be running freely; the second
  // waits until it is blocked on a full queue. A stop signal that is only looked at between passes
  // would handle the first and hang in the second.
  for (bool wait_for_a_full_queue : {false, true}) {
    // The model is loaded by the first stream, so there is no counter yet in round one. In round
    // two it already includes the earlier passes, which is why the target below is counted from
    // this value.
    const std::size_t before = pass_count_ ? pass_count_->load() : 0;
    {
      auto opened = runtime::block_on(adapter.stream(ask(1'000'000)));
      ASSERT_TRUE(opened);
      auto first = runtime::block_on(opened->next());
      // The outer check says the stream gave an item at all, the inner one that the item is a
      // chunk and not an error.
      ASSERT_TRUE(first && *first);
      EXPECT_EQ((*first)->delta, "a");
      if (wait_for_a_full_queue) {
        // The prompt pass, then one pass per piece: the one read, a full queue and the one that waits for room.
        const std::size_t blocked_at = before + 1 + kStreamCapacity + 1;
        while (*pass_count_ < blocked_at) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets that send start waiting
      }
    }  // dropped after one piece of a million, waking a send that waits for room
    // The engine is free again: a whole completion gets the lock and runs.
    std::promise<llm::LlmResult<llm::CompletionResponse>> finished;
    auto done = finished.get_future();
    // Spawned rather than run with block_on, so that an engine that stays locked fails the timed
    // wait below instead of hanging the test.
    runtime::spawn(adapter.complete(ask(3)), [&finished](auto outcome) { finished.set_value(std::move(*outcome)); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the engine was never released";
    // passes_ is a plain vector filled by the running generation, so it is read only after this
    // completion has held the engine and finished.
    auto after = done.get();
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(after->content, "aaa");
    EXPECT_EQ(after->finish_reason, "length");
    // The abandoned generation stopped within the stream's buffer, far from its budget.
    EXPECT_LT(passes_->size(), 400U);
  }
}

// Records each generation's prompt (its pass at position 0) as text; the first generation waits there until the
// gate opens, so the calls made meanwhile all queue behind it.
class GatedLlama final : public QuantizedLlama {
 public:
  // Shared with the test, which still needs the prompts after the model has moved into the
  // provider. The mutex covers the writes made on generation threads.
  struct Prompts {
    std::mutex mutex;
    std::vector<std::string> seen;
  };
  // A shared_future because the loader keeps its copy and gives each model it builds another; a
  // plain future could be handed over only once.
  GatedLlama(std::shared_future<void> gate, std::shared_ptr<Prompts> prompts)
      : gate_(std::move(gate)), prompts_(std::move(prompts)) {}
  std::size_t vocab_size() const override { return 260; }
  Result<std::vector<float>, Failure> forward(std::span<const std::uint32_t> tokens, std::size_t start) override {
    if (start == 0) {
      std::string text;
      // Ids from 256 up are special tokens with no byte of their own, so they are left out and
      // only the message text and line feeds remain.
      for (std::uint32_t token : tokens)
        if (token < 256) text += static_cast<char>(token);
      {
        std::lock_guard lock(prompts_->mutex);
        prompts_->seen.push_back(std::move(text));
      }
      // The prompt is recorded before this wait, so the first call has its place in the list while
      // the gate is still shut. opened_ needs no lock as long as the engine runs one generation at
      // a time.
      if (!opened_) gate_.wait();
      opened_ = true;
    }
    std::vector<float> logits(260, 0.0F);
    // Every pass picks the end token, so each generation is over after its prompt pass and adds
    // exactly one entry to the list.
    logits[kEndToken] = 100.0F;
    return logits;
  }

 private:
  std::shared_future<void> gate_;
  std::shared_ptr<Prompts> prompts_;
  bool opened_ = false;
};

// Calls made one after another on this thread are served in that order, however their tasks are then scheduled;
// one cancelled while it waits leaves the queue and the next is served.
TEST_F(TensorLlmProviderTest, GenerationsAreServedInCallOrder) {
  serve_tokenizer("org/model");
  hub_.add_route(hub_route("/org/model/resolve/main/model.gguf", "weights"));
  std::promise<void> gate;
  auto prompts = std::make_shared<GatedLlama::Prompts>();
  auto created = CandleLlmProvider::from_options(options_for("org/model"));
  ASSERT_TRUE(created);
  // get_future() may be called only once per promise, so the future is shared in the capture and
  // copied from there for each build.
  created->set_model_loader([opened = gate.get_future().share(), prompts](const fs::path&, std::size_t) {
    return CandleResult<std::unique_ptr<QuantizedLlama>>(std::make_unique<GatedLlama>(opened, prompts));
  });
  CandleLlmCompletionModel adapter(std::move(*created));
  constexpr int kCalls = 10;
  constexpr int kCancelled = 6;
  std::vector<std::future<bool>> answered;  // true: answered; false: ended by its cancellation
  std::vector<runtime::TaskHandle> handles;
  for (int call = 0; call < kCalls; ++call) {
    auto request = llm::CompletionRequest::of({llm::ChatMessage::user(fmt::format("call {}", call))});
    // Held by the callback too, so the promise lives until the task has reported, even if the test
    // body has already left this iteration.
    auto promise = std::make_shared<std::promise<bool>>();
    answered.push_back(promise->get_future());
    // complete() is called here, on the test's thread, and that is what sets the call's place in
    // the queue; the spawned task may start at any later moment.
    handles.push_back(runtime::spawn(adapter.complete(std::move(request)), [promise](auto outcome) {
      // The outer value is missing when the task was cancelled, the inner one when the completion
      // failed. Only a real answer gives true.
      promise->set_value(outcome.has_value() && outcome->has_value());
    }));
  }
  handles[kCancelled].cancel();
  // The gate is still shut, so this call can end only by leaving the queue. Opening the gate first
  // could let it be served before the cancellation took effect.
  ASSERT_EQ(answered[kCancelled].wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(answered[kCancelled].get());
  gate.set_value();
  // Every call but the cancelled one, in call order: 0 to 5, then 7 to 9.
  std::vector<std::string> want;
  for (int call = 0; call < kCalls; ++call) {
    if (call == kCancelled) continue;
    ASSERT_EQ(answered[call].wait_for(std::chrono::seconds(30)), std::future_status::ready) << "call " << call;
    EXPECT_TRUE(answered[call].get()) << "call " << call;
    want.push_back(fmt::format("call {}", call));
  }
  std::vector<std::string> served;
  // Read without the mutex: every remaining call has been answered by now, so no generation is
  // left to write.
  for (const std::string& prompt : prompts->seen) {
    const auto at = prompt.find("call ");
    // Cuts the message out of the prompt. In "\ncall 3\n" the match is at 1 and the next line feed
    // at 7, so 6 characters are taken: "call 3". A prompt without the marker is kept whole, so
    // that a mismatch shows it.
    served.push_back(at == std::string::npos ? prompt : prompt.substr(at, prompt.find('\n', at) - at));
  }
  EXPECT_EQ(served, want);
}

}  // namespace
}  // namespace travik::local::tensor_llm
