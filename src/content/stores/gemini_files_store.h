#pragma once
// GeminiFilesStore: content uploaded to the Gemini Files API in one multipart/related request; the
// handle's id is the file's URI. The service offers no download, so fetch_bytes() and fetch_stream() are
// Unsupported; resolve() and metadata() never contact it. No local state.
//
// remove() deletes "/v1beta/files/<name>": the resource name is taken from the id (the part from the
// "files/" of its first "/files/", or the whole id when it starts with "files/") and must then be exactly
// "files/" and letters, digits, "-" or "_"; anything else is a Validation error and nothing is sent. An id
// with neither form has nothing to delete and succeeds without a request.
//
// Errors: 401 and 403 are Auth "GeminiFilesStore: authentication failed"; 429 RateLimit with the
// Retry-After delay; other non-2xx statuses ProviderHttp for "gemini_files" (remove(): 404 is success).
// Transport errors pass through. An upload whose reply cannot be used names the file it left on the
// service when the reply shows its name.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "content/content_store.h"
#include "net/http/http_client.h"

namespace travik::content::stores {

class GeminiFilesStore final : public ContentStore {
 public:
  static constexpr std::string_view kDefaultBaseUrl = "https://generativelanguage.googleapis.com";

  struct Settings {
    std::string api_key;  // used as given: no environment lookup, no check
    std::string base_url = std::string(kDefaultBaseUrl);
    // Absent: a DefaultHttpClient with a 60 s request and a 10 s connect time-out, no user agent.
    std::shared_ptr<net::http::HttpClient> client;
  };

  [[nodiscard]] static llm::LlmResult<std::shared_ptr<GeminiFilesStore>> create(Settings settings);

  // The resource name remove() would delete for an id: none when there is nothing to delete, a
  // Validation error when the name is not "files/" and a safe name.
  [[nodiscard]] static llm::LlmResult<std::optional<std::string>> resource_name(std::string_view id);

  std::string debug_string() const override;
  asio::awaitable<llm::LlmResult<llm::ContentHandle>> put(ContentBody body, ContentHint hint) override;
  asio::awaitable<llm::LlmResult<llm::ImageSource>> resolve(llm::ContentHandle handle) override;
  asio::awaitable<llm::LlmResult<std::string>> fetch_bytes(llm::ContentHandle handle) override;
  asio::awaitable<llm::LlmResult<void>> remove(llm::ContentHandle handle) override;

 private:
  explicit GeminiFilesStore(Settings settings);

  asio::awaitable<llm::LlmResult<llm::ContentHandle>> upload(std::string data, ContentHint hint);

  std::string api_key_;
  std::string base_url_;
  std::shared_ptr<net::http::HttpClient> client_;
};

}  // namespace travik::content::stores
