#pragma once
// CustomContentStore: a store whose every operation is a caller's callback, so an application (or the
// Python layer, through coroutine functions) can keep content anywhere. put, resolve and fetch_bytes are
// required; without fetch_stream, fetch_stream() yields fetch_bytes() as one chunk; without delete,
// remove() succeeds at once. The store adds nothing: it copies the handle, calls the callback once, awaits
// its result and returns it unchanged (no time-out, no retry, no check, no wrapping of errors).
//
// A callback is a copyable, type-erased callable that any thread may call, also concurrently. Each builder
// setter takes either an async callable (returning asio::awaitable<LlmResult<T>>) or a plain one
// (returning LlmResult<T>), which runs on the calling task.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "content/content_store.h"

namespace travik::content::stores {

template <class T, class... Args>
using ContentCallback = std::function<asio::awaitable<llm::LlmResult<T>>(Args...)>;

using PutCallback = ContentCallback<llm::ContentHandle, ContentBody, ContentHint>;
using ResolveCallback = ContentCallback<llm::ImageSource, llm::ContentHandle>;
using FetchBytesCallback = ContentCallback<std::string, llm::ContentHandle>;
using FetchStreamCallback = ContentCallback<ByteStream, llm::ContentHandle>;
using DeleteCallback = ContentCallback<void, llm::ContentHandle>;

namespace detail {
template <class R>
struct IsAwaitable : std::false_type {};
template <class T, class E>
struct IsAwaitable<asio::awaitable<T, E>> : std::true_type {};

// The async form of a callable: kept as it is, or a plain one wrapped into an awaitable.
template <class T, class... Args, class F>
ContentCallback<T, Args...> as_callback(F fn) {
  if constexpr (IsAwaitable<std::invoke_result_t<F&, Args...>>::value) {
    return ContentCallback<T, Args...>(std::move(fn));
  } else {
    auto shared = std::make_shared<F>(std::move(fn));
    return [shared](Args... args) -> asio::awaitable<llm::LlmResult<T>> { co_return (*shared)(std::move(args)...); };
  }
}
}  // namespace detail

class CustomContentStoreBuilder;

class CustomContentStore final : public ContentStore {
 public:
  static CustomContentStoreBuilder builder(std::string name);

  const std::string& name() const { return name_; }

  std::string debug_string() const override;  // CustomContentStore { name: "...", .. }
  asio::awaitable<llm::LlmResult<llm::ContentHandle>> put(ContentBody body, ContentHint hint) override;
  asio::awaitable<llm::LlmResult<llm::ImageSource>> resolve(llm::ContentHandle handle) override;
  asio::awaitable<llm::LlmResult<std::string>> fetch_bytes(llm::ContentHandle handle) override;
  asio::awaitable<llm::LlmResult<ByteStream>> fetch_stream(llm::ContentHandle handle) override;
  asio::awaitable<llm::LlmResult<void>> remove(llm::ContentHandle handle) override;

 private:
  friend class CustomContentStoreBuilder;
  CustomContentStore() = default;

  std::string name_;
  PutCallback put_;
  ResolveCallback resolve_;
  FetchBytesCallback fetch_bytes_;
  std::optional<FetchStreamCallback> fetch_stream_;
  std::optional<DeleteCallback> delete_;
};

class CustomContentStoreBuilder {
 public:
  explicit CustomContentStoreBuilder(std::string name) : name_(std::move(name)) {}

  // Each setter replaces an earlier callback of its kind.
  template <class F>
  CustomContentStoreBuilder& put(F fn) {
    put_ = detail::as_callback<llm::ContentHandle, ContentBody, ContentHint>(std::move(fn));
    return *this;
  }
  template <class F>
  CustomContentStoreBuilder& resolve(F fn) {
    resolve_ = detail::as_callback<llm::ImageSource, llm::ContentHandle>(std::move(fn));
    return *this;
  }
  template <class F>
  CustomContentStoreBuilder& fetch_bytes(F fn) {
    fetch_bytes_ = detail::as_callback<std::string, llm::ContentHandle>(std::move(fn));
    return *this;
  }
  template <class F>
  CustomContentStoreBuilder& fetch_stream(F fn) {
    fetch_stream_ = detail::as_callback<ByteStream, llm::ContentHandle>(std::move(fn));
    return *this;
  }
  template <class F>
  CustomContentStoreBuilder& delete_callback(F fn) {
    delete_ = detail::as_callback<void, llm::ContentHandle>(std::move(fn));
    return *this;
  }

  // The store (the callbacks move into it), or the first missing required callback, in this order: put,
  // resolve, fetch_bytes
  // (Request "CustomContentStore::builder: missing `put` callback" and its siblings).
  [[nodiscard]] llm::LlmResult<std::shared_ptr<CustomContentStore>> build();

 private:
  std::string name_;
  std::optional<PutCallback> put_;
  std::optional<ResolveCallback> resolve_;
  std::optional<FetchBytesCallback> fetch_bytes_;
  std::optional<FetchStreamCallback> fetch_stream_;
  std::optional<DeleteCallback> delete_;
};

}  // namespace travik::content::stores
