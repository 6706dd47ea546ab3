/*
 * Builds chat calls to one Azure OpenAI deployment and hands them to the shared OpenAI chat code.
 * create() settles the key, checks the names and fixes the URL once; later calls only read these
 * members. Each call pairs a ChatCall, which describes it for errors and logging, with a request
 * made from keyed_post() and a body in the Azure dialect.
 */
#include "llm/providers/azure/azure_provider.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/debug_text.h"
#include "llm/providers/common/api_key.h"
#include "llm/providers/common/provider_client_internal.h"
#include "llm/providers/openai/openai_chat_body.h"
#include "llm/providers/openai/openai_chat_call_internal.h"
#include "llm/stream_chunk.h"
#include "net/url/percent.h"
#include "net/url/redacted_url.h"
#include "net/url/url_parts.h"

namespace travik::llm::providers {
namespace {

constexpr std::string_view kAzureProvider = "azure";
constexpr std::string_view kAzureTarget = "travik_llm::providers::azure";

}  // namespace

LlmResult<std::shared_ptr<AzureOpenAiProvider>> AzureOpenAiProvider::create(AzureOptions options) {
  // The key is resolved first, so a missing key is reported before a bad resource or deployment
  // name.
  auto key = resolve_api_key(kAzureProvider, ProviderOptions{.api_key = std::move(options.api_key)});
  if (!key) return std::unexpected(key.error());

  std::string origin;
  if (options.base_url) {
    origin = std::move(*options.base_url);
  } else if (net::url::is_host_label(options.resource_name)) {
    origin = fmt::format("https://{}.{}", options.resource_name, kServiceDomain);
  } else {
    return std::unexpected(
        TravikError::validation(fmt::format("azure resource name {} is not a host name label (letters, digits and '-')",
                                            debug_quoted(options.resource_name)),
                                options.resource_name));
  }
  // Percent-encoding leaves dots alone, so ".." would survive it and could be resolved as a step
  // up the path.
  if (net::url::is_dot_segment(options.deployment_name)) {
    return std::unexpected(TravikError::validation(
        fmt::format("azure deployment name {} is a dot segment of a path", debug_quoted(options.deployment_name)),
        options.deployment_name));
  }

  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  auto provider = std::shared_ptr<AzureOpenAiProvider>(new AzureOpenAiProvider());
  provider->client_ = new_provider_client();
  provider->api_key_ = std::move(*key);
  provider->resource_name_ = std::move(options.resource_name);
  provider->deployment_name_ = std::move(options.deployment_name);
  provider->api_version_ = options.api_version ? std::move(*options.api_version) : std::string(kDefaultApiVersion);
  // Uses the provider's members because the option strings have been moved from by now. A
  // deployment "a/b" becomes a%2Fb and stays one path segment.
  provider->url_ = net::url::url_with_path(origin, fmt::format("/openai/deployments/{}/chat/completions?api-version={}",
                                                               net::url::percent_encode(provider->deployment_name_),
                                                               net::url::percent_encode(provider->api_version_)));
  return provider;
}

// The copy takes the key, names and URL as they are; this provider keeps its own policy, so calls
// already using it are unaffected.
std::shared_ptr<AzureOpenAiProvider> AzureOpenAiProvider::with_retry_config(retry::RetryConfig config) const {
  auto copy = std::shared_ptr<AzureOpenAiProvider>(new AzureOpenAiProvider(*this));
  copy->retry_config_ = std::make_shared<const retry::RetryConfig>(config);
  return copy;
}

net::http::HttpRequest AzureOpenAiProvider::keyed_post() const {
  net::http::HttpRequest request;
  request.method = net::http::HttpMethod::POST;
  request.url = url_;
  // The key alone, with no scheme word, and no Authorization header beside it.
  request.headers.emplace_back("api-key", api_key_);
  return request;
}

LlmResult<net::http::HttpRequest> AzureOpenAiProvider::endpoint_url(const Json& body) const {
  return keyed_post().json(body);
}

LlmResult<net::http::HttpRequest> AzureOpenAiProvider::chat_request(const CompletionRequest& request,
                                                                    bool stream) const {
  return keyed_post().json_text(chat_body_text(deployment_name_, request, stream, ChatDialect::Azure));
}

Json AzureOpenAiProvider::build_chat_body(const CompletionRequest& request, bool stream) const {
  return providers::build_chat_body(deployment_name_, request, stream, ChatDialect::Azure);
}

// A model named in the request only labels the call; the address stays url_, so the deployment
// answers whatever the label says.
openai_chat::ChatCall AzureOpenAiProvider::chat_call(const CompletionRequest& request,
                                                     std::string_view debug_message) const {
  return {client_,       kAzureProvider,
          kAzureTarget,  request.model.value_or(deployment_name_),
          url_,          openai_format::ChatProviderKind::Azure,
          debug_message, diag::field("deployment", deployment_name_),
          api_key_};
}

// Handed out as they are, as OpenAiProvider's are: the operation owns all it needs.
asio::awaitable<LlmResult<CompletionResponse>> AzureOpenAiProvider::complete(CompletionRequest request) {
  // The body is built here, before the operation is awaited. A failure to build it is passed along
  // as the LlmResult argument, not returned from this function.
  return openai_chat::complete_chat(chat_call(request, "Azure OpenAI completion request"),
                                    chat_request(request, false));
}

asio::awaitable<LlmResult<CompletionStream>> AzureOpenAiProvider::stream(CompletionRequest request) {
  return openai_chat::open_chat_stream(chat_call(request, "Azure OpenAI streaming request"),
                                       chat_request(request, true));
}

}  // namespace travik::llm::providers
