// fal's compute operations against the loopback mock: the exact job input of each typed operation (default
// applications, parameters merged last, durations), the reading of every output kind, the raw-job slots
// (status mapping, cancel), and the refusals that come before anything is sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "compute/fal/fal_provider.h"
#include "compute/fal/media_outputs.h"
#include "support/content_streams.h"
#include "support/fal_wire.h"
#include "support/shared_mock_server.h"
#include "base/json/fwd.h"

namespace travik::compute::fal {
namespace {

using testing::await;
using namespace std::chrono_literals;

// Drives the provider through the mock server and compares what it sends and what it reads with
// tables of expected text. In the table-driven fixture tests each row clears the server, registers
// one canned reply, builds a fresh provider, runs an operation and then inspects the recorded
// traffic or the returned result. The fixture holds no state of its own; everything shared lives
// in the server, so the route has to be registered before the call and the requests read after it.
// The output readers work on plain JSON and are tested without the fixture.
class FalMedia : public testing::SharedMockServer {
 protected:
  // The "/q" prefix must match the one the routes are registered under, and submitted() depends on
  // its length. The 1ms poll interval keeps tests that wait for a job fast.
  std::shared_ptr<FalProvider> provider() {
    auto made = FalProvider::from_options({.api_key = "k", .base_url = server().url("/q")});
    // Throws because gtest's ASSERT macros only work in functions returning void; the exception
    // fails the running test with the provider's own message.
    if (!made) throw std::runtime_error(made.error().display());
    return std::make_shared<FalProvider>(made->with_poll_interval(1ms));
  }
  // The only state listed is COMPLETED, so an operation that waits for its job can go straight on
  // to the output. Call this before starting the operation.
  void queue(Json output) {
    server().add_route(
        testing::fal_wire::queue("/q", {{"states", Json::parse(R"(["COMPLETED"])")}, {"output", std::move(output)}}));
  }
  // The input the one job was submitted with, and its application.
  std::pair<std::string, Json> submitted() {
    // Takes the first POST in recorded order, so requests left over from an earlier case would be
    // picked up instead of the current one. substr(3) drops "/q/": "/q/fal-ai/esrgan" becomes
    // "fal-ai/esrgan".
    for (const auto& request : server().requests())
      if (request["method"] == "POST")
        return {request["path"].get<std::string>().substr(3), Json::parse(request["body"].get<std::string>())};
    // With no POST recorded, the placeholder makes the comparisons fail with a readable value
    // instead of crashing the test.
    return {"<none>", nullptr};
  }
};

TEST_F(FalMedia, JobInputsPerOperation) {
  // These replies hold just enough for each operation's reader to succeed, since this test looks
  // only at success and at what was sent.
  const Json image_out = Json::parse(R"({"images":[{"url":"u"}]})");
  const Json upscale_out = Json::parse(R"({"image":{"url":"u"}})");
  const Json audio_out = Json::parse(R"({"audio_url":"u"})");
  const Json video_out = Json::parse(R"({"video":{"url":"u"}})");
  struct Case {
    std::string name;
    Json output;
    // The lambdas are coroutines capturing by reference, and a coroutine reaches its captures
    // through the closure object. The closure must therefore outlive the await, which holds
    // because the cases vector owns it for the whole loop.
    std::function<asio::awaitable<bool>(FalProvider&)> call;
    std::string app;
    // Compared as dumped text, so compact spacing, alphabetical keys and number form all count:
    // 2.0 and 2 would not match.
    std::string input;
  };
  auto ok = [](auto result) { return result.has_value(); };
  std::vector<Case> cases = {
      {"image, width only", image_out,
       [&](FalProvider& p) -> asio::awaitable<bool> {
         // A width without a height sends no image_size at all.
         ImageRequest request{.prompt = "p", .width = 1024};
         co_return ok(co_await p.generate_image(std::move(request)));
       },
       "fal-ai/flux/schnell", R"({"prompt":"p"})"},
      {"image, both sizes, parameters win", image_out,
       [&](FalProvider& p) -> asio::awaitable<bool> {
         // num_images is set twice: the 4 from parameters replaces the typed 1, and seed, set only
         // in parameters, is added beside the typed fields.
         ImageRequest request{.prompt = "p",
                              .width = 4,
                              .height = 3,
                              .num_images = 1,
                              .parameters = Json::parse(R"({"num_images":4,"seed":7})")};
         co_return ok(co_await p.generate_image(std::move(request)));
       },
       "fal-ai/flux/schnell", R"({"image_size":{"height":3,"width":4},"num_images":4,"prompt":"p","seed":7})"},
      {"upscale", upscale_out,
       [&](FalProvider& p) -> asio::awaitable<bool> {
         // The scale is written as an integer here but goes out as a floating-point number, hence
         // 2.0 in the expected input.
         UpscaleRequest request{.image_url = "i", .scale = 2};
         co_return ok(co_await p.upscale_image(std::move(request)));
       },
       "fal-ai/esrgan", R"({"image_url":"i","scale":2.0})"},
      {"upscale aura", upscale_out,
       [&](FalProvider& p) -> asio::awaitable<bool> {
         UpscaleRequest request{.image_url = "i", .scale = 2};
         co_return ok(co_await p.upscale_image_aura(std::move(request)));
       },
       "fal-ai/aura-sr", R"({"image_url":"i","scale":2.0})"},
      {"upscale clarity, model kept", upscale_out,
       [&](FalProvider& p) -> asio::awaitable<bool> {
         // A model named in the request takes the place of the operation's default application.
         UpscaleRequest request{.image_url = "i", .scale = 2, .model = "my/up"};
         co_return ok(co_await p.upscale_image_clarity(std::move(request)));
       },
       "my/up", R"({"image_url":"i","scale":2.0})"},
      {"upscale creative", upscale_out,
       [&](FalProvider& p) -> asio::awaitable<bool> {
         UpscaleRequest request{.image_url = "i", .scale = 2};
         co_return ok(co_await p.upscale_image_creative(std::move(request)));
       },
       "fal-ai/creative-upscaler", R"({"image_url":"i","scale":2.0})"},
      {"text to video", video_out,
       [&](FalProvider& p) -> asio::awaitable<bool> {
         // The image URL and the lone width are dropped for text to video. The duration goes out
         // as a string of whole seconds, cut rather than rounded: 5.9 becomes "5".
         VideoRequest request{.prompt = "p", .image_url = "ignored", .duration_seconds = 5.9f, .width = 9};
         co_return ok(co_await p.text_to_video(std::move(request)));
       },
       "fal-ai/minimax/video-01", R"({"duration":"5","prompt":"p"})"},
      {"image to video", video_out,
       [&](FalProvider& p) -> asio::awaitable<bool> {
         // A negative duration is raised to zero, so -2.0 is sent as "0".
         VideoRequest request{.prompt = "p", .image_url = "i", .duration_seconds = -2.0f};
         co_return ok(co_await p.image_to_video(std::move(request)));
       },
       "fal-ai/kling-video/v2.1/pro/image-to-video", R"({"duration":"0","image_url":"i","prompt":"p"})"},
      {"speech", audio_out,
       [&](FalProvider& p) -> asio::awaitable<bool> {
         SpeechRequest request{.text = "t", .voice = "v", .speed = 1.5f};
         co_return ok(co_await p.text_to_speech(std::move(request)));
       },
       "fal-ai/kokoro", R"({"speed":1.5,"text":"t","voice":"v"})"},
      {"music", audio_out,
       [&](FalProvider& p) -> asio::awaitable<bool> {
         // Unlike video, audio durations stay numeric and keep their fraction. The long expected
         // value is the float 5.9f widened to double; 5.9 has no exact binary form, while the 1.5
         // of the speech case does.
         MusicRequest request{.prompt = "p", .duration_seconds = 5.9f};
         co_return ok(co_await p.generate_music(std::move(request)));
       },
       "fal-ai/stable-audio", R"({"duration":5.900000095367432,"prompt":"p"})"},
      {"sfx", audio_out,
       [&](FalProvider& p) -> asio::awaitable<bool> {
         // Sound effects share the default application and the input shape of music.
         MusicRequest request{.prompt = "p", .duration_seconds = 5.9f};
         co_return ok(co_await p.generate_sfx(std::move(request)));
       },
       "fal-ai/stable-audio", R"({"duration":5.900000095367432,"prompt":"p"})"},
      {"transcribe", Json::parse(R"({"text":"hi"})"),
       [&](FalProvider& p) -> asio::awaitable<bool> {
         // diarize set to false is left out of the input, not sent as false; the next case shows
         // that true is sent.
         TranscriptionRequest request{.audio_url = "a", .language = "en", .diarize = false};
         co_return ok(co_await p.transcribe_audio(std::move(request)));
       },
       "fal-ai/whisper", R"({"audio_url":"a","language":"en"})"},
      {"transcribe diarized", Json::parse(R"({"text":"hi"})"),
       [&](FalProvider& p) -> asio::awaitable<bool> {
         TranscriptionRequest request{.audio_url = "a", .diarize = true};
         co_return ok(co_await p.transcribe_audio(std::move(request)));
       },
       "fal-ai/whisper", R"({"audio_url":"a","diarize":true})"},
      {"3d", Json::parse(R"({"glb":"u"})"),
       [&](FalProvider& p) -> asio::awaitable<bool> {
         // The format field travels as output_format, and the prompt is sent even when empty.
         ThreeDRequest request{.format = "glb"};
         co_return ok(co_await p.generate_3d(std::move(request)));
       },
       "fal-ai/triposr", R"({"output_format":"glb","prompt":""})"},
      {"background", upscale_out,
       [&](FalProvider& p) -> asio::awaitable<bool> {
         BackgroundRemovalRequest request{.image_url = "i"};
         co_return ok(co_await p.remove_background(std::move(request)));
       },
       "fal-ai/birefnet", R"({"image_url":"i"})"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's route and requests, so that submitted() finds this case's POST.
    server().reset();
    queue(c.output);
    auto p = provider();
    EXPECT_TRUE(await(c.call(*p))) << c.name;
    auto [app, input] = submitted();
    EXPECT_EQ(app, c.app) << c.name;
    EXPECT_EQ(input.dump(), c.input) << c.name;
  }
}

TEST_F(FalMedia, RefusalsBeforeSending) {
  // No reply is registered in this test, because each call has to fail before it needs one.
  auto video = await(provider()->image_to_video({.prompt = "p"}));
  ASSERT_FALSE(video);
  EXPECT_EQ(video.error().display(), "invalid input: image_url is required for image-to-video");
  // Audio given as a local file or as base64 data, with an empty audio_url, is refused.
  TranscriptionRequest local{.audio_url = "", .audio_source = llm::ImageSource::file("/tmp/a.wav")};
  auto transcript = await(provider()->transcribe_audio(local));
  ASSERT_FALSE(transcript);
  EXPECT_EQ(transcript.error().kind(), llm::TravikError::Kind::Validation);
  local.audio_source = llm::ImageSource::base64("UklGRg==");
  EXPECT_FALSE(await(provider()->transcribe_audio(local)));
  // Checked after all three refusals, so one request from any of them would fail the test.
  EXPECT_TRUE(server().requests().empty());
}

TEST(FalOutputs, ReadingEveryKind) {
  // Folds both outcomes into one string, the error message or the value's compact JSON, so success
  // and failure rows share one table.
  auto text = [](auto read) -> std::string {
    if (!read) return read.error().display();
    Json written;
    (void)json::to_json_value(*read, written);
    return written.dump();
  };
  struct Case {
    std::string name;
    // Rows that dereference the result directly suit only outputs that parse; rows expecting an
    // error go through text().
    std::function<std::string(const Json&)> read;
    // Key order in the input does not decide the 3D format: obj comes first in one row, yet glb
    // wins. A candidate without a url is passed over, so an empty model_mesh gives way to usdz.
    const char* output;
    // Without a content type an image counts as jpeg and a bare audio_url as wav. An image object
    // lacking a url yields an empty url, whereas a video given as a plain string yields none.
    std::string expected;
  } cases[] = {
      {"image", [&](const Json& o) { return text(read_image_output(o)); },
       R"({"images":[{"url":"u","width":2,"height":1}]})",
       R"([{"height":1,"media":{"media_type":{"type":"jpeg"},"metadata":null,"url":"u"},"width":2}])"},
      {"image none", [&](const Json& o) { return text(read_image_output(o)); }, R"({"images":[]})",
       "serialization error: failed to parse image output: the output holds no images"},
      {"image missing", [&](const Json& o) { return text(read_image_output(o)); }, R"({})",
       "serialization error: failed to parse image output: the output holds no images"},
      {"image bad", [&](const Json& o) { return text(read_image_output(o)); }, R"({"images":3})",
       "serialization error: failed to parse image output: invalid type: integer `3`, expected a sequence"},
      {"upscale missing", [&](const Json& o) { return text(read_upscale_output(o)); }, R"({})",
       "serialization error: failed to parse upscale output: missing field `image`"},
      {"background no url", [&](const Json& o) { return read_background_output(o)->media.url.value_or("<absent>"); },
       R"({"image":{}})", ""},
      {"speech object", [&](const Json& o) { return text(read_audio_output(o)); },
       R"({"audio":{"url":"u","content_type":"audio/mpeg"}})",
       R"({"media":{"media_type":{"type":"mp3"},"metadata":{"content_type":"audio/mpeg","url":"u"},"url":"u"}})"},
      {"speech url",
       [&](const Json& o) { return read_audio_output(o)->media.media_type.mime_type() == "audio/wav" ? "wav" : "?"; },
       R"({"audio_url":"u"})", "wav"},
      {"audio_url number falls to audio_file", [&](const Json& o) { return *read_audio_output(o)->media.url; },
       R"({"audio_url":3,"audio_file":"f"})", "f"},
      {"audio string", [&](const Json& o) { return read_audio_output(o)->media.metadata.get().dump(); },
       R"({"audio":"s"})", R"("s")"},
      {"audio missing", [&](const Json& o) { return text(read_audio_output(o)); }, R"({})",
       "serialization error: missing 'audio_url', 'audio', or 'audio_file' field in response"},
      {"video string", [&](const Json& o) { return read_video_output(o)->media.url ? "url" : "no url"; },
       R"({"video":"s"})", "no url"},
      {"video missing", [&](const Json& o) { return text(read_video_output(o)); }, R"({})",
       "serialization error: missing 'video' field in response"},
      {"3d table order", [&](const Json& o) { return *read_threed_output(o)->media.url; },
       R"({"obj":{"url":"o"},"glb":{"url":"g"}})", "g"},
      {"3d skips object without url",
       [&](const Json& o) { return std::string(read_threed_output(o)->media.media_type.mime_type()); },
       R"({"model_mesh":{},"usdz":{"url":"z"}})", "model/vnd.usdz+zip"},
      {"3d missing", [&](const Json& o) { return text(read_threed_output(o)); }, R"({"x":1})",
       "serialization error: fal 3D output: missing model_mesh/model_glb/glb/model_gltf/gltf/usdz/obj field"},
      {"transcript",
       [&](const Json& o) {
         // Three chunks give two segments: the one whose end is null is dropped. The audio length
         // is 4, the end of the last kept chunk, and std::to_string prints it with six decimals.
         // The language comes from inferred_languages.
         auto r = read_transcript_output(o);
         return std::to_string(r->segments.size()) + " " + std::to_string(r->audio_seconds) + " " +
                r->language.value_or("-");
       },
       R"({"text":"t","inferred_languages":["en"],"chunks":[{"text":"a","timestamp":[0,1.5]},{"text":"b","timestamp":[1.5,4]},{"text":"c","timestamp":[3.0,null]}]})",
       "2 4.000000 en"},
      {"transcript error shape", [&](const Json& o) { return text(read_transcript_output(o)); },
       R"({"detail":"audio could not be decoded"})", "compute error: job failed: audio could not be decoded"},
      {"transcript without text", [&](const Json& o) { return read_transcript_output(o)->text; }, R"({"chunks":[]})",
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(Json::parse(c.output)), c.expected) << c.name;
}

TEST_F(FalMedia, JobStatusAndCancelSlots) {
  struct Case {
    std::string state;
    travik::Json error;
    // COMPLETED alone does not mean success: with an error present the job reads as failed.
    // CANCELLED has no kind of its own here and reads as queued.
    std::string kind;
  } cases[] = {
      {"IN_QUEUE", nullptr, "queued"}, {"IN_PROGRESS", nullptr, "running"}, {"COMPLETED", nullptr, "completed"},
      {"COMPLETED", "OOM", "failed"},  {"CANCELLED", nullptr, "queued"},
  };
  for (const auto& c : cases) {
    server().reset();
    server().add_route(testing::fal_wire::queue("/q", {{"states", Json::array({c.state})}, {"error", c.error}}));
    auto p = provider();
    auto job = await(p->submit_job({"fal-ai/x", Json::object(), {}}));
    // Asserts rather than expects, since the lines below dereference the job.
    ASSERT_TRUE(job) << job.error().display();
    EXPECT_EQ(job->provider, "fal");
    EXPECT_EQ(job->model, "fal-ai/x");
    auto status = await(p->job_status(*job));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->kind_name(), c.kind);
    if (c.kind == "failed") {
      EXPECT_EQ(status->error(), "OOM");
    }
    // Cancelling reports success in every listed state, including for a job that has already
    // completed or failed.
    EXPECT_TRUE(await(p->cancel_job(*job)));
  }
  server().reset();
  // The job is still queued at first, so await_job has to keep polling until COMPLETED before it
  // can fetch the output.
  server().add_route(
      testing::fal_wire::queue("/q", {{"states", Json::parse(R"(["IN_QUEUE","COMPLETED"])")}, {"output", {{"k", 1}}}}));
  auto p = provider();
  auto job = await(p->submit_job({"fal-ai/x", Json::object(), {}}));
  auto result = await(p->await_job(*job));
  ASSERT_TRUE(result) << result.error().display();
  // nlohmann reads the nested braces as a key and value pair, so this is the object {"k":1}, not
  // an array.
  EXPECT_EQ(result->output.get(), Json({{"k", 1}}));
  // The result carries the job it came from, and its cost stays unset for this reply.
  EXPECT_EQ(result->job->id, job->id);
  EXPECT_FALSE(result->cost);
}

}  // namespace
}  // namespace travik::compute::fal
