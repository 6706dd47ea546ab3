/*
 * Gives the named presets their behaviour by forwarding both calls to the inner compatible
 * provider. Creation first resolves the options into a configuration, and a failure there is
 * returned before any provider or HTTP client exists.
 */
#include "llm/providers/openai_compat/openai_compat_presets.h"

#include <utility>

#include "llm/completion.h"
#include "llm/stream_chunk.h"

namespace travik::llm::providers {

asio::awaitable<LlmResult<CompletionResponse>> CompatPresetModel::complete(CompletionRequest request) {
  co_return co_await inner_.complete(std::move(request));
}

asio::awaitable<LlmResult<CompletionStream>> CompatPresetModel::stream(CompletionRequest request) {
  co_return co_await inner_.stream(std::move(request));
}

template <ChatPreset P>
LlmResult<ChatPresetProvider<P>> ChatPresetProvider<P>::create(const ProviderOptions& options) {
  auto config = chat_preset_config(P, options);
  if (!config) return fail(config.error());
  return ChatPresetProvider(std::move(*config));
}

template <ChatPreset P>
ChatPresetProvider<P> ChatPresetProvider<P>::with_retry_config(retry::RetryConfig retry) const {
  // The copy shares the inner provider's HTTP client; replacing its retry handle leaves this
  // preset's handle as it was.
  ChatPresetProvider copy(*this);
  copy.set_retry_config(retry);
  return copy;
}

// The template's members are defined in this source file and the header declares these
// instantiations extern, so a new preset needs a line in both places or its users fail to link.
template class ChatPresetProvider<ChatPreset::OpenRouter>;
template class ChatPresetProvider<ChatPreset::Perplexity>;
template class ChatPresetProvider<ChatPreset::Xai>;
template class ChatPresetProvider<ChatPreset::Groq>;
template class ChatPresetProvider<ChatPreset::Cohere>;
template class ChatPresetProvider<ChatPreset::Mistral>;
template class ChatPresetProvider<ChatPreset::DeepSeek>;
template class ChatPresetProvider<ChatPreset::Together>;
template class ChatPresetProvider<ChatPreset::Fireworks>;

LlmResult<BedrockProvider> BedrockProvider::create(const BedrockOptions& options) {
  auto config = bedrock_preset_config(options);
  if (!config) return fail(config.error());
  return BedrockProvider(std::move(*config));
}

BedrockProvider BedrockProvider::with_retry_config(retry::RetryConfig retry) const {
  BedrockProvider copy(*this);
  copy.set_retry_config(retry);
  return copy;
}

}  // namespace travik::llm::providers
