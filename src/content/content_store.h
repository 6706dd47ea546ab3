#pragma once
// The ContentStore interface every store implements, and the records that pass through it: the body put
// into a store, the hints that come with it, the metadata a handle carries, and the byte stream that a
// streamed body or a streamed fetch is made of. Providers, tools and the Python layer hold a store as a
// std::shared_ptr<ContentStore> and call it from any thread; every store is safe for concurrent use.
//
// Errors (TravikError): Unsupported when a store cannot do an operation for that content (nothing
// changes); Request for a failed file-system or network step, and "internal: {}" for a handle id the
// store does not know; the remote stores add the service's status errors (see each store's header).
// Every message a store builds begins with its type name.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "llm/async_stream.h"
#include "llm/error.h"
#include "llm/media_source.h"
#include "llm/provider_id.h"

namespace travik::content {

// One chunk of content bytes. Items are moved, never copied, along a stream.
using ContentChunk = std::string;

// An owned stream of chunks, each a chunk of bytes or an error; it ends when next() gives nothing. A
// store's own streams end after their first error item. Dropping a stream early releases whatever feeds
// it (an open file, a transfer).
using ByteStream = llm::AsyncStream<llm::LlmResult<ContentChunk>>;

// What put() is asked to store; moved into the store.
struct ContentBody {
  struct Bytes {
    std::string data;
  };
  struct Url {
    std::string url;
  };
  struct LocalPath {
    std::filesystem::path path;
  };
  struct ProviderFile {
    llm::ProviderId provider = llm::ProviderId::OpenAi;
    std::string id;
  };
  struct Stream {
    ByteStream stream;
    // The expected total size. Advisory: stores use it only to pre-size a buffer, never beyond
    // kMaxPreallocation, and never compare it with what arrives.
    std::optional<std::uint64_t> size_hint;
  };
  // Variant order is the contract ("bytes", "url", "local_path", "provider_file", "stream").
  using Value = std::variant<Bytes, Url, LocalPath, ProviderFile, Stream>;

  Value value;

  static ContentBody bytes(std::string data) { return {Bytes{std::move(data)}}; }
  static ContentBody url(std::string url) { return {Url{std::move(url)}}; }
  static ContentBody local_path(std::filesystem::path path) { return {LocalPath{std::move(path)}}; }
  static ContentBody provider_file(llm::ProviderId provider, std::string id) {
    return {ProviderFile{provider, std::move(id)}};
  }
  static ContentBody stream(ByteStream stream, std::optional<std::uint64_t> size_hint = {}) {
    return {Stream{std::move(stream), size_hint}};
  }
};

// The tag of a body variant: "bytes", "url", "local_path", "provider_file", "stream".
std::string_view content_body_tag(const ContentBody& body);

// The most any store reserves up front from a size hint; larger content still arrives, the buffer grows.
inline constexpr std::uint64_t kMaxPreallocation = std::uint64_t{64} << 20;

// Optional facts supplied with put(); every field absent by default.
struct ContentHint {
  std::optional<std::string> mime_type;
  std::optional<llm::ContentKind> kind_hint;
  std::optional<std::string> display_name;
  std::optional<std::uint64_t> byte_size;

  // Written as an object of the hints given, in member order; absent ones left out.
  static const json::RecordSpec& json_spec();
};

// The fields of a handle, without its id.
struct ContentMetadata {
  llm::ContentKind kind = llm::ContentKind::Other;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> byte_size;
  std::optional<std::string> display_name;

  // Written as an object of every member, in member order, null when unknown.
  static const json::RecordSpec& json_spec();

  friend bool operator==(const ContentMetadata&, const ContentMetadata&) = default;
};

class ContentStore {
 public:
  virtual ~ContentStore() = default;

  // The store as a debug record: its type name and its settings; never a secret.
  virtual std::string debug_string() const = 0;

  // Stores the content and issues a handle for it.
  virtual asio::awaitable<llm::LlmResult<llm::ContentHandle>> put(ContentBody body, ContentHint hint) = 0;
  // A media source a provider request can carry.
  virtual asio::awaitable<llm::LlmResult<llm::ImageSource>> resolve(llm::ContentHandle handle) = 0;
  // The whole content in memory. Stores that hold only a reference may refuse (Unsupported).
  virtual asio::awaitable<llm::LlmResult<std::string>> fetch_bytes(llm::ContentHandle handle) = 0;
  // Default: awaits resolve() (its error unchanged), then reports the handle's own fields.
  virtual asio::awaitable<llm::LlmResult<ContentMetadata>> metadata(llm::ContentHandle handle);
  // Default: fetch_bytes() (its error unchanged) as a stream of exactly one chunk, empty content included.
  virtual asio::awaitable<llm::LlmResult<ByteStream>> fetch_stream(llm::ContentHandle handle);
  // The store's delete: releases the content (index stores forget it, provider stores delete the file).
  virtual asio::awaitable<llm::LlmResult<void>> remove(llm::ContentHandle handle) = 0;
};

// A fresh id: "travik_" and the first 16 lower-case hex digits of a random version-4 UUID (23 characters,
// "4" at position 20). Ids carry 60 random bits; no store compares a new id with those it issued.
std::string mint_handle_id();

// A stream that yields `bytes` as one chunk, then ends.
ByteStream single_chunk_stream(std::string bytes);

// The metadata a handle carries.
ContentMetadata metadata_of(const llm::ContentHandle& handle);

// A handle's debug text: "ContentHandle(id='f', kind=image, mime_type=Some(\"image/png\"), byte_size=None,
// display_name=None)", the id as it is, the optional members in the shared debug form.
std::string handle_debug_text(const llm::ContentHandle& handle);

// The request-failed error "internal: {detail}" for unknown handle ids.
llm::TravikError internal_error(std::string_view detail);

}  // namespace travik::content
