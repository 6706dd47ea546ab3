#pragma once
// HttpClientHandle: an opaque Python object sharing a provider's HTTP client, handed out by the
// `http_client()` methods. It keeps the client alive; its only face is its repr.

#include <nanobind/nanobind.h>

#include <memory>

#include "net/http/http_client.h"

namespace travik::python::providers {

struct PyHttpClientHandle {
  std::shared_ptr<net::http::HttpClient> client;
};

// A new handle over `client` (never null: the callers are providers that own one).
nanobind::object make_http_client_handle(std::shared_ptr<net::http::HttpClient> client);

void register_http_client_handle(nanobind::module_& m);

}  // namespace travik::python::providers
