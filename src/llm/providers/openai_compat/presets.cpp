/*
 * Builds configurations for the OpenAI-compatible services out of constant tables. A chat preset
 * finds its row by enum value and an embedding preset by a scan over names, while Bedrock has no
 * row and puts its URL together from a region. Each of the three resolves the key, returns that
 * error at once if there is none, and lets bearer_config fill in the result. No request is sent
 * from here, and the tables are fixed at compile time.
 */
#include "llm/providers/openai_compat/presets.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "base/debug_text.h"
#include "llm/providers/common/api_key.h"
#include "net/url/url_parts.h"

namespace travik::llm::providers {
namespace {

// Each service's public API root.
constexpr std::string_view kOpenRouterRoot = "https://openrouter.ai/api/v1";
constexpr std::string_view kPerplexityRoot = "https://api.perplexity.ai";
constexpr std::string_view kXaiRoot = "https://api.x.ai/v1";
constexpr std::string_view kGroqRoot = "https://api.groq.com/openai/v1";
constexpr std::string_view kCohereRoot = "https://api.cohere.ai/compatibility/v1";
constexpr std::string_view kMistralRoot = "https://api.mistral.ai/v1";
constexpr std::string_view kDeepSeekRoot = "https://api.deepseek.com";
constexpr std::string_view kTogetherRoot = "https://api.together.xyz/v1";
constexpr std::string_view kFireworksRoot = "https://api.fireworks.ai/inference/v1";
// Bedrock's OpenAI-compatible endpoint, the region being one label of the host.
constexpr std::string_view kBedrockHostPrefix = "https://bedrock-mantle.";
constexpr std::string_view kBedrockHostSuffix = ".api.aws/v1";

struct ChatRow {
  ChatPreset preset;
  std::string_view provider_name;
  std::string_view base_url;
  std::string_view default_model;
  bool supports_model_listing;
};

// The position of a row matters: chat_row indexes by the enum value, so Groq, with value 3, must
// be the fourth row. A new preset needs an enumerator and a row at the same position, with the
// array size raised to match.
constexpr std::array<ChatRow, 9> kChatRows = {{
    {ChatPreset::OpenRouter, "openrouter", kOpenRouterRoot, "openai/gpt-4.1", true},
    {ChatPreset::Perplexity, "perplexity", kPerplexityRoot, "sonar-pro", false},
    {ChatPreset::Xai, "xai", kXaiRoot, "grok-3", true},
    {ChatPreset::Groq, "groq", kGroqRoot, "llama-3.3-70b-versatile", true},
    {ChatPreset::Cohere, "cohere", kCohereRoot, "command-a-08-2025", false},
    {ChatPreset::Mistral, "mistral", kMistralRoot, "mistral-large-latest", true},
    {ChatPreset::DeepSeek, "deepseek", kDeepSeekRoot, "deepseek-chat", false},
    {ChatPreset::Together, "together", kTogetherRoot, "meta-llama/Llama-3.3-70B-Instruct-Turbo", true},
    {ChatPreset::Fireworks, "fireworks", kFireworksRoot, "accounts/fireworks/models/llama-v3p3-70b-instruct", true},
}};

constexpr std::string_view kBedrockName = "bedrock";
constexpr std::string_view kBedrockModel = "anthropic.claude-sonnet-4-5-20250929-v1:0";

struct EmbeddingRow {
  std::string_view name;  // also the provider name the key is looked up under
  std::string_view base_url;
  std::string_view default_model;
  std::size_t dimensions;
};

constexpr std::array<EmbeddingRow, 3> kEmbeddingRows = {{
    {"together", kTogetherRoot, "togethercomputer/m2-bert-80M-8k-retrieval", 768},
    {"cohere", kCohereRoot, "embed-v4.0", 1024},
    {"fireworks", kFireworksRoot, "nomic-ai/nomic-embed-text-v1.5", 768},
}};

// Evaluated at compile time. If the array size were raised to 10 without a new row, the entry at
// index 9 would be zero-filled, its preset would be 0, and the build would stop.
constexpr bool rows_follow_enum() {
  for (std::size_t i = 0; i < kChatRows.size(); ++i) {
    if (static_cast<std::size_t>(kChatRows[i].preset) != i) return false;
  }
  return true;
}
static_assert(rows_follow_enum(), "kChatRows lists the presets in ChatPreset order, so a preset indexes its row");

// There is no range check, so the caller must pass one of the named enumerators: the value is used
// directly as an array index.
const ChatRow& chat_row(ChatPreset preset) { return kChatRows[static_cast<std::size_t>(preset)]; }

// Tests whether the option is set, not whether it has text: a set but empty string is returned as
// it is, and the fallback serves only for nullopt.
std::string option_or(const std::optional<std::string>& option, std::string_view fallback) {
  return option ? *option : std::string(fallback);
}

// Strings taken by value are moved into the config. Fields not assigned here, such as the extra
// headers and query parameters, keep the defaults of OpenAiCompatConfig.
OpenAiCompatConfig bearer_config(std::string_view provider_name, std::string base_url, std::string api_key,
                                 std::string default_model, bool supports_model_listing) {
  OpenAiCompatConfig config;
  config.provider_name = std::string(provider_name);
  config.base_url = std::move(base_url);
  config.api_key = std::move(api_key);
  config.default_model = std::move(default_model);
  config.auth_method = AuthMethod::bearer();
  config.supports_model_listing = supports_model_listing;
  return config;
}

}  // namespace

std::string_view chat_preset_name(ChatPreset preset) { return chat_row(preset).provider_name; }

LlmResult<OpenAiCompatConfig> chat_preset_config(ChatPreset preset, const ProviderOptions& options) {
  const ChatRow& row = chat_row(preset);
  auto key = resolve_api_key(row.provider_name, options);
  if (!key) return fail(key.error());
  return bearer_config(row.provider_name, option_or(options.base_url, row.base_url), std::move(*key),
                       option_or(options.model, row.default_model), row.supports_model_listing);
}

LlmResult<OpenAiCompatConfig> bedrock_preset_config(const BedrockOptions& options) {
  // Only the key is carried into ProviderOptions; the base URL and model are read from
  // BedrockOptions below. Because this comes first, a missing key is reported ahead of a bad
  // region.
  auto key = resolve_api_key(kBedrockName, ProviderOptions{.api_key = options.api_key});
  if (!key) return fail(key.error());
  std::string base_url;
  // A given base URL is used unchanged and the region is then not looked at, so it may even be
  // empty.
  if (options.base_url) {
    base_url = *options.base_url;
  } else if (net::url::is_host_label(options.region)) {
    // The prefix ends and the suffix begins with a dot, so the region "us-east-1" becomes a label
    // of its own between them.
    base_url = fmt::format("{}{}{}", kBedrockHostPrefix, options.region, kBedrockHostSuffix);
  } else {
    return fail(
        TravikError::validation(fmt::format("bedrock region {} is not a host name label (letters, digits and '-')",
                                            debug_quoted(options.region)),
                                options.region));
  }
  return bearer_config(kBedrockName, std::move(base_url), std::move(*key), option_or(options.model, kBedrockModel),
                       true);
}

LlmResult<EmbeddingPresetConfig> embedding_preset_config(std::string_view preset_name, const ProviderOptions& options) {
  const EmbeddingRow* row = nullptr;
  // The candidate must stay a reference: its address is kept in row after the loop, and the table
  // it points into lives as long as the program.
  for (const auto& candidate : kEmbeddingRows) {
    if (candidate.name == preset_name) row = &candidate;
  }
  if (row == nullptr) return fail(TravikError::unsupported(fmt::format("unknown embedding provider: {}", preset_name)));
  auto key = resolve_api_key(row->name, options);
  if (!key) return fail(key.error());
  // The chosen model travels in the field beside the config. The size comes from the row even when
  // the model option is set, so "cohere" reports 1024 for whatever model is named.
  return EmbeddingPresetConfig{
      bearer_config(row->name, option_or(options.base_url, row->base_url), std::move(*key), {}, false),
      option_or(options.model, row->default_model), row->dimensions};
}

}  // namespace travik::llm::providers
