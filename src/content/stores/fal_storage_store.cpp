/*
 * Uploads content to fal and uses the resulting public URL as the handle's id. put() hands a table
 * of callbacks to dispatch_put(); bytes and local files meet in put_bytes(), which settles kind,
 * MIME type and name before upload() sends two requests in order. Reads need nothing but the
 * handle's URL, and the two fetch methods pass it through check_fetch() before they send anything.
 * The members are settled at creation and only read afterwards, so calls depend on no earlier
 * call.
 */
#include "content/stores/fal_storage_store.h"

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/json/record.h"
#include "base/utf8.h"
#include "content/detect.h"
#include "content/stores/store_support_internal.h"
#include "llm/provider_http_error.h"
#include "net/url/redacted_url.h"

namespace travik::content::stores {
namespace {

constexpr std::string_view kFalStorageName = "FalStorageStore";
constexpr std::string_view kFalStorageProvider = "fal";

struct InitiateResponse {
  std::string upload_url;
  std::string file_url;

  static const json::RecordSpec& json_spec() {
    // Built on the first call and kept for the life of the process; C++ runs this initialization
    // once even when several threads arrive together.
    static const json::RecordSpec spec("struct InitiateResponse",
                                       {
                                           json::field<&InitiateResponse::upload_url>("upload_url"),
                                           json::field<&InitiateResponse::file_url>("file_url"),
                                       });
    return spec;
  }
};

// `key` is blanked out of the body: services quote the key they refused.
llm::TravikError refused(std::string_view what, std::uint16_t status, std::string_view body, std::string_view key) {
  // The body is decoded first and redacted second, so the key is searched for in the very text
  // that goes into the message.
  return llm::TravikError::provider(std::string(kFalStorageProvider),
                                    fmt::format("{}: {} (status {}): {}", kFalStorageName, what, status,
                                                llm::provider_error::redact_secret(decode_utf8_lossy(body), key)));
}

}  // namespace

llm::LlmResult<std::shared_ptr<FalStorageStore>> FalStorageStore::create(Settings settings) {
  // The client is settled before construction because a constructor could not return the error,
  // and because the other methods use client_ without a null test.
  if (!settings.client) {
    auto client = default_client();
    if (!client) return std::unexpected(client.error());
    settings.client = std::move(*client);
  }
  return std::shared_ptr<FalStorageStore>(new FalStorageStore(std::move(settings), FetchPolicy{}));
}

llm::LlmResult<std::shared_ptr<FalStorageStore>> FalStorageStore::create_for_loopback_tests(Settings settings) {
  auto store = create(std::move(settings));
  // Loosened after create() so that both factories share the client set-up. No other thread can
  // see the change, as the store has not been handed out yet.
  if (store) (*store)->policy_.allow_loopback_http = true;
  return store;
}

FalStorageStore::FalStorageStore(Settings settings, FetchPolicy policy)
    : api_key_(std::move(settings.api_key)),
      base_url_(std::move(settings.base_url)),
      client_(std::move(settings.client)),
      policy_(policy) {}

std::string FalStorageStore::debug_string() const {
  return fmt::format("FalStorageStore {{ client: {}, api_key: \"<redacted>\", base_url: {} }}", client_->debug_string(),
                     debug_quoted(net::url::redacted_url(base_url_)));
}

asio::awaitable<llm::LlmResult<llm::ContentHandle>> FalStorageStore::put(ContentBody body, ContentHint hint) {
  // The table lives in this coroutine's frame until dispatch_put() has finished, so its callbacks
  // stay valid across suspensions. Two of them capture `this`, so the store must outlive the
  // awaited put().
  const PutRoutes routes{
      .store = kFalStorageName,
      .unreadable = "failed to read local file",
      .provider = llm::ProviderId::Fal,
      .foreign_file =
          [](llm::ProviderId provider) {
            return llm::TravikError::validation(fmt::format(
                "FalStorageStore: cannot accept ProviderFile for provider {}; only ProviderId::Fal is supported",
                provider_id_variant_name(provider)));
          },
      // A URL is already where fal fetches from: it becomes the handle as it is.
      .url = [](std::string url, ContentHint hint) -> llm::LlmResult<llm::ContentHandle> {
        // A kind hint wins. Otherwise detect() judges by the MIME type and the URL alone, since no
        // bytes were downloaded. It must read `url` before the next statement moves it into the
        // handle, whose MIME type and size are simply what the hint claims.
        llm::ContentKind kind = hint.kind_hint ? *hint.kind_hint : detect(std::nullopt, hint.mime_type, url).kind;
        return llm::ContentHandle{std::move(url), kind, std::move(hint.mime_type), hint.byte_size,
                                  std::move(hint.display_name)};
      },
      .bytes = [this](std::string data,
                      ContentHint hint) { return put_bytes(std::move(data), std::move(hint), std::nullopt); },
      .local_file =
          [this](std::string data, const std::filesystem::path& path, ContentHint hint) {
            // A display name in the hint goes before the one taken from the path: with the hint
            // "cover.png", a file stored as "a1.tmp" is sent, detected and recorded as
            // "cover.png".
            auto display_name = hint.display_name ? hint.display_name : utf8_file_name(path);
            std::string file_name = display_name.value_or("upload.bin");
            hint.display_name = file_name;  // the handle keeps the name sent, "upload.bin" included
            return put_bytes(std::move(data), std::move(hint), std::move(file_name));
          },
      .keep_file_id = {},
  };
  co_return co_await dispatch_put(std::move(body), std::move(hint), routes);
}

asio::awaitable<llm::LlmResult<llm::ContentHandle>> FalStorageStore::put_bytes(std::string data, ContentHint hint,
                                                                               std::optional<std::string> file_name) {
  // A local file's name counts for detection as the name sent; bytes use the hint's display name.
  std::optional<std::string> name = file_name ? file_name : hint.display_name;
  // Detection fills in only what the hint leaves open. With a MIME hint of "image/png" and no kind
  // hint, the kind comes from detect() while the MIME type stays as given.
  auto found = detect(data, hint.mime_type, name);
  llm::ContentKind kind = hint.kind_hint.value_or(found.kind);
  auto mime = hint.mime_type ? hint.mime_type : found.mime_type;
  // This default goes to the service only: detection has already run without a name, and for plain
  // bytes the handle's display name stays absent.
  std::string sent_name = name.value_or("upload.bin");
  // Measured before `data` is moved away. The handle gets this real size, and a differing
  // byte_size in the hint is ignored.
  auto size = data.size();
  // "application/octet-stream" serves the transfer alone; when no MIME type is known, the handle's
  // field stays empty rather than recording the fallback.
  auto file_url = co_await upload(std::move(data), std::move(sent_name), mime.value_or("application/octet-stream"));
  if (!file_url) co_return std::unexpected(file_url.error());
  co_return llm::ContentHandle{std::move(*file_url), kind, std::move(mime), size, std::move(hint.display_name)};
}

asio::awaitable<llm::LlmResult<std::string>> FalStorageStore::upload(std::string data, std::string file_name,
                                                                     std::string content_type) {
  // Plain concatenation: a base URL ending in "/" would give "//storage/upload/initiate", so it
  // should be configured without one.
  std::string url = base_url_ + "/storage/upload/initiate";
  net::http::HttpRequest initiate;
  initiate.method = net::http::HttpMethod::POST;
  initiate.url = url;
  initiate.headers.emplace_back("Authorization", "Key " + api_key_);
  initiate.headers.emplace_back("Content-Type", "application/json");
  // Written by hand: the members go in this order, which a key-sorted JSON object would not keep.
  initiate.body = "{\"file_name\":" + json_string(file_name) + ",\"content_type\":" + json_string(content_type) + "}";
  auto response = co_await client_->send(std::move(initiate));
  if (!response) co_return std::unexpected(response.error());
  if (!is_success(response->status))
    co_return std::unexpected(refused("initiate upload failed", response->status, response->body, api_key_));
  // Parsed before the bytes go out, so an unreadable reply ends the upload without transferring
  // the content.
  auto reply = json::from_json_text<InitiateResponse>(response->body);
  if (!reply) co_return std::unexpected(llm::TravikError::serialization(reply.error().display()));

  net::http::HttpRequest put;
  put.method = net::http::HttpMethod::PUT;
  // This address comes from the reply and may be on another host, so the API key is not attached.
  // The content type repeats the one announced in the first request. It and the data are moved, as
  // nothing needs them afterwards.
  put.url = reply->upload_url;
  put.headers.emplace_back("Content-Type", std::move(content_type));
  put.body = std::move(data);
  auto uploaded = co_await client_->send(std::move(put));
  if (!uploaded) co_return std::unexpected(uploaded.error());
  if (!is_success(uploaded->status))
    co_return std::unexpected(refused("byte upload failed", uploaded->status, uploaded->body, api_key_));
  // The public URL was known since the first reply but is returned only after the PUT succeeded,
  // so a failed transfer never yields a handle.
  co_return std::move(reply->file_url);
}

asio::awaitable<std::optional<llm::TravikError>> FalStorageStore::check_fetch(const std::string& url) const {
  // The sense is inverted: an empty result means the fetch may go ahead, and a text is the reason
  // against it. The URL is redacted for the error message.
  auto refusal = co_await refuse_fetch(url, policy_);
  if (!refusal) co_return std::nullopt;
  co_return llm::TravikError::validation(
      fmt::format("{}: refusing to fetch '{}': {}", kFalStorageName, net::url::redacted_url(url), *refusal));
}

asio::awaitable<llm::LlmResult<llm::ImageSource>> FalStorageStore::resolve(llm::ContentHandle handle) {
  // No request is made and check_fetch() is not consulted, because this process does not contact
  // the URL here; it only passes it on.
  co_return llm::ImageSource::url(std::move(handle.id));
}

asio::awaitable<llm::LlmResult<std::string>> FalStorageStore::fetch_bytes(llm::ContentHandle handle) {
  if (auto refusal = co_await check_fetch(handle.id)) co_return std::unexpected(*refusal);
  net::http::HttpRequest get;
  // Copied rather than moved, because the error message below still quotes the id.
  get.url = handle.id;
  auto response = co_await client_->send(std::move(get));
  if (!response) co_return std::unexpected(response.error());
  if (!is_success(response->status))
    co_return std::unexpected(
        llm::TravikError::provider(std::string(kFalStorageProvider),
                                   fmt::format("{}: fetch_bytes failed for '{}' (status {}): {}", kFalStorageName,
                                               handle.id, response->status, decode_utf8_lossy(response->body))));
  co_return std::move(response->body);
}

asio::awaitable<llm::LlmResult<ByteStream>> FalStorageStore::fetch_stream(llm::ContentHandle handle) {
  if (auto refusal = co_await check_fetch(handle.id)) co_return std::unexpected(*refusal);
  net::http::HttpRequest get;
  get.url = handle.id;
  // Failures surface at two moments. A refused URL, a transport error or a bad status is returned
  // here, before any stream exists; a later read error reaches the consumer through the converter
  // given to body_stream().
  auto response = co_await client_->send_streaming(std::move(get));
  if (!response) co_return std::unexpected(response.error());
  // The message carries only the status, unlike in fetch_bytes(), because the body is still an
  // unread stream at this point.
  if (!is_success(response->status))
    co_return std::unexpected(llm::TravikError::provider(
        std::string(kFalStorageProvider),
        fmt::format("{}: fetch_stream failed for '{}' (status {})", kFalStorageName, handle.id, response->status)));
  co_return body_stream(std::move(response->body), [](std::string text) {
    return llm::TravikError::request(fmt::format("FalStorageStore: stream read error: {}", text));
  });
}

// The handle is ignored, so this fails for every handle, including one that put() made from a
// caller's own URL.
asio::awaitable<llm::LlmResult<void>> FalStorageStore::remove(llm::ContentHandle) {
  co_return std::unexpected(llm::TravikError::unsupported(
      "FalStorageStore: delete is not supported; fal storage exposes no delete endpoint in its public APIs, so "
      "the file stays at its public URL"));
}

}  // namespace travik::content::stores
