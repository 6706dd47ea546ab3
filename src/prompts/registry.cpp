// The prompt registry and its files.
#include "prompts/registry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "base/utf8.h"
#include "prompts/version_order.h"

namespace travik::prompts {

// Keeps each name's versions in one sorted vector, so finding the latest is a map lookup plus
// back(). Loading runs from bytes to records: from_file reads and checks the text, picks the
// reader by extension and registers what it parses, and from_dir does this for each matching file
// and merges the results. Saving goes the other way, from all() through the writer to disk.
// Failures travel back as PromptError values, and the loaders build a fresh registry, so a failed
// load leaves existing ones unchanged.
void PromptRegistry::register_template(PromptTemplate entry) {
  auto& versions = templates_[entry.name];
  // Removing the equal version first keeps versions unique by bytes; "1" and "01" differ in bytes,
  // so both stay.
  std::erase_if(versions, [&](const PromptTemplate& stored) { return stored.version == entry.version; });
  versions.push_back(std::move(entry));
  // With "1.9" and "1.10" stored, adding "1.2" gives "1.2", "1.9", "1.10", and back() is still
  // "1.10".
  std::stable_sort(versions.begin(), versions.end(),
                   [](const PromptTemplate& a, const PromptTemplate& b) { return version_less(a.version, b.version); });
}

std::optional<PromptTemplate> PromptRegistry::get(const std::string& name) const {
  auto found = templates_.find(name);
  if (found == templates_.end()) return std::nullopt;
  // back() needs a non-empty list: register_template pushes an entry into each list it creates,
  // and no method here removes one.
  return found->second.back();
}

PromptResult<llm::ChatMessage> PromptRegistry::render(const std::string& name,
                                                      const std::map<std::string, std::string>& values) const {
  auto found = templates_.find(name);
  if (found == templates_.end()) return fail(PromptError::not_found(name));
  return found->second.back().render(values);
}

std::vector<std::string> PromptRegistry::list() const {
  std::vector<std::string> names;
  names.reserve(templates_.size());
  for (const auto& [name, versions] : templates_) names.push_back(name);
  return names;
}

std::vector<PromptTemplate> PromptRegistry::all() const {
  std::vector<PromptTemplate> out;
  for (const auto& [name, versions] : templates_) {
    // By version in byte order, as files list them.
    auto sorted = versions;
    // Sorts a copy, because get and render rely on the stored order. Stored "1.9", "1.10" comes
    // out as "1.10", "1.9".
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const PromptTemplate& a, const PromptTemplate& b) { return a.version < b.version; });
    for (auto& entry : sorted) out.push_back(std::move(entry));
  }
  return out;
}

namespace {

std::string io_message(int error_number) { return std::generic_category().message(error_number); }

// POSIX reads, so every failure (a directory included) comes back as the system's error number rather than
// as a stream exception.
PromptResult<std::string> read_text(const std::filesystem::path& path) {
  // Opening a directory read-only succeeds on POSIX; its error appears at the first read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(PromptError::io(io_message(errno)));
  std::string text;
  char buffer[16384];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal can interrupt the read before data arrives; that is not a failure, so it is tried
    // again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved before close, which may overwrite errno.
      const int error_number = errno;
      ::close(fd);
      return fail(PromptError::io(io_message(error_number)));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // Checked on the whole text, since a multi-byte character can be split between two reads of the
  // buffer.
  if (!valid_utf8(text)) return fail(PromptError::io("stream did not contain valid UTF-8"));
  return text;
}

PromptResult<PromptFormat> format_of(const std::filesystem::path& path) {
  auto format = format_for(path.filename().string());
  if (!format) return fail(PromptError::validation("unsupported file extension: " + path.string()));
  return *format;
}

// True when `entry` (after links) lies inside `root`, itself already made canonical.
bool inside(const std::filesystem::path& root, const std::filesystem::path& entry) {
  std::error_code ec;
  const auto resolved = std::filesystem::weakly_canonical(entry, ec);
  // An entry that cannot be resolved counts as outside.
  if (ec) return false;
  auto root_part = root.begin();
  auto entry_part = resolved.begin();
  // Compares whole path components, not characters: for root /data/prompts,
  // /data/prompts-old/a.yaml fails at "prompts-old", which a plain string prefix test would
  // accept.
  for (; root_part != root.end(); ++root_part, ++entry_part) {
    if (entry_part == resolved.end() || *root_part != *entry_part) return false;
  }
  return true;
}

}  // namespace

PromptResult<PromptRegistry> PromptRegistry::from_file(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return fail(text.error());
  auto format = format_of(path);
  if (!format) return fail(format.error());
  auto file = read_prompt_text(*text, *format);
  if (!file) return fail(file.error());
  PromptRegistry registry;
  for (auto& entry : file->prompts) registry.register_template(std::move(entry));
  return registry;
}

PromptResult<PromptRegistry> PromptRegistry::from_dir(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(directory, ec);
  if (ec) return fail(PromptError::io(ec.message()));
  std::vector<std::filesystem::path> files;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(PromptError::io(ec.message()));
    // Other extensions are skipped silently. A subdirectory named like a prompt file is kept here
    // and fails later, when from_file reads it.
    if (format_for(it->path().filename().string())) files.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // this check tells the two apart.
  if (ec) return fail(PromptError::io(ec.message()));
  // One order on every machine, so a later file wins the same way everywhere.
  std::sort(files.begin(), files.end());

  // The root is resolved too, so a directory itself reached through a link still matches its
  // resolved entries.
  const auto root = std::filesystem::weakly_canonical(directory, ec);
  if (ec) return fail(PromptError::io(ec.message()));
  PromptRegistry combined;
  for (const auto& file : files) {
    if (!inside(root, file)) {
      return fail(PromptError::validation("prompt file outside the directory: " + file.string()));
    }
    auto loaded = from_file(file);
    if (!loaded) return fail(loaded.error());
    for (auto& entry : loaded->all()) combined.register_template(std::move(entry));
  }
  return combined;
}

PromptResult<void> PromptRegistry::to_file(const std::filesystem::path& path) const {
  auto format = format_of(path);
  if (!format) return fail(format.error());
  auto text = write_prompt_text(all(), *format);
  if (!text) return fail(text.error());
  // Opening truncates the file, so it comes after the format check and the serialising: an error
  // in either leaves the old content in place.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(PromptError::io(io_message(errno)));
  out << *text;
  // Pushes buffered bytes out now, so that a write error shows in the check below and is not lost
  // in the destructor.
  out.flush();
  if (!out) return fail(PromptError::io(io_message(errno)));
  return {};
}

}  // namespace travik::prompts
