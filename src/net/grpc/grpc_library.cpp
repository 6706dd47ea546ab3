// Finding, loading and checking libtravik_grpc; the loaded transport is kept for the process.
#include "net/grpc/grpc_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <optional>

namespace travik::net::grpc {
namespace {

std::mutex g_mutex;
Transport* g_transport = nullptr;

Result<Transport*, std::string> from_entry(void* symbol, const std::string& where) {
  auto* transport = reinterpret_cast<TransportEntry>(symbol)(TRANSPORT_VERSION);
  if (transport == nullptr)
    return fail(fmt::format("gRPC support library {} was built for another version of travik", where));
  return transport;
}

// The file the core's code was loaded from: the extension module, or the executable it is linked into.
std::optional<std::filesystem::path> own_image() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&load_grpc_transport), &info) == 0 || info.dli_fname == nullptr) return {};
  // Absolute, so that a bare name never sends dlopen to the library search path.
  return std::filesystem::absolute(std::filesystem::path(info.dli_fname));
}

}  // namespace

Result<Transport*, std::string> load_grpc_transport(const std::string& path) {
  // Never unloaded: channels, servers and gRPC's own threads live until the process ends.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    return fail(fmt::format("gRPC support library could not be loaded ({})", why ? why : path));
  }
  void* entry = dlsym(library, TRANSPORT_ENTRY);
  if (entry == nullptr) {
    dlclose(library);
    return fail(fmt::format("{} is not the travik gRPC support library (no {})", path, TRANSPORT_ENTRY));
  }
  return from_entry(entry, path);
}

Result<Transport*, std::string> grpc_transport() {
  std::lock_guard guard(g_mutex);
  if (g_transport != nullptr) return g_transport;
  Result<Transport*, std::string> loaded = fail(std::string());
  // An executable may link the library itself (the test binary does); its entry is then already in reach.
  if (void* linked = dlsym(RTLD_DEFAULT, TRANSPORT_ENTRY)) {
    loaded = from_entry(linked, "linked into the program");
  } else if (auto image = own_image()) {
    loaded = load_grpc_transport((image->parent_path() / GRPC_LIBRARY_NAME).string());
  } else {
    loaded = fail(fmt::format("gRPC support library {} could not be found: the travik module's folder is unknown",
                              GRPC_LIBRARY_NAME));
  }
  if (loaded) g_transport = *loaded;
  return loaded;
}

}  // namespace travik::net::grpc
