// Debug forms of the transport records and the fixed-item byte stream.
#include "net/http/http_types.h"

#include "base/debug_text.h"

#include <fmt/format.h>

#include <deque>

namespace travik::net::http {

namespace {

// A duration in the largest unit that fits: "60s", "1.5s", "500ms", "0ns".
std::string duration_text(std::chrono::milliseconds value) {
  auto ms = value.count();
  if (ms == 0) return "0ns";
  if (ms < 0) return fmt::format("-{}", duration_text(-value));
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  auto fraction = fmt::format("{:03}", ms % 1000);
  while (fraction.back() == '0') fraction.pop_back();
  return fmt::format("{}.{}s", ms / 1000, fraction);
}

std::string optional_duration(const std::optional<std::chrono::milliseconds>& value) {
  return value ? fmt::format("Some({})", duration_text(*value)) : std::string("None");
}

class ItemSource final : public ByteStream::Source {
 public:
  explicit ItemSource(std::vector<ChunkResult> items) : items_(items.begin(), items.end()) {}
  asio::awaitable<std::optional<ChunkResult>> next() override {
    if (items_.empty()) co_return std::nullopt;
    ChunkResult item = std::move(items_.front());
    items_.pop_front();
    if (!item) items_.clear();  // an error item ends the stream
    co_return std::optional<ChunkResult>(std::move(item));
  }
  std::optional<std::string> try_next() override {
    if (items_.empty() || !items_.front()) return std::nullopt;  // an error item is next()'s to hand out
    std::string chunk = std::move(*items_.front());
    items_.pop_front();
    return chunk;
  }

 private:
  std::deque<ChunkResult> items_;
};

}  // namespace

std::string HttpClientConfig::debug_string() const {
  return fmt::format("HttpClientConfig {{ request_timeout: {}, connect_timeout: {}, user_agent: {} }}",
                     optional_duration(request_timeout), optional_duration(connect_timeout),
                     debug_optional(user_agent));
}

const char* method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::GET: return "GET";
    case HttpMethod::POST: return "POST";
    case HttpMethod::PUT: return "PUT";
    case HttpMethod::DELETE: return "DELETE";
    case HttpMethod::PATCH: return "PATCH";
  }
  return "GET";
}

ByteStream ByteStream::from_items(std::vector<ChunkResult> items) {
  return ByteStream(std::make_unique<ItemSource>(std::move(items)));
}

asio::awaitable<std::optional<ChunkResult>> ByteStream::next() {
  if (!source_) co_return std::nullopt;
  auto item = co_await source_->next();
  if (!item || !*item) source_.reset();  // after the end or an error item, only the end follows
  co_return item;
}

}  // namespace travik::net::http
