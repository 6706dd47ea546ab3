/*
 * Keeps content and references in a map in process memory and answers later calls from it. put()
 * first turns a stream into plain bytes, then converts the body into a stored form plus its
 * descriptive fields, and insert() files the record under a new id. resolve(), fetch_bytes() and
 * metadata() take a copy of the record through find() and work on it after the lock is gone, so a
 * concurrent remove() cannot disturb them. debug_string() and remove() lock the map themselves.
 */
#include "content/stores/in_memory_store.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/debug_text.h"
#include "content/detect.h"
#include "content/stores/store_support_internal.h"

namespace travik::content::stores {
namespace {

constexpr std::string_view kInMemoryStoreName = "InMemoryContentStore";

// Kind and MIME type of inline bytes: the kind hint skips detection altogether.
ContentMetadata bytes_fields(std::string_view data, const ContentHint& hint) {
  ContentMetadata fields;
  // With a kind hint but no MIME hint the MIME type stays empty, even for bytes that detect()
  // would recognise.
  if (hint.kind_hint) {
    fields.kind = *hint.kind_hint;
    fields.mime_type = hint.mime_type;
  } else {
    auto found = detect(data, hint.mime_type, hint.display_name);
    fields.kind = found.kind;
    fields.mime_type = hint.mime_type ? hint.mime_type : found.mime_type;
  }
  // The real length is known here, so hint.byte_size is ignored; reference_fields() has nothing to
  // measure and takes the hint.
  fields.byte_size = data.size();
  fields.display_name = hint.display_name;
  return fields;
}

// Kind of a reference: the hint, else the declared type, else the name's extension.
ContentMetadata reference_fields(std::optional<std::string_view> name, const ContentHint& hint) {
  // No content is passed to detect(), so the target of the reference is not opened. Only the kind
  // is kept: the MIME type recorded for a reference is the hinted one or none.
  llm::ContentKind kind = hint.kind_hint ? *hint.kind_hint : detect(std::nullopt, hint.mime_type, name).kind;
  return {kind, hint.mime_type, hint.byte_size, hint.display_name};
}

std::string kind_variant(llm::ContentKind kind) {
  // Indexed by the enum's numeric value, so the names must stay in the order of llm::ContentKind,
  // and a new kind needs an entry here.
  static constexpr std::string_view kNames[] = {"Image",   "Audio", "Video", "Document", "ThreeDModel", "Cad",
                                                "Archive", "Font",  "Code",  "Data",     "Other"};
  return std::string(kNames[static_cast<std::size_t>(kind)]);
}

}  // namespace

std::string InMemoryContentStore::debug_string() const {
  // Held while the whole text is built, because the loop walks the live map; other calls that need
  // the map wait that long. The order of the entries is unspecified.
  std::lock_guard lock(mutex_);
  std::string out = "InMemoryContentStore { inner: {";
  bool first = true;
  for (const auto& [id, record] : records_) {
    out += first ? "" : ", ";
    first = false;
    // Inline content is shown as a byte count only, which keeps the text short however large the
    // records are.
    std::string stored = std::visit(
        [](const auto& value) -> std::string {
          using V = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<V, StoredBytes>)
            return fmt::format("Bytes {{ bytes: <{} bytes>, mime: {} }}", value.bytes->size(),
                               debug_optional(value.mime));
          else if constexpr (std::is_same_v<V, ContentBody::Url>)
            return fmt::format("Url({})", debug_quoted(value.url));
          else if constexpr (std::is_same_v<V, ContentBody::LocalPath>)
            return fmt::format("LocalPath({})", debug_quoted(value.path.native()));
          else
            return fmt::format("ProviderFile {{ provider: {}, id: {} }}", provider_id_variant_name(value.provider),
                               debug_quoted(value.id));
        },
        record.stored);
    const auto& f = record.fields;
    out += fmt::format("{}: Record {{ stored: {}, kind: {}, mime_type: {}, byte_size: {}, display_name: {} }}",
                       debug_quoted(id), stored, kind_variant(f.kind), debug_optional(f.mime_type),
                       debug_optional(f.byte_size, [](std::uint64_t n) { return std::to_string(n); }),
                       debug_optional(f.display_name));
  }
  return out + "} }";
}

asio::awaitable<llm::LlmResult<llm::ContentHandle>> InMemoryContentStore::put(ContentBody body, ContentHint hint) {
  if (auto* stream = std::get_if<ContentBody::Stream>(&body.value)) {
    auto gathered = co_await gather_stream(std::move(stream->stream), stream->size_hint);
    if (!gathered) co_return std::unexpected(gathered.error());
    // This destroys the alternative that `stream` points to, so `stream` must not be used
    // afterwards. The body is now Bytes and takes the same branch below as a direct put.
    body = ContentBody::bytes(std::move(*gathered));
  }
  Record record = std::visit(
      [&](auto& value) -> Record {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, ContentBody::Bytes>) {
          // Must run before the move on the next line, since detection and the byte count both
          // read value.data.
          auto fields = bytes_fields(value.data, hint);
          auto bytes = std::make_shared<const std::string>(std::move(value.data));
          // Braced initialisers are evaluated left to right, so the MIME type is copied out of
          // `fields` before `fields` is moved.
          return {StoredBytes{std::move(bytes), fields.mime_type}, std::move(fields)};
        } else if constexpr (std::is_same_v<V, ContentBody::Url>) {
          auto fields = reference_fields(value.url, hint);
          return {std::move(value), std::move(fields)};
        } else if constexpr (std::is_same_v<V, ContentBody::LocalPath>) {
          // `name` owns the text that the view on the next line refers to, so it has to be a local
          // that outlives the call.
          auto name = utf8_file_name(value.path);
          auto fields = reference_fields(name ? std::optional<std::string_view>(*name) : std::nullopt, hint);
          return {std::move(value), std::move(fields)};
        } else if constexpr (std::is_same_v<V, ContentBody::ProviderFile>) {
          // A provider's file id gives detect() nothing to go on, so without a hint the kind is
          // Other.
          ContentMetadata fields{hint.kind_hint.value_or(llm::ContentKind::Other), hint.mime_type, hint.byte_size,
                                 hint.display_name};
          return {std::move(value), std::move(fields)};
        } else {
          // Never reached, but the visitor must compile and return a Record for every alternative
          // of the body.
          return {};  // streams were gathered above
        }
      },
      body.value);
  co_return insert(std::move(record));
}

llm::ContentHandle InMemoryContentStore::insert(Record record) {
  // Built before the record is moved into the map, and outside the lock because it touches no
  // shared state. The handle holds its own copies of the fields.
  llm::ContentHandle handle{mint_handle_id(), record.fields.kind, record.fields.mime_type, record.fields.byte_size,
                            record.fields.display_name};
  std::lock_guard lock(mutex_);
  records_.insert_or_assign(handle.id, std::move(record));
  return handle;
}

// Returns a copy rather than a pointer into the map, because another thread's remove() could
// destroy the entry as soon as the lock is released.
llm::LlmResult<InMemoryContentStore::Record> InMemoryContentStore::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto found = records_.find(id);
  if (found == records_.end())
    return std::unexpected(internal_error(fmt::format("{}: handle '{}' not found", kInMemoryStoreName, id)));
  return found->second;  // the bytes are shared, so the copy is cheap
}

asio::awaitable<llm::LlmResult<llm::ImageSource>> InMemoryContentStore::resolve(llm::ContentHandle handle) {
  auto record = find(handle.id);
  if (!record) co_return std::unexpected(record.error());
  co_return std::visit(
      [](const auto& value) -> llm::ImageSource {
        using V = std::decay_t<decltype(value)>;
        // Encoded afresh on each call and outside the lock. Base64 turns every 3 bytes into 4
        // characters, so 3 MB of content yields about 4 MB of text.
        if constexpr (std::is_same_v<V, StoredBytes>) return llm::ImageSource::base64(base64_encode(*value.bytes));
        else if constexpr (std::is_same_v<V, ContentBody::Url>) return llm::ImageSource::url(value.url);
        else if constexpr (std::is_same_v<V, ContentBody::LocalPath>)
          return llm::ImageSource::file(value.path.native());
        else return llm::ImageSource::provider_file(value.provider, value.id);
      },
      record->stored);
}

asio::awaitable<llm::LlmResult<std::string>> InMemoryContentStore::fetch_bytes(llm::ContentHandle handle) {
  auto record = find(handle.id);
  if (!record) co_return std::unexpected(record.error());
  // The stored string is const and may be shared with other copies of the record, so the caller
  // gets a full copy of its own.
  if (auto* bytes = std::get_if<StoredBytes>(&record->stored)) co_return std::string(*bytes->bytes);
  co_return std::unexpected(llm::TravikError::unsupported(
      "InMemoryContentStore::fetch_bytes only supports inline-bytes records; use a store that knows how to "
      "materialize URL / file / provider-file refs"));
}

asio::awaitable<llm::LlmResult<ContentMetadata>> InMemoryContentStore::metadata(llm::ContentHandle handle) {
  auto record = find(handle.id);
  if (!record) co_return std::unexpected(record.error());
  // Moves out of the local copy that find() returned; the stored record keeps its fields.
  co_return std::move(record->fields);
}

asio::awaitable<llm::LlmResult<void>> InMemoryContentStore::remove(llm::ContentHandle handle) {
  // Declared outside the inner block so that it outlives the guard, and freeing a large body does
  // not hold up other calls. If a reader still shares the bytes, they are freed when its copy
  // goes. For an unknown id it stays empty and the call still succeeds.
  Record dropped;
  {
    std::lock_guard lock(mutex_);
    auto found = records_.find(handle.id);
    if (found != records_.end()) {
      dropped = std::move(found->second);  // released after the lock
      records_.erase(found);
    }
  }
  co_return llm::LlmResult<void>();
}

}  // namespace travik::content::stores
