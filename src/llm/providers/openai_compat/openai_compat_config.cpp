/*
 * Fills and checks the configuration of an OpenAI-compatible service and writes it onto requests.
 * An AuthMethod's kind decides the auth header: header_for turns it into a name and value, and
 * apply_auth puts that pair ahead of the configured extras. The two fault functions return a text
 * for a problem and nothing when there is none. Neither local_server_config nor apply_auth calls
 * them, so a caller holding outside values has to run them first.
 */
#include "llm/providers/openai_compat/openai_compat_config.h"

#include <fmt/format.h>

#include "base/debug_text.h"
#include "net/url/url_parts.h"

namespace travik::llm::providers {

namespace {

// RFC 9110 tchar.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool ends_header_line(std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it and a NUL would go unnoticed.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

std::optional<AuthMethod> AuthMethod::of_kind(Kind kind, std::optional<std::string> header_name) {
  switch (kind) {
    case Kind::Bearer: return bearer();
    case Kind::ApiKeyHeader:
      if (!header_name) return std::nullopt;
      return api_key_header(std::move(*header_name));
    case Kind::AzureApiKey: return azure_api_key();
    case Kind::KeyPrefix: return key_prefix();
  }
  return std::nullopt;
}

OpenAiCompatConfig local_server_config(LocalServer server, std::string model, std::optional<std::string> host,
                                       std::optional<std::uint16_t> port) {
  const bool ollama = server == LocalServer::Ollama;
  OpenAiCompatConfig config;
  config.default_model = std::move(model);
  config.base_url = fmt::format("http://{}:{}/v1", host.value_or("localhost"), port.value_or(ollama ? 11434 : 1234));
  config.provider_name = ollama ? "ollama" : "lm_studio";
  config.auth_method = AuthMethod::bearer();
  config.supports_model_listing = true;
  return config;
}

std::optional<std::string> local_server_host_fault(std::string_view host) {
  if (net::url::is_url_host(host)) return std::nullopt;
  return fmt::format("host must be a host name or an IP address (IPv6 in brackets), got {}", debug_quoted(host));
}

std::optional<std::string> header_fault(const OpenAiCompatConfig& config) {
  // Only this kind takes its header name from the configuration; the other kinds use names fixed
  // in header_for, so they need no token check.
  if (config.auth_method.kind() == AuthMethod::Kind::ApiKeyHeader && !is_token(config.auth_method.header_name())) {
    return fmt::format("api_key_header {} is not a valid HTTP header name",
                       debug_quoted(config.auth_method.header_name()));
  }
  if (ends_header_line(config.api_key)) return std::string("api_key must not contain CR, LF or NUL characters");
  // Entries are checked in list order and the first fault is returned, so later ones show up only
  // once it is corrected.
  for (const auto& [name, value] : config.extra_headers) {
    if (!is_token(name))
      return fmt::format("extra_headers name {} is not a valid HTTP header name", debug_quoted(name));
    if (ends_header_line(value)) {
      return fmt::format("extra_headers value of {} must not contain CR, LF or NUL characters", debug_quoted(name));
    }
  }
  return std::nullopt;
}

std::pair<std::string, std::string> AuthMethod::header_for(std::string_view key) const {
  switch (kind_) {
    case Kind::Bearer: return {"Authorization", "Bearer " + std::string(key)};
    case Kind::ApiKeyHeader: return {header_name_, std::string(key)};
    case Kind::AzureApiKey: return {"api-key", std::string(key)};
    case Kind::KeyPrefix: return {"Authorization", "Key " + std::string(key)};
  }
  return {};
}

net::http::HttpRequest apply_auth(const OpenAiCompatConfig& config, net::http::HttpRequest request) {
  request.headers.push_back(config.auth_method.header_for(config.api_key));
  request.headers.insert(request.headers.end(), config.extra_headers.begin(), config.extra_headers.end());
  request.query.insert(request.query.end(), config.query_params.begin(), config.query_params.end());
  return request;
}

}  // namespace travik::llm::providers
