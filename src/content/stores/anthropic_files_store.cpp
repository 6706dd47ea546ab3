/*
 * Stores content with the Anthropic Files API and hands out local handles for it. A put is routed
 * by the kind of body: bytes and local files are uploaded as a multipart form, an existing
 * Anthropic file id is only recorded, and URLs are refused. Each handle id is mapped to its remote
 * file id in an index guarded by a mutex, and resolve, the fetches and remove begin by looking it
 * up there. A handle therefore works only with the store object that issued it. The lock is never
 * held across a network call.
 */
#include "content/stores/anthropic_files_store.h"

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/json/record.h"
#include "content/detect.h"
#include "content/stores/store_support_internal.h"
#include "llm/provider_http_error.h"
#include "net/url/redacted_url.h"

namespace travik::content::stores {
namespace {

constexpr std::string_view kName = "AnthropicFilesStore";
constexpr std::string_view kProvider = "anthropic_files";

// Only the id is indispensable, since later requests are built from it. The other fields may be
// absent, and upload then falls back on what the caller gave.
struct UploadResponse {
  std::string id;
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> size_bytes;

  static const json::RecordSpec& json_spec() {
    // A function-local static is built once, on first use, and C++ makes that initialisation
    // thread-safe.
    static const json::RecordSpec spec("struct UploadResponse",
                                       {
                                           json::field<&UploadResponse::id>("id"),
                                           json::field<&UploadResponse::filename>("filename", json::kDefault),
                                           json::field<&UploadResponse::mime_type>("mime_type", json::kDefault),
                                           json::field<&UploadResponse::size_bytes>("size_bytes", json::kDefault),
                                       });
    return spec;
  }
};

}  // namespace

// Setting up the default client can fail, which a constructor could not report as a result. Here
// the error is returned before any store exists, so a constructed store has a client.
llm::LlmResult<std::shared_ptr<AnthropicFilesStore>> AnthropicFilesStore::create(Settings settings) {
  if (!settings.client) {
    auto client = default_client();
    if (!client) return std::unexpected(client.error());
    settings.client = std::move(*client);
  }
  return std::shared_ptr<AnthropicFilesStore>(new AnthropicFilesStore(std::move(settings)));
}

AnthropicFilesStore::AnthropicFilesStore(Settings settings)
    : api_key_(std::move(settings.api_key)),
      base_url_(std::move(settings.base_url)),
      beta_header_(std::move(settings.beta_header)),
      client_(std::move(settings.client)) {}

// The key is replaced by fixed text and the base URL passes through redacted_url first, so the
// output leaves the key out.
std::string AnthropicFilesStore::debug_string() const {
  return fmt::format("AnthropicFilesStore {{ base_url: {}, beta_header: {}, api_key: \"<redacted>\", .. }}",
                     debug_quoted(net::url::redacted_url(base_url_)), debug_quoted(beta_header_));
}

// Every call to the service starts from these three headers; upload adds its content type and body
// afterwards.
net::http::HttpRequest AnthropicFilesStore::request(net::http::HttpMethod method, std::string url) const {
  net::http::HttpRequest out;
  out.method = method;
  out.url = std::move(url);
  out.headers.emplace_back("x-api-key", api_key_);
  out.headers.emplace_back("anthropic-version", std::string(kApiVersion));
  out.headers.emplace_back("anthropic-beta", beta_header_);
  return out;
}

// Returns a copy of the file id made under the lock. Callers can then await a request while other
// tasks change the index.
llm::LlmResult<std::string> AnthropicFilesStore::lookup(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto found = index_.find(id);
  if (found == index_.end())
    return std::unexpected(internal_error(fmt::format("{}: handle '{}' not found", kName, id)));
  return found->second;
}

// Does not look for an earlier entry with the same file id, so recording one file twice mints an
// id each time.
std::string AnthropicFilesStore::remember(std::string file_id) {
  std::string id = mint_handle_id();
  std::lock_guard lock(mutex_);
  index_.insert_or_assign(id, std::move(file_id));
  return id;
}

llm::LlmResult<std::string> AnthropicFilesStore::file_url(std::string_view file_id, std::string_view suffix) const {
  auto segment = path_segment(kName, file_id);
  // An id that can't be made into a path segment is reported here, before a request is sent.
  if (!segment) return std::unexpected(segment.error());
  return fmt::format("{}/files/{}{}", trim_trailing_slashes(base_url_), *segment, suffix);
}

// The routes capture the bare this pointer, so the store must stay alive until the awaited put has
// finished. The routes object itself lives in the coroutine frame and lasts through the dispatch.
asio::awaitable<llm::LlmResult<llm::ContentHandle>> AnthropicFilesStore::put(ContentBody body, ContentHint hint) {
  const PutRoutes routes{
      .store = kName,
      .unreadable = "failed to read",
      .provider = llm::ProviderId::Anthropic,
      .foreign_file =
          [](llm::ProviderId provider) {
            return llm::TravikError::unsupported(fmt::format(
                "AnthropicFilesStore: ProviderFile body must reference ProviderId::Anthropic, got {}. Re-upload via "
                "the matching provider's store, or fetch the bytes and pass them directly.",
                provider_id_variant_name(provider)));
          },
      .url = [](std::string, ContentHint) -> llm::LlmResult<llm::ContentHandle> {
        return std::unexpected(
            llm::TravikError::unsupported("AnthropicFilesStore: URL bodies are not supported. Fetch the bytes first "
                                          "and call put(ContentBody::Bytes(..)) instead."));
      },
      .bytes =
          [this](std::string data, ContentHint hint) {
            Worked worked;
            // A kind hint skips detection altogether. The MIME type is then whatever the hint
            // says, and if that is absent upload sends "application/octet-stream".
            if (hint.kind_hint) {
              worked.kind = *hint.kind_hint;
              worked.mime = hint.mime_type;
            } else {
              auto found = detect(data, hint.mime_type, hint.display_name);
              worked.kind = found.kind;
              // The caller's MIME type is kept even where the bytes decided the kind. PNG data
              // declared as "application/octet-stream" gets the kind Image but keeps the declared
              // type.
              worked.mime = hint.mime_type ? hint.mime_type : found.mime_type;
            }
            worked.display_name = hint.display_name;
            // The fallback goes into the file name only. The display name stays absent, so upload
            // can still take the one the service reports.
            worked.file_name = hint.display_name.value_or("upload.bin");
            return upload(std::move(data), std::move(worked), hint.byte_size);
          },
      .local_file =
          [this](std::string data, const std::filesystem::path& path, ContentHint hint) {
            // Runs even with a kind hint, unlike the route for bytes, so a missing MIME type can
            // still be filled in from the file's content.
            auto found = detect_path(path);
            // Values are given by position, so this list depends on the order of the members of
            // Worked.
            Worked worked{hint.kind_hint.value_or(found.kind),
                          hint.mime_type ? hint.mime_type : found.mime_type,
                          hint.display_name ? hint.display_name : lossy_file_name(path),
                          {}};
            worked.file_name = worked.display_name.value_or("upload.bin");
            return upload(std::move(data), std::move(worked), hint.byte_size);
          },
      .keep_file_id = [this](std::string id) { return remember(std::move(id)); },
  };
  co_return co_await dispatch_put(std::move(body), std::move(hint), routes);
}

asio::awaitable<llm::LlmResult<llm::ContentHandle>> AnthropicFilesStore::upload(
    std::string data, Worked worked, std::optional<std::uint64_t> hint_size) {
  // The boundary must not occur in the data, or the form would be cut short there. The data is not
  // searched for it; a fresh random-looking id for each upload makes a clash improbable.
  std::string boundary = "----travik-boundary-" + uuid_hex();
  std::string body;
  // The extra 256 bytes leave room for the part headers and boundaries. It is only a reservation,
  // and a long file name just makes the string grow.
  body.reserve(data.size() + 256);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + worked.file_name + "\"\r\n";
  body += "Content-Type: " + worked.mime.value_or("application/octet-stream") + "\r\n\r\n";
  body += data;
  // The line break before the boundary belongs to the delimiter, not to the file, so the content
  // arrives unchanged. The two trailing dashes close the form.
  body += "\r\n--" + boundary + "--\r\n";

  std::string url = trim_trailing_slashes(base_url_) + "/files";
  auto outgoing = request(net::http::HttpMethod::POST, url);
  outgoing.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  outgoing.body = std::move(body);
  auto response = co_await client_->send(std::move(outgoing));
  if (!response) co_return std::unexpected(response.error());
  if (!is_success(response->status))
    co_return std::unexpected(
        llm::provider_error::from_response(kProvider, url, llm::provider_error::without_secret(*response, api_key_)));

  auto reply = json::from_json_text<UploadResponse>(response->body);
  // By now the service has accepted the file, but without a readable reply no handle will point to
  // it. The id is searched for more leniently in the raw body so that the error can mention it.
  if (!reply)
    co_return std::unexpected(llm::TravikError::serialization(reply.error().display() +
                                                              orphan_note(lenient_member(response->body, "", "id"))));
  std::string id = remember(reply->id);
  // For type and size the service's answer wins: a hint of 10 bytes and a reply of 12 give 12. For
  // the display name the caller's choice wins. The kind is the local one, as the reply has none.
  auto mime = reply->mime_type ? reply->mime_type : worked.mime;
  auto size = reply->size_bytes ? reply->size_bytes : hint_size;
  auto display_name = worked.display_name ? worked.display_name : reply->filename;
  co_return llm::ContentHandle{std::move(id), worked.kind, std::move(mime), size, std::move(display_name)};
}

// Sends nothing; the result refers to the remote file by its id.
asio::awaitable<llm::LlmResult<llm::ImageSource>> AnthropicFilesStore::resolve(llm::ContentHandle handle) {
  auto file_id = lookup(handle.id);
  if (!file_id) co_return std::unexpected(file_id.error());
  co_return llm::ImageSource::provider_file(llm::ProviderId::Anthropic, std::move(*file_id));
}

asio::awaitable<llm::LlmResult<std::string>> AnthropicFilesStore::fetch_bytes(llm::ContentHandle handle) {
  auto file_id = lookup(handle.id);
  if (!file_id) co_return std::unexpected(file_id.error());
  auto url = file_url(*file_id, "/content");
  if (!url) co_return std::unexpected(url.error());
  auto response = co_await client_->send(request(net::http::HttpMethod::GET, *url));
  if (!response) co_return std::unexpected(response.error());
  if (!is_success(response->status))
    co_return std::unexpected(
        llm::provider_error::from_response(kProvider, *url, llm::provider_error::without_secret(*response, api_key_)));
  co_return std::move(response->body);
}

// The status is checked before the body is handed over. An error is built from status and headers
// alone, because the body has not been read at that point. Failures while streaming reach the
// reader through the callback, as completion errors of the stream kind.
asio::awaitable<llm::LlmResult<ByteStream>> AnthropicFilesStore::fetch_stream(llm::ContentHandle handle) {
  auto file_id = lookup(handle.id);
  if (!file_id) co_return std::unexpected(file_id.error());
  auto url = file_url(*file_id, "/content");
  if (!url) co_return std::unexpected(url.error());
  auto response = co_await client_->send_streaming(request(net::http::HttpMethod::GET, *url));
  if (!response) co_return std::unexpected(response.error());
  if (!is_success(response->status))
    co_return std::unexpected(llm::provider_error::from_status(kProvider, *url, response->status, response->headers));
  co_return body_stream(std::move(response->body), [](std::string text) {
    return llm::TravikError::completion(llm::CompletionErrorKind::stream(std::move(text)));
  });
}

asio::awaitable<llm::LlmResult<void>> AnthropicFilesStore::remove(llm::ContentHandle handle) {
  auto file_id = lookup(handle.id);
  // An unknown handle counts as removed already, so removing twice succeeds and the second call
  // sends no request.
  if (!file_id) co_return llm::LlmResult<void>();
  auto url = file_url(*file_id, "");
  if (!url) co_return std::unexpected(url.error());
  auto response = co_await client_->send(request(net::http::HttpMethod::DELETE, *url));
  if (!response) co_return std::unexpected(response.error());
  // A 404 means the file is gone from the service, which is the state wanted, so the index entry
  // is dropped too. Any other failure returns before the erase and leaves the handle usable for
  // another try.
  if (!is_success(response->status) && response->status != 404)
    co_return std::unexpected(
        llm::provider_error::from_response(kProvider, *url, llm::provider_error::without_secret(*response, api_key_)));
  std::lock_guard lock(mutex_);
  index_.erase(handle.id);
  co_return llm::LlmResult<void>();
}

}  // namespace travik::content::stores
