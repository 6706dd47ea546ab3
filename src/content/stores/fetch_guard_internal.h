#pragma once
// The check a store makes before it fetches a URL that came in a handle (and so possibly from outside
// input): https only, and a host whose every address is public, so a handle cannot make the process
// reach loopback, private or link-local addresses (cloud metadata services, the intranet).

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace travik::content::stores {

struct FetchPolicy {
  // Only for tests against a loopback mock: also allows http and loopback addresses (never private or
  // link-local ones). Nothing outside test code sets it.
  bool allow_loopback_http = false;
};

// Why the URL may not be fetched, or nothing when it may. Resolves the host name on the blocking pool.
asio::awaitable<std::optional<std::string>> refuse_fetch(std::string url, FetchPolicy policy);

// The same reason for one literal address (IPv4 or IPv6 text without brackets); nothing for a public one.
std::optional<std::string> refuse_address(std::string_view address, FetchPolicy policy);

}  // namespace travik::content::stores
