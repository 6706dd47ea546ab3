#pragma once
// FalStorageStore: content kept in fal's object storage. put() reserves an upload with an authenticated
// POST to "{base_url}/storage/upload/initiate" (the base URL used as configured), then PUTs the bytes,
// unauthenticated, to the upload URL the service returned; the handle's id is the file's public URL, which
// resolve() returns as a URL source. Url bodies are kept by reference without any transfer.
//
// fetch_bytes() and fetch_stream() GET the handle's id without credentials, but only an https URL whose
// host resolves to public addresses: a handle can come from outside input, and must not make the process
// reach loopback, private or link-local addresses (Validation error, nothing sent). The storage service
// has no delete, so remove() fails with Unsupported rather than pretend the file is gone.
//
// Errors: refused requests are Provider errors for "fal" with the status in the message; malformed
// initiation replies Serialization; transport errors pass through. No state: safe to share.

#include <memory>
#include <string>
#include <string_view>

#include "content/content_store.h"
#include "content/stores/fetch_guard_internal.h"
#include "net/http/http_client.h"

namespace travik::content::stores {

class FalStorageStore final : public ContentStore {
 public:
  static constexpr std::string_view kDefaultBaseUrl = "https://rest.alpha.fal.ai";

  struct Settings {
    std::string api_key;
    std::string base_url = std::string(kDefaultBaseUrl);
    // Absent: a DefaultHttpClient with a 60 s request and a 10 s connect time-out, no user agent.
    std::shared_ptr<net::http::HttpClient> client;
  };

  [[nodiscard]] static llm::LlmResult<std::shared_ptr<FalStorageStore>> create(Settings settings);
  // For tests against a loopback mock only: handle fetches may also go to http and loopback addresses.
  [[nodiscard]] static llm::LlmResult<std::shared_ptr<FalStorageStore>> create_for_loopback_tests(Settings settings);

  std::string debug_string() const override;
  asio::awaitable<llm::LlmResult<llm::ContentHandle>> put(ContentBody body, ContentHint hint) override;
  asio::awaitable<llm::LlmResult<llm::ImageSource>> resolve(llm::ContentHandle handle) override;
  asio::awaitable<llm::LlmResult<std::string>> fetch_bytes(llm::ContentHandle handle) override;
  asio::awaitable<llm::LlmResult<ByteStream>> fetch_stream(llm::ContentHandle handle) override;
  asio::awaitable<llm::LlmResult<void>> remove(llm::ContentHandle handle) override;

 private:
  FalStorageStore(Settings settings, FetchPolicy policy);

  asio::awaitable<llm::LlmResult<std::string>> upload(std::string data, std::string file_name,
                                                      std::string content_type);
  asio::awaitable<llm::LlmResult<llm::ContentHandle>> put_bytes(std::string data, ContentHint hint,
                                                                std::optional<std::string> file_name);
  [[nodiscard]] asio::awaitable<std::optional<llm::TravikError>> check_fetch(const std::string& url) const;

  std::string api_key_;
  std::string base_url_;
  std::shared_ptr<net::http::HttpClient> client_;
  FetchPolicy policy_;
};

}  // namespace travik::content::stores
