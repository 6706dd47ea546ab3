// The response cache key.
#include "llm/decorators/cache_key.h"

#include <bit>
#include <cstring>
#include <string>

#include "base/json/record.h"
#include "llm/chat_message.h"
#include "llm/completion.h"
#include "llm/decorators/siphash_internal.h"
#include "llm/tool.h"

namespace travik::llm::decorators {

namespace {

// Ends every variable-length text: 0xFF never occurs in UTF-8, so no text can run into the next part.
constexpr std::uint8_t kTextEnd = 0xFF;

class KeyWriter {
 public:
  void text(std::string_view value) {
    hasher_.write(value);
    hasher_.write_byte(kTextEnd);
  }
  void u32(std::uint32_t value) {
    for (int byte_idx = 0; byte_idx < 4; ++byte_idx)
      hasher_.write_byte(static_cast<std::uint8_t>(value >> (8 * byte_idx)));
  }
  void u64(std::uint64_t value) {
    for (int byte_idx = 0; byte_idx < 8; ++byte_idx)
      hasher_.write_byte(static_cast<std::uint8_t>(value >> (8 * byte_idx)));
  }
  void f32(float value) { u32(std::bit_cast<std::uint32_t>(value)); }

  // The field's name, then its JSON text; a value that cannot be written leaves the field out. The text goes
  // through one buffer per thread, reused, so a key costs no allocation once the buffer has grown.
  template <class T>
  void json_field(std::string_view name, const T& value) {
    thread_local std::string buffer;
    buffer.clear();
    json::TextEncoder encoder(buffer);
    json::Codec<T>::write(encoder, value);
    if (encoder.error()) return;
    text(name);
    text(buffer);
  }

  std::uint64_t finish() const { return hasher_.finish(); }

 private:
  SipHasher13 hasher_;
};

}  // namespace

std::uint64_t cache_key(const CompletionRequest& request, std::string_view default_model) {
  KeyWriter key;
  key.text("model");
  key.text(request.model ? std::string_view(*request.model) : default_model);
  key.json_field("messages", request.messages);
  if (request.temperature) {
    key.text("temperature");
    key.f32(*request.temperature);
  }
  if (request.max_tokens) {
    key.text("max_tokens");
    key.u32(*request.max_tokens);
  }
  if (request.top_p) {
    key.text("top_p");
    key.f32(*request.top_p);
  }
  if (!request.tools.empty()) key.json_field("tools", request.tools);
  if (request.response_format) key.json_field("response_format", *request.response_format);
  if (request.modalities) {
    key.text("modalities");
    key.u64(request.modalities->size());
    for (const auto& modality : *request.modalities) key.text(modality);
  }
  if (request.image_config) key.json_field("image_config", *request.image_config);
  if (request.audio_config) key.json_field("audio_config", *request.audio_config);
  return key.finish();
}

}  // namespace travik::llm::decorators
