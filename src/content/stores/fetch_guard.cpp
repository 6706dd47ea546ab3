/*
 * Decides whether a URL may be fetched, answering with a reason against it or with nothing when it
 * is allowed. refuse_fetch() checks the scheme, then judges a literal address directly or resolves
 * the host name and judges each address found. Judging has two steps: the raw bytes are sorted
 * into a scope, and reason() applies the policy to that scope. Nothing is kept between calls.
 */
#include "content/stores/fetch_guard_internal.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/runtime/runtime.h"

namespace travik::content::stores {
namespace {

enum class Scope { Public, Loopback, Private, LinkLocal, Unspecified };

// Expects four bytes in network order, so a[0] is the first number of the dotted form.
Scope scope_v4(const std::uint8_t* a) {
  if (a[0] == 127) return Scope::Loopback;
  if (a[0] == 0) return Scope::Unspecified;
  // The masks cut out ranges inside one octet. 172.20.x.x matches because 20 & 0xF0 is 16, while
  // 172.32.x.x gives 32 and does not; 100.64 to 100.127 is the shared carrier NAT range.
  if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
      (a[0] == 100 && (a[1] & 0xC0) == 64))
    return Scope::Private;
  if (a[0] == 169 && a[1] == 254) return Scope::LinkLocal;
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return Scope::Unspecified;
  return Scope::Public;
}

Scope scope_v6(const std::uint8_t* a) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static constexpr std::uint8_t kZero[16] = {};
  if (std::memcmp(a, kMappedPrefix, 12) == 0) return scope_v4(a + 12);
  // Only 15 bytes are compared, so the last one decides: ::1 is loopback, while :: and ::2 up to
  // ::ff are non-routable.
  if (std::memcmp(a, kZero, 15) == 0) return a[15] == 1 ? Scope::Loopback : Scope::Unspecified;
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return Scope::LinkLocal;
  // The mask drops the lowest bit, so first bytes 0xFC and 0xFD both match.
  if ((a[0] & 0xFE) == 0xFC) return Scope::Private;
  // NAT64 and 6to4 forms embed an IPv4 address that may be internal.
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xFF && a[3] == 0x9B) return scope_v4(a + 12);
  if (a[0] == 0x20 && a[1] == 0x02) return scope_v4(a + 2);
  return Scope::Public;
}

std::optional<std::string> reason(Scope scope, std::string_view address, FetchPolicy policy) {
  switch (scope) {
    case Scope::Public: return std::nullopt;
    case Scope::Loopback:
      // The policy lifts this scope alone; private and link-local addresses stay refused even for
      // loopback tests.
      if (policy.allow_loopback_http) return std::nullopt;
      return "the host resolves to the loopback address " + std::string(address);
    case Scope::Private: return "the host resolves to the private address " + std::string(address);
    case Scope::LinkLocal: return "the host resolves to the link-local address " + std::string(address);
    case Scope::Unspecified: return "the host resolves to the non-routable address " + std::string(address);
  }
  return std::nullopt;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The scheme and the host of an absolute URL (brackets of an IPv6 literal removed); none when it has no
// "scheme://" or no host.
std::optional<std::pair<std::string, std::string>> scheme_and_host(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  // The path, query and fragment are cut off first, so an '@' or ':' inside them cannot be
  // mistaken for part of the authority.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  // Brackets are handled before the port because an IPv6 literal contains colons itself:
  // "[::1]:8080" yields "::1".
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return std::make_pair(std::move(scheme), std::string(host));
}

// Every address the host resolves to, as text; an error text when it does not resolve.
std::pair<std::vector<std::string>, std::string> resolve_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo() may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return {{}, ::gai_strerror(rc)};
  std::vector<std::string> addresses;
  for (auto* entry = found; entry; entry = entry->ai_next) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    const void* raw = entry->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr);
    if (::inet_ntop(entry->ai_family, raw, text.data(), text.size())) addresses.emplace_back(text.data());
  }
  ::freeaddrinfo(found);
  return {std::move(addresses), {}};
}

}  // namespace

std::optional<std::string> refuse_address(std::string_view address, FetchPolicy policy) {
  // inet_pton() needs a terminated string, which a string_view does not promise.
  std::string text(address);
  std::uint8_t bytes[16];
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return reason(scope_v4(bytes), address, policy);
  if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) return reason(scope_v6(bytes), address, policy);
  return "'" + text + "' is not an IP address";
}

asio::awaitable<std::optional<std::string>> refuse_fetch(std::string url, FetchPolicy policy) {
  auto parts = scheme_and_host(url);
  if (!parts) co_return "not an absolute URL with a host";
  const std::string& scheme = parts->first;
  const std::string& host = parts->second;
  if (scheme != "https" && !(policy.allow_loopback_http && scheme == "http"))
    co_return "only https URLs are fetched, not " + scheme;
  std::uint8_t bytes[16];
  if (::inet_pton(AF_INET, host.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, host.c_str(), bytes) == 1)
    co_return refuse_address(host, policy);
  auto resolve = [&host] { return resolve_host(host); };  // a named local: see store_support_internal.h
  // getaddrinfo() can block for long, so it runs off the calling task. The lambda's reference to
  // `host` holds because `parts` stays in this coroutine's frame.
  auto [addresses, failure] = co_await runtime::run_blocking(resolve);
  if (!failure.empty()) co_return "the host '" + host + "' does not resolve: " + failure;
  if (addresses.empty()) co_return "the host '" + host + "' has no address";
  for (const auto& address : addresses)
    if (auto refused = refuse_address(address, policy)) co_return refused;
  co_return std::nullopt;
}

}  // namespace travik::content::stores
