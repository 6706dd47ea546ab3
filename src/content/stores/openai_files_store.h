#pragma once
// OpenAiFilesStore: content kept in the OpenAI Files service. put() uploads a multipart form (a "purpose"
// part and a "file" part) and the handle's id is the service's file id, so any store of the same account
// resolves, fetches and deletes any handle; resolve() never contacts the service. No local state: any
// number of operations may share one store.
//
// Errors: 401 is Auth "OpenAiFilesStore: authentication failed"; 429 RateLimit with the Retry-After delay;
// 404 on remove() is success; any other non-2xx status ProviderHttp for "openai". Transport errors pass
// through unchanged. A file id that cannot be one URL path segment ("", ".", "..") is a Validation error
// and nothing is sent; every other id is percent-encoded. An upload whose reply cannot be read fails with
// a Serialization error that names the file left on the service when the reply shows its id.

#include <memory>
#include <string>
#include <string_view>

#include "content/content_store.h"
#include "net/http/http_client.h"

namespace travik::content::stores {

class OpenAiFilesStore final : public ContentStore {
 public:
  static constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";
  static constexpr std::string_view kDefaultPurpose = "user_data";

  struct Settings {
    std::string api_key;
    std::string base_url = std::string(kDefaultBaseUrl);
    std::string purpose = std::string(kDefaultPurpose);
    // Absent: a DefaultHttpClient with a 60 s request and a 10 s connect time-out, no user agent.
    std::shared_ptr<net::http::HttpClient> client;
  };

  [[nodiscard]] static llm::LlmResult<std::shared_ptr<OpenAiFilesStore>> create(Settings settings);

  // "{base_url}/files", "{base_url}/files/{id}/content", "{base_url}/files/{id}"; trailing "/" removed.
  std::string upload_url() const;
  [[nodiscard]] llm::LlmResult<std::string> content_url(std::string_view id) const;
  [[nodiscard]] llm::LlmResult<std::string> file_url(std::string_view id) const;

  std::string debug_string() const override;
  asio::awaitable<llm::LlmResult<llm::ContentHandle>> put(ContentBody body, ContentHint hint) override;
  asio::awaitable<llm::LlmResult<llm::ImageSource>> resolve(llm::ContentHandle handle) override;
  asio::awaitable<llm::LlmResult<std::string>> fetch_bytes(llm::ContentHandle handle) override;
  asio::awaitable<llm::LlmResult<ByteStream>> fetch_stream(llm::ContentHandle handle) override;
  asio::awaitable<llm::LlmResult<void>> remove(llm::ContentHandle handle) override;

 private:
  explicit OpenAiFilesStore(Settings settings);

  asio::awaitable<llm::LlmResult<llm::ContentHandle>> upload(std::string data, ContentHint hint);
  net::http::HttpRequest request(net::http::HttpMethod method, std::string url) const;

  std::string api_key_;
  std::string base_url_;  // without trailing "/"
  std::string purpose_;
  std::shared_ptr<net::http::HttpClient> client_;
};

}  // namespace travik::content::stores
