/*
 * Sends content to a remote file service over HTTP and deletes it there again, keeping only the
 * key, the base URL and the client between calls. put() hands a table of routes to dispatch_put();
 * the byte and local file routes both end in upload(), which builds the request, reads the JSON
 * reply and returns a handle whose id is the reply's URI. resolve() wraps that id for the
 * provider, and remove() cuts the resource name back out of it. Both requests pass their responses
 * through status_error(), so a given failure status reads the same from either, except for the 404
 * that remove() takes first.
 */
#include "content/stores/gemini_files_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/debug_text.h"
#include "base/json/record.h"
#include "content/detect.h"
#include "content/stores/store_support_internal.h"
#include "llm/provider_http_error.h"
#include "net/url/redacted_url.h"

namespace travik::content::stores {
namespace {

constexpr std::string_view kGeminiStoreName = "GeminiFilesStore";
constexpr std::string_view kGeminiProvider = "gemini_files";

// The fields are optional so that upload() can decide what an absent one means: only a missing uri
// fails the upload, the others have fallbacks. sizeBytes is text in the reply and goes through
// parse_size().
struct GeminiFile {
  std::optional<std::string> name;
  std::optional<std::string> uri;
  std::optional<std::string> mimeType;
  std::optional<std::string> sizeBytes;
  std::optional<std::string> displayName;

  static const json::RecordSpec& json_spec() {
    static const json::RecordSpec spec("struct GeminiFile",
                                       {
                                           json::field<&GeminiFile::name>("name", json::kDefault),
                                           json::field<&GeminiFile::uri>("uri", json::kDefault),
                                           json::field<&GeminiFile::mimeType>("mimeType", json::kDefault),
                                           json::field<&GeminiFile::sizeBytes>("sizeBytes", json::kDefault),
                                           json::field<&GeminiFile::displayName>("displayName", json::kDefault),
                                       });
    return spec;
  }
};

// The reply nests the file's fields in one `file` object, the same shape as the metadata part that
// upload() sends.
struct UploadEnvelope {
  GeminiFile file;
  static const json::RecordSpec& json_spec() {
    static const json::RecordSpec spec("struct UploadEnvelope", {json::field<&UploadEnvelope::file>("file")});
    return spec;
  }
};

// One optional "+", then decimal digits only, without overflow.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  // "+12" gives 12; "+" alone is then empty and refused, and "++12" fails in the loop at the
  // second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. The maximum is
    // 18446744073709551615: after 1844674407370955161 a digit 5 still passes, while a 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// `key` is blanked out of the body before any text is built from it.
std::optional<llm::TravikError> status_error(const std::string& url, const net::http::HttpResponse& response,
                                             std::string_view key) {
  if (is_success(response.status)) return std::nullopt;
  // These statuses get errors that quote nothing from the body; only the general case at the end
  // builds its error from the response, with the key taken out first.
  if (response.status == 401 || response.status == 403)
    return llm::TravikError::auth("GeminiFilesStore: authentication failed");
  if (response.status == 429)
    return llm::TravikError::rate_limit(llm::provider_error::retry_after_ms(response.headers));
  return llm::provider_error::from_response(kGeminiProvider, url, llm::provider_error::without_secret(response, key));
}

// Excludes "/", ".", "%" and "?", which could change the path or add a query. The plain
// comparisons do not depend on the locale, as std::isalnum would.
bool safe_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

llm::LlmResult<std::shared_ptr<GeminiFilesStore>> GeminiFilesStore::create(Settings settings) {
  if (!settings.client) {
    // Building the default client is the one step here that can return an error; a supplied client
    // is used as it is.
    auto client = default_client();
    if (!client) return std::unexpected(client.error());
    settings.client = std::move(*client);
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<GeminiFilesStore>(new GeminiFilesStore(std::move(settings)));
}

GeminiFilesStore::GeminiFilesStore(Settings settings)
    : api_key_(std::move(settings.api_key)),
      base_url_(std::move(settings.base_url)),
      client_(std::move(settings.client)) {}

std::string GeminiFilesStore::debug_string() const {
  // The key is never read here: a fixed text stands in its place. The base URL comes from the
  // caller and may itself carry credentials, hence redacted_url().
  return fmt::format("GeminiFilesStore {{ base_url: {}, api_key: \"<redacted>\", .. }}",
                     debug_quoted(net::url::redacted_url(base_url_)));
}

llm::LlmResult<std::optional<std::string>> GeminiFilesStore::resource_name(std::string_view id) {
  std::string_view name;
  // The + 1 skips the leading slash, so both forms yield a name that starts with "files/":
  // "v1beta/files/abc-1" gives "files/abc-1".
  if (auto at = id.find("/files/"); at != std::string_view::npos) name = id.substr(at + 1);
  else if (id.starts_with("files/")) name = id;
  else return std::optional<std::string>();
  // 6 is the length of "files/", which both branches above guarantee, so substr cannot throw.
  // "files/abc?x=1" leaves "abc?x=1" and is refused for its "?" and "=".
  std::string_view file = name.substr(6);
  // The name goes into a keyed DELETE: only "files/" and one plain segment, so no id reaches another resource.
  if (file.empty() || !std::all_of(file.begin(), file.end(), safe_name_char))
    return std::unexpected(llm::TravikError::validation(fmt::format(
        "{}: '{}' is not a Files API resource name (files/ and letters, digits, - or _)", kGeminiStoreName, name)));
  return std::optional<std::string>(std::string(name));
}

asio::awaitable<llm::LlmResult<llm::ContentHandle>> GeminiFilesStore::put(ContentBody body, ContentHint hint) {
  // The table is a local of this coroutine and so outlives the awaited dispatch. Its lambdas
  // capture `this`, so the store must stay alive until put() has finished.
  const PutRoutes routes{
      .store = kGeminiStoreName,
      .unreadable = "failed to read",
      .provider = llm::ProviderId::Gemini,
      .foreign_file =
          [](llm::ProviderId provider) {
            return llm::TravikError::unsupported(fmt::format(
                "GeminiFilesStore: ProviderFile from '{}' is not supported by this store (only ProviderId::Gemini is "
                "accepted). Re-upload via the matching provider's store, or fetch the bytes and pass them directly.",
                provider_id_variant_name(provider)));
          },
      .url = [](std::string, ContentHint) -> llm::LlmResult<llm::ContentHandle> {
        return std::unexpected(
            llm::TravikError::unsupported("GeminiFilesStore: URL ContentBody not supported; fetch the bytes first and "
                                          "re-call put(ContentBody::Bytes(..))"));
      },
      .bytes = [this](std::string data, ContentHint hint) { return upload(std::move(data), std::move(hint)); },
      .local_file =
          [this](std::string data, const std::filesystem::path& path, ContentHint hint) {
            // The path supplies a name only when the caller gave none. It is set before upload()
            // because the name is used there for detection, in the metadata sent and in the
            // handle.
            if (!hint.display_name) hint.display_name = utf8_file_name(path);
            return upload(std::move(data), std::move(hint));
          },
      .keep_file_id = {},
  };
  co_return co_await dispatch_put(std::move(body), std::move(hint), routes);
}

asio::awaitable<llm::LlmResult<llm::ContentHandle>> GeminiFilesStore::upload(std::string data, ContentHint hint) {
  llm::ContentKind kind;
  std::optional<std::string> detected_mime;
  // A kind hint skips detection, and with it the detected MIME type: bytes hinted as an image
  // without a MIME type are sent as application/octet-stream.
  if (hint.kind_hint) {
    kind = *hint.kind_hint;
  } else {
    auto found = detect(data, hint.mime_type, hint.display_name);
    kind = found.kind;
    detected_mime = std::move(found.mime_type);
  }
  std::string part_mime = hint.mime_type ? *hint.mime_type : detected_mime.value_or("application/octet-stream");
  std::string sent_name = hint.display_name.value_or("upload.bin");
  // json_string() supplies the quotes around the name, which is why none are written here.
  std::string metadata = "{\"file\":{\"display_name\":" + json_string(sent_name) + "}}";
  // Made afresh for each upload, because the content is not searched for the boundary and must not
  // contain it.
  std::string boundary = "----travik-gemini-" + uuid_hex();

  std::string body;
  // The 256 is an allowance for boundaries and part headers; falling short costs a reallocation,
  // nothing else.
  body.reserve(data.size() + metadata.size() + 256);
  body += "--" + boundary + "\r\n";
  body += "Content-Type: application/json; charset=UTF-8\r\n\r\n";
  body += metadata;
  body += "\r\n--" + boundary + "\r\n";
  body += "Content-Type: " + part_mime + "\r\n\r\n";
  body += data;
  // The line break before the boundary belongs to the delimiter, so the part holds exactly `data`.
  // The closing "--" marks the end of the last part.
  body += "\r\n--" + boundary + "--\r\n";

  // Trailing slashes are trimmed so that a base URL ending in "/" does not produce "//upload".
  std::string url = trim_trailing_slashes(base_url_) + "/upload/v1beta/files?uploadType=multipart";
  net::http::HttpRequest outgoing;
  outgoing.method = net::http::HttpMethod::POST;
  // Copied, not moved, because status_error() needs the URL after the request has been sent.
  outgoing.url = url;
  outgoing.headers.emplace_back("x-goog-api-key", api_key_);
  outgoing.headers.emplace_back("Content-Type", "multipart/related; boundary=" + boundary);
  outgoing.body = std::move(body);
  auto response = co_await client_->send(std::move(outgoing));
  if (!response) co_return std::unexpected(response.error());
  if (auto error = status_error(url, *response, api_key_)) co_return std::unexpected(*error);

  // The service has answered with success by now, so a failure from here on may leave a file
  // behind. When the strict parse fails there is no struct to ask, so the name is looked for in
  // the raw reply.
  auto reply = json::from_json_text<UploadEnvelope>(response->body);
  if (!reply)
    co_return std::unexpected(llm::TravikError::serialization(
        reply.error().display() + orphan_note(lenient_member(response->body, "file", "name"))));
  auto& file = reply->file;
  if (!file.uri)
    co_return std::unexpected(llm::TravikError::request(
        "GeminiFilesStore: Files API response missing required `file.uri` field" + orphan_note(file.name)));
  // The service's count comes first, then the hint, then the length of what was sent. With
  // sizeBytes "12a", no hint and 5 bytes of data the handle says 5, so a size is always present.
  std::optional<std::uint64_t> size = file.sizeBytes ? parse_size(*file.sizeBytes) : std::nullopt;
  if (!size) size = hint.byte_size;
  if (!size) size = data.size();
  std::string display_name =
      hint.display_name ? *hint.display_name : file.displayName.value_or(std::string("upload.bin"));
  // The service's MIME type overrides the one sent, whereas for the display name the caller's hint
  // wins over the reply.
  co_return llm::ContentHandle{std::move(*file.uri), kind, file.mimeType ? *file.mimeType : part_mime, size,
                               std::move(display_name)};
}

asio::awaitable<llm::LlmResult<llm::ImageSource>> GeminiFilesStore::resolve(llm::ContentHandle handle) {
  // The id is passed on unexamined, so this succeeds even for an id that upload() never returned.
  co_return llm::ImageSource::provider_file(llm::ProviderId::Gemini, std::move(handle.id));
}

asio::awaitable<llm::LlmResult<std::string>> GeminiFilesStore::fetch_bytes(llm::ContentHandle) {
  co_return std::unexpected(llm::TravikError::unsupported(
      "GeminiFilesStore::fetch_bytes is not supported \u2014 the Gemini Files API does not expose a "
      "content-download endpoint. Files are referenced by URI for inference only. Keep a parallel copy in "
      "InMemoryContentStore (or similar) if your tools need the raw bytes back."));
}

asio::awaitable<llm::LlmResult<void>> GeminiFilesStore::remove(llm::ContentHandle handle) {
  auto name = resource_name(handle.id);
  // Two layers to unwrap: the outer one holds an error for a malformed name, the inner one is
  // empty when the id names no file. `**name` below is valid only after both checks.
  if (!name) co_return std::unexpected(name.error());
  if (!*name) co_return llm::LlmResult<void>();
  std::string url = trim_trailing_slashes(base_url_) + "/v1beta/" + **name;
  net::http::HttpRequest outgoing;
  outgoing.method = net::http::HttpMethod::DELETE;
  outgoing.url = url;
  outgoing.headers.emplace_back("x-goog-api-key", api_key_);
  auto response = co_await client_->send(std::move(outgoing));
  if (!response) co_return std::unexpected(response.error());
  // Must come before status_error(), which would turn the 404 into an error. Removing the same
  // handle twice therefore succeeds.
  if (response->status == 404) co_return llm::LlmResult<void>();
  if (auto error = status_error(url, *response, api_key_)) co_return std::unexpected(*error);
  co_return llm::LlmResult<void>();
}

}  // namespace travik::content::stores
