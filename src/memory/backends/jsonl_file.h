#pragma once
// The file operations of the JSON-lines backend, blocking (run them on the blocking pool).
//
// Every change to the file happens under an exclusive flock on the file itself, taken through
// LockedJsonlFile, so any number of backends, in this process or in others, can share one file. flock
// rather than fcntl: its locks belong to an open file description, so two backends of one process
// exclude each other, and closing an unrelated descriptor of the file does not drop the lock. A rewrite
// goes to a temporary file in the same directory that is flushed to the device and renamed over the file;
// the lock of a waiter that opened the old file is then on a file no longer under the path, so taking the
// lock checks that the locked file is still the one the path names and starts over when it is not. Files
// are created with mode 0600.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "memory/memory_error.h"

namespace travik::memory::backends {

// What tells the file as this backend last saw it from a later change: a rewrite gives a new inode, an
// append a larger size, any write a new modification time. An inode number is reused once its file is
// gone, so an equal device and inode mean the same file only while a JsonlFilePin holds it open.
struct JsonlFileState {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;

  bool same_file(const JsonlFileState& other) const { return device == other.device && inode == other.inode; }
  bool operator==(const JsonlFileState&) const = default;
};

// An open descriptor that keeps a file's inode, and so its number, from being reused (nothing is read
// through it).
class JsonlFilePin {
 public:
  JsonlFilePin() = default;
  explicit JsonlFilePin(int fd) : fd_(fd) {}
  JsonlFilePin(JsonlFilePin&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  JsonlFilePin& operator=(JsonlFilePin&& other) noexcept;
  JsonlFilePin(const JsonlFilePin&) = delete;
  JsonlFilePin& operator=(const JsonlFilePin&) = delete;
  ~JsonlFilePin();
  bool holds() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The file, open and exclusively locked until the object is destroyed.
class LockedJsonlFile {
 public:
  // `create`: a missing file is created. Otherwise a missing file gives nullopt, and a file this process
  // may not write is opened for reading only.
  [[nodiscard]] static MemoryOutcome<std::optional<LockedJsonlFile>> lock(const std::filesystem::path& path,
                                                                          bool create);

  LockedJsonlFile(LockedJsonlFile&& other) noexcept : fd_(other.fd_), writable_(other.writable_) { other.fd_ = -1; }
  LockedJsonlFile& operator=(LockedJsonlFile&&) = delete;
  ~LockedJsonlFile();

  bool writable() const { return writable_; }
  [[nodiscard]] MemoryOutcome<JsonlFileState> state() const;
  // The bytes in [from, to); content that is not UTF-8 is the caller's to judge.
  [[nodiscard]] MemoryOutcome<std::string> read(off_t from, off_t to) const;
  [[nodiscard]] MemoryOutcome<void> truncate(off_t size) const;
  // A pin on the locked file (an empty pin when it cannot be opened again).
  [[nodiscard]] JsonlFilePin pin(const std::filesystem::path& path) const;

  struct Appended {
    JsonlFileState state;
    std::uint64_t line_feeds = 0;  // written, the one that ends the line included
  };
  // Appends `line` (which ends with a line feed), first ending a last line that lacks its line feed, so
  // the new line never runs into an earlier one. A failure part way cuts the file back to its former
  // length.
  [[nodiscard]] MemoryOutcome<Appended> append_line(std::string_view line) const;

 private:
  LockedJsonlFile(int fd, bool writable) : fd_(fd), writable_(writable) {}
  int fd_;
  bool writable_;
};

// Replaces the file's content atomically (the caller holds the lock): the new file's state, and a pin on it.
struct ReplacedJsonlFile {
  JsonlFileState state;
  JsonlFilePin pin;
};
[[nodiscard]] MemoryOutcome<ReplacedJsonlFile> replace_jsonl_file(const std::filesystem::path& path,
                                                                  std::string_view content);

// Removes the temporary files that a rewrite killed before its rename left beside the file. Only while
// holding the lock: a live rewrite's temporary file exists only while its writer holds it.
void remove_stale_jsonl_temp_files(const std::filesystem::path& path);

// True when `tail`, the bytes after the file's last line feed, is a record cut off by an interrupted
// append: an incomplete JSON text, possibly ending inside a character. A complete JSON text, blank space
// or other text is not.
bool is_torn_jsonl_record(std::string_view tail);

}  // namespace travik::memory::backends
