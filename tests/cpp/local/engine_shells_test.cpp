// The speech and image engine shells: option checks in their order, the error texts, the display names,
// and the whisper.cpp adapter's refusals and its engine-not-available answer.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "local/shells/diffusion.h"
#include "local/shells/piper.h"
#include "local/shells/whisper.h"
#include "local/shells/whisper_backend.h"
#include "support/diag_capture.h"
#include "support/run_task.h"

namespace travik::local::shells {
namespace {

TEST(EngineShells, DisplayNames) {
  const std::pair<WhisperModel, const char*> whisper[] = {{WhisperModel::Tiny, "tiny"},
                                                          {WhisperModel::Base, "base"},
                                                          {WhisperModel::Small, "small"},
                                                          {WhisperModel::Medium, "medium"},
                                                          {WhisperModel::LargeV3, "large-v3"}};
  for (const auto& [model, name] : whisper) EXPECT_EQ(display_name(model), name);
  // Default-constructed options pick Small for whisper and euler_a for diffusion; callers that set
  // nothing depend on these.
  EXPECT_EQ(WhisperOptions{}.model, WhisperModel::Small);
  EXPECT_EQ(local::display_name(DiffusionOptions{}.scheduler), "euler_a");
}

TEST(EngineShells, ErrorTexts) {
  // Piper has two texts for an engine that isn't built in: the error kind names the `engine`
  // feature, while the text-to-speech refusal names `piper/engine`. The kinds for an unavailable
  // engine have fixed texts and ignore the detail.
  const std::pair<std::string, const char*> cases[] = {
      {WhisperError::engine_not_available().display(),
       "whisper.cpp engine not available -- build with the `engine` feature"},
      {WhisperError::invalid_options("x").display(), "whisper.cpp invalid options: x"},
      {WhisperError{WhisperError::Kind::ModelLoad, "x"}.display(), "whisper.cpp model load failed: x"},
      {WhisperError{WhisperError::Kind::TranscriptionFailed, "x"}.display(), "whisper.cpp transcription failed: x"},
      {WhisperError{WhisperError::Kind::Io, "x"}.display(), "whisper.cpp I/O error: x"},
      {PiperError::invalid_options("x").display(), "piper invalid options: x"},
      {PiperError{PiperError::Kind::ModelLoad, "x"}.display(), "piper model load failed: x"},
      {PiperError{PiperError::Kind::Synthesis, "x"}.display(), "piper synthesis failed: x"},
      {PiperError{PiperError::Kind::EngineNotAvailable, ""}.display(),
       "piper engine not available: compile with the `engine` feature"},
      {std::string(piper_text_to_speech_refusal(false)),
       "piper engine not available: build with the `piper/engine` feature"},
      {DiffusionError::invalid_options("x").display(), "diffusion invalid options: x"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_FALSE(kPiperEngineBuilt);
}

// The device is checked before the language, so the first row, with both empty, reports the
// device.
TEST(EngineShells, WhisperChecksInOrder) {
  struct Case {
    // An unset field and an empty one differ: nullopt means not specified and passes, while ""
    // counts as specified and is refused.
    std::optional<std::string> device, language;
    const char* error;  // nullptr: builds
  };
  const Case cases[] = {
      {"", "", "whisper.cpp invalid options: device must not be empty when specified"},
      {"cpu", "", "whisper.cpp invalid options: language must not be empty when specified"},
      {std::nullopt, "", "whisper.cpp invalid options: language must not be empty when specified"},
      {std::nullopt, std::nullopt, nullptr},
      {"cuda:0", "en", nullptr},
  };
  for (const Case& c : cases) {
    // Diarization doesn't stop construction; the backend refuses it only when a request asks for
    // it. LargeV3 is used because it isn't the default, so reading it back shows that the given
    // options were kept.
    WhisperOptions options{.model = WhisperModel::LargeV3, .device = c.device, .language = c.language, .diarize = true};
    auto built = WhisperCppProvider::from_options(options);
    if (c.error == nullptr) {
      ASSERT_TRUE(built.has_value());
      EXPECT_EQ(built->options().model, WhisperModel::LargeV3);
    } else {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().display(), c.error);
    }
  }
}

TEST(EngineShells, PiperChecks) {
  EXPECT_TRUE(PiperProvider::from_options({}).has_value());
  // 4294967295 is the largest 32-bit unsigned value: construction sets no upper limit on the
  // speaker id.
  auto named = PiperProvider::from_options({.model_id = "en_US-amy-medium", .speaker_id = 4294967295U});
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->model_id(), "en_US-amy-medium");
  auto empty = PiperProvider::from_options({.model_id = ""});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "piper invalid options: model_id must not be empty when specified");
}

// Rows with two bad fields show the order: an empty device or model_id is reported before a zero
// width, and the width before the height.
TEST(EngineShells, DiffusionChecksInOrder) {
  // NaN compares false with every number, so a test written as "scale <= 0" would let it through.
  // The check must refuse whatever is not greater than zero. Infinity is greater than zero and is
  // accepted.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    DiffusionOptions options;
    const char* error;  // the detail; nullptr: builds
  };
  const Case cases[] = {
      {{}, nullptr},
      {{.device = "", .width = 0}, "device must not be empty when specified"},
      {{.model_id = "", .width = 0}, "model_id must not be empty when specified"},
      {{.width = 0, .height = 0}, "width must be greater than zero"},
      {{.height = 0}, "height must be greater than zero"},
      {{.num_inference_steps = 0}, "num_inference_steps must be greater than zero"},
      {{.guidance_scale = 0.0F}, "guidance_scale must be positive"},
      {{.guidance_scale = -1.5F}, "guidance_scale must be positive"},
      {{.guidance_scale = nan}, "guidance_scale must be positive"},
      {{.guidance_scale = 0.1F}, nullptr},
      {{.guidance_scale = inf}, nullptr},
  };
  for (const Case& c : cases) {
    auto built = DiffusionProvider::from_options(c.options);
    if (c.error == nullptr) {
      EXPECT_TRUE(built.has_value());
    } else {
      ASSERT_FALSE(built.has_value()) << c.error;
      // The rows hold only the detail, so the prefix shared by the option errors is added here.
      EXPECT_EQ(built.error().display(), std::string("diffusion invalid options: ") + c.error);
    }
  }
}

TEST(EngineShells, DiffusionDefaultsAndMessage) {
  auto plain = DiffusionProvider::from_options({});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->width(), 512U);
  EXPECT_EQ(plain->height(), 512U);
  EXPECT_EQ(plain->num_inference_steps(), 20U);
  EXPECT_EQ(plain->guidance_scale(), 7.5F);
  // The message is built from the options in force, defaults included, and leaves out the guidance
  // scale.
  EXPECT_EQ(plain->not_wired_message(),
            "diffusion image generation is not yet wired to the engine pipeline (would have rendered 512x512 with 20 "
            "steps, scheduler=euler_a)");
  // Width and height differ here, unlike the defaults of 512 by 512, so swapping them in the
  // message would be noticed.
  auto sized = DiffusionProvider::from_options(
      {.width = 768, .height = 640, .num_inference_steps = 4, .scheduler = local::DiffusionScheduler::Ddim});
  ASSERT_TRUE(sized.has_value());
  EXPECT_EQ(sized->not_wired_message(),
            "diffusion image generation is not yet wired to the engine pipeline (would have rendered 768x640 with 4 "
            "steps, scheduler=ddim)");
}

// Default options pass the checks, so the result can be dereferenced without testing it first.
WhisperCppBackend make_backend() { return WhisperCppBackend(*WhisperCppProvider::from_options({})); }

TEST(WhisperBackend, AudioResolution) {
  // The backend's own prefix followed by the text of the engine error. A request that gets this
  // answer has passed the source checks and failed only for lack of an engine.
  constexpr const char* kNotAvailable =
      "whispercpp error: whisper.cpp engine not available -- build with the `engine` feature";
  struct Case {
    WhisperAudioRequest request;
    std::string error;
  };
  const Case cases[] = {
      {{.diarize = true, .audio_source = llm::ImageSource::file("/a.wav")},
       "unsupported: speaker diarization is not yet supported by the whisper.cpp backend"},
      {{.audio_source = llm::ImageSource::url("https://x/a.wav")},
       "unsupported: whisper.cpp does not support URL audio sources -- provide a local file via "
       "`TranscriptionRequest::from_file` or set `audio_source` to `MediaSource::File`"},
      {{.audio_source = llm::ImageSource::base64("AAAA")},
       "unsupported: whisper.cpp does not support base64 audio sources -- write the audio to a temporary file and "
       "use `MediaSource::File`"},
      {{.audio_source = llm::ImageSource::file("/a.wav"), .audio_url = "https://x/a.wav"}, kNotAvailable},
      {{}, "whispercpp error: transcription request has neither `audio_source` nor `audio_url`"},
      {{.audio_url = "http://x/a.wav"},
       "unsupported: whisper.cpp does not support remote URLs -- download the audio first and pass a local path via "
       "`TranscriptionRequest::from_file`"},
      {{.audio_url = "HTTPS://x/a.wav"}, kNotAvailable},
      {{.audio_url = "/no/such/file.wav", .language = "en"}, kNotAvailable},
  };
  WhisperCppBackend backend = make_backend();
  for (const Case& c : cases) {
    auto result = testing::run(backend.transcribe_audio(c.request));
    // In this build no request can succeed, so even the well-formed ones are expected to fail and
    // only the text tells the cases apart.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.error);
  }
}

TEST(WhisperBackend, RemoteSourcesWarnOnce) {
  // Set up before the calls, so that the warnings they write are caught here and can be counted.
  testing::DiagCapture capture;
  WhisperCppBackend backend = make_backend();
  llm::ImageSource remote(llm::ImageSource::ProviderFile{llm::ProviderId::OpenAi, "file-1"});
  auto result = testing::run(backend.transcribe_audio({.audio_source = remote}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "unsupported: whisper.cpp: ProviderFile audio sources require a content store to materialize bytes; "
            "fetch and supply as Base64 or File first (provider=openai, id=file-1)");
  // Taking the lines also empties the capture, which is what lets the second half of the test
  // count from zero.
  auto lines = capture.take();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0],
            "WARN travik_llm::backends::whispercpp: whisper.cpp received ProviderFile audio source; cannot fetch "
            "remote bytes provider=\"openai\" id=\"file-1\"");

  // A content handle is refused with a text of its own, which names the id and kind so that the
  // caller can find the content.
  llm::ImageSource handle(llm::ImageSource::Handle{{.id = "h1", .kind = llm::ContentKind::Audio}});
  result = testing::run(backend.transcribe_audio({.audio_source = handle}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "unsupported: whisper.cpp: ContentHandle audio sources require a wired ContentStore to materialize bytes "
            "(handle.id=h1, handle.kind=audio)");
  // One line and not two, because the earlier take removed the provider-file warning.
  EXPECT_EQ(capture.take().size(), 1U);
}

TEST(WhisperBackend, JobsAndLocalModel) {
  WhisperCppBackend backend = make_backend();
  EXPECT_EQ(backend.provider_id(), "whispercpp");
  // Submitting, polling and cancelling each have their own text, since the caller needs different
  // advice: transcribe directly, expect no queue, or accept that a running call can't be stopped.
  EXPECT_EQ(testing::run(backend.submit_refusal()).error().display(),
            "unsupported: whisper.cpp runs locally and does not use the ComputeRequest job API; call "
            "`Transcription::transcribe` directly instead");
  EXPECT_EQ(testing::run(backend.job_refusal()).error().display(),
            "unsupported: whisper.cpp does not expose a job queue -- transcription is synchronous");
  EXPECT_EQ(testing::run(backend.cancel_refusal()).error().display(),
            "unsupported: whisper.cpp transcription is synchronous and cannot be cancelled");
  EXPECT_EQ(testing::run(backend.load()).error().display(),
            "whispercpp error: whisper.cpp engine not available -- build with the `engine` feature");
  // Unloading succeeds though the load just before it failed, so cleanup code can call it without
  // checking. The failed load must also leave the backend reporting that it isn't loaded.
  EXPECT_TRUE(testing::run(backend.unload()).has_value());
  EXPECT_FALSE(testing::run(backend.is_loaded()));
}

}  // namespace
}  // namespace travik::local::shells
