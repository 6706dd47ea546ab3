// Finding and loading support libraries beside the core's own file.
#include "base/support_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <filesystem>
#include <optional>

namespace travik {
namespace {

// The file the core's code was loaded from: the extension module, or the executable it is linked into.
std::optional<std::filesystem::path> own_image() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&load_support_entry), &info) == 0 || info.dli_fname == nullptr) return {};
  // Absolute, so that a bare name never sends dlopen to the library search path.
  return std::filesystem::absolute(std::filesystem::path(info.dli_fname));
}

}  // namespace

Result<void*, std::string> load_support_entry(const std::string& path, const char* entry, const char* what) {
  // Never unloaded: what the library made (threads, handles, channels) lives until the process ends.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    return fail(fmt::format("{} support library could not be loaded ({})", what, why ? why : path));
  }
  void* symbol = dlsym(library, entry);
  if (symbol == nullptr) {
    dlclose(library);
    return fail(fmt::format("{} is not the travik {} support library (no {})", path, what, entry));
  }
  return symbol;
}

Result<void*, std::string> find_support_entry(const char* file_name, const char* entry, const char* what) {
  if (void* linked = dlsym(RTLD_DEFAULT, entry)) return linked;
  if (auto image = own_image()) return load_support_entry((image->parent_path() / file_name).string(), entry, what);
  return fail(
      fmt::format("{} support library {} could not be found: the travik module's folder is unknown", what, file_name));
}

}  // namespace travik
