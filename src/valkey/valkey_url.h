#pragma once
// Valkey/Redis connection URLs: "redis://" and "valkey://" for TCP (user, password, host, port, the
// database number as the path), "redis+unix://", "valkey+unix://" and "unix://" for a local socket (the
// database, user and password as the query keys db, user and pass). TLS schemes are refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace travik::valkey {

struct ValkeyAddress {
  std::string host;  // TCP; empty for a socket
  std::uint16_t port = 6379;
  std::string socket_path;  // local socket; empty for TCP
  std::int64_t database = 0;
  std::optional<std::string> user;
  std::optional<std::string> password;
};

// The error text is the client's: "Redis URL did not parse", "URL provided is not a redis URL",
// "Missing hostname", "Invalid database number", "can't connect with TLS, the feature is not enabled".
[[nodiscard]] Result<ValkeyAddress, std::string> parse_valkey_url(std::string_view url);

}  // namespace travik::valkey
