#pragma once
// MistralRsProvider: the place of a third local chat engine, one that also takes images. No such engine is
// built in: the provider checks its options, converts messages as the engine would need them, then answers
// every generation and every load with the engine-not-available provider error ("mistralrs"). It stands
// wherever a CompletionModel or LocalModel is expected. Immutable after construction; safe to share.

#include <string>
#include <vector>

#include "llm/completion_model.h"
#include "llm/local_model.h"
#include "local/llm_options.h"
#include "local/shells/mistralrs_records.h"

namespace travik::llm {
struct ChatMessage;
}

namespace travik::local::shells {

inline constexpr std::string_view kMistralRsProviderId = "mistralrs";

// The engine's inputs for `messages`, in order: role, text (plain, or the text parts joined with "\n") and
// images (base64 decoded to bytes, file paths kept). Other parts are ignored. An image by URL, provider
// file or content handle, or base64 that does not decode, fails with the library's unsupported error;
// the first failing message ends the conversion.
llm::LlmResult<std::vector<ChatMessageInput>> convert_messages(const std::vector<llm::ChatMessage>& messages);

class MistralRsProvider final : public llm::CompletionModel, public llm::LocalModel {
 public:
  // An empty model_id fails with InvalidOptions "model_id must not be empty".
  [[nodiscard]] static MistralRsResult<MistralRsProvider> from_options(local::MistralRsOptions options);

  const local::MistralRsOptions& options() const { return options_; }

  std::string model_id() const override { return model_id_; }
  asio::awaitable<llm::LlmResult<llm::CompletionResponse>> complete(llm::CompletionRequest request) override;
  asio::awaitable<llm::LlmResult<Stream>> stream(llm::CompletionRequest request) override;

  asio::awaitable<llm::LlmResult<void>> load() override;
  asio::awaitable<llm::LlmResult<void>> unload() override;
  asio::awaitable<bool> is_loaded() override;

  // The provider error every generation and load ends with.
  static llm::TravikError not_available();

 private:
  explicit MistralRsProvider(local::MistralRsOptions options)
      : options_(std::move(options)), model_id_(options_.model_id) {}

  local::MistralRsOptions options_;
  std::string model_id_;
};

}  // namespace travik::local::shells
