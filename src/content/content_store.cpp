/*
 * Holds what stores have in common: the default metadata() and fetch_stream(), built on each
 * store's own resolve() and fetch_bytes(), and the helpers that mint ids, wrap bytes as a stream
 * and describe handles. Failures of the underlying call pass through the defaults unchanged.
 */
#include "content/content_store.h"

#include <fmt/format.h>

#include <vector>

#include "base/debug_text.h"
#include "base/json/record.h"
#include "base/uuid.h"

namespace travik::content {

std::string_view content_body_tag(const ContentBody& body) {
  // Indexed by the active alternative, so a Url body (index 1) gives "url". The assert below
  // catches a changed count but not a changed order.
  static constexpr std::string_view kTags[] = {"bytes", "url", "local_path", "provider_file", "stream"};
  static_assert(std::size(kTags) == std::variant_size_v<ContentBody::Value>);
  return kTags[body.value.index()];
}

const json::RecordSpec& ContentHint::json_spec() {
  static const json::RecordSpec spec("struct ContentHint",
                                     {
                                         json::field<&ContentHint::mime_type>("mime_type", json::kSkipNone),
                                         json::field<&ContentHint::kind_hint>("kind_hint", json::kSkipNone),
                                         json::field<&ContentHint::display_name>("display_name", json::kSkipNone),
                                         json::field<&ContentHint::byte_size>("byte_size", json::kSkipNone),
                                     });
  return spec;
}

const json::RecordSpec& ContentMetadata::json_spec() {
  // No entry has kSkipNone, so unknown values appear as null, unlike in ContentHint.
  static const json::RecordSpec spec("struct ContentMetadata",
                                     {
                                         json::field<&ContentMetadata::kind>("kind"),
                                         json::field<&ContentMetadata::mime_type>("mime_type"),
                                         json::field<&ContentMetadata::byte_size>("byte_size"),
                                         json::field<&ContentMetadata::display_name>("display_name"),
                                     });
  return spec;
}

asio::awaitable<llm::LlmResult<ContentMetadata>> ContentStore::metadata(llm::ContentHandle handle) {
  // The handle is copied, not moved, because its fields are reported afterwards; the resolved
  // source itself is dropped.
  auto resolved = co_await resolve(handle);
  if (!resolved) co_return std::unexpected(resolved.error());
  co_return metadata_of(handle);
}

asio::awaitable<llm::LlmResult<ByteStream>> ContentStore::fetch_stream(llm::ContentHandle handle) {
  // The whole content is in memory before the stream exists, so a store with large content gains
  // from overriding this.
  auto bytes = co_await fetch_bytes(std::move(handle));
  if (!bytes) co_return std::unexpected(bytes.error());
  co_return single_chunk_stream(std::move(*bytes));
}

std::string mint_handle_id() {
  static constexpr char kHex[] = "0123456789abcdef";
  Uuid uuid = Uuid::new_v4();
  const auto& bytes = uuid.bytes();
  std::string id = "travik_";
  // Byte 6 holds the UUID version in its high half, which fixes one digit at "4" and leaves 60 of
  // the 64 bits random.
  for (std::size_t i = 0; i < 8; ++i) {  // 8 bytes make the first 16 hex digits
    id.push_back(kHex[bytes[i] >> 4]);
    id.push_back(kHex[bytes[i] & 0x0f]);
  }
  return id;
}

ByteStream single_chunk_stream(std::string bytes) {
  std::vector<llm::LlmResult<ContentChunk>> items;
  items.emplace_back(std::move(bytes));
  return ByteStream::from_items(std::move(items));
}

std::string handle_debug_text(const llm::ContentHandle& handle) {
  return fmt::format("ContentHandle(id='{}', kind={}, mime_type={}, byte_size={}, display_name={})", handle.id,
                     llm::content_kind_name(handle.kind), debug_optional(handle.mime_type),
                     debug_optional(handle.byte_size, [](std::uint64_t size) { return std::to_string(size); }),
                     debug_optional(handle.display_name));
}

ContentMetadata metadata_of(const llm::ContentHandle& handle) {
  // Filled by position: mime_type and display_name have the same type, so swapping them would
  // still compile.
  return {handle.kind, handle.mime_type, handle.byte_size, handle.display_name};
}

llm::TravikError internal_error(std::string_view detail) {
  return llm::TravikError::request(fmt::format("internal: {}", detail));
}

}  // namespace travik::content
