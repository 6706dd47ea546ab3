#include "content/stores/local_file_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/debug_text.h"
#include "base/runtime/runtime.h"
#include "content/detect.h"
#include "content/stores/store_support_internal.h"

namespace travik::content::stores {
namespace {

constexpr std::string_view kLocalFileStoreName = "LocalFileContentStore";

// Streamed puts write in blocks of this size, and streamed fetches read ahead this much, so each hop to
// the blocking pool moves a useful amount of data; memory stays bounded by it.
constexpr std::size_t kIoBlock = 64 * 1024;

llm::TravikError io_failure(std::string_view what, const std::filesystem::path& path, int error_number) {
  return llm::TravikError::request(
      fmt::format("{}: {} '{}': {}", kLocalFileStoreName, what, path.native(), io_error_text(error_number)),
      io_error_text(error_number));
}

// An extension taken from a display name: its last component's, 1 to 16 ASCII letters or digits, so
// nothing in a name can lead the file out of the root.
std::optional<std::string> safe_extension(const std::optional<std::string>& display_name) {
  if (!display_name) return std::nullopt;
  auto ext = name_extension(*display_name);
  if (!ext || ext->empty() || ext->size() > 16) return std::nullopt;
  bool plain = std::all_of(ext->begin(), ext->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  if (!plain) return std::nullopt;
  return std::string(*ext);
}

// The temporary names of files being written: "." + final name + ".tmp-" + six characters of mkostemp.
constexpr std::string_view kTempMarker = ".tmp-";
constexpr std::size_t kTempSuffix = 6;

// A file being written, never visible under its final name until complete. Where the file system allows it the
// file has no name at all until then (O_TMPFILE): a process killed part way leaves nothing. Elsewhere it is
// created under a temporary name beside its final one (exclusively, owner-only) and locked while it is written,
// so a store opening the folder later can tell an abandoned one from one being written. Until it is committed the
// destructor removes it: a failed write, an error item from a stream and a put dropped part way all leave
// nothing behind.
class PendingFile {
 public:
  explicit PendingFile(std::filesystem::path final_path) : final_path_(std::move(final_path)) {}
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  // 0 or the errno of the failure.
  int create() {
    if (create_unnamed()) return 0;
    std::string temp =
        (final_path_.parent_path() / ("." + final_path_.filename().string() + std::string(kTempMarker) + "XXXXXX"))
            .string();
    int fd;
    do {
      fd = ::mkostemp(temp.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    ::flock(fd, LOCK_EX);  // a new file: nobody else holds it; released when the descriptor closes
    fd_ = fd;
    temp_ = std::move(temp);
    return 0;
  }
  int fd() const { return fd_; }

  // Closes the file and gives it its final name, never replacing a file already there. 0 or the errno.
  int commit() {
    if (unnamed_) {
      // linkat refuses an existing name, as the rename below does.
      const std::string self = fmt::format("/proc/self/fd/{}", fd_);
      const int linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, final_path_.c_str(), AT_SYMLINK_FOLLOW);
      const int link_error = linked == 0 ? 0 : errno;
      const int closed = ::close(std::exchange(fd_, -1));
      if (link_error != 0) return link_error;
      if (closed != 0) {
        const int close_error = errno;
        ::unlink(final_path_.c_str());
        return close_error;
      }
      return 0;
    }
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return errno;
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, final_path_.c_str(), RENAME_NOREPLACE) == 0) {
      temp_.clear();
      return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    // No no-replace rename here: link() refuses an existing name just the same.
    if (::link(temp_.c_str(), final_path_.c_str()) != 0) return errno;
    ::unlink(temp_.c_str());
    temp_.clear();
    return 0;
  }

 private:
  // An unnamed file in the final folder, when the file system has them and /proc can name it for the link.
  bool create_unnamed() {
#ifdef O_TMPFILE
    static const bool proc_fds = ::access("/proc/self/fd", X_OK) == 0;
    if (!proc_fds) return false;
    int fd;
    do {
      fd = ::open(final_path_.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;  // EOPNOTSUPP, EISDIR (no O_TMPFILE) and the rest: the named way says why
    fd_ = fd;
    unnamed_ = true;
    return true;
#else
    return false;
#endif
  }

  std::filesystem::path final_path_;
  std::string temp_;
  int fd_ = -1;
  bool unnamed_ = false;
};

// A name this store gives its temporary files: "." + a handle id ("travik_" and hex digits), an optional
// extension, ".tmp-" and mkostemp's six characters. Other hidden files in the root are never touched.
bool is_temp_name(std::string_view name) {
  constexpr std::string_view kIdPrefix = ".travik_";
  if (name.size() < kIdPrefix.size() + kTempMarker.size() + kTempSuffix || !name.starts_with(kIdPrefix)) return false;
  if (name.substr(name.size() - kTempSuffix - kTempMarker.size(), kTempMarker.size()) != kTempMarker) return false;
  const std::string_view stem =
      name.substr(kIdPrefix.size(), name.size() - kIdPrefix.size() - kTempMarker.size() - kTempSuffix);
  const std::string_view hex = stem.substr(0, stem.find('.'));
  return !hex.empty() &&
         std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A file a put was writing when its process died (kill -9, a crash, a full disk's abort) stays under its temporary
// name: remove each such file that no writer holds locked. A file younger than a few seconds is left for the next
// opening, since a writer locks its file just after creating it.
void remove_abandoned_temp_files(const std::filesystem::path& root) {
  constexpr auto kGrace = std::chrono::seconds(5);
  const auto now = std::chrono::system_clock::now();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_temp_name(name)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec));
    if (regular && now - modified > kGrace && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(it->path().c_str());
    ::close(fd);
  }
}

// Writes all of `data`; 0 or the errno of the failure.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t done = ::write(fd, data.data(), data.size());
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(done));
  }
  return 0;
}

// 0, or the errno of a failed write, close or rename.
int write_file(const std::filesystem::path& path, std::string_view data) {
  PendingFile file(path);
  int failed = file.create();
  if (failed == 0) failed = write_all(file.fd(), data);
  if (failed == 0) failed = file.commit();
  return failed;
}

std::optional<std::uint64_t> file_length(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

// Closes the descriptor when the last owner goes (a stream dropped early included).
struct FileDescriptor {
  int fd = -1;
  explicit FileDescriptor(int value) : fd(value) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the file on the blocking pool a block at a time and hands it out in chunks of at most 4096 bytes.
class FileChunkSource final : public ByteStream::Source {
 public:
  FileChunkSource(std::shared_ptr<FileDescriptor> file, std::filesystem::path path)
      : file_(std::move(file)), path_(std::move(path)) {}

  asio::awaitable<std::optional<llm::LlmResult<ContentChunk>>> next() override {
    if (ended_) co_return std::nullopt;
    if (offset_ == block_.size()) {
      // Jobs handed to run_blocking are named locals: g++ 12 mishandles lambda temporaries with captures
      // inside a co_await expression.
      int fd = file_->fd;
      auto read_block = [fd]() -> std::pair<std::string, int> {
        std::string block(kIoBlock, '\0');
        for (;;) {
          ssize_t got = ::read(fd, block.data(), block.size());
          if (got < 0 && errno == EINTR) continue;
          if (got < 0) return {std::string(), errno};
          block.resize(static_cast<std::size_t>(got));
          return {std::move(block), 0};
        }
      };
      auto read = co_await runtime::run_blocking(read_block);
      if (read.second != 0) {
        ended_ = true;
        co_return llm::LlmResult<ContentChunk>(std::unexpected(io_failure("read error for", path_, read.second)));
      }
      block_ = std::move(read.first);
      offset_ = 0;
      if (block_.empty()) {
        ended_ = true;
        co_return std::nullopt;
      }
    }
    std::size_t take = std::min(LocalFileContentStore::kChunkSize, block_.size() - offset_);
    ContentChunk chunk(block_.data() + offset_, take);
    offset_ += take;
    co_return llm::LlmResult<ContentChunk>(std::move(chunk));
  }

 private:
  std::shared_ptr<FileDescriptor> file_;
  std::filesystem::path path_;
  std::string block_;
  std::size_t offset_ = 0;
  bool ended_ = false;
};

}  // namespace

llm::LlmResult<std::shared_ptr<LocalFileContentStore>> LocalFileContentStore::create(std::filesystem::path root) {
  // Each missing directory is made owner-only; directories that exist are left as they are.
  std::filesystem::path partial;
  for (const auto& component : root) {
    partial /= component;
    if (component == "/" || component.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    int error_number = errno;
    struct stat info {};
    if (error_number == EEXIST && ::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    if (error_number == EEXIST) error_number = ENOTDIR;
    return std::unexpected(llm::TravikError::request(fmt::format(
        "{}: failed to create root '{}': {}", kLocalFileStoreName, root.native(), io_error_text(error_number))));
  }
  remove_abandoned_temp_files(root);
  return std::shared_ptr<LocalFileContentStore>(new LocalFileContentStore(std::move(root)));
}

std::string LocalFileContentStore::debug_string() const {
  std::lock_guard lock(mutex_);
  std::string out = fmt::format("LocalFileContentStore {{ root: {}, index: {{", debug_quoted(root_.native()));
  bool first = true;
  for (const auto& [id, entry] : index_) {
    out += fmt::format("{}{}: IndexEntry {{ path: {} }}", first ? "" : ", ", debug_quoted(id),
                       debug_quoted(entry.path.native()));
    first = false;
  }
  return out + "} }";
}

std::filesystem::path LocalFileContentStore::file_path(const std::string& id, const ContentHint& hint,
                                                       std::optional<std::string_view> mime) const {
  std::optional<std::string> ext;
  if (auto from_mime = extension_for_mime(mime)) ext.emplace(*from_mime);
  else ext = safe_extension(hint.display_name);
  return root_ / (ext ? id + "." + *ext : id);
}

llm::LlmResult<std::filesystem::path> LocalFileContentStore::lookup(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto found = index_.find(id);
  if (found == index_.end())
    return std::unexpected(internal_error(fmt::format("{}: handle '{}' not found", kLocalFileStoreName, id)));
  return found->second.path;
}

void LocalFileContentStore::remember(const std::string& id, IndexEntry entry) {
  std::lock_guard lock(mutex_);
  index_.insert_or_assign(id, std::move(entry));
}

asio::awaitable<llm::LlmResult<llm::ContentHandle>> LocalFileContentStore::put(ContentBody body, ContentHint hint) {
  if (auto* bytes = std::get_if<ContentBody::Bytes>(&body.value))
    co_return co_await put_bytes(std::move(bytes->data), std::move(hint));
  if (auto* local = std::get_if<ContentBody::LocalPath>(&body.value))
    co_return co_await put_path(std::move(local->path), std::move(hint));
  if (auto* stream = std::get_if<ContentBody::Stream>(&body.value))
    co_return co_await put_stream(std::move(stream->stream), std::move(hint));
  co_return std::unexpected(llm::TravikError::unsupported(
      "LocalFileContentStore: only Bytes and LocalPath bodies are supported. Use InMemoryContentStore or a "
      "provider-file store for URL / ProviderFile references, or fetch the bytes first."));
}

asio::awaitable<llm::LlmResult<llm::ContentHandle>> LocalFileContentStore::put_bytes(std::string data,
                                                                                     ContentHint hint) {
  auto found = detect(data, hint.mime_type, hint.display_name);  // runs whatever the hint says
  llm::ContentKind kind = hint.kind_hint.value_or(found.kind);
  auto mime = hint.mime_type ? hint.mime_type : found.mime_type;
  std::string id = mint_handle_id();
  auto path = file_path(id, hint, mime);
  auto write = [&path, &data] { return write_file(path, data); };
  if (int failed = co_await runtime::run_blocking(write); failed != 0)
    co_return std::unexpected(io_failure("write failed for", path, failed));
  remember(id, {path, true});
  co_return llm::ContentHandle{std::move(id), kind, std::move(mime), data.size(), std::move(hint.display_name)};
}

asio::awaitable<llm::LlmResult<llm::ContentHandle>> LocalFileContentStore::put_path(std::filesystem::path path,
                                                                                    ContentHint hint) {
  auto found = detect_path(path);
  llm::ContentKind kind = hint.kind_hint.value_or(found.kind);
  auto mime = hint.mime_type ? hint.mime_type : found.mime_type;
  std::string id = mint_handle_id();
  auto size = file_length(path);
  if (!size) size = hint.byte_size;
  auto display_name = hint.display_name ? hint.display_name : lossy_file_name(path);
  remember(id, {path, false});
  co_return llm::ContentHandle{std::move(id), kind, std::move(mime), size, std::move(display_name)};
}

asio::awaitable<llm::LlmResult<llm::ContentHandle>> LocalFileContentStore::put_stream(ByteStream stream,
                                                                                      ContentHint hint) {
  std::string id = mint_handle_id();
  auto path = file_path(id, hint, hint.mime_type);
  PendingFile file(path);
  auto create = [&file] { return file.create(); };
  if (int failed = co_await runtime::run_blocking(create); failed != 0)
    co_return std::unexpected(io_failure("failed to create", path, failed));
  // Chunks are gathered into blocks of kIoBlock and each block written on the blocking pool.
  std::string pending;
  std::uint64_t size = 0;
  bool ended = false;
  while (!ended) {
    auto item = co_await stream.next();
    if (item && !*item) co_return std::unexpected(item->error());  // the temporary file goes with `file`
    if (item) pending.append(**item);
    else ended = true;
    if (pending.size() < kIoBlock && !ended) continue;
    std::string block = std::move(pending);
    pending = std::string();
    size += block.size();
    auto write_block = [&file, &block] { return write_all(file.fd(), block); };
    if (int failed = co_await runtime::run_blocking(write_block); failed != 0)
      co_return std::unexpected(io_failure(ended ? "flush failed for" : "write failed for", path, failed));
  }
  auto commit = [&file] { return file.commit(); };
  if (int failed = co_await runtime::run_blocking(commit); failed != 0)
    co_return std::unexpected(io_failure("flush failed for", path, failed));
  remember(id, {path, true});
  co_return llm::ContentHandle{std::move(id), hint.kind_hint.value_or(llm::ContentKind::Other),
                               std::move(hint.mime_type), size, std::move(hint.display_name)};
}

asio::awaitable<llm::LlmResult<llm::ImageSource>> LocalFileContentStore::resolve(llm::ContentHandle handle) {
  auto path = lookup(handle.id);
  if (!path) co_return std::unexpected(path.error());
  co_return llm::ImageSource::file(path->native());
}

asio::awaitable<llm::LlmResult<std::string>> LocalFileContentStore::fetch_bytes(llm::ContentHandle handle) {
  auto path = lookup(handle.id);
  if (!path) co_return std::unexpected(path.error());
  auto bytes = co_await read_file_off_runtime(*path);
  if (!bytes)
    co_return std::unexpected(llm::TravikError::request(
        fmt::format("{}: read failed for '{}': {}", kLocalFileStoreName, path->native(), bytes.error()),
        bytes.error()));
  co_return std::move(*bytes);
}

asio::awaitable<llm::LlmResult<ByteStream>> LocalFileContentStore::fetch_stream(llm::ContentHandle handle) {
  auto path = lookup(handle.id);
  if (!path) co_return std::unexpected(path.error());
  auto target = *path;
  auto open_file = [&target] {
    int opened;
    do {
      opened = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    } while (opened < 0 && errno == EINTR);
    return opened < 0 ? -errno : opened;
  };
  int fd = co_await runtime::run_blocking(open_file);
  if (fd < 0) co_return std::unexpected(io_failure("failed to open", target, -fd));
  co_return ByteStream(std::make_unique<FileChunkSource>(std::make_shared<FileDescriptor>(fd), std::move(target)));
}

asio::awaitable<llm::LlmResult<void>> LocalFileContentStore::remove(llm::ContentHandle handle) {
  std::lock_guard lock(mutex_);
  auto found = index_.find(handle.id);
  if (found != index_.end()) {
    // Only files this store wrote under its root are deleted; a registered path is the caller's own.
    if (found->second.written_by_store) ::unlink(found->second.path.c_str());
    index_.erase(found);
  }
  co_return llm::LlmResult<void>();
}

}  // namespace travik::content::stores
