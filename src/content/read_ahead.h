#pragma once
// ReadAhead: a byte stream read ahead of its consumer. A detached task moves the stream's items into a
// buffer of `capacity`, so a slow consumer holds the producer back and a fast one finds chunks at hand.
// Several tasks may pull at once; the end or the first error item ends it, and every later pull finds
// the end. Dropping the last copy stops the task at its next hand-over, which drops the stream.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

#include "content/content_store.h"

namespace travik::content {

class ReadAhead {
 public:
  using Item = llm::LlmResult<ContentChunk>;
  static constexpr std::size_t kDefaultCapacity = 4;

  explicit ReadAhead(ByteStream stream, std::size_t capacity = kDefaultCapacity);

  // The next item, or std::nullopt at the end and for ever after. The pull keeps the buffer alive while it
  // waits, even when every copy is dropped meanwhile.
  asio::awaitable<std::optional<Item>> next() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace travik::content
