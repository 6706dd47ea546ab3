#pragma once
// How a provider and its models describe themselves: capability flags, and the identity, endpoint, prices and
// resource figures of one provider instance. Plain descriptive values: nothing in the library routes by them.

#include <cstdint>
#include <optional>
#include <string>

namespace travik::llm {

// What a provider as a whole offers.
struct ProviderCapabilities {
  bool streaming = false;
  bool tool_calling = false;
  bool structured_output = false;
  bool vision = false;
  bool model_listing = false;
  bool embeddings = false;

  friend bool operator==(const ProviderCapabilities&, const ProviderCapabilities&) = default;
};

// What one model can do.
struct ModelCapabilities {
  bool chat = false;
  bool streaming = false;
  bool tool_use = false;
  bool structured_output = false;
  bool vision = false;
  bool image_generation = false;
  bool embeddings = false;
  bool video_generation = false;
  bool text_to_speech = false;
  bool speech_to_text = false;
  bool audio_generation = false;
  bool three_d_generation = false;

  friend bool operator==(const ModelCapabilities&, const ModelCapabilities&) = default;
};

// Prices in US dollars as a provider lists them, each optional (the pricing registry's own record requires
// the two token prices).
struct ListedPrices {
  std::optional<double> input_per_million;
  std::optional<double> output_per_million;
  std::optional<double> per_image;
  std::optional<double> per_second;

  friend bool operator==(const ListedPrices&, const ListedPrices&) = default;
};

// Identity and figures of one provider instance; every field optional.
struct ProviderConfig {
  std::optional<std::string> name;
  std::optional<std::string> model_id;
  std::optional<std::string> provider_id;  // free text, not a ProviderId
  std::optional<std::string> base_url;
  std::optional<std::uint64_t> context_length;       // tokens
  std::optional<std::uint64_t> max_output_tokens;    // tokens
  std::optional<std::uint64_t> vram_estimate_bytes;  // memory of a local model
  std::optional<ListedPrices> pricing;
  std::optional<ModelCapabilities> capabilities;

  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

}  // namespace travik::llm
