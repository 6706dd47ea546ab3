#pragma once
// Loading a support library of ours (a shared library installed beside the module) on first use and finding its
// one exported entry point: from the folder of the file the core was loaded from, never from the library search
// path. Libraries so loaded stay loaded for the process.

#include <atomic>
#include <mutex>
#include <string>

#include "base/result.h"

namespace travik {

// `entry` from the library at `path`. `what` names the library in errors ("gRPC" gives
// "gRPC support library could not be loaded (...)").
[[nodiscard]] Result<void*, std::string> load_support_entry(const std::string& path, const char* entry,
                                                            const char* what);

// `entry` from the program itself when it links the library (the test binary does), else from `file_name` in the
// folder of the module or executable the core is linked into.
[[nodiscard]] Result<void*, std::string> find_support_entry(const char* file_name, const char* entry, const char* what);

// The versioned table a support library's entry point returns, loaded once and kept for the process. `Entry` is the
// entry point's type (`const Api* (*)(int version)`); it returns null for a version it was not built for.
template <typename Api, typename Entry>
class SupportTable {
 public:
  SupportTable(const char* file_name, const char* entry, const char* what, int version)
      : file_name_(file_name), entry_(entry), what_(what), version_(version) {}

  // The table of the library at `path` (not kept).
  Result<const Api*, std::string> load_from(const std::string& path) const {
    auto entry = load_support_entry(path, entry_, what_);
    if (!entry) return fail(std::move(entry.error()));
    return from_entry(*entry, path);
  }

  // The kept table, found and loaded on the first call; `set_up` runs once on it before it is kept.
  template <typename SetUp>
  Result<const Api*, std::string> load(SetUp set_up) {
    if (const Api* api = api_.load(std::memory_order_acquire)) return api;
    std::lock_guard guard(mutex_);
    if (const Api* api = api_.load(std::memory_order_relaxed)) return api;
    auto entry = find_support_entry(file_name_, entry_, what_);
    if (!entry) return fail(std::move(entry.error()));
    auto loaded = from_entry(*entry, file_name_);
    if (!loaded) return loaded;
    set_up(**loaded);
    api_.store(*loaded, std::memory_order_release);
    return loaded;
  }

  // The kept table once load() has succeeded.
  const Api& get() const { return *api_.load(std::memory_order_acquire); }

 private:
  Result<const Api*, std::string> from_entry(void* symbol, const std::string& where) const {
    const Api* api = reinterpret_cast<Entry>(symbol)(version_);
    if (api == nullptr)
      return fail(std::string(what_) + " support library " + where + " was built for another version of travik");
    return api;
  }

  const char* file_name_;
  const char* entry_;
  const char* what_;
  int version_;
  std::mutex mutex_;
  std::atomic<const Api*> api_{nullptr};
};

}  // namespace travik
