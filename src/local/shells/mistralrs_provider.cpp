// MistralRsProvider: the option check, the message conversion and the engine-not-available answers.
#include "local/shells/mistralrs_provider.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/diag/diagnostics.h"
#include "llm/chat_message.h"
#include "llm/completion.h"
#include "llm/provider_id.h"
#include "llm/stream_chunk.h"

namespace travik::local::shells {
namespace {

constexpr std::string_view kContentTarget = "travik::content";

ChatRole role_of(llm::Role role) {
  switch (role) {
    case llm::Role::System: return ChatRole::System;
    case llm::Role::User: return ChatRole::User;
    case llm::Role::Assistant: return ChatRole::Assistant;
    case llm::Role::Tool: return ChatRole::Tool;
  }
  // A value outside the enumerators is treated as a user message.
  return ChatRole::User;
}

// Why canonical base64 text did not decode, for the error text.
std::string base64_fault(std::string_view text) {
  // Padded base64 comes in groups of four, so the length is checked first: 5 characters give
  // "invalid length 5", while 8 with a bad symbol give the other text. Meant to be called only
  // after decoding has failed.
  if (text.size() % 4 != 0) return fmt::format("invalid length {}", text.size());
  return "invalid symbol or padding";
}

// Only inline base64 and file paths convert; the other kinds each return an unsupported error that
// names the reason. A path is passed on without checking that the file exists.
llm::LlmResult<InferenceImage> convert_image(const llm::ImageSource& source) {
  switch (source.kind()) {
    case llm::ImageSource::Kind::Base64: {
      const std::string& data = source.get_if<llm::ImageSource::Base64>()->data;
      auto decoded = base64_decode(data);
      if (!decoded) {
        return fail(llm::TravikError::unsupported(
            fmt::format("mistralrs backend could not decode base64 image data: {}", base64_fault(data))));
      }
      return InferenceImage{InferenceImageSource::bytes(std::move(*decoded))};
    }
    case llm::ImageSource::Kind::File:
      return InferenceImage{InferenceImageSource::path(source.get_if<llm::ImageSource::File>()->path)};
    case llm::ImageSource::Kind::Url:
      return fail(llm::TravikError::unsupported(
          "mistralrs backend does not fetch image URLs; pass a file or base64 image source instead"));
    case llm::ImageSource::Kind::ProviderFile: {
      const auto& file = *source.get_if<llm::ImageSource::ProviderFile>();
      // The warning carries the provider and file id, which the returned error text leaves out.
      TRAVIK_WARN(kContentTarget, "provider-file references are not supported by the local backend",
                  diag::display("provider", llm::provider_id_variant_name(file.provider)), diag::field("id", file.id));
      return fail(llm::TravikError::unsupported(
          "mistralrs backend does not support provider-file image sources; pass a file or base64 image source "
          "instead"));
    }
    case llm::ImageSource::Kind::Handle: {
      const auto& handle = source.get_if<llm::ImageSource::Handle>()->handle;
      // Logged before failing because the handle id does not appear in the error.
      TRAVIK_WARN(kContentTarget, "content handles are not supported by the local backend",
                  diag::field("handle", handle.id));
      return fail(llm::TravikError::unsupported(
          "mistralrs backend cannot dereference content handle image sources; pass a file or base64 image "
          "source instead"));
    }
  }
  return fail(llm::TravikError::unsupported("mistralrs backend: unknown image source"));
}

llm::LlmResult<ChatMessageInput> convert_message(const llm::ChatMessage& message) {
  ChatMessageInput input;
  input.role = role_of(message.role);
  // Content that is a single text has no parts to walk, so it is copied as it stands and the
  // images stay empty.
  if (const std::string* text = message.content.text_value()) {
    input.text = *text;
    return input;
  }
  // A flag rather than a test for empty text, so an empty first part still counts: parts "" and
  // "a" give "\na".
  bool first_text = true;
  for (const llm::ContentPart& part : message.content.as_parts()) {
    if (const auto* text = part.get_if<llm::TextPart>()) {
      if (!first_text) input.text += '\n';
      input.text += text->text;
      first_text = false;
    } else if (const auto* image = part.get_if<llm::ImageContent>()) {
      // Images are gathered apart from the text, so their place between text parts is lost: "a",
      // image, "b" becomes "a\nb" plus one image. One bad image fails the whole message.
      auto converted = convert_image(image->source);
      if (!converted) return fail(converted.error());
      input.images.push_back(std::move(*converted));
    }
  }
  return input;
}

}  // namespace

// On success the result has one input per message at the same index; on failure the inputs already
// converted are discarded.
llm::LlmResult<std::vector<ChatMessageInput>> convert_messages(const std::vector<llm::ChatMessage>& messages) {
  std::vector<ChatMessageInput> inputs;
  inputs.reserve(messages.size());
  for (const llm::ChatMessage& message : messages) {
    auto converted = convert_message(message);
    if (!converted) return fail(converted.error());
    inputs.push_back(std::move(*converted));
  }
  return inputs;
}

MistralRsResult<MistralRsProvider> MistralRsProvider::from_options(local::MistralRsOptions options) {
  if (options.model_id.empty()) return fail(MistralRsError::invalid_options("model_id must not be empty"));
  // The private constructor moves the options in first and then copies model_id out of the stored
  // member, which relies on options_ being declared before model_id_.
  return MistralRsProvider(std::move(options));
}

// Wraps the fixed engine message in the library's provider error, so callers handle it like a
// failure from another provider.
llm::TravikError MistralRsProvider::not_available() {
  return llm::TravikError::provider(std::string(kMistralRsProviderId),
                                    MistralRsError::engine_not_available().display());
}

asio::awaitable<llm::LlmResult<llm::CompletionResponse>> MistralRsProvider::complete(llm::CompletionRequest request) {
  // Conversion runs first so that an unsupported image is reported as such; its output is then
  // dropped, and a request that converts still ends in the not-available error.
  auto converted = convert_messages(request.messages);
  if (!converted) co_return fail(converted.error());
  co_return fail(not_available());
}

asio::awaitable<llm::LlmResult<MistralRsProvider::Stream>> MistralRsProvider::stream(llm::CompletionRequest request) {
  // The same order as complete(). Both failures arrive as the awaited result, so no stream is ever
  // handed out.
  auto converted = convert_messages(request.messages);
  if (!converted) co_return fail(converted.error());
  co_return fail(not_available());
}

asio::awaitable<llm::LlmResult<void>> MistralRsProvider::load() { co_return fail(not_available()); }

// Succeeds although load() fails: nothing is ever loaded, so there is nothing to release and
// repeated calls are harmless.
asio::awaitable<llm::LlmResult<void>> MistralRsProvider::unload() { co_return llm::LlmResult<void>{}; }

// Constant, in keeping with load(), which cannot succeed.
asio::awaitable<bool> MistralRsProvider::is_loaded() { co_return false; }

}  // namespace travik::local::shells
