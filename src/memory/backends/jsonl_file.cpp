#include "memory/backends/jsonl_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/utf8.h"
#include "base/white_space.h"

namespace travik::memory::backends {
namespace {

MemoryError errno_error(int code) { return MemoryError::io(std::error_code(code, std::system_category())); }

// Writes every byte at the current offset; a write that makes no progress is a failure.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  int close() {  // errno of a failed close, else 0
    const int fd = release();
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

JsonlFileState state_of(const struct stat& info) {
  return JsonlFileState{info.st_dev, info.st_ino, info.st_size,
                        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

MemoryOutcome<JsonlFileState> fd_state(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(errno_error(errno));
  return state_of(info);
}

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string temp_prefix(const std::filesystem::path& path) { return "." + path.filename().string() + ".tmp-"; }

// The bytes before an incomplete UTF-8 sequence that ends `text`, or all of it.
std::string_view without_cut_character(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? text.substr(0, text.size() - back) : text;
  }
  return text;
}

// Checks JSON syntax without building the value; notes where the first fault is.
struct SyntaxProbe {
  using json = nlohmann::json;
  std::size_t error_at = 0;  // 0: no fault
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_at = position;
    return false;
  }
};

}  // namespace

MemoryOutcome<std::optional<LockedJsonlFile>> LockedJsonlFile::lock(const std::filesystem::path& path, bool create) {
  for (;;) {
    bool writable = true;
    int fd = open_retrying(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0 && !create && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
      writable = false;
      fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    }
    if (fd < 0) {
      if (errno == ENOENT && !create) return std::optional<LockedJsonlFile>();
      return fail(errno_error(errno));
    }
    Fd owned(fd);
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // A file system without flock: go on unlocked, as a lone writer would.
      if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) break;
      return fail(errno_error(errno));
    }
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) != 0) return fail(errno_error(errno));
    if (::stat(path.c_str(), &named) == 0) {
      if (held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        return std::optional<LockedJsonlFile>(LockedJsonlFile(owned.release(), writable));
    } else if (errno != ENOENT) {
      return fail(errno_error(errno));
    }
    // Renamed over or removed while we waited: lock the file the path names now.
  }
}

JsonlFilePin& JsonlFilePin::operator=(JsonlFilePin&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

JsonlFilePin::~JsonlFilePin() {
  if (fd_ >= 0) ::close(fd_);
}

JsonlFilePin LockedJsonlFile::pin(const std::filesystem::path& path) const {
  // A descriptor of its own, not a dup: the lock belongs to this one's open file description and must go
  // when it closes. The path names the locked file for as long as the lock is held.
  return JsonlFilePin(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
}

LockedJsonlFile::~LockedJsonlFile() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

MemoryOutcome<JsonlFileState> LockedJsonlFile::state() const { return fd_state(fd_); }

MemoryOutcome<std::string> LockedJsonlFile::read(off_t from, off_t to) const {
  std::string content;
  content.resize(static_cast<std::size_t>(to > from ? to - from : 0));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::pread(fd_, content.data() + done, content.size() - done, from + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    if (n == 0) break;  // shorter than it was a moment ago
    done += static_cast<std::size_t>(n);
  }
  content.resize(done);
  return content;
}

MemoryOutcome<void> LockedJsonlFile::truncate(off_t size) const {
  if (::ftruncate(fd_, size) != 0) return fail(errno_error(errno));
  return {};
}

MemoryOutcome<LockedJsonlFile::Appended> LockedJsonlFile::append_line(std::string_view line) const {
  auto before = fd_state(fd_);
  if (!before) return fail(std::move(before.error()));
  bool fresh_line = true;
  if (before->size > 0) {
    char last = '\n';
    ssize_t n;
    do {
      n = ::pread(fd_, &last, 1, before->size - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(errno_error(errno));
    fresh_line = last == '\n';
  }
  int error = fresh_line ? 0 : write_all(fd_, "\n");
  if (error == 0) error = write_all(fd_, line);
  if (error != 0) {
    // Leave no torn line behind.
    [[maybe_unused]] const int ignored = ::ftruncate(fd_, before->size);
    return fail(errno_error(error));
  }
  auto after = fd_state(fd_);
  if (!after) return fail(std::move(after.error()));
  return Appended{*after, fresh_line ? 1u : 2u};
}

MemoryOutcome<ReplacedJsonlFile> replace_jsonl_file(const std::filesystem::path& path, std::string_view content) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string temp = (dir / (temp_prefix(path) + "XXXXXX")).string();
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
  if (fd.get() < 0) return fail(errno_error(errno));
  int error = write_all(fd.get(), content);
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  MemoryOutcome<JsonlFileState> written = JsonlFileState{};
  if (error == 0) {
    written = fd_state(fd.get());
    if (!written) error = EIO;
  }
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return fail(errno_error(error));
  }
  // The descriptor stays open as the new file's pin.
  return ReplacedJsonlFile{*written, JsonlFilePin(fd.release())};
}

void remove_stale_jsonl_temp_files(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string prefix = temp_prefix(path);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // mkostemp's names: the prefix and six characters.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    ::unlink(it->path().c_str());
  }
}

bool is_torn_jsonl_record(std::string_view tail) {
  const std::string_view whole = without_cut_character(tail);
  const bool cut_character = whole.size() != tail.size();
  if (!valid_utf8(whole)) return false;
  if (trim_white_space(whole).empty()) return cut_character;
  SyntaxProbe probe;
  nlohmann::json::sax_parse(whole, &probe);
  return probe.error_at > whole.size();  // the text ended before the value did
}

}  // namespace travik::memory::backends
