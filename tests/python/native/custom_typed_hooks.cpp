// Test hooks for a typed call of a custom provider handle taken on the native route (bridge runtime, blocking
// setup, the host's coroutine handed to the caller's loop), which Python's own typed methods leave for calls
// that stay on the loop; optionally with image role defaults filled, which nothing in Python can fill.
#include <nanobind/stl/string.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "compute/custom_handle_ops.h"
#include "compute/role_defaults.h"
#include "llm/custom/custom_provider_handle.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/errors.h"
#include "python/custom/host_adapter.h"
#include "testing_registry.h"

namespace nb = nanobind;

namespace travik::testing {
namespace {

// Role hooks that leave a trace in the request: the JSON hook sets the width, the typed hook the image count.
std::shared_ptr<const compute::MediaRoleDefaults> image_roles() {
  auto roles = std::make_shared<compute::MediaRoleDefaults>();
  compute::ImageGenerationProviderDefaults image;
  image.base.before_request = std::make_shared<const llm::custom::BeforeRequestHook>(
      [](std::string_view method, Json& body) -> asio::awaitable<llm::LlmResult<void>> {
        body["width"] = 512;
        body["negative_prompt"] = std::string(method);
        co_return llm::LlmResult<void>{};
      });
  image.before = std::make_shared<const llm::custom::TypedBeforeHook<compute::ImageRequest>>(
      [](compute::ImageRequest& request) -> asio::awaitable<llm::LlmResult<void>> {
        request.num_images = 2;
        co_return llm::LlmResult<void>{};
      });
  roles->image_defaults = std::move(image);
  return roles;
}

Registrar custom_typed_hooks([](nb::module_& m) {
  // generate_image(ImageRequest(prompt)) through a new handle over an adapter of `host`; resolves to the result as
  // JSON text, or raises the module's exception for the library error.
  m.def("custom_generate_image_native", [](nb::handle host, std::string prompt, bool with_roles) {
    auto handle =
        std::make_shared<llm::custom::CustomProviderHandle>(python::custom::make_host_adapter(host, "custom"));
    if (with_roles) handle = handle->with_media_defaults(image_roles());
    compute::ImageRequest request{.prompt = std::move(prompt)};
    return python::bridge::to_python_awaitable(compute::handle_ops::generate_image(std::move(handle), request),
                                               [](llm::LlmResult<compute::ImageResult> result) {
                                                 if (!result) python::bridge::raise_travik_error(result.error());
                                                 return nb::str(json::to_json_text(*result).value().c_str());
                                               });
  });
  // list_voices and delete_voice(VoiceHandle(id, "n", "p")) the same way; resolve to JSON text and to None.
  m.def("custom_list_voices_native", [](nb::handle host) {
    auto handle =
        std::make_shared<llm::custom::CustomProviderHandle>(python::custom::make_host_adapter(host, "custom"));
    return python::bridge::to_python_awaitable(compute::handle_ops::list_voices(std::move(handle)),
                                               [](llm::LlmResult<std::vector<compute::VoiceHandle>> result) {
                                                 if (!result) python::bridge::raise_travik_error(result.error());
                                                 return nb::str(json::to_json_text(*result).value().c_str());
                                               });
  });
  m.def("custom_delete_voice_native", [](nb::handle host, std::string id) {
    auto handle =
        std::make_shared<llm::custom::CustomProviderHandle>(python::custom::make_host_adapter(host, "custom"));
    compute::VoiceHandle voice{.id = std::move(id), .name = "n", .provider = "p"};
    auto deleted = [](std::shared_ptr<llm::custom::CustomProviderHandle> held,
                      compute::VoiceHandle gone) -> asio::awaitable<llm::LlmResult<bool>> {
      auto done = co_await compute::handle_ops::delete_voice(std::move(held), std::move(gone));
      if (!done) co_return std::unexpected(std::move(done.error()));
      co_return true;
    };
    return python::bridge::to_python_awaitable(deleted(std::move(handle), std::move(voice)),
                                               [](llm::LlmResult<bool> result) -> nb::object {
                                                 if (!result) python::bridge::raise_travik_error(result.error());
                                                 return nb::none();
                                               });
  });
});

}  // namespace
}  // namespace travik::testing
