#pragma once
// One connection to a Valkey/Redis server, opened for one backend operation and dropped after it. The
// connect (resolve, connect, AUTH, SELECT) is bounded by one limit, each request by another. A request
// is one write of pipelined commands and the read of exactly one reply per command.
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "valkey/resp.h"
#include "valkey/valkey_url.h"

namespace travik::valkey {

class ValkeyConnection {
 public:
  ~ValkeyConnection();

  // Error texts are the system's descriptions ("Connection refused", "connection timed out", ...).
  static asio::awaitable<Result<std::unique_ptr<ValkeyConnection>, std::string>> open(
      const ValkeyAddress& address, std::chrono::milliseconds connect_timeout,
      std::chrono::milliseconds response_timeout);

  // One reply per command, in order. Error replies are returned as values; the caller judges them.
  asio::awaitable<Result<std::vector<RespValue>, std::string>> request(const std::vector<Command>& commands);

  // In a forked child, on a connection the parent opened: closes this process's copy of the descriptor with
  // close() alone, so nothing is written to the socket nor unwatched in the parent's reactor. The object must
  // then be left as it is, never used nor destroyed.
  void close_inherited_socket() noexcept;

 private:
  struct Socket;
  explicit ValkeyConnection(std::unique_ptr<Socket> socket, std::chrono::milliseconds response_timeout);
  asio::awaitable<Result<std::vector<RespValue>, std::string>> exchange(std::string bytes, std::size_t replies);

  std::unique_ptr<Socket> socket_;
  std::chrono::milliseconds response_timeout_;
  RespReader reader_;
};

}  // namespace travik::valkey
