#pragma once
// The two methods the provider handle classes share: with_retry_config, a new object of the class over a copy
// of the core object carrying the given retry configuration, and http_client, a handle on its HTTP client.

#include <nanobind/nanobind.h>

#include <memory>
#include <type_traits>
#include <utility>

#include "python/bridge/handle_class.h"
#include "python/bridge/new_instance.h"
#include "python/decorators/configs.h"
#include "python/providers/http_client_handle.h"

namespace travik::python::providers {

inline constexpr const char* kWithRetryConfigDoc = "Set the provider-level default retry config.";
inline constexpr const char* kHttpClientDoc = "Return an opaque handle to the underlying HTTP client.";

// with_retry_config(self, config) then http_client(self), in that order.
template <auto Handle>
void define_retry_and_client(bridge::HandleClass<Handle>& cls, const char* retry_doc = kWithRetryConfigDoc,
                             const char* client_doc = kHttpClientDoc) {
  namespace nb = nanobind;
  using Core = typename bridge::HandleClass<Handle>::CoreType;
  using Py = typename bridge::HandleClass<Handle>::Wrapper;
  cls.method(
         "with_retry_config",
         [](const std::shared_ptr<Core>& core, nb::handle config) {
           const retry::RetryConfig retry = decorators::retry_config_required(config, "config");
           auto changed = core->with_retry_config(retry);
           Py made{};
           if constexpr (std::is_convertible_v<decltype(changed), std::shared_ptr<Core>>) {
             made.*Handle = std::move(changed);
           } else {
             made.*Handle = std::make_shared<Core>(std::move(changed));
           }
           return bridge::new_instance(std::move(made));
         },
         nb::arg("config").none(), nb::sig("def with_retry_config(self, config)"), retry_doc)
      .method(
          "http_client", [](const std::shared_ptr<Core>& core) { return make_http_client_handle(core->http_client()); },
          nb::sig("def http_client(self)"), client_doc);
}

}  // namespace travik::python::providers
