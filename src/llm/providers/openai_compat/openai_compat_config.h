#pragma once
// The configuration of an OpenAI-compatible service (where it lives, its key and how the key travels,
// static headers and query parameters, the default model) and apply_auth, which puts it on a request.
// Shared by the compatible chat provider, its embedding model and the presets. Plain values: nothing is
// validated here; a header or key that cannot travel fails when the request is sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/http/http_types.h"

namespace travik::llm::providers {

// How the key travels. The header name exists only for ApiKeyHeader, so only that kind can carry one.
class AuthMethod {
 public:
  enum class Kind { Bearer, ApiKeyHeader, AzureApiKey, KeyPrefix };

  AuthMethod() = default;  // Bearer
  static AuthMethod bearer() { return AuthMethod(Kind::Bearer, {}); }
  static AuthMethod api_key_header(std::string header_name) {
    return AuthMethod(Kind::ApiKeyHeader, std::move(header_name));
  }
  static AuthMethod azure_api_key() { return AuthMethod(Kind::AzureApiKey, {}); }
  static AuthMethod key_prefix() { return AuthMethod(Kind::KeyPrefix, {}); }
  // The method of `kind`, the header name used only by ApiKeyHeader, which without one has none.
  static std::optional<AuthMethod> of_kind(Kind kind, std::optional<std::string> header_name);

  Kind kind() const { return kind_; }
  // The ApiKeyHeader's header name; empty for every other kind.
  const std::string& header_name() const { return header_name_; }

  // The header that carries `key`: ("Authorization", "Bearer {key}"), (header name, key),
  // ("api-key", key) or ("Authorization", "Key {key}"). An empty key still gives the header.
  std::pair<std::string, std::string> header_for(std::string_view key) const;

  bool operator==(const AuthMethod&) const = default;

 private:
  AuthMethod(Kind kind, std::string header_name) : kind_(kind), header_name_(std::move(header_name)) {}

  Kind kind_ = Kind::Bearer;
  std::string header_name_;
};

struct OpenAiCompatConfig {
  std::string provider_name;  // carried by spans and HTTP errors; not looked up anywhere
  // Endpoint paths are appended by plain concatenation, so a trailing "/" doubles in the URL.
  std::string base_url;
  std::string api_key;  // sent unchanged, may be empty; never read from the environment here
  std::string default_model;
  AuthMethod auth_method;
  net::http::HeaderPairs extra_headers;  // sent on every request, after the auth header
  net::http::HeaderPairs query_params;   // added to every request's query
  bool supports_model_listing = false;   // carried only; no listing request exists

  bool operator==(const OpenAiCompatConfig&) const = default;
};

// The local servers with an OpenAI-compatible chat endpoint.
enum class LocalServer { Ollama, LmStudio };

// A local server's configuration: named "ollama" or "lm_studio", no key, Bearer authentication, model listing
// on, chat at http://{host}:{port}/v1 with host "localhost" and the server's customary port (11434, 1234) by
// default.
[[nodiscard]] OpenAiCompatConfig local_server_config(LocalServer server, std::string model,
                                                     std::optional<std::string> host,
                                                     std::optional<std::uint16_t> port);

// Why `host` cannot be a local server's host (it must be a host name or an IP address, IPv6 in brackets), or
// none: a host from outside is refused before any URL is made of it.
[[nodiscard]] std::optional<std::string> local_server_host_fault(std::string_view host);

// Why the key or a header of `config` cannot travel in a request head, for callers that take a configuration
// from outside and refuse it at once: the auth header's name (ApiKeyHeader) or an extra header's name that
// is not an HTTP token, or a key or extra header value holding CR, LF or NUL (which would end the header
// line). None when everything can be sent. Texts never hold the key or a header's value.
[[nodiscard]] std::optional<std::string> header_fault(const OpenAiCompatConfig& config);

// Appends, in this order, the auth header, each extra header and each query parameter; nothing already on
// the request is replaced, so an extra "Authorization" is sent beside the auth one. Callers attach the
// JSON body first, so "Content-Type" precedes the auth header on the wire. Method, URL and body are kept.
[[nodiscard]] net::http::HttpRequest apply_auth(const OpenAiCompatConfig& config, net::http::HttpRequest request);

}  // namespace travik::llm::providers
