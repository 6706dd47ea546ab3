// The completion defaults and BaseProvider: what the wrapped model receives (system prompt, default tools,
// response format), the order of the two hooks, the JSON round trip of before_request and its failures,
// and that a failing default keeps the request from the wrapped model.

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/completion.h"
#include "llm/custom/base_provider.h"
#include "llm/custom/provider_defaults.h"
#include "llm/stream_chunk.h"
#include "support/run_task.h"

namespace travik::llm::custom {
namespace {

using testing::run;

// Records the requests of both operations; answers every call.
class RecordingModel final : public CompletionModel {
 public:
  std::string model_id() const override { return "inner-1"; }
  asio::awaitable<LlmResult<CompletionResponse>> complete(CompletionRequest request) override {
    completed.push_back(std::move(request));
    CompletionResponse response;
    response.content = "done";
    co_return response;
  }
  asio::awaitable<LlmResult<CompletionStream>> stream(CompletionRequest request) override {
    streamed.push_back(std::move(request));
    // The stream is built up front from one successful item, so a reader gets a single chunk whose
    // delta is "chunk". Tests can then compare the chunk exactly.
    std::vector<LlmResult<StreamChunk>> items;
    items.push_back(StreamChunk{.delta = "chunk"});
    co_return CompletionStream::from_items(std::move(items));
  }

  // Requests are kept in arrival order, in the form the model received them, so a test can compare
  // them with what the caller passed in. A list that is still empty shows that the operation was
  // not reached.
  std::vector<CompletionRequest> completed;
  std::vector<CompletionRequest> streamed;
};

// Tools built here share one schema and differ by name and description. The description therefore
// tells two tools of the same name apart when a test asks which one was kept.
ToolDefinition tool(std::string name, std::string description = "default") {
  return ToolDefinition{std::move(name), std::move(description), Json::parse(R"({"type":"object"})")};
}

// Keeps the order of the request, so comparing the result checks positions as well as membership.
std::vector<std::string> tool_names(const CompletionRequest& request) {
  std::vector<std::string> names;
  for (const auto& t : request.tools) names.push_back(t.name);
  return names;
}

// What the hooks saw, in order.
struct HookLog {
  // Both hooks append to this one list, which makes their relative order visible. Bodies are added
  // by the before_request hook alone.
  std::vector<std::string> calls;
  std::vector<Json> bodies;
};

// Builds a before_request hook that logs, then edits, then fails if told to. An empty edit leaves
// the body alone, and the failure comes after the edit, so a case may combine the two. The log is
// held by shared pointer, so it lives as long as the hook does.
std::shared_ptr<const BeforeRequestHook> body_hook(std::shared_ptr<HookLog> log, std::function<void(Json&)> edit,
                                                   std::optional<TravikError> failure = {}) {
  // The lambda is a coroutine, and its captures live in the closure object rather than in the
  // coroutine frame. The hook object must therefore outlive the awaitable it returns; the defaults
  // under test hold it while run() drives the call.
  return std::make_shared<const BeforeRequestHook>(
      [log, edit, failure](std::string_view method, Json& body) -> asio::awaitable<LlmResult<void>> {
        log->calls.push_back("before_request " + std::string(method));
        // Copied before the edit, so the log holds the body as it arrived and not as the hook left
        // it.
        log->bodies.push_back(body);
        if (edit) edit(body);
        if (failure) co_return fail(*failure);
        co_return LlmResult<void>{};
      });
}

// The counterpart for the typed hook, which works on the request itself instead of a JSON body.
// Logging the message count reveals whether the system prompt was already in place when the hook
// ran.
std::shared_ptr<const TypedBeforeHook<CompletionRequest>> typed_hook(std::shared_ptr<HookLog> log,
                                                                     std::optional<TravikError> failure = {}) {
  return std::make_shared<const TypedBeforeHook<CompletionRequest>>(
      [log, failure](CompletionRequest& request) -> asio::awaitable<LlmResult<void>> {
        log->calls.push_back("before_completion with " + std::to_string(request.messages.size()) + " messages");
        // Set before the failure is returned, so a failing hook still leaves a visible mark on the
        // request.
        request.temperature = 0.25f;
        if (failure) co_return fail(*failure);
        co_return LlmResult<void>{};
      });
}

// Each call yields a fresh, equal request, so tests also use it as the expected value of an
// untouched one.
CompletionRequest user_request(std::string text = "hi") { return CompletionRequest::of({ChatMessage::user(text)}); }

// --- apply -----------------------------------------------------------------------------------------------

TEST(ProviderDefaults, EmptyDefaultsChangeNothing) {
  auto request = user_request();
  request.tools = {tool("t")};
  request.temperature = std::numeric_limits<float>::infinity();  // would not survive a JSON round trip
  // apply edits its argument in place, so the comparison needs a copy taken beforehand. Infinity
  // equals itself, which NaN would not, so whole requests can be compared here.
  const auto before = request;
  ASSERT_TRUE(run(CompletionProviderDefaults{}.apply(request)).has_value());
  EXPECT_EQ(request, before);
}

TEST(ProviderDefaults, SystemPromptGoesFirstOnlyWithoutASystemMessage) {
  struct Case {
    const char* label;
    std::string prompt;
    std::vector<ChatMessage> messages;
    std::vector<ChatMessage> expected;
  };
  const auto user = ChatMessage::user("q");
  const auto assistant = ChatMessage::assistant("a");
  const auto own_system = ChatMessage::system("mine");
  // A prompt that is set but empty still produces a system message. In the last case the request's
  // own system message stands third, behind user and assistant; it still blocks the default and is
  // not moved to the front.
  const Case cases[] = {
      {"inserted", "be terse", {user}, {ChatMessage::system("be terse"), user}},
      {"empty prompt inserted too", "", {user}, {ChatMessage::system(""), user}},
      {"no messages", "be terse", {}, {ChatMessage::system("be terse")}},
      {"system message anywhere wins", "be terse", {user, assistant, own_system}, {user, assistant, own_system}},
  };
  for (const auto& c : cases) {
    CompletionProviderDefaults defaults;
    defaults.system_prompt = c.prompt;
    auto request = CompletionRequest::of(c.messages);
    ASSERT_TRUE(run(defaults.apply(request)).has_value()) << c.label;
    EXPECT_EQ(request.messages, c.expected) << c.label;
  }
}

TEST(ProviderDefaults, DefaultToolsAreAppendedUnlessTheNameIsTaken) {
  struct Case {
    const char* label;
    std::vector<ToolDefinition> defaults;
    std::vector<ToolDefinition> request;
    std::vector<std::string> expected_names;
  };
  // In the first case the request holds b and c. Default a is free and goes to the end, default b
  // is taken and skipped, giving b, c, a. The second case starts with no request tools: the first
  // a is appended, and that already makes the name taken for the second a.
  const Case cases[] = {
      {"request tools keep their places", {tool("a"), tool("b")}, {tool("b", "own"), tool("c")}, {"b", "c", "a"}},
      {"first default of a name wins", {tool("a"), tool("a", "second")}, {}, {"a"}},
      {"names compare byte for byte", {tool("A")}, {tool("a")}, {"a", "A"}},
      {"no defaults", {}, {tool("x")}, {"x"}},
  };
  for (const auto& c : cases) {
    CompletionProviderDefaults defaults;
    defaults.tools = c.defaults;
    auto request = user_request();
    request.tools = c.request;
    ASSERT_TRUE(run(defaults.apply(request)).has_value()) << c.label;
    EXPECT_EQ(tool_names(request), c.expected_names) << c.label;
    // Names alone cannot show which of two equally named tools survived, so the descriptions are
    // checked too.
    for (const auto& t : request.tools) {
      EXPECT_NE(t.description, "second") << c.label;
      if (t.name == "b") {
        EXPECT_EQ(t.description, "own") << c.label;
      }
    }
  }
}

TEST(ProviderDefaults, ResponseFormatFillsOnlyAnAbsentOne) {
  CompletionProviderDefaults defaults;
  defaults.response_format = BoxedJson(Json::parse(R"({"type":"json_object"})"));
  auto without = user_request();
  ASSERT_TRUE(run(defaults.apply(without)).has_value());
  ASSERT_TRUE(without.response_format.has_value());
  EXPECT_EQ(without.response_format->get(), Json::parse(R"({"type":"json_object"})"));

  // A format already in the request wins as a whole; nothing from the default is merged into it.
  auto with = user_request();
  with.response_format = BoxedJson(Json::parse(R"({"type":"text"})"));
  ASSERT_TRUE(run(defaults.apply(with)).has_value());
  EXPECT_EQ(with.response_format->get(), Json::parse(R"({"type":"text"})"));
}

TEST(ProviderDefaults, HooksRunFirstAndLastAroundTheStructuralDefaults) {
  auto log = std::make_shared<HookLog>();
  CompletionProviderDefaults defaults;
  defaults.base.before_request = body_hook(log, [](Json& body) { body["max_tokens"] = 64; });
  defaults.system_prompt = "be terse";
  defaults.tools = {tool("a")};
  defaults.before_completion = typed_hook(log);

  auto request = user_request();
  ASSERT_TRUE(run(defaults.apply(request)).has_value());
  // The count of 2 is the user message plus the inserted system prompt, so the typed hook ran
  // after the insertion.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"before_request complete", "before_completion with 2 messages"}));
  // before_request saw the request as it came, in its JSON form.
  ASSERT_EQ(log->bodies.size(), 1u);
  // Unset options such as temperature are left out of the body, while an empty tool list is still
  // written as an array. Neither the system prompt nor tool a appears, so this hook ran before
  // both were added.
  EXPECT_EQ(log->bodies[0].dump(), R"({"messages":[{"content":"hi","role":"user"}],"tools":[]})");
  EXPECT_EQ(request.max_tokens, 64u);     // read back from the changed body
  EXPECT_EQ(request.temperature, 0.25f);  // set by before_completion
  EXPECT_EQ(tool_names(request), std::vector<std::string>{"a"});
  EXPECT_EQ(request.messages.front(), ChatMessage::system("be terse"));
}

TEST(ProviderDefaults, FailuresAndWhatTheyLeaveInTheRequest) {
  struct Case {
    const char* label;
    std::function<void(Json&)> edit;
    std::optional<TravikError> before_request_failure;
    std::optional<TravikError> before_completion_failure;
    std::string expected_error;
    bool request_unchanged;
  };
  // The middle two cases have a hook that succeeds but leaves a body that can't be read back as a
  // request: one lacks the required tools field, the other is no object at all. The request keeps
  // its old value then, whereas the typed hook edits it directly and its changes remain.
  const Case cases[] = {
      {"hook fails", {}, TravikError::auth("no key"), {}, "authentication failed: no key", true},
      {"tools removed",
       [](Json& body) { body.erase("tools"); },
       {},
       {},
       "serialization error: missing field `tools`",
       true},
      {"body replaced by a string",
       [](Json& body) { body = "x"; },
       {},
       {},
       "serialization error: invalid type: string \"x\", expected struct CompletionRequest",
       true},
      {"typed hook fails", {}, {}, TravikError::validation("too hot"), "invalid input: too hot", false},
  };
  for (const auto& c : cases) {
    // A new log for each case, so the call count below covers this case alone.
    auto log = std::make_shared<HookLog>();
    CompletionProviderDefaults defaults;
    defaults.base.before_request = body_hook(log, c.edit, c.before_request_failure);
    defaults.system_prompt = "be terse";
    defaults.before_completion = typed_hook(log, c.before_completion_failure);
    auto request = user_request();
    auto applied = run(defaults.apply(request));
    ASSERT_FALSE(applied.has_value()) << c.label;
    EXPECT_EQ(applied.error().display(), c.expected_error) << c.label;
    if (c.request_unchanged) {
      // Equality also shows that the system prompt was not inserted, so the structural defaults
      // did not run after the failure.
      EXPECT_EQ(request, user_request()) << c.label;
      EXPECT_EQ(log->calls.size(), 1u) << c.label;  // before_completion never ran
    } else {
      // Everything before the typed hook stays, with what the hook changed before failing.
      EXPECT_EQ(request.messages.size(), 2u) << c.label;
      EXPECT_EQ(request.temperature, 0.25f) << c.label;
    }
  }
}

TEST(ProviderDefaults, NonFiniteOptionsAreLostOnlyThroughJson) {
  auto request = user_request();
  request.temperature = std::numeric_limits<float>::quiet_NaN();
  request.top_p = 0.5f;
  CompletionProviderDefaults defaults;
  // This hook edits nothing; its mere presence sends the request through JSON and back.
  defaults.base.before_request = body_hook(std::make_shared<HookLog>(), {});
  ASSERT_TRUE(run(defaults.apply(request)).has_value());
  EXPECT_FALSE(request.temperature.has_value());  // written as null, read back absent
  EXPECT_EQ(request.top_p, 0.5f);
}

// --- BaseProvider ----------------------------------------------------------------------------------------

TEST(BaseProvider, EmptyDefaultsHandTheRequestOverUnchanged) {
  auto inner = std::make_shared<RecordingModel>();
  BaseProvider provider({}, inner);
  auto request = user_request();
  request.temperature = std::numeric_limits<float>::infinity();
  auto response = run(provider.complete(request));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->content, "done");
  ASSERT_EQ(inner->completed.size(), 1u);
  // Infinity arriving at the model shows that no JSON round trip took place on the way.
  EXPECT_TRUE(std::isinf(*inner->completed[0].temperature));
}

TEST(BaseProvider, StreamReceivesTheSameDefaultsAsComplete) {
  auto log = std::make_shared<HookLog>();
  CompletionProviderDefaults defaults;
  defaults.base.before_request = body_hook(log, {});
  defaults.system_prompt = "be terse";
  defaults.tools = {tool("a")};
  defaults.response_format = BoxedJson(Json::parse(R"({"type":"json_object"})"));
  auto inner = std::make_shared<RecordingModel>();
  const BaseProvider provider(defaults, inner);

  ASSERT_TRUE(run(provider.complete(user_request())).has_value());
  auto opened = run(provider.stream(user_request()));
  ASSERT_TRUE(opened.has_value());
  auto chunk = run(opened->next());
  // The outer check is that the stream produced an item, the inner one that the item is a chunk
  // and not an error.
  ASSERT_TRUE(chunk && chunk->has_value());
  EXPECT_EQ((*chunk)->delta, "chunk");  // nothing added to the chunks

  ASSERT_EQ(inner->completed.size(), 1u);
  ASSERT_EQ(inner->streamed.size(), 1u);
  // Whole requests are compared, so a default applied to one operation but not the other would
  // show up here.
  EXPECT_EQ(inner->streamed[0], inner->completed[0]);
  EXPECT_EQ(inner->streamed[0].messages.size(), 2u);
  // The hook is told "complete" for both operations, so it can't tell a streaming call by the
  // method name.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"before_request complete", "before_request complete"}));
}

TEST(BaseProvider, AFailingDefaultNeverReachesTheWrappedModel) {
  CompletionProviderDefaults defaults;
  // The typed hook is the last step of applying the defaults, so this failure comes as late as one
  // can before the model is called.
  defaults.before_completion = typed_hook(std::make_shared<HookLog>(), TravikError::content_policy("no"));
  auto inner = std::make_shared<RecordingModel>();
  BaseProvider provider(defaults, inner);

  auto response = run(provider.complete(user_request()));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().display(), "content policy violation: no");
  auto opened = run(provider.stream(user_request()));
  // The error surfaces when the stream is opened, not as an item read from it later.
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), TravikError::Kind::ContentPolicy);
  EXPECT_TRUE(inner->completed.empty());
  EXPECT_TRUE(inner->streamed.empty());
}

TEST(BaseProvider, CopiesShareHooksAndTheWrappedModel) {
  auto log = std::make_shared<HookLog>();
  CompletionProviderDefaults defaults;
  defaults.base.before_request = body_hook(log, {});
  auto inner = std::make_shared<RecordingModel>();
  const BaseProvider original(defaults, inner);
  const BaseProvider copy = original;
  EXPECT_EQ(copy.inner(), original.inner());
  // Compares pointers, so the copy holds the very same hook object rather than an equal one.
  EXPECT_EQ(copy.defaults().base.before_request, original.defaults().base.before_request);
  ASSERT_TRUE(run(copy.complete(user_request())).has_value());
  EXPECT_EQ(log->calls.size(), 1u);
  // The call went through the copy, yet it is recorded in the model that was given to the
  // original.
  EXPECT_EQ(inner->completed.size(), 1u);
}

}  // namespace
}  // namespace travik::llm::custom
