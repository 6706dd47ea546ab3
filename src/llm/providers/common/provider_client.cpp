#include <cstdlib>

#include "llm/providers/common/provider_client_internal.h"

namespace travik::llm::providers {

std::shared_ptr<net::http::DefaultHttpClient> new_provider_client() {
  auto client = net::http::DefaultHttpClient::with_config(net::http::HttpClientConfig{});
  if (!client) std::abort();  // unreachable: the default configuration has no user agent to refuse
  return std::move(*client);
}

}  // namespace travik::llm::providers
