/*
 * Puts a provider's credentials and fixed extras on an outgoing request: apply_auth asks the
 * configured AuthMethod for one header pair, appends it, then appends the configured headers and
 * query parameters.
 */
#include "llm/providers/openai_compat_config.h"

namespace travik::llm::providers {

std::pair<std::string, std::string> AuthMethod::header_for(std::string_view key) const {
  switch (kind_) {
    case Kind::Bearer: return {"Authorization", "Bearer " + std::string(key)};
    case Kind::ApiKeyHeader: return {header_name_, std::string(key)};
    case Kind::AzureApiKey: return {"api-key", std::string(key)};
    case Kind::KeyPrefix: return {"Authorization", "Key " + std::string(key)};
  }
  return {};
}

http::HttpRequest apply_auth(const OpenAiCompatConfig& config, http::HttpRequest request) {
  // Entries are appended, not replaced, so an extra header with the same name becomes a second
  // entry after this one.
  request.headers.push_back(config.auth_method.header_for(config.api_key));
  request.headers.insert(request.headers.end(), config.extra_headers.begin(), config.extra_headers.end());
  request.query.insert(request.query.end(), config.query_params.begin(), config.query_params.end());
  return request;
}

}  // namespace travik::llm::providers
