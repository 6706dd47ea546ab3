#include "memory/backends/jsonl_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/utf8.h"

namespace travik::memory::backends {
namespace {

MemoryError errno_error(int code) { return MemoryError::io(std::error_code(code, std::system_category())); }

// Writes every byte; a write that makes no progress is a failure.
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
  int close() {  // errno of a failed close, else 0
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace

MemoryOutcome<std::optional<std::string>> read_jsonl_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(errno_error(errno));
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (!valid_utf8(content)) return fail(MemoryError::io("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(content));
}

MemoryOutcome<void> append_jsonl_line(const std::filesystem::path& path, std::string_view line) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(errno_error(errno));
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return fail(errno_error(errno));
  const int error = write_all(fd.get(), line);
  if (error != 0) {
    // Leave no torn line behind: the next append would run into it.
    [[maybe_unused]] const int ignored = ::ftruncate(fd.get(), before.st_size);
    return fail(errno_error(error));
  }
  if (const int close_error = fd.close(); close_error != 0) return fail(errno_error(close_error));
  return {};
}

MemoryOutcome<void> replace_jsonl_file(const std::filesystem::path& path, std::string_view content) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string temp = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
  if (fd.get() < 0) return fail(errno_error(errno));
  int error = write_all(fd.get(), content);
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  if (error == 0) error = fd.close();
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return fail(errno_error(error));
  }
  return {};
}

}  // namespace travik::memory::backends
