// HttpClientHandle: no constructor, not subclassable, and the one class whose module reads "travik".
#include "python/providers/http_client_handle.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/bridge/new_instance.h"
#include "python/families.h"
#include "python/providers/remote_families.h"

namespace nb = nanobind;

namespace travik::python::providers {

// Shares ownership with the provider: the moved shared_ptr keeps the client alive even after the
// model it came from is gone.
nb::object make_http_client_handle(std::shared_ptr<net::http::HttpClient> client) {
  return bridge::new_instance(PyHttpClientHandle{std::move(client)});
}

void register_http_client_handle(nb::module_& m) {
  nb::class_<PyHttpClientHandle> cls(m, "HttpClientHandle", nb::is_final(),
                                     "An opaque handle to the HTTP client of a provider.\n\n"
                                     "It shares the provider's connection pool, TLS set-up and timeouts; its repr "
                                     "shows the client's configuration.");
  // The text is built from the client's configuration at each call and not cached. `client` is
  // dereferenced without a check, which relies on the non-null rule stated for
  // make_http_client_handle.
  cls.def("__repr__", [](nb::handle self) {
    const PyHttpClientHandle& handle = bridge::self_instance<PyHttpClientHandle>(self);
    return fmt::format("HttpClientHandle({})", handle.client->config().debug_string());
  });
  bridge::drop_module_from_type_name(cls);
  // Set explicitly once the type name has been adjusted, so this value is the one Python reads.
  cls.attr("__module__") = "travik";
}

}  // namespace travik::python::providers
