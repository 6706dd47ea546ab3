/*
 * Keeps content on the OpenAI Files service over HTTP and turns replies into handles, bytes,
 * streams or errors. put() gives dispatch_put() a table of routes: bytes, local files and streams
 * end in upload(), a provider file is only wrapped in a handle, and a URL is refused. Fetching and
 * removal first build a URL from the handle's id, then send through request(), which adds the key.
 * A reply's status is checked before its body is used. The store's own members are set at
 * construction and only read afterwards.
 */
#include "content/stores/openai_files_store.h"

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/json/record.h"
#include "base/runtime/runtime.h"
#include "content/detect.h"
#include "content/stores/store_support_internal.h"
#include "llm/provider_http_error.h"
#include "net/url/redacted_url.h"

namespace travik::content::stores {
namespace {

constexpr std::string_view kOpenAiStoreName = "OpenAiFilesStore";
constexpr std::string_view kOpenAiProvider = "openai";

// Only the id is indispensable, since later calls address the file by it; upload() fills in the
// sent size and name when the other two are empty.
struct OpenAiFileResponse {
  std::string id;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> filename;

  static const json::RecordSpec& json_spec() {
    // Built on the first call and shared by later ones; the language makes this initialisation
    // happen once even with several threads.
    static const json::RecordSpec spec("struct OpenAiFileResponse",
                                       {
                                           json::field<&OpenAiFileResponse::id>("id"),
                                           json::field<&OpenAiFileResponse::bytes>("bytes", json::kDefault),
                                           json::field<&OpenAiFileResponse::filename>("filename", json::kDefault),
                                       });
    return spec;
  }
};

// The form's file name: backslashes doubled, then double quotes escaped.
std::string escape_file_name(std::string_view name) {
  std::string out;
  // One pass over the input, so a backslash added before a quote is not doubled in turn: a"b\c
  // becomes a\"b\\c.
  for (char c : name) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out.push_back(c);
  }
  return out;
}

// Works from status and headers alone, so buffered and streaming replies share it. `other` runs
// only when no earlier case matches, which spares a successful reply the cost of building an
// error.
std::optional<llm::TravikError> status_error(std::uint16_t status, const net::http::HeaderPairs& headers,
                                             const std::function<llm::TravikError()>& other) {
  if (is_success(status)) return std::nullopt;
  if (status == 401) return llm::TravikError::auth("OpenAiFilesStore: authentication failed");
  if (status == 429) return llm::TravikError::rate_limit(llm::provider_error::retry_after_ms(headers));
  return other();
}

// `key` is blanked out of the body before any text is built from it.
std::optional<llm::TravikError> response_error(const std::string& url, const net::http::HttpResponse& response,
                                               std::string_view key) {
  // The lambda captures by reference, which holds because status_error() calls it, if at all,
  // before returning.
  return status_error(response.status, response.headers, [&] {
    return llm::provider_error::from_response(kOpenAiProvider, url, llm::provider_error::without_secret(response, key));
  });
}

}  // namespace

llm::LlmResult<std::shared_ptr<OpenAiFilesStore>> OpenAiFilesStore::create(Settings settings) {
  // A caller's client is used as it is; a failure to build the default one is returned before any
  // store exists.
  if (!settings.client) {
    auto client = default_client();
    if (!client) return std::unexpected(client.error());
    settings.client = std::move(*client);
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<OpenAiFilesStore>(new OpenAiFilesStore(std::move(settings)));
}

OpenAiFilesStore::OpenAiFilesStore(Settings settings)
    : api_key_(std::move(settings.api_key)),
      base_url_(std::move(settings.base_url)),
      purpose_(std::move(settings.purpose)),
      client_(std::move(settings.client)) {}

// base_url_ is held as the caller gave it and trimmed on each use, so "host/v1//" and "host/v1"
// both give "host/v1/files".
std::string OpenAiFilesStore::upload_url() const { return trim_trailing_slashes(base_url_) + "/files"; }

llm::LlmResult<std::string> OpenAiFilesStore::content_url(std::string_view id) const {
  // A refused id ends here, so callers return the error before any request is built.
  auto segment = path_segment(kOpenAiStoreName, id);
  if (!segment) return std::unexpected(segment.error());
  return fmt::format("{}/files/{}/content", trim_trailing_slashes(base_url_), *segment);
}

llm::LlmResult<std::string> OpenAiFilesStore::file_url(std::string_view id) const {
  auto segment = path_segment(kOpenAiStoreName, id);
  if (!segment) return std::unexpected(segment.error());
  return fmt::format("{}/files/{}", trim_trailing_slashes(base_url_), *segment);
}

std::string OpenAiFilesStore::debug_string() const {
  // The key is left out and the ".." stands in for the omitted members; the base URL is printed in
  // redacted form.
  return fmt::format("OpenAiFilesStore {{ base_url: {}, purpose: {}, .. }}",
                     debug_quoted(net::url::redacted_url(base_url_)), debug_quoted(purpose_));
}

// Every call to the service starts here, so the Authorization header is set in one place; upload()
// adds its content type and body to the result.
net::http::HttpRequest OpenAiFilesStore::request(net::http::HttpMethod method, std::string url) const {
  net::http::HttpRequest out;
  out.method = method;
  out.url = std::move(url);
  out.headers.emplace_back("Authorization", "Bearer " + api_key_);
  return out;
}

asio::awaitable<llm::LlmResult<llm::ContentHandle>> OpenAiFilesStore::put(ContentBody body, ContentHint hint) {
  // dispatch_put() takes the table by reference, and this coroutine's frame keeps it alive until
  // the co_await below finishes. The empty keep_file_id leaves a provider file's id unchanged.
  const PutRoutes routes{
      .store = kOpenAiStoreName,
      .unreadable = "failed to read",
      .provider = llm::ProviderId::OpenAi,
      .foreign_file =
          [](llm::ProviderId provider) {
            return llm::TravikError::unsupported(fmt::format(
                "OpenAiFilesStore: ProviderFile from '{}' is not supported by this store (only ProviderId::OpenAi is "
                "accepted)",
                provider_id_variant_name(provider)));
          },
      .url = [](std::string, ContentHint) -> llm::LlmResult<llm::ContentHandle> {
        return std::unexpected(llm::TravikError::unsupported(
            "OpenAiFilesStore: URL ContentBody not supported; fetch first or use InMemoryContentStore"));
      },
      .bytes = [this](std::string data, ContentHint hint) { return upload(std::move(data), std::move(hint)); },
      .local_file =
          [this](std::string data, const std::filesystem::path& path, ContentHint hint) {
            // A name from the caller wins over the path's. A path whose name is not valid UTF-8
            // gives none, and upload() then falls back to "upload".
            if (!hint.display_name) hint.display_name = utf8_file_name(path);
            return upload(std::move(data), std::move(hint));
          },
      .keep_file_id = {},
  };
  co_return co_await dispatch_put(std::move(body), std::move(hint), routes);
}

asio::awaitable<llm::LlmResult<llm::ContentHandle>> OpenAiFilesStore::upload(std::string data, ContentHint hint) {
  llm::ContentKind kind;
  std::optional<std::string> mime;
  // A kind from the caller skips detection altogether, so a missing MIME type stays missing in the
  // handle, although the form then says application/octet-stream.
  if (hint.kind_hint) {
    kind = *hint.kind_hint;
    mime = hint.mime_type;
  } else {
    auto found = detect(data, hint.mime_type, hint.display_name);
    kind = found.kind;
    // Detection only fills a gap: the caller's MIME type is kept even where the content suggests
    // another.
    mime = hint.mime_type ? hint.mime_type : found.mime_type;
  }
  std::string file_name = hint.display_name.value_or("upload");
  // The data is not searched for the boundary; 32 random hex digits make a clash very unlikely. In
  // the body each use gains two more dashes, so the delimiter lines start with six, while the
  // Content-Type header carries the bare value with four.
  std::string boundary = "----TravikBoundary" + uuid_hex();

  std::string body;
  // The extra 512 bytes are room for the form's framing, only to avoid regrowth; a longer file
  // name still fits because the string can grow.
  body.reserve(data.size() + 512);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"purpose\"\r\n\r\n";
  body += purpose_ + "\r\n";
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + escape_file_name(file_name) + "\"\r\n";
  body += "Content-Type: " + mime.value_or("application/octet-stream") + "\r\n\r\n";
  body += data;
  // The line break before the boundary belongs to the delimiter, not to the file, so the data
  // arrives without added bytes; the final two dashes close the form.
  body += "\r\n--" + boundary + "--\r\n";

  // Kept in a variable because the request takes a copy and response_error() needs the URL again
  // after the reply.
  std::string url = upload_url();
  auto outgoing = request(net::http::HttpMethod::POST, url);
  outgoing.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  outgoing.body = std::move(body);
  auto response = co_await client_->send(std::move(outgoing));
  if (!response) co_return std::unexpected(response.error());
  if (auto error = response_error(url, *response, api_key_)) co_return std::unexpected(*error);

  auto reply = json::from_json_text<OpenAiFileResponse>(response->body);
  // By now the service has accepted the file, so a plain parse error would hide it. If the body
  // still shows the id "f1" at its top level, the message ends with "file 'f1' was left on the
  // service", which lets a caller delete it.
  if (!reply)
    co_return std::unexpected(llm::TravikError::serialization(reply.error().display() +
                                                              orphan_note(lenient_member(response->body, "", "id"))));
  std::string display_name = reply->filename ? *reply->filename : file_name;
  // data was copied into the form, not moved, so its size is still there as the fallback when the
  // reply gives none.
  co_return llm::ContentHandle{std::move(reply->id), kind, std::move(mime), reply->bytes.value_or(data.size()),
                               std::move(display_name)};
}

asio::awaitable<llm::LlmResult<llm::ImageSource>> OpenAiFilesStore::resolve(llm::ContentHandle handle) {
  // Existence is not checked: an id already deleted resolves without error and fails only where it
  // is used.
  co_return llm::ImageSource::provider_file(llm::ProviderId::OpenAi, std::move(handle.id));
}

asio::awaitable<llm::LlmResult<std::string>> OpenAiFilesStore::fetch_bytes(llm::ContentHandle handle) {
  auto url = content_url(handle.id);
  if (!url) co_return std::unexpected(url.error());
  auto response = co_await client_->send(request(net::http::HttpMethod::GET, *url));
  if (!response) co_return std::unexpected(response.error());
  if (auto error = response_error(*url, *response, api_key_)) co_return std::unexpected(*error);
  // The whole file is held in memory here; fetch_stream() is the way to read it piece by piece.
  co_return std::move(response->body);
}

asio::awaitable<llm::LlmResult<ByteStream>> OpenAiFilesStore::fetch_stream(llm::ContentHandle handle) {
  auto url = content_url(handle.id);
  if (!url) co_return std::unexpected(url.error());
  auto response = co_await client_->send_streaming(request(net::http::HttpMethod::GET, *url));
  if (!response) co_return std::unexpected(response.error());
  // The status is judged before a stream is handed out, so an error page never reaches the caller
  // as content. The body is still unread, so the error is built from status and headers only.
  if (auto error = status_error(response->status, response->headers, [&] {
        return llm::provider_error::from_status(kOpenAiProvider, *url, response->status, response->headers);
      }))
    co_return std::unexpected(*error);
  // A failure after this point reaches the caller as an item of the stream, a Request error, since
  // fetch_stream() itself has already succeeded.
  co_return body_stream(std::move(response->body),
                        [](std::string text) { return llm::TravikError::request(std::move(text)); });
}

asio::awaitable<llm::LlmResult<void>> OpenAiFilesStore::remove(llm::ContentHandle handle) {
  auto url = file_url(handle.id);
  if (!url) co_return std::unexpected(url.error());
  auto response = co_await client_->send(request(net::http::HttpMethod::DELETE, *url));
  if (!response) co_return std::unexpected(response.error());
  // Must come before response_error(), which would turn 404 into an error; this way removing the
  // same handle twice succeeds.
  if (response->status == 404) co_return llm::LlmResult<void>();
  if (auto error = response_error(*url, *response, api_key_)) co_return std::unexpected(*error);
  co_return llm::LlmResult<void>();
}

}  // namespace travik::content::stores
