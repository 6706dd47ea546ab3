/*
 * Turns a set of caller callbacks into a content store. The builder gathers them in optionals,
 * build() moves them into a new store, and each operation then forwards its arguments to one
 * callback and awaits the result. Only streaming and removal have a fallback, chosen at call time.
 */
#include "content/stores/custom_store.h"

#include "base/debug_text.h"

namespace travik::content::stores {

CustomContentStoreBuilder CustomContentStore::builder(std::string name) {
  return CustomContentStoreBuilder(std::move(name));
}

llm::LlmResult<std::shared_ptr<CustomContentStore>> CustomContentStoreBuilder::build() {
  // All three checks run before the first move, so a refused builder keeps its callbacks and can
  // be completed and built again. A successful build empties it, so one builder serves for one
  // store.
  if (!put_) return std::unexpected(llm::TravikError::request("CustomContentStore::builder: missing `put` callback"));
  if (!resolve_)
    return std::unexpected(llm::TravikError::request("CustomContentStore::builder: missing `resolve` callback"));
  if (!fetch_bytes_)
    return std::unexpected(llm::TravikError::request("CustomContentStore::builder: missing `fetch_bytes` callback"));
  // The constructor is private and open only to the builder as a friend; std::make_shared could
  // not call it.
  std::shared_ptr<CustomContentStore> store(new CustomContentStore());
  store->name_ = std::move(name_);
  store->put_ = std::move(*put_);
  store->resolve_ = std::move(*resolve_);
  store->fetch_bytes_ = std::move(*fetch_bytes_);
  // These two move as whole optionals, so an unset one stays empty and selects the fallback.
  store->fetch_stream_ = std::move(fetch_stream_);
  store->delete_ = std::move(delete_);
  return store;
}

std::string CustomContentStore::debug_string() const {
  return "CustomContentStore { name: " + debug_quoted(name_) + ", .. }";
}

asio::awaitable<llm::LlmResult<llm::ContentHandle>> CustomContentStore::put(ContentBody body, ContentHint hint) {
  co_return co_await put_(std::move(body), std::move(hint));
}

asio::awaitable<llm::LlmResult<llm::ImageSource>> CustomContentStore::resolve(llm::ContentHandle handle) {
  co_return co_await resolve_(std::move(handle));
}

asio::awaitable<llm::LlmResult<std::string>> CustomContentStore::fetch_bytes(llm::ContentHandle handle) {
  co_return co_await fetch_bytes_(std::move(handle));
}

asio::awaitable<llm::LlmResult<ByteStream>> CustomContentStore::fetch_stream(llm::ContentHandle handle) {
  if (fetch_stream_) co_return co_await (*fetch_stream_)(std::move(handle));
  // The qualified name bypasses virtual dispatch; a plain fetch_stream() call would re-enter this
  // override endlessly.
  co_return co_await ContentStore::fetch_stream(std::move(handle));
}

asio::awaitable<llm::LlmResult<void>> CustomContentStore::remove(llm::ContentHandle handle) {
  if (delete_) co_return co_await (*delete_)(std::move(handle));
  co_return llm::LlmResult<void>();
}

}  // namespace travik::content::stores
