// The multimodal chat engine shell: its option check, its message conversion (what each image source
// becomes or why it is refused) and its engine-not-available answers.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "llm/chat_message.h"
#include "llm/completion.h"
#include "llm/stream_chunk.h"
#include "local/shells/mistralrs_provider.h"
#include "support/diag_capture.h"
#include "support/run_task.h"

namespace travik::local::shells {
namespace {

using Lines = std::vector<std::string>;

// The provider puts "mistralrs error: " before the engine error's own text, which appears without
// that prefix in the error text test.
constexpr const char* kNotAvailable =
    "mistralrs error: mistral.rs engine not available: compile with the `engine` feature";

// The result is dereferenced unchecked, which holds because the model id is not empty, the one
// thing from_options is shown to refuse.
MistralRsProvider provider() {
  local::MistralRsOptions options;
  options.model_id = "my-org/model";
  return *MistralRsProvider::from_options(options);
}

// Builds a user message with a text part followed by the image, so the image is converted in a
// message that is otherwise fine.
llm::ChatMessage with_image(llm::ImageSource source, std::string text = "look") {
  llm::ChatMessage m;
  m.role = llm::Role::User;
  m.content = llm::MessageContent::parts(
      {llm::ContentPart::text(std::move(text)), llm::ContentPart::image({std::move(source), std::nullopt})});
  return m;
}

TEST(MistralRsShell, ErrorTexts) {
  EXPECT_EQ(MistralRsError::invalid_options("x").display(), "mistral.rs invalid options: x");
  EXPECT_EQ(MistralRsError::init("x").display(), "mistral.rs init failed: x");
  EXPECT_EQ(MistralRsError::inference("x").display(), "mistral.rs inference failed: x");
  EXPECT_EQ(MistralRsError::engine_not_available().display(),
            "mistral.rs engine not available: compile with the `engine` feature");
}

TEST(MistralRsShell, OnlyAnEmptyModelIdIsRefused) {
  local::MistralRsOptions options;
  auto refused = MistralRsProvider::from_options(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "mistral.rs invalid options: model_id must not be empty");
  // A single space is enough to pass: the id is neither trimmed nor checked further, and it is
  // handed back as given.
  options.model_id = " ";
  auto blank = MistralRsProvider::from_options(options);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->model_id(), " ");
}

TEST(MistralRsShell, ConversionKeepsRolesTextsAndImages) {
  llm::ChatMessage parts;
  parts.role = llm::Role::Assistant;
  // Texts and images end up in separate lists, each in its own order. The two texts are joined
  // with a newline, the audio part between them is dropped, base64 data is decoded back to its
  // bytes, and a file source stays a path.
  parts.content = llm::MessageContent::parts(
      {llm::ContentPart::text("a"), llm::ContentPart::image({llm::ImageSource::base64(base64_encode("\x89PNG")), {}}),
       llm::ContentPart::audio({llm::ImageSource::url("http://x/a.wav"), {}, {}}), llm::ContentPart::text("b"),
       llm::ContentPart::image({llm::ImageSource::file("/tmp/none.png"), {}})});
  llm::ChatMessage single;
  single.role = llm::Role::Tool;
  // Content that is one bare image, not a list of parts, takes another form but must convert the
  // same way: empty text and one image.
  single.content = llm::MessageContent::image({llm::ImageSource::file("p.jpg"), {}});
  auto converted = convert_messages({llm::ChatMessage::system("be brief"), parts, single});
  ASSERT_TRUE(converted);
  ASSERT_EQ(converted->size(), 3U);
  EXPECT_EQ((*converted)[0], (ChatMessageInput{ChatRole::System, "be brief", {}}));
  EXPECT_EQ((*converted)[1], (ChatMessageInput{ChatRole::Assistant,
                                               "a\nb",
                                               {InferenceImage{InferenceImageSource::bytes("\x89PNG")},
                                                InferenceImage{InferenceImageSource::path("/tmp/none.png")}}}));
  EXPECT_EQ((*converted)[2],
            (ChatMessageInput{ChatRole::Tool, "", {InferenceImage{InferenceImageSource::path("p.jpg")}}}));
}

TEST(MistralRsShell, RefusedImageSourcesFailBeforeTheEngine) {
  struct Case {
    llm::ImageSource source;
    std::string error;
    Lines warnings;
  };
  // The two base64 rows fail at different steps. "not base64!" has 11 characters, which is no
  // multiple of 4, so the length is reported. "ab$=" has a valid length of 4 and fails on the "$".
  // Only the provider-file and handle rows write a warning.
  const std::vector<Case> cases = {
      {llm::ImageSource::url("https://x/cat.png"),
       "unsupported: mistralrs backend does not fetch image URLs; pass a file or base64 image source instead",
       {}},
      {llm::ImageSource::base64("not base64!"),
       "unsupported: mistralrs backend could not decode base64 image data: invalid length 11",
       {}},
      {llm::ImageSource::base64("ab$="),
       "unsupported: mistralrs backend could not decode base64 image data: invalid symbol or padding",
       {}},
      {llm::ImageSource::provider_file(llm::ProviderId::OpenAi, "file-1"),
       "unsupported: mistralrs backend does not support provider-file image sources; pass a file or base64 image "
       "source instead",
       {"WARN travik::content: provider-file references are not supported by the local backend "
        "provider=OpenAi id=\"file-1\""}},
      {llm::ImageSource::handle(llm::ContentHandle{"h1", llm::ContentKind::Image, {}, {}, {}}),
       "unsupported: mistralrs backend cannot dereference content handle image sources; pass a file or base64 "
       "image source instead",
       {"WARN travik::content: content handles are not supported by the local backend handle=\"h1\""}},
  };
  for (const Case& c : cases) {
    // A new capture for each row, so that warnings left by one row are not counted in the next.
    testing::DiagCapture capture;
    auto model = provider();
    // The failing message is the second: nothing converted before it is used.
    auto request = llm::CompletionRequest::of({llm::ChatMessage::user("hi"), with_image(c.source)});
    auto completed = testing::run(model.complete(request));
    ASSERT_FALSE(completed) << c.error;
    EXPECT_EQ(completed.error().display(), c.error);
    auto streamed = testing::run(model.stream(request));
    ASSERT_FALSE(streamed) << c.error;
    EXPECT_EQ(streamed.error().display(), c.error);
    // The request goes through complete and then stream, and each converts the messages anew, so a
    // warning appears twice. A row without warnings must still leave the capture empty.
    Lines twice = c.warnings;
    twice.insert(twice.end(), c.warnings.begin(), c.warnings.end());
    EXPECT_EQ(capture.take(), twice) << c.error;
  }
}

TEST(MistralRsShell, EveryGenerationAndLoadIsNotAvailable) {
  auto model = provider();
  EXPECT_EQ(model.model_id(), "my-org/model");
  // A file image converts without error, so the request gets past the conversion and the answer
  // comes from the engine step.
  auto request = llm::CompletionRequest::of({llm::ChatMessage::user("hi"), with_image(llm::ImageSource::file("a"))});
  auto completed = testing::run(model.complete(request));
  ASSERT_FALSE(completed);
  EXPECT_EQ(completed.error().display(), kNotAvailable);
  ASSERT_NE(completed.error().get_if<llm::TravikError::Provider>(), nullptr);
  // The error is of the provider kind but has no status, since no HTTP response lies behind it.
  EXPECT_FALSE(completed.error().get_if<llm::TravikError::Provider>()->status);
  // An empty message list isn't refused on its own account; it gets the same answer as a full one.
  auto streamed = testing::run(model.stream(llm::CompletionRequest::of({})));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().display(), kNotAvailable);

  EXPECT_FALSE(testing::run(model.is_loaded()));
  auto loaded = testing::run(model.load());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), kNotAvailable);
  // A failed load must not leave the model marked as loaded.
  EXPECT_FALSE(testing::run(model.is_loaded()));
  // Unloading a model that was never loaded succeeds, so callers need no check before it.
  EXPECT_TRUE(testing::run(model.unload()));
  // The engine runs in process, so there are no retry settings and no HTTP client to report, and
  // with nothing loaded no memory figure either.
  EXPECT_FALSE(model.retry_config());
  EXPECT_FALSE(model.http_client());
  EXPECT_FALSE(testing::run(model.vram_bytes()));
}

}  // namespace
}  // namespace travik::local::shells
