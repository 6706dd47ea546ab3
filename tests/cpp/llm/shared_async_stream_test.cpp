// A stream several callers pull from: pulls served one at a time in arrival order, closed by its first error.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <string>
#include <vector>

#include "base/result.h"
#include "llm/shared_async_stream.h"

namespace travik::llm {
namespace {

using Item = Result<int, std::string>;

std::string describe(const std::optional<Item>& item) {
  if (!item) return "end";
  return *item ? std::to_string(**item) : "error " + item->error();
}

TEST(SharedAsyncStream, PullsInArrivalOrderAndAnErrorCloses) {
  asio::io_context io;
  SharedAsyncStream<Item> shared(AsyncStream<Item>::from_items({1, 2, fail(std::string("boom")), 4}));
  std::vector<std::string> seen;
  for (int k = 0; k < 5; ++k) {
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { seen.push_back(describe(co_await shared.pull())); }, asio::detached);
  }
  io.run();
  // The item after the error is never read: the error closed the stream.
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "error boom", "end", "end"}));
}

}  // namespace
}  // namespace travik::llm
