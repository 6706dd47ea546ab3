#pragma once
// AnthropicFilesStore: content kept in the Anthropic Files service (beta). put() uploads a one-part
// multipart form and issues a "travik_" id of its own, mapped in memory to the Anthropic file id; every
// other operation looks the id up first, so a handle is usable only through the store that issued it and
// only while it lives. Requests carry "x-api-key", "anthropic-version" 2023-06-01 and "anthropic-beta".
//
// Errors: an unknown id is "internal: AnthropicFilesStore: handle '{id}' not found" (nothing is sent;
// remove() of an unknown id succeeds); every non-2xx status (remove(): also 404 is success) is ProviderHttp
// for "anthropic_files"; a failing chunk of fetch_stream() is a Completion stream error. File ids that
// cannot be one URL path segment are refused (Validation) and every other id percent-encoded. An upload
// whose reply cannot be read fails with a Serialization error naming the file left on the service when
// the reply shows its id. Thread-safe: one mutex over the index, never held across a request.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "content/content_store.h"
#include "net/http/http_client.h"

namespace travik::content::stores {

class AnthropicFilesStore final : public ContentStore {
 public:
  static constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com/v1";
  static constexpr std::string_view kDefaultBetaHeader = "files-api-2025-04-14";
  static constexpr std::string_view kApiVersion = "2023-06-01";

  struct Settings {
    std::string api_key;
    std::string base_url = std::string(kDefaultBaseUrl);
    std::string beta_header = std::string(kDefaultBetaHeader);
    // Absent: a DefaultHttpClient with a 60 s request and a 10 s connect time-out, no user agent.
    std::shared_ptr<net::http::HttpClient> client;
  };

  [[nodiscard]] static llm::LlmResult<std::shared_ptr<AnthropicFilesStore>> create(Settings settings);

  std::string debug_string() const override;
  asio::awaitable<llm::LlmResult<llm::ContentHandle>> put(ContentBody body, ContentHint hint) override;
  asio::awaitable<llm::LlmResult<llm::ImageSource>> resolve(llm::ContentHandle handle) override;
  asio::awaitable<llm::LlmResult<std::string>> fetch_bytes(llm::ContentHandle handle) override;
  asio::awaitable<llm::LlmResult<ByteStream>> fetch_stream(llm::ContentHandle handle) override;
  asio::awaitable<llm::LlmResult<void>> remove(llm::ContentHandle handle) override;

 private:
  explicit AnthropicFilesStore(Settings settings);

  struct Worked {
    llm::ContentKind kind;
    std::optional<std::string> mime;
    std::optional<std::string> display_name;
    std::string file_name;
  };
  asio::awaitable<llm::LlmResult<llm::ContentHandle>> upload(std::string data, Worked worked,
                                                             std::optional<std::uint64_t> hint_size);
  net::http::HttpRequest request(net::http::HttpMethod method, std::string url) const;
  [[nodiscard]] llm::LlmResult<std::string> lookup(const std::string& id) const;
  [[nodiscard]] llm::LlmResult<std::string> file_url(std::string_view file_id, std::string_view suffix) const;
  std::string remember(std::string file_id);

  std::string api_key_;
  std::string base_url_;
  std::string beta_header_;
  std::shared_ptr<net::http::HttpClient> client_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> index_;  // handle id -> Anthropic file id
};

}  // namespace travik::content::stores
