#pragma once
// Helpers shared by the stores of this folder: gathering a streamed body, reading a local file, the file
// name a path offers, the I/O error texts, and the pieces of the remote stores' requests (a file id as
// one URL path segment, a streamed response body as a content stream), and the one put() dispatch of the
// file-service stores.
//
// Trap: a job handed to runtime::run_blocking is always a named local lambda. g++ 12 destroys a lambda
// temporary with captures twice when it sits inside a co_await expression.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "content/content_store.h"
#include "net/http/http_client.h"
#include "net/http/http_types.h"

namespace travik::content::stores {

// Reads the stream to its end into one buffer (reserving at most kMaxPreallocation from the hint); the
// first error item is returned unchanged and the bytes read so far are dropped.
asio::awaitable<llm::LlmResult<std::string>> gather_stream(ByteStream stream, std::optional<std::uint64_t> size_hint);

// "No such file or directory (os error 2)": the system's text of an errno value and its number.
std::string io_error_text(int error_number);

// The whole file, or the I/O error text. Synchronous.
Result<std::string, std::string> read_whole_file(const std::filesystem::path& path);
// The same, read on the blocking pool so a large or slow file never holds a runtime worker. Await it at
// once: `path` is read while the coroutine runs.
asio::awaitable<Result<std::string, std::string>> read_file_off_runtime(const std::filesystem::path& path);

// The path's last component when it is a plain file name in valid UTF-8.
std::optional<std::string> utf8_file_name(const std::filesystem::path& path);
// The path's last component with invalid UTF-8 replaced by U+FFFD; none for "..", a root or nothing.
std::optional<std::string> lossy_file_name(const std::filesystem::path& path);

// The text without its trailing "/" characters.
std::string trim_trailing_slashes(std::string_view url);

inline bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The 32 lower-case hex digits of a fresh random version-4 UUID (multipart boundaries).
std::string uuid_hex();

// A file id placed into a URL path that carries credentials: percent-encoded as one segment, so "/", "?",
// "#" and "%" cannot leave it; an empty id, "." and ".." are refused with a Validation error, since no
// encoding keeps those from naming another resource.
[[nodiscard]] llm::LlmResult<std::string> path_segment(std::string_view store, std::string_view id);

// The compact JSON text of a string (standard escapes; invalid UTF-8 replaced by U+FFFD).
std::string json_string(std::string_view text);

// The "id" member of a JSON object reply, read leniently (whatever else is wrong with the reply), so a
// put whose reply could not be read can still name the file it left on the service.
std::optional<std::string> lenient_member(std::string_view body, std::string_view object, std::string_view member);

// The text appended to a put's error when the upload went through but its reply could not be used.
std::string orphan_note(const std::optional<std::string>& remote_id);

// A response body as a content stream: chunks pass through as they arrive; a failed read becomes the
// error `on_error` makes of the transport's text, and ends the stream.
ByteStream body_stream(net::http::ByteStream body, std::function<llm::TravikError(std::string)> on_error);

// What a file-service store does with each kind of body. dispatch_put reads a local file (on the blocking
// pool) and gathers a stream, then hands the bytes on; the texts that differ per store are the store's own.
struct PutRoutes {
  std::string_view store;       // opens the local-file error: "{store}: {unreadable} '{path}': {reason}"
  std::string_view unreadable;  // "failed to read", or a store's longer wording
  llm::ProviderId provider;     // the one provider whose files are taken as they are
  std::function<llm::TravikError(llm::ProviderId)> foreign_file;  // a provider file from any other provider
  std::function<llm::LlmResult<llm::ContentHandle>(std::string url, ContentHint hint)> url;
  std::function<asio::awaitable<llm::LlmResult<llm::ContentHandle>>(std::string data, ContentHint hint)> bytes;
  std::function<asio::awaitable<llm::LlmResult<llm::ContentHandle>>(std::string data, const std::filesystem::path& path,
                                                                    ContentHint hint)>
      local_file;
  std::function<std::string(std::string id)> keep_file_id;  // optional: what the store keeps of an accepted id
};

// Await it at once: `routes` is read while the coroutine runs.
asio::awaitable<llm::LlmResult<llm::ContentHandle>> dispatch_put(ContentBody body, ContentHint hint,
                                                                 const PutRoutes& routes);

// The HTTP client of a remote store built without one: 60 s per request, 10 s to connect, no user agent.
[[nodiscard]] llm::LlmResult<std::shared_ptr<net::http::HttpClient>> default_client();

}  // namespace travik::content::stores
