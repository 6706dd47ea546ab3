// Finding, loading and checking libtravik_grpc; the loaded transport is kept for the process.
#include "net/grpc/grpc_library.h"

#include <fmt/format.h>

#include <mutex>

#include "base/support_library.h"

namespace travik::net::grpc {
namespace {

// Held across the whole first load, so tasks asking at the same time wait for one load instead of
// each starting their own.
std::mutex g_mutex;
Transport* g_transport = nullptr;

// The entry point answers null when its own version differs from TRANSPORT_VERSION, which becomes
// the error text here; `where` only names the library in it.
Result<Transport*, std::string> from_entry(void* symbol, const std::string& where) {
  auto* transport = reinterpret_cast<TransportEntry>(symbol)(TRANSPORT_VERSION);
  if (transport == nullptr)
    return fail(fmt::format("gRPC support library {} was built for another version of travik", where));
  return transport;
}

}  // namespace

Result<Transport*, std::string> load_grpc_transport(const std::string& path) {
  auto entry = load_support_entry(path, TRANSPORT_ENTRY, "gRPC");
  if (!entry) return fail(std::move(entry.error()));
  return from_entry(*entry, path);
}

Result<Transport*, std::string> grpc_transport() {
  std::lock_guard guard(g_mutex);
  if (g_transport != nullptr) return g_transport;
  auto entry = find_support_entry(GRPC_LIBRARY_NAME, TRANSPORT_ENTRY, "gRPC");
  if (!entry) return fail(std::move(entry.error()));
  auto loaded = from_entry(*entry, GRPC_LIBRARY_NAME);
  // Only a success is stored; after a failure g_transport stays null and the next call searches
  // again.
  if (loaded) g_transport = *loaded;
  return loaded;
}

}  // namespace travik::net::grpc
