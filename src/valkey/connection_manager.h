#pragma once
// One long-lived connection to a Valkey/Redis server shared by every task that holds the manager. The
// first connection is made eagerly by connect(), with a few attempts; afterwards a request that meets a
// broken connection fails, the connection is dropped, and the next request opens a new one. Requests
// from concurrent tasks take turns on the one connection, so replies always match their commands. A child
// forked after the manager was used opens a connection of its own on its first request: the parent's is
// neither read nor written there.
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "valkey/resp.h"
#include "valkey/valkey_url.h"

namespace travik::valkey {

class ValkeyConnection;

struct ConnectionSettings {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds response_timeout{30000};
  int first_connect_attempts = 3;
  std::chrono::milliseconds first_retry_delay{100};  // doubled after each failed first attempt
};

class ConnectionManager {
 public:
  ~ConnectionManager();

  // Connects before returning. Error texts are the connection's ("Connection refused", ...).
  static asio::awaitable<Result<std::shared_ptr<ConnectionManager>, std::string>> connect(
      ValkeyAddress address, ConnectionSettings settings = {});

  // One reply per command, in order; error replies come back as values for the caller to judge. A
  // failure of the connection itself (I/O, timeout, cancellation mid-exchange) drops the connection.
  // Holders call this through their own shared_ptr, which keeps the manager alive while it runs.
  asio::awaitable<Result<std::vector<RespValue>, std::string>> request(std::vector<Command> commands);

 private:
  struct Session;
  ConnectionManager(ValkeyAddress address, ConnectionSettings settings);

  // This process's turns and connection, made anew in a forked child.
  Session& session();
  Session& renew_session();

  ValkeyAddress address_;
  ConnectionSettings settings_;
  std::atomic<Session*> session_;
};

}  // namespace travik::valkey
