// The media role defaults and the typed operations of a custom provider handle: per role, the JSON hook under the
// role's method name (read back as the request), the typed hook after it, failures that keep the request from the
// host, and empty roles that hand the request over untouched without building JSON.

#include "compute/role_defaults.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/record.h"
#include "compute/custom_handle_ops.h"
#include "compute/custom_media.h"
#include "llm/custom/custom_provider.h"
#include "support/run_task.h"

namespace travik::compute {
namespace {

using llm::LlmResult;
using llm::TravikError;
using llm::custom::BeforeRequestHook;
using llm::custom::CustomProviderHandle;
using llm::custom::TypedBeforeHook;
using testing::run;

// Hooks, host and expectations all use this one form, so a request that was not changed gives
// identical text at each stage and whole log entries can be compared.
template <class Request>
std::string json_of(const Request& request) {
  Json value;
  EXPECT_TRUE(json::to_json_value(request, value));
  return value.dump();
}

// Everything the hooks and the host saw, in order.
struct Log {
  // Entries read "before_request <method> <json>", "before <json>" or "host <operation> <json>".
  // Because hooks and host append to one list, its order is the order in which they ran.
  std::vector<std::string> calls;
};

// A host that records each request it receives and answers with an empty result.
class RecordingHost final : public llm::custom::CustomProvider, public CustomMediaOperations {
 public:
  // Takes the same log as the hooks in the role slots; with separate logs the tests could not
  // check which side ran first.
  explicit RecordingHost(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  std::string provider_id() const override { return "rec"; }
  std::string model_id() const override { return "rec"; }

  asio::awaitable<LlmResult<AudioResult>> text_to_speech(SpeechRequest r) override {
    co_return seen("text_to_speech", r, AudioResult{});
  }
  asio::awaitable<LlmResult<AudioResult>> generate_music(MusicRequest r) override {
    co_return seen("generate_music", r, AudioResult{});
  }
  // Sound effects use the same request type as music, so the operation name in the log is the only
  // sign of which host method was reached. The same goes for the two video operations.
  asio::awaitable<LlmResult<AudioResult>> generate_sfx(MusicRequest r) override {
    co_return seen("generate_sfx", r, AudioResult{});
  }
  asio::awaitable<LlmResult<VoiceHandle>> clone_voice(VoiceCloneRequest r) override {
    co_return seen("clone_voice", r, VoiceHandle{});
  }
  // Listing has no request to record and deletion takes a handle rather than a request, so these
  // two write their entries directly instead of through seen().
  asio::awaitable<LlmResult<std::vector<VoiceHandle>>> list_voices() override {
    log_->calls.push_back("host list_voices");
    co_return std::vector<VoiceHandle>{};
  }
  asio::awaitable<LlmResult<void>> delete_voice(VoiceHandle voice) override {
    log_->calls.push_back("host delete_voice " + voice.id);
    co_return LlmResult<void>{};
  }
  asio::awaitable<LlmResult<ImageResult>> generate_image(ImageRequest r) override {
    co_return seen("generate_image", r, ImageResult{});
  }
  asio::awaitable<LlmResult<ImageResult>> upscale_image(UpscaleRequest r) override {
    co_return seen("upscale_image", r, ImageResult{});
  }
  asio::awaitable<LlmResult<ImageResult>> remove_background(BackgroundRemovalRequest r) override {
    co_return seen("remove_background", r, ImageResult{});
  }
  asio::awaitable<LlmResult<VideoResult>> text_to_video(VideoRequest r) override {
    co_return seen("text_to_video", r, VideoResult{});
  }
  asio::awaitable<LlmResult<VideoResult>> image_to_video(VideoRequest r) override {
    co_return seen("image_to_video", r, VideoResult{});
  }
  asio::awaitable<LlmResult<TranscriptionResult>> transcribe(TranscriptionRequest r) override {
    co_return seen("transcribe", r, TranscriptionResult{});
  }
  asio::awaitable<LlmResult<ThreeDResult>> generate_3d(ThreeDRequest r) override {
    co_return seen("generate_3d", r, ThreeDResult{});
  }

 private:
  // Logs the request exactly as the host received it, after any hook edits, and hands back the
  // given empty result as a success. An entry from here therefore proves that the request got
  // through.
  template <class Request, class Result>
  LlmResult<Result> seen(const char* operation, const Request& request, Result result) {
    log_->calls.push_back(std::string("host ") + operation + " " + json_of(request));
    return result;
  }
  std::shared_ptr<Log> log_;
};

// What a role's hooks do in one case.
struct Hooks {
  // The failure fields matter only together with their hook: fill() installs nothing for a failure
  // whose flag is false.
  bool json_hook = false;
  std::function<void(Json&)> edit;  // applied by the JSON hook
  std::optional<TravikError> json_failure;
  bool typed_hook = false;
  std::optional<TravikError> typed_failure;
};

// Fills the slot even when `setup` asks for no hook. The role is then present but empty, which
// differs from a slot without a value, and the tests cover both.
template <class Defaults>
void fill(std::optional<Defaults>& slot, const std::shared_ptr<Log>& log, const Hooks& setup) {
  using Request = typename Defaults::RequestType;
  Defaults defaults;
  if (setup.json_hook) {
    // The lambda captures `log` and `setup` by value, because the hook is kept in the role and
    // outlives the caller's often temporary Hooks.
    defaults.base.before_request = std::make_shared<const BeforeRequestHook>(
        [log, setup](std::string_view method, Json& body) -> asio::awaitable<LlmResult<void>> {
          // The body is logged before the edit, so the entry shows what the hook was given, not
          // what it left behind.
          log->calls.push_back("before_request " + std::string(method) + " " + body.dump());
          if (setup.edit) setup.edit(body);
          // Comes after the edit, so a case can set both and the hook then fails with the body
          // already changed.
          if (setup.json_failure) co_return travik::fail(*setup.json_failure);
          co_return LlmResult<void>{};
        });
  }
  if (setup.typed_hook) {
    defaults.before = std::make_shared<const TypedBeforeHook<Request>>(
        [log, setup](Request& request) -> asio::awaitable<LlmResult<void>> {
          // Logged before the assignment below, so this entry shows the result of the JSON hook's
          // edits as read back into the typed request.
          log->calls.push_back("before " + json_of(request));
          // Replaces the parameters as a whole instead of adding to them: {"hooked":1} from the
          // JSON hook becomes {"typed":true}, and the host entry shows only the latter.
          request.parameters = Json{{"typed", true}};
          if (setup.typed_failure) co_return travik::fail(*setup.typed_failure);
          co_return LlmResult<void>{};
        });
  }
  // Moved in last, once both hooks are set, replacing whatever the slot held.
  slot = std::move(defaults);
}

using Handle = std::shared_ptr<CustomProviderHandle>;

// Reduces results of different types to one string, "ok" or the error text, so a single loop can
// check operations that return audio, images or voices.
template <class T>
std::string role_outcome(const LlmResult<T>& result) {
  return result ? std::string("ok") : result.error().display();
}

// One typed operation with a role: how to fill its slot, a request, and the call.
struct Role {
  std::string operation;
  std::string method;  // the role's method name
  std::string record;  // the request record's name in reader errors
  // Writes into the one slot of MediaRoleDefaults that belongs to this role and leaves the other
  // slots alone.
  std::function<void(MediaRoleDefaults&, const std::shared_ptr<Log>&, const Hooks&)> fill;
  std::function<std::string()> request_json;
  std::function<std::string(Handle)> call;
};

// Deduces the role type from the member pointer and the request and result types from the
// operation, then hides them behind std::function. A slot and an operation with different request
// types would compile here, but their hooks and host calls would not match.
template <class Defaults, class Result, class Request>
Role role(std::string operation, std::string method, std::string record,
          std::optional<Defaults> MediaRoleDefaults::*slot, asio::awaitable<LlmResult<Result>> (*op)(Handle, Request),
          Request request) {
  EXPECT_EQ(Defaults::kMethodName, method) << operation;  // the name belongs to the role, not the operation
  // The lambdas keep their own copy of the request and pass a copy to the operation. Hooks
  // therefore cannot change it, and `request_json` still gives the original text after a call.
  return Role{
      .operation = std::move(operation),
      .method = std::move(method),
      .record = std::move(record),
      .fill = [slot](MediaRoleDefaults& roles, const std::shared_ptr<Log>& log,
                     const Hooks& setup) { fill(roles.*slot, log, setup); },
      .request_json = [request] { return json_of(request); },
      .call = [op, request](Handle handle) { return role_outcome(run(op(std::move(handle), request))); },
  };
}

std::vector<Role> roles() {
  namespace ops = handle_ops;
  // Eleven operations share nine slots: generate_sfx uses the music role and image_to_video the
  // video role, so their method names differ from their operation names. The floats 1.5 and 2 are
  // exact in binary, so passing through JSON leaves their text the same.
  return {
      role("text_to_speech", "text_to_speech", "SpeechRequest", &MediaRoleDefaults::speech_defaults,
           &ops::text_to_speech, SpeechRequest{.text = "t", .speed = 1.5f}),
      role("generate_music", "generate_music", "MusicRequest", &MediaRoleDefaults::music_defaults, &ops::generate_music,
           MusicRequest{.prompt = "m"}),
      role("generate_sfx", "generate_music", "MusicRequest", &MediaRoleDefaults::music_defaults, &ops::generate_sfx,
           MusicRequest{.prompt = "boom"}),
      role("clone_voice", "clone_voice", "VoiceCloneRequest", &MediaRoleDefaults::voice_cloning_defaults,
           &ops::clone_voice, VoiceCloneRequest{.name = "n", .reference_urls = {"u"}}),
      role("generate_image", "generate_image", "ImageRequest", &MediaRoleDefaults::image_defaults, &ops::generate_image,
           ImageRequest{.prompt = "p"}),
      role("upscale_image", "upscale_image", "UpscaleRequest", &MediaRoleDefaults::upscale_defaults,
           &ops::upscale_image, UpscaleRequest{.image_url = "i", .scale = 2}),
      role("remove_background", "remove_background", "BackgroundRemovalRequest",
           &MediaRoleDefaults::background_removal_defaults, &ops::remove_background,
           BackgroundRemovalRequest{.image_url = "i"}),
      role("text_to_video", "text_to_video", "VideoRequest", &MediaRoleDefaults::video_defaults, &ops::text_to_video,
           VideoRequest{.prompt = "v"}),
      role("image_to_video", "text_to_video", "VideoRequest", &MediaRoleDefaults::video_defaults, &ops::image_to_video,
           VideoRequest{.prompt = "v", .image_url = "i"}),
      role("transcribe", "transcribe", "TranscriptionRequest", &MediaRoleDefaults::transcription_defaults,
           &ops::transcribe, TranscriptionRequest{.audio_url = "a"}),
      role("generate_3d", "generate_3d", "ThreeDRequest", &MediaRoleDefaults::three_d_defaults, &ops::generate_3d,
           ThreeDRequest{.prompt = "cube"}),
  };
}

// The handle over a recording host, with `setup` in the role's slot.
Handle handle_with(const Role& r, const std::shared_ptr<Log>& log, const Hooks& setup) {
  // The other slots stay without a value, so only the role under test can contribute a hook.
  auto slots = std::make_shared<MediaRoleDefaults>();
  // The slot is filled before the set is handed to the handle, so the handle starts out with the
  // finished role.
  r.fill(*slots, log, setup);
  return std::make_shared<CustomProviderHandle>(std::make_shared<RecordingHost>(log))->with_media_defaults(slots);
}

// The request's JSON form with `parameters` replaced.
std::string with_parameters(const std::string& request_json, const Json& parameters) {
  // Parsing and dumping again keeps the sorted key order of json_of(), so the result can be
  // compared with log entries character by character.
  Json body = Json::parse(request_json);
  body["parameters"] = parameters;
  return body.dump();
}

TEST(MediaRoleDefaults, MethodNamesBelongToTheRole) {
  // Lists the nine roles, not the operations, which is why generate_sfx and image_to_video have no
  // entry.
  const std::pair<std::string_view, std::string_view> names[] = {
      {AudioSpeechProviderDefaults::kMethodName, "text_to_speech"},
      {AudioMusicProviderDefaults::kMethodName, "generate_music"},
      {VoiceCloningProviderDefaults::kMethodName, "clone_voice"},
      {ImageGenerationProviderDefaults::kMethodName, "generate_image"},
      {ImageUpscaleProviderDefaults::kMethodName, "upscale_image"},
      {VideoProviderDefaults::kMethodName, "text_to_video"},
      {TranscriptionProviderDefaults::kMethodName, "transcribe"},
      {ThreeDProviderDefaults::kMethodName, "generate_3d"},
      {BackgroundRemovalProviderDefaults::kMethodName, "remove_background"},
  };
  for (const auto& [got, want] : names) EXPECT_EQ(got, want);
}

TEST(MediaRoleDefaults, JsonHookEditsThenTypedHookThenHost) {
  for (const Role& r : roles()) {
    auto log = std::make_shared<Log>();
    // Both hooks set `parameters`, to different values, so the log tells which edit had been
    // applied at each stage.
    Hooks setup{
        .json_hook = true, .edit = [](Json& body) { body["parameters"] = Json{{"hooked", 1}}; }, .typed_hook = true};
    EXPECT_EQ(r.call(handle_with(r, log, setup)), "ok") << r.operation;
    const std::string original = r.request_json();
    // For text_to_speech, the first entry carries {"parameters":null,"speed":1.5,"text":"t"}, the
    // second the same with {"hooked":1} as parameters, and the third with {"typed":true}. This
    // shows that the typed hook sees the JSON edits and the host sees the typed ones.
    const std::vector<std::string> expected = {
        "before_request " + r.method + " " + original,
        "before " + with_parameters(original, Json{{"hooked", 1}}),
        "host " + r.operation + " " + with_parameters(original, Json{{"typed", true}}),
    };
    EXPECT_EQ(log->calls, expected) << r.operation;
  }
}

TEST(MediaRoleDefaults, FailuresKeepTheRequestFromTheHost) {
  struct Case {
    const char* label;
    Hooks setup;
    // A function of the role, because the read-back error names the request record, for example
    // "expected struct SpeechRequest".
    std::function<std::string(const Role&)> error;
    std::size_t hook_calls;
  };
  // The first two cases also install the typed hook, so a count of 1 shows that it was skipped. In
  // the second the JSON hook itself succeeds; the failure comes from reading a bare string back as
  // a request. In the third the typed hook is the one call counted.
  const Case cases[] = {
      {"json hook fails",
       {.json_hook = true, .json_failure = TravikError::auth("no key"), .typed_hook = true},
       [](const Role&) { return std::string("authentication failed: no key"); },
       1},
      {"body no longer reads back",
       {.json_hook = true, .edit = [](Json& body) { body = "x"; }, .typed_hook = true},
       [](const Role& r) { return "serialization error: invalid type: string \"x\", expected struct " + r.record; },
       1},
      {"typed hook fails",
       {.typed_hook = true, .typed_failure = TravikError::validation("too loud")},
       [](const Role&) { return std::string("invalid input: too loud"); },
       1},
  };
  // Runs three failures against all the operations, with a new log for each pair so that the
  // counts do not add up.
  for (const Case& c : cases) {
    for (const Role& r : roles()) {
      auto log = std::make_shared<Log>();
      EXPECT_EQ(r.call(handle_with(r, log, c.setup)), c.error(r)) << c.label << " " << r.operation;
      EXPECT_EQ(log->calls.size(), c.hook_calls) << c.label << " " << r.operation;  // neither the host nor later hooks
    }
  }
}

TEST(MediaRoleDefaults, EmptyRolesHandTheRequestOverUntouched) {
  for (const Role& r : roles()) {
    // First a handle that was given no media defaults at all, then one whose slot holds a role
    // without hooks. Both must behave alike.
    for (bool slot_filled : {false, true}) {
      auto log = std::make_shared<Log>();
      auto host = std::make_shared<RecordingHost>(log);
      auto handle = std::make_shared<CustomProviderHandle>(host);
      if (slot_filled) {
        auto slots = std::make_shared<MediaRoleDefaults>();
        r.fill(*slots, log, Hooks{});
        handle = handle->with_media_defaults(slots);
      }
      EXPECT_EQ(r.call(handle), "ok") << r.operation;
      // The single entry means that no hook ran, and its JSON equals the original request, so
      // nothing was rewritten on the way.
      EXPECT_EQ(log->calls, std::vector<std::string>{"host " + r.operation + " " + r.request_json()}) << r.operation;
    }
  }
}

TEST(MediaRoleDefaults, OnlyTheJsonHookLosesNonFiniteFloats) {
  const auto nan = std::numeric_limits<float>::quiet_NaN();
  // Typed hook alone: the request is never written as JSON, so the NaN reaches the hook and stays.
  AudioSpeechProviderDefaults typed_only;
  // Captured by reference below and set from inside the hook. This works because run() finishes
  // the coroutine while the variable is still in scope.
  std::optional<float> typed_saw;
  typed_only.before = std::make_shared<const TypedBeforeHook<SpeechRequest>>(
      [&typed_saw](SpeechRequest& request) -> asio::awaitable<LlmResult<void>> {
        typed_saw = request.speed;
        co_return LlmResult<void>{};
      });
  SpeechRequest speech{.text = "t", .speed = nan};
  // apply() changes the request it is given and returns only success or failure, so the checks
  // that follow look at `speech` itself.
  ASSERT_TRUE(run(typed_only.apply(speech)).has_value());
  ASSERT_TRUE(typed_saw.has_value());
  EXPECT_TRUE(std::isnan(*typed_saw));
  // Still set, in contrast to the JSON path below, where the same field ends up absent.
  EXPECT_TRUE(speech.speed.has_value());

  // Through the JSON hook: written as null, read back absent; a non-finite required scale fails the read-back.
  auto log = std::make_shared<Log>();
  // Held in an optional because fill() takes a role slot, the same form as the members of
  // MediaRoleDefaults.
  std::optional<AudioSpeechProviderDefaults> speech_role;
  fill(speech_role, log, Hooks{.json_hook = true});
  // Uses the same `speech`, which still holds the NaN from the typed-only run. The hook does not
  // edit the body, so the loss comes from the trip through JSON alone.
  ASSERT_TRUE(run(speech_role->apply(speech)).has_value());
  EXPECT_FALSE(speech.speed.has_value());
  EXPECT_EQ(log->calls,
            std::vector<std::string>{R"(before_request text_to_speech {"parameters":null,"speed":null,"text":"t"})"});

  std::optional<ImageUpscaleProviderDefaults> upscale_role;
  fill(upscale_role, log, Hooks{.json_hook = true});
  // `scale` is a required number, so the null that stands for the NaN cannot be read as an absent
  // value the way `speed` was.
  UpscaleRequest upscale{.image_url = "i", .scale = nan};
  auto applied = run(upscale_role->apply(upscale));
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().kind(), TravikError::Kind::Serialization);
  EXPECT_TRUE(std::isnan(upscale.scale));  // unchanged
}

TEST(MediaRoleDefaults, ImageBodyAndRemovedPrompt) {
  auto log = std::make_shared<Log>();
  std::optional<ImageGenerationProviderDefaults> image_role;
  // The hook adds a key that the written body did not have, since unset fields are left out. The
  // log entry still shows the body without it.
  fill(image_role, log, Hooks{.json_hook = true, .edit = [](Json& body) { body["width"] = 512; }});
  ImageRequest image{.prompt = "p"};
  ASSERT_TRUE(run(image_role->apply(image)).has_value());
  EXPECT_EQ(log->calls, std::vector<std::string>{R"(before_request generate_image {"parameters":null,"prompt":"p"})"});
  // The 512 set in the JSON body arrives in the typed optional field after the read-back.
  EXPECT_EQ(image.width, 512u);

  std::optional<VideoProviderDefaults> video_role;
  // Erasing the required prompt leaves a body that is still a valid JSON object, so the error
  // comes from the missing field and not from a wrong type.
  fill(video_role, log, Hooks{.json_hook = true, .edit = [](Json& body) { body.erase("prompt"); }, .typed_hook = true});
  VideoRequest video{.prompt = "v", .image_url = "i"};
  // Copied before the call so that the comparison below can show that a failed read-back leaves no
  // partly updated request behind.
  const VideoRequest before = video;
  // Drops the entry of the image part, so the count at the end covers the video call alone.
  log->calls.clear();
  auto applied = run(video_role->apply(video));
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().display(), "serialization error: missing field `prompt`");
  EXPECT_EQ(video, before);
  EXPECT_EQ(log->calls.size(), 1u);  // the typed hook never ran
}

TEST(MediaRoleDefaults, VoiceListingAndDeletionRunNoHook) {
  auto log = std::make_shared<Log>();
  auto slots = std::make_shared<MediaRoleDefaults>();
  // The JSON hook would fail with an authentication error if it ran, so the two "ok" results below
  // already show that listing and deletion bypass the cloning role.
  fill(slots->voice_cloning_defaults, log,
       Hooks{.json_hook = true, .json_failure = TravikError::auth("x"), .typed_hook = true});
  auto handle =
      std::make_shared<CustomProviderHandle>(std::make_shared<RecordingHost>(log))->with_media_defaults(slots);
  EXPECT_EQ(role_outcome(run(handle_ops::list_voices(handle))), "ok");
  EXPECT_EQ(role_outcome(run(handle_ops::delete_voice(handle, VoiceHandle{.id = "v1"}))), "ok");
  // Only host entries appear, so the typed hook did not run either.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"host list_voices", "host delete_voice v1"}));
}

TEST(MediaRoleDefaults, DerivedHandlesKeepTheRoles) {
  auto log = std::make_shared<Log>();
  // The first entry of roles() is text_to_speech; a single role is enough here, because the test
  // is about the handle and not about the operation.
  const Role r = roles().front();
  Handle handle = handle_with(r, log, Hooks{.typed_hook = true});
  // Each with_ call returns a handle that replaces the previous one, so the media roles must be
  // carried over twice to reach the call below.
  handle = handle->with_retry_config(retry::RetryConfig{})->with_completion_defaults({});
  EXPECT_EQ(r.call(handle), "ok");
  EXPECT_EQ(log->calls.size(), 2u);  // the typed hook, then the host
}

}  // namespace
}  // namespace travik::compute
