// The typed media operations of custom providers: a provider that offers none answers each with the Unsupported
// text naming it, and one that overrides some keeps the defaults for the rest.

#include "compute/custom_media.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "llm/custom/custom_provider.h"
#include "support/run_task.h"

namespace travik::compute {
namespace {

// Runs the media operations of a provider one by one and compares a short text for each: ok, or
// the displayed error. The same list of calls is made against a placeholder that overrides nothing
// and against a provider that overrides image generation alone, so the second run shows that one
// override leaves the other defaults in place.
template <class T>
std::string outcome(const llm::LlmResult<T>& result) {
  return result ? std::string("ok") : result.error().display();
}

std::vector<std::pair<std::string, std::string>> all_outcomes(CustomMediaOperations& media) {
  // Each operation runs to its end before the next starts. The first string of a pair must equal
  // the method's name, because the expected error text is built from it.
  return {
      {"text_to_speech", outcome(testing::run(media.text_to_speech({.text = "t"})))},
      {"generate_music", outcome(testing::run(media.generate_music({.prompt = "p"})))},
      {"generate_sfx", outcome(testing::run(media.generate_sfx({.prompt = "p"})))},
      {"clone_voice", outcome(testing::run(media.clone_voice({.name = "n"})))},
      {"list_voices", outcome(testing::run(media.list_voices()))},
      {"delete_voice", outcome(testing::run(media.delete_voice({.id = "v"})))},
      {"generate_image", outcome(testing::run(media.generate_image({.prompt = "p"})))},
      {"upscale_image", outcome(testing::run(media.upscale_image({.image_url = "u"})))},
      {"remove_background", outcome(testing::run(media.remove_background({.image_url = "u"})))},
      {"text_to_video", outcome(testing::run(media.text_to_video({.prompt = "p"})))},
      {"image_to_video", outcome(testing::run(media.image_to_video({.prompt = "p"})))},
      {"transcribe", outcome(testing::run(media.transcribe({.audio_url = "a"})))},
      {"generate_3d", outcome(testing::run(media.generate_3d({})))},
  };
}

class ImagesOnly final : public llm::custom::CustomProvider, public CustomMediaOperations {
 public:
  std::string provider_id() const override { return "images"; }
  std::string model_id() const override { return "images"; }
  // An empty result is enough, since outcome looks only at success and not at the image.
  asio::awaitable<llm::LlmResult<ImageResult>> generate_image(ImageRequest) override { co_return ImageResult{}; }
};

TEST(CustomMediaOperations, UnsupportedUnlessOverridden) {
  auto placeholder = std::make_shared<llm::custom::PlaceholderCustomProvider>("x");
  // The pairs own their strings, so the loop does not depend on how long the object returned by
  // media_operations lives.
  for (const auto& [name, text] : all_outcomes(*media_operations(placeholder))) {
    EXPECT_EQ(text, "unsupported: CustomProvider::" + name + " not implemented") << name;
  }
  // Held as a pointer to the base provider, which says nothing of media in its type;
  // media_operations must still reach the override.
  std::shared_ptr<llm::custom::CustomProvider> images = std::make_shared<ImagesOnly>();
  for (const auto& [name, text] : all_outcomes(*media_operations(images))) {
    EXPECT_EQ(text, name == "generate_image" ? "ok" : "unsupported: CustomProvider::" + name + " not implemented")
        << name;
  }
}

}  // namespace
}  // namespace travik::compute
