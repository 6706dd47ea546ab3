/*
 * Helpers for content stores that talk to a remote service: reading files and streams into memory,
 * shaping names, ids and URLs, reading replies leniently, and wrapping a network body as a content
 * stream. dispatch_put() ties them together: it picks the route for the kind of body, loading a
 * local file or draining a stream first, so a store's routes receive plain bytes. Nothing here
 * keeps state between calls; a BodySource holds only the progress of its own stream.
 */
#include "content/stores/store_support_internal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/runtime/runtime.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "content/detect.h"
#include "net/http/default_http_client.h"
#include "net/url/percent.h"

namespace travik::content::stores {

asio::awaitable<llm::LlmResult<std::string>> gather_stream(ByteStream stream, std::optional<std::uint64_t> size_hint) {
  std::string buffer;
  // The hint only sizes the first allocation and is capped, so a huge or wrong value costs at most
  // kMaxPreallocation; the buffer grows past it as needed.
  buffer.reserve(static_cast<std::size_t>(std::min(size_hint.value_or(0), kMaxPreallocation)));
  // Two layers: an empty optional is the end of the stream, an item without a value is a failure,
  // which discards what was gathered.
  while (auto item = co_await stream.next()) {
    if (!*item) co_return std::unexpected(item->error());
    buffer.append(**item);
  }
  co_return buffer;
}

std::string io_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

Result<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_text(errno));
  std::string out;
  struct stat info {};
  // The size is only a reservation, and only for regular files, as it says nothing useful for a
  // pipe. The loop reads to the end, so a file that grows or shrinks meanwhile is still read as
  // found.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) out.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data came; trying again loses nothing.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first because close() may overwrite errno.
      int error_number = errno;
      ::close(fd);
      return std::unexpected(io_error_text(error_number));
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

// The path is held by reference across the wait, so the caller must keep it alive until the result
// arrives; dispatch_put() keeps it in a local.
asio::awaitable<Result<std::string, std::string>> read_file_off_runtime(const std::filesystem::path& path) {
  auto read = [&path] { return read_whole_file(path); };  // a named local: see store_support_internal.h
  co_return co_await runtime::run_blocking(read);
}

std::optional<std::string> utf8_file_name(const std::filesystem::path& path) {
  auto name = file_name_of(path.native());
  // A name with invalid bytes is dropped rather than altered; lossy_file_name() is the variant
  // that keeps it in decoded form.
  if (!name || !valid_utf8(*name)) return std::nullopt;
  return std::string(*name);
}

std::optional<std::string> lossy_file_name(const std::filesystem::path& path) {
  auto name = file_name_of(path.native());
  if (!name) return std::nullopt;
  return decode_utf8_lossy(*name);
}

std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string uuid_hex() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  Uuid uuid = Uuid::new_v4();
  // High half first, without dashes: byte 0x3f gives "3f", and the 16 bytes give 32 characters.
  for (auto b : uuid.bytes()) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

llm::LlmResult<std::string> path_segment(std::string_view store, std::string_view id) {
  // Percent-encoding leaves dots as they are, so ".." could be resolved as a step up the path and
  // address something other than a file; an empty id would leave the segment blank.
  if (id.empty() || id == "." || id == "..")
    return std::unexpected(
        llm::TravikError::validation(fmt::format("{}: file id '{}' cannot be placed in a request path", store, id)));
  return net::url::percent_encode(id);
}

std::string json_string(std::string_view text) {
  // With the replace handler, invalid UTF-8 becomes the replacement character where the default
  // would throw. The result includes the surrounding quotes.
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> lenient_member(std::string_view body, std::string_view object, std::string_view member) {
  // Without exceptions, malformed text yields a discarded value, which is not an object and so
  // ends as nullopt below.
  Json reply = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  // With object "file" and member "name", {"file":{"name":"x"}} gives "x"; an empty object name
  // searches the top level.
  if (!object.empty()) {
    if (!reply.is_object()) return std::nullopt;
    auto inner = reply.find(std::string(object));
    if (inner == reply.end()) return std::nullopt;
    // The assignment takes its argument by value, so the inner object is copied before the tree
    // that contains it is released.
    reply = *inner;
  }
  if (!reply.is_object()) return std::nullopt;
  auto found = reply.find(std::string(member));
  if (found == reply.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string orphan_note(const std::optional<std::string>& remote_id) {
  // The leading semicolon lets the note be appended directly to an error message.
  if (remote_id) return fmt::format("; the upload succeeded and file '{}' was left on the service", *remote_id);
  return "; the upload succeeded and may have left a file on the service";
}

llm::LlmResult<std::shared_ptr<net::http::HttpClient>> default_client() {
  net::http::HttpClientConfig config{std::chrono::seconds(60), std::chrono::seconds(10), std::nullopt};
  auto client = net::http::DefaultHttpClient::with_config(std::move(config));
  if (!client) return std::unexpected(client.error());
  return std::shared_ptr<net::http::HttpClient>(std::move(*client));
}

namespace {

// Adapts a network body, whose errors are text, to a content stream with typed errors. After the
// end or a failure, body_ is not read again: an error is delivered once and each later next()
// reports the end.
class BodySource final : public ByteStream::Source {
 public:
  BodySource(net::http::ByteStream body, std::function<llm::TravikError(std::string)> on_error)
      : body_(std::move(body)), on_error_(std::move(on_error)) {}

  asio::awaitable<std::optional<llm::LlmResult<ContentChunk>>> next() override {
    if (ended_) co_return std::nullopt;
    auto item = co_await body_.next();
    if (!item) {
      ended_ = true;
      co_return std::nullopt;
    }
    if (!*item) {
      ended_ = true;
      co_return llm::LlmResult<ContentChunk>(std::unexpected(on_error_(std::move(item->error()))));
    }
    co_return llm::LlmResult<ContentChunk>(std::move(**item));
  }

 private:
  net::http::ByteStream body_;
  std::function<llm::TravikError(std::string)> on_error_;
  bool ended_ = false;
};

}  // namespace

ByteStream body_stream(net::http::ByteStream body, std::function<llm::TravikError(std::string)> on_error) {
  return ByteStream(std::make_unique<BodySource>(std::move(body), std::move(on_error)));
}

// routes is held by reference, so the caller must keep it alive until the result arrives.
asio::awaitable<llm::LlmResult<llm::ContentHandle>> dispatch_put(ContentBody body, ContentHint hint,
                                                                 const PutRoutes& routes) {
  if (auto* bytes = std::get_if<ContentBody::Bytes>(&body.value))
    co_return co_await routes.bytes(std::move(bytes->data), std::move(hint));
  if (auto* url = std::get_if<ContentBody::Url>(&body.value))
    co_return routes.url(std::move(url->url), std::move(hint));
  if (auto* local = std::get_if<ContentBody::LocalPath>(&body.value)) {
    // Moved into a local because both the read and the local_file route refer to it.
    auto path = std::move(local->path);
    auto data = co_await read_file_off_runtime(path);
    if (!data)
      co_return std::unexpected(llm::TravikError::request(
          fmt::format("{}: {} '{}': {}", routes.store, routes.unreadable, path.native(), data.error()), data.error()));
    co_return co_await routes.local_file(std::move(*data), path, std::move(hint));
  }
  if (auto* file = std::get_if<ContentBody::ProviderFile>(&body.value)) {
    // Checked before the id is touched: another provider's id would mean nothing to this store.
    if (file->provider != routes.provider) co_return std::unexpected(routes.foreign_file(file->provider));
    std::string id = routes.keep_file_id ? routes.keep_file_id(std::move(file->id)) : std::move(file->id);
    // Nothing is sent or verified; the handle carries just the hints, with kind Other when none
    // was given.
    co_return llm::ContentHandle{std::move(id), hint.kind_hint.value_or(llm::ContentKind::Other),
                                 std::move(hint.mime_type), hint.byte_size, std::move(hint.display_name)};
  }
  // The remaining alternative. The stream is drained into memory and takes the bytes route, so
  // stores need no route for it.
  auto& stream = std::get<ContentBody::Stream>(body.value);
  auto gathered = co_await gather_stream(std::move(stream.stream), stream.size_hint);
  if (!gathered) co_return std::unexpected(gathered.error());
  co_return co_await routes.bytes(std::move(*gathered), std::move(hint));
}

}  // namespace travik::content::stores
