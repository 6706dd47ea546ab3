#pragma once
// UpstashBackend: the Valkey backend's keys and commands over Upstash's REST interface. Each command is
// a JSON array of strings POSTed to the REST URL; the writes of put and delete go together to
// "{url}/pipeline". The token travels only in the Authorization header, and a plain-http URL is refused
// unless its host is loopback, so the token never crosses a network in clear.
#include <memory>
#include <string>
#include <vector>

#include "base/json/fwd.h"
#include "memory/memory_backend.h"
#include "net/http/http_client.h"

namespace travik::memory::valkey {

class UpstashBackend final : public MemoryBackend {
 public:
  // Trailing "/" are removed from the URL. Fails only for a URL that is not https (or http to a loopback
  // host). `client` none: the built-in client (60 s per request, 10 s to connect).
  [[nodiscard]] static Result<std::shared_ptr<UpstashBackend>, std::string> create(
      std::string rest_url, std::string rest_token, std::optional<std::string> prefix = std::nullopt,
      std::shared_ptr<net::http::HttpClient> client = nullptr);

  asio::awaitable<Result<void, MemoryError>> put(StoredEntry entry) override;
  asio::awaitable<Result<std::optional<StoredEntry>, MemoryError>> get(std::string id) override;
  asio::awaitable<Result<bool, MemoryError>> remove(std::string id) override;
  asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> list() override;
  asio::awaitable<Result<std::uint64_t, MemoryError>> len() override;
  asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> search_by_bands(std::vector<std::string> bands,
                                                                                 std::uint64_t limit) override;

  using Command = std::vector<std::string>;
  // The reply's result, or the error of the exchange.
  asio::awaitable<Result<Json, MemoryError>> command(Command command) const;
  // Fails with the first reply that carries an error.
  asio::awaitable<Result<void, MemoryError>> pipeline(std::vector<Command> commands) const;

  const std::string& rest_url() const { return rest_url_; }
  const std::string& prefix() const { return prefix_; }

  UpstashBackend(std::string rest_url, std::string rest_token, std::string prefix,
                 std::shared_ptr<net::http::HttpClient> client);

 private:
  asio::awaitable<Result<std::string, MemoryError>> post(std::string url, std::string body) const;
  asio::awaitable<Result<std::optional<StoredEntry>, MemoryError>> read_entry(const std::string& id) const;
  asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> fetch(const std::vector<std::string>& ids) const;

  std::string rest_url_;
  std::string rest_token_;
  std::string prefix_;
  std::shared_ptr<net::http::HttpClient> client_;
};

// Conversions of reply results, with the backend's error texts.
[[nodiscard]] Result<std::vector<std::string>, MemoryError> result_to_strings(const Json& result);
[[nodiscard]] Result<std::vector<std::optional<std::string>>, MemoryError> result_to_optional_strings(
    const Json& result);

}  // namespace travik::memory::valkey
