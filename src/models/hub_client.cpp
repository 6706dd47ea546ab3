// HubClient: metadata, the blob lock, ranged transfer into the partial file, and the snapshot layout.

#include "models/hub_client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include "base/crypto_library.h"
#include "base/runtime/runtime.h"
#include "net/url/percent.h"

namespace travik::models {
namespace {

namespace fs = std::filesystem;
using net::http::HeaderPairs;
using net::http::HttpMethod;
using net::http::HttpRequest;
using Failure = std::unexpected<std::string>;

// Ten redirects are followed; the eleventh fails.
constexpr int kMaxRedirects = 10;
// Six tries with a pause between them wait about five seconds in total before giving up.
constexpr int kLockAttempts = 6;
constexpr std::chrono::milliseconds kLockRetryPause{1000};
// Length of the progress count that follows the content in the partial file.
constexpr std::size_t kRecordBytes = 8;

Failure fail(std::string text) { return Failure(std::move(text)); }
Failure io_failure(const std::string& what, int error) {
  return fail(fmt::format("I/O error {}: {}", what, std::strerror(error)));
}

// Changes ASCII letters only, whatever the locale, and keeps the length; resolve_location relies
// on the latter.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Returns the first match, which matters when `headers` gathers several answers: the earliest one
// wins. `name` must be given in lower case. The pointer is valid only while `headers` is
// unchanged.
const std::string* header(const HeaderPairs& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (lower(key) == name) return &value;
  return nullptr;
}

// "scheme://host[:port]" of an absolute URL, lower-cased; empty for anything else.
std::string origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  // With no path, query or fragment the search gives npos, and the substring below is then the
  // whole URL.
  auto path_start = url.find_first_of("/?#", scheme_end + 3);
  return lower(url.substr(0, path_start));
}

// The target of a redirect, resolved against the URL that answered it.
std::string resolve_location(const std::string& base, const std::string& location) {
  if (location.starts_with("http://") || location.starts_with("https://")) return location;
  const std::string origin = origin_of(base);
  // "//host/x" keeps only the base's scheme and colon. This test must precede the one for "/",
  // which such a location would match too.
  if (location.starts_with("//")) return base.substr(0, base.find("://") + 1) + location;
  // The origin's length is used to cut the base itself, so the original letter case is kept.
  if (location.starts_with("/")) return base.substr(0, origin.size()) + location;
  auto query = base.find('?');
  // The search for the last slash starts at the query, so slashes inside the query do not count: a
  // base path "/a/b?x=/c" with location "d" gives "/a/d".
  auto last_slash = base.rfind('/', query);
  return base.substr(0, last_slash + 1) + location;
}

// Encodes each segment by itself so that the slashes between them stay literal; empty segments are
// kept.
std::string encode_path(std::string_view path) {
  std::string out;
  for (;;) {
    auto slash = path.find('/');
    out += net::url::percent_encode(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    out += '/';
    path.remove_prefix(slash + 1);
  }
}

// Turns W/"abc" and "abc" in quotes alike into abc. The size test keeps a lone quote from being
// taken as both the opening and the closing one.
std::string strip_etag(std::string value) {
  if (value.starts_with("W/")) value.erase(0, 2);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

// A missing file and one of only whitespace both give an empty token, which means requests go out
// without Authorization. Trimming matters because a trailing newline would end up in the header.
std::string read_token(const fs::path& hub_home) {
  std::ifstream in(hub_home / "token", std::ios::binary);
  if (!in) return {};
  std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto first = token.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  auto last = token.find_last_not_of(" \t\r\n");
  return token.substr(first, last - first + 1);
}

// Sends the GETs of one download and follows redirects itself, so that each hop is built by
// request() and the token is decided afresh for its URL. The HTTP client is held by reference and
// must outlive the session.
class Session {
 public:
  Session(const HubSettings& settings, net::http::HttpClient& http, std::string token)
      : hub_origin_(origin_of(settings.endpoint)), http_(http), token_(std::move(token)) {}

  HttpRequest request(const std::string& url, std::string range) const {
    HttpRequest r;
    r.method = HttpMethod::GET;
    r.url = url;
    r.headers.emplace_back("Range", std::move(range));
    // The token is the hub's: never sent to a host a redirect points at.
    if (!token_.empty() && origin_of(url) == hub_origin_) r.headers.emplace_back("Authorization", "Bearer " + token_);
    return r;
  }

  // A whole answer, redirects followed; `seen` gathers the headers of every answer on the way.
  asio::awaitable<Result<net::http::HttpResponse, std::string>> get(std::string url, std::string range,
                                                                    HeaderPairs& seen) {
    for (int hop = 0;; ++hop) {
      auto response = co_await http_.send(request(url, range));
      if (!response) co_return fail("request error: " + response.error().display());
      // Headers are kept from redirect answers too, since read_metadata may find the commit and
      // linked tag there and the size in the last answer.
      seen.insert(seen.end(), response->headers.begin(), response->headers.end());
      const auto* location = header(response->headers, "location");
      // A 3xx status without a Location cannot be followed and falls through to the status error
      // below.
      if (response->status >= 300 && response->status < 400 && location) {
        if (hop == kMaxRedirects) co_return fail("request error: too many redirects");
        url = resolve_location(url, *location);
        continue;
      }
      if (response->status < 200 || response->status >= 300) {
        co_return fail(fmt::format("request error: HTTP status {} for {}", response->status, url));
      }
      co_return std::move(*response);
    }
  }

  // A streamed answer, redirects followed.
  asio::awaitable<Result<net::http::HttpStreamingResponse, std::string>> stream(std::string url, std::string range) {
    for (int hop = 0;; ++hop) {
      auto response = co_await http_.send_streaming(request(url, range));
      if (!response) co_return fail("request error: " + response.error().display());
      const auto* location = header(response->headers, "location");
      if (response->status >= 300 && response->status < 400 && location) {
        if (hop == kMaxRedirects) co_return fail("request error: too many redirects");
        url = resolve_location(url, *location);
        continue;
      }
      // 200 is let through because a server may ignore the range; the caller then cuts its piece
      // out of the whole body.
      if (response->status != 206 && response->status != 200) {
        co_return fail(fmt::format("request error: HTTP status {} for {}", response->status, url));
      }
      co_return std::move(*response);
    }
  }

 private:
  std::string hub_origin_;
  net::http::HttpClient& http_;
  std::string token_;
};

struct Metadata {
  std::string commit;
  std::string etag;
  std::uint64_t size = 0;
};

// Reads the commit, the tag and the full size from the headers of all hops. The linked tag is
// preferred to a plain etag, which may belong to the storage a redirect led to.
Result<Metadata, std::string> read_metadata(const HeaderPairs& seen) {
  Metadata out;
  const std::string* commit = header(seen, "x-repo-commit");
  if (!commit) return fail("Header x-repo-commit is missing");
  if (!is_commit_hash(*commit)) return fail("Header x-repo-commit is invalid");
  out.commit = lower(*commit);
  const std::string* etag = header(seen, "x-linked-etag");
  const char* etag_name = "x-linked-etag";
  if (!etag) {
    etag = header(seen, "etag");
    etag_name = "etag";
  }
  if (!etag) return fail("Header etag is missing");
  out.etag = strip_etag(*etag);
  // The tag names a file in the hub cache: anything but a plain file name is refused.
  if (!is_plain_file_name(out.etag)) return fail(fmt::format("Header {} is invalid", etag_name));
  // Content-Range of the last answer: "bytes 0-0/SIZE".
  const std::string* range = nullptr;
  // Runs through to the end without stopping, so the last Content-Range wins, where header() would
  // give the first.
  for (const auto& [key, value] : seen)
    if (lower(key) == "content-range") range = &value;
  if (!range) return fail("Header Content-Range is missing");
  auto slash = range->rfind('/');
  if (slash == std::string::npos) return fail("Header Content-Range is invalid");
  std::string_view digits = std::string_view(*range).substr(slash + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.size);
  // The whole text after the slash must be a number: "bytes 0-0/1234" gives 1234, while an unknown
  // size written as "*", an empty text or an overflowing number fails.
  if (ec != std::errc() || end != digits.data() + digits.size()) return fail("Cannot parse int");
  return out;
}

// Holds the blob's lock file open and locked; closing releases the lock.
struct LockFile {
  int fd = -1;
  LockFile() = default;
  // A copy would close the same descriptor twice, the first time releasing the lock too early.
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The partial file: content at its final length, then the count of complete leading bytes.
struct Partial {
  int fd = -1;
  std::uint64_t complete = 0;
  Partial() = default;
  Partial(const Partial&) = delete;
  Partial& operator=(const Partial&) = delete;
  ~Partial() {
    if (fd >= 0) ::close(fd);
  }
};

// pwrite may write less than asked, so the loop moves on by what was written. It takes an explicit
// offset and leaves errno set for the caller on failure.
bool write_all(int fd, const char* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    ssize_t written = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
    offset += static_cast<std::uint64_t>(written);
  }
  return true;
}

bool write_record(int fd, std::uint64_t size, std::uint64_t complete) {
  std::array<char, kRecordBytes> record{};
  // Highest byte first, the order open_partial decodes: a count of 258 is stored as six zero
  // bytes, then 1 and 2.
  for (std::size_t k = 0; k < kRecordBytes; ++k) record[k] = static_cast<char>(complete >> (8 * (7 - k)));
  // The record sits right behind the content, at offset `size`.
  return write_all(fd, record.data(), record.size(), size);
}

// Opens or creates the partial file and decides between resuming and starting over. On success
// `out` holds the descriptor and the number of leading bytes that need no transfer; on failure its
// destructor still closes the descriptor.
Result<void, std::string> open_partial(const fs::path& path, std::uint64_t size, Partial& out) {
  out.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (out.fd < 0) return io_failure(path.string(), errno);
  struct stat status {};
  if (fstat(out.fd, &status) != 0) return io_failure(path.string(), errno);
  // Only a file of exactly the content's size plus the record can be resumed: for 100 bytes of
  // content that is 108. A file without its record, or made for another size, starts over.
  if (static_cast<std::uint64_t>(status.st_size) == size + kRecordBytes) {
    std::array<unsigned char, kRecordBytes> record{};
    if (::pread(out.fd, record.data(), record.size(), static_cast<off_t>(size)) == kRecordBytes) {
      std::uint64_t complete = 0;
      for (auto b : record) complete = (complete << 8) | b;
      // A count beyond the content cannot be true, so such a record is ignored and the file starts
      // over.
      if (complete <= size) {
        out.complete = complete;
        return {};
      }
    }
  }
  out.complete = 0;
  // Old bytes may remain after this, but the zero count makes the transfer overwrite them all.
  if (::ftruncate(out.fd, static_cast<off_t>(size + kRecordBytes)) != 0) return io_failure(path.string(), errno);
  if (!write_record(out.fd, size, 0)) return io_failure(path.string(), errno);
  return {};
}

// Hashes the first `size` bytes and gives lower-case hex. Reads are positional, so the
// descriptor's file offset does not matter.
Result<std::string, std::string> sha256_of(int fd, std::uint64_t size) {
  // The crypto functions are loaded at run time, so this must succeed before crypto() is used.
  if (auto loaded = load_crypto(); !loaded) return fail("I/O error cannot compute SHA-256: " + loaded.error());
  const CryptoApi& api = crypto();
  EVP_MD_CTX* ctx = api.md_ctx_new();
  if (!ctx || api.digest_init(ctx, api.sha256(), nullptr) != 1) {
    api.md_ctx_free(ctx);
    return fail("I/O error cannot compute SHA-256");
  }
  std::vector<char> buffer(1 << 20);
  std::uint64_t offset = 0;
  while (offset < size) {
    ssize_t got =
        ::pread(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), size - offset), static_cast<off_t>(offset));
    if (got <= 0) {
      api.md_ctx_free(ctx);
      // A read of 0 means the file ends before `size`; errno is not set for that, so EIO stands
      // in.
      return io_failure("reading the partial file", got < 0 ? errno : EIO);
    }
    api.digest_update(ctx, buffer.data(), static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  api.digest_final(ctx, digest, &length);
  api.md_ctx_free(ctx);
  std::string out;
  for (unsigned int k = 0; k < length; ++k) out += fmt::format("{:02x}", digest[k]);
  return out;
}

// Makes the snapshot link and the ref once the blob is in place.
Result<void, std::string> link_snapshot(const fs::path& repo_dir, const Metadata& meta, const std::string& filename,
                                        const fs::path& snapshot, const std::string& revision) {
  std::error_code ignored;
  fs::create_directories(snapshot.parent_path(), ignored);  // a failure shows at the link below
  std::error_code exists_error;
  // symlink_status looks at the link itself, so a link whose target is gone counts as existing and
  // is left alone; creating it again would fail.
  if (!fs::exists(fs::symlink_status(snapshot, exists_error))) {
    std::string target;
    // The link is relative, so it stays valid if the whole cache moves. Two steps up leave the
    // commit and "snapshots" directories, and each slash in the filename adds one: "a/b.bin" links
    // to "../../../blobs/" plus the tag.
    for (char c : filename)
      if (c == '/') target += "../";
    target += "../../blobs/" + meta.etag;
    std::error_code link_error;
    fs::create_symlink(target, snapshot, link_error);
    if (link_error) return fail(fmt::format("I/O error {}: {}", snapshot.string(), link_error.message()));
  }
  // A commit needs no ref; a ref name that is no plain file name gets none rather than a path of its choosing.
  if (revision == meta.commit || !is_plain_file_name(revision)) return {};
  std::error_code dir_error;
  fs::create_directories(repo_dir / "refs", dir_error);
  // The ref is written after the link, so a newly written ref names a snapshot that already has
  // this file. An existing ref is overwritten with the new commit.
  std::ofstream ref(repo_dir / "refs" / revision, std::ios::binary | std::ios::trunc);
  ref << meta.commit;
  if (!ref) return fail(fmt::format("I/O error {}", (repo_dir / "refs" / revision).string()));
  return {};
}

}  // namespace

// Fetches metadata, takes the blob's lock, fills the partial file range by range, renames it to
// the blob, then links it into the snapshot. File work runs through run_blocking to keep the
// executor free. The jobs capture locals by reference, which holds because each one is awaited
// before the coroutine goes on.
asio::awaitable<Result<fs::path, std::string>> HubClient::download(std::string repo_id, std::string filename,
                                                                   ProgressAdapter& progress, std::string revision) {
  const fs::path hub_home = settings_.hub_home;
  auto read_token_job = [&hub_home] { return read_token(hub_home); };
  std::string token = co_await runtime::run_blocking(std::move(read_token_job));
  // "." and ".." would leave the resolve segment of the URL.
  if (revision.empty() || revision == "." || revision == "..") {
    co_return fail(fmt::format("invalid revision \"{}\"", revision));
  }
  Session session(settings_, *http_, std::move(token));
  const std::string url = settings_.endpoint + "/" + encode_path(repo_id) + "/resolve/" +
                          net::url::percent_encode(revision) + "/" + encode_path(filename);

  HeaderPairs seen;
  // Asking for a single byte brings the headers and, through Content-Range, the full size without
  // the content.
  auto head = co_await session.get(url, "bytes=0-0", seen);
  if (!head) co_return fail(std::move(head.error()));
  auto meta = read_metadata(seen);
  if (!meta) co_return fail(std::move(meta.error()));

  std::string folder = "models--" + repo_id;
  // "org/name" becomes "models--org--name". Searching on from `at` is enough, as the inserted
  // dashes contain no slash.
  for (std::size_t at = folder.find('/'); at != std::string::npos; at = folder.find('/', at))
    folder.replace(at, 1, "--");
  const fs::path repo_dir = hub_home / "hub" / folder;
  const fs::path blob = repo_dir / "blobs" / meta->etag;
  const fs::path lock_path = fs::path(blob.string() + ".lock");
  const fs::path partial_path = fs::path(blob.string() + ".sync.part");

  LockFile lock;
  for (int attempt = 1;; ++attempt) {
    auto lock_job = [&]() -> Result<bool, std::string> {
      std::error_code ec;
      fs::create_directories(blob.parent_path(), ec);
      if (ec) return fail(fmt::format("I/O error {}: {}", blob.parent_path().string(), ec.message()));
      // The descriptor is kept between attempts, so a retry only asks for the lock again.
      if (lock.fd < 0) lock.fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (lock.fd < 0) return io_failure(lock_path.string(), errno);
      // The non-blocking form keeps a worker thread from being held while another process
      // downloads; the wait happens in the coroutine instead.
      if (flock(lock.fd, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno == EWOULDBLOCK) return false;
      return io_failure(lock_path.string(), errno);
    };
    auto locked = co_await runtime::run_blocking(std::move(lock_job));
    if (!locked) co_return fail(std::move(locked.error()));
    if (*locked) break;
    if (attempt == kLockAttempts) co_return fail(fmt::format("Lock acquisition failed: {}", lock_path.string()));
    if (settings_.lock_retry_pause) {
      co_await settings_.lock_retry_pause(kLockRetryPause);
    } else {
      co_await runtime::sleep_for(kLockRetryPause);
    }
  }

  const std::uint64_t size = meta->size;
  co_await progress.start(size);
  Partial partial;
  auto open_job = [&] { return open_partial(partial_path, size, partial); };
  auto opened = co_await runtime::run_blocking(std::move(open_job));
  if (!opened) co_return fail(std::move(opened.error()));
  // Bytes from an earlier run are reported at once, so progress starts where the transfer resumes.
  co_await progress.add(partial.complete);

  while (partial.complete < size) {
    const std::uint64_t first = partial.complete;
    // Both ends of a range are inclusive. With ranges of 10 and a size of 25 the requests are 0-9,
    // 10-19 and 20-24. An empty file never enters the loop, so the subtraction cannot wrap.
    const std::uint64_t last = std::min(size, first + kRangeBytes) - 1;
    auto response = co_await session.stream(url, fmt::format("bytes={}-{}", first, last));
    if (!response) co_return fail(std::move(response.error()));
    const bool whole = response->status == 200;  // a server that ignores ranges sends everything
    std::string piece;
    for (;;) {
      auto chunk = co_await response->body.next();
      // An empty optional marks the end of the body, while a present one holds either data or an
      // error.
      if (!chunk) break;
      if (!*chunk) co_return fail("request error: " + chunk->error());
      piece += **chunk;
      co_await progress.add((*chunk)->size());
    }
    // For a whole body the wanted range is cut out; one that ends before `first` gives an empty
    // piece, which the length check below turns into an error.
    if (whole) piece = piece.size() > first ? piece.substr(first, last - first + 1) : std::string();
    if (piece.size() != last - first + 1) {
      co_return fail(fmt::format("request error: range {}-{} returned {} bytes", first, last, piece.size()));
    }
    auto write_job = [&]() -> Result<void, std::string> {
      // The data goes before the count. If the process stops between the two, the old count stands
      // and the range is fetched again; the other order could count bytes that were never written.
      if (!write_all(partial.fd, piece.data(), piece.size(), first) || !write_record(partial.fd, size, last + 1)) {
        return io_failure(partial_path.string(), errno);
      }
      return {};
    };
    auto written = co_await runtime::run_blocking(std::move(write_job));
    if (!written) co_return fail(std::move(written.error()));
    partial.complete = last + 1;
  }
  co_await progress.finish();

  auto finish_job = [&]() -> Result<void, std::string> {
    // Drops the progress record so that the blob holds only content. If the process stops after
    // this, the shorter length makes open_partial start over.
    if (::ftruncate(partial.fd, static_cast<off_t>(size)) != 0) return io_failure(partial_path.string(), errno);
    // Only a tag that is itself a SHA-256 can be checked; with any other tag the content is
    // accepted on its length alone.
    if (is_sha256_hex(meta->etag)) {
      auto digest = sha256_of(partial.fd, size);
      if (!digest) return fail(std::move(digest.error()));
      if (*digest != lower(meta->etag)) {
        std::error_code ignored;
        fs::remove(partial_path, ignored);  // a later call starts afresh
        return fail(fmt::format("I/O error content of {} does not match its SHA-256 {}", filename, meta->etag));
      }
    }
    ::fsync(partial.fd);
    std::error_code ec;
    // Both names are in one directory, so the rename replaces the blob in a single step and no
    // reader sees it half written.
    fs::rename(partial_path, blob, ec);
    if (ec) return fail(fmt::format("I/O error {}: {}", blob.string(), ec.message()));
    return {};
  };
  auto finished = co_await runtime::run_blocking(std::move(finish_job));
  if (!finished) co_return fail(std::move(finished.error()));
  ::close(lock.fd);  // the blob is in place: release its lock before the snapshot work
  // Keeps the destructor from closing the number again, by when it may belong to another open
  // file.
  lock.fd = -1;

  const fs::path snapshot = repo_dir / "snapshots" / meta->commit / fs::path(filename);
  auto link_job = [&] { return link_snapshot(repo_dir, *meta, filename, snapshot, revision); };
  auto linked = co_await runtime::run_blocking(std::move(link_job));
  if (!linked) co_return fail(std::move(linked.error()));
  co_return snapshot;
}

}  // namespace travik::models
