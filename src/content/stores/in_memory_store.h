#pragma once
// InMemoryContentStore: the default store, for ephemeral and test workloads. Every put is a record in a
// map keyed by a fresh "travik_" id; bytes and gathered streams are kept inline (shared, immutable, so
// lookups copy a pointer, not the content), URLs, local paths and provider files only as references that
// resolve() hands back and fetch_bytes() refuses. Forgets everything when it goes.
//
// Errors: an unknown id fails resolve, fetch_bytes and metadata with "internal: InMemoryContentStore:
// handle '{id}' not found"; fetch_bytes of a reference record is Unsupported; a stream's error item fails
// put unchanged and stores nothing. remove() never fails. Thread-safe: one mutex, held only for the map
// access.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include "content/content_store.h"

namespace travik::content::stores {

class InMemoryContentStore final : public ContentStore {
 public:
  std::string debug_string() const override;
  asio::awaitable<llm::LlmResult<llm::ContentHandle>> put(ContentBody body, ContentHint hint) override;
  asio::awaitable<llm::LlmResult<llm::ImageSource>> resolve(llm::ContentHandle handle) override;
  asio::awaitable<llm::LlmResult<std::string>> fetch_bytes(llm::ContentHandle handle) override;
  asio::awaitable<llm::LlmResult<ContentMetadata>> metadata(llm::ContentHandle handle) override;
  asio::awaitable<llm::LlmResult<void>> remove(llm::ContentHandle handle) override;

 private:
  struct StoredBytes {
    std::shared_ptr<const std::string> bytes;
    std::optional<std::string> mime;
  };
  using Stored = std::variant<StoredBytes, ContentBody::Url, ContentBody::LocalPath, ContentBody::ProviderFile>;
  struct Record {
    Stored stored;
    ContentMetadata fields;
  };

  [[nodiscard]] llm::LlmResult<Record> find(const std::string& id) const;
  llm::ContentHandle insert(Record record);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Record> records_;
};

}  // namespace travik::content::stores
