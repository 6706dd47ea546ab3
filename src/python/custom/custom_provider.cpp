// CustomProvider: construction (__new__ with a placeholder host, __init__ installing a Python subclass as the
// host, or the class itself over an OpenAI-compatible server), the openai_compat, ollama and lm_studio factories,
// with_retry_config, http_client, provider_id and the text form; and CompletionModel.custom.
#include "llm/completion.h"
#include "llm/stream_chunk.h"
#include "python/custom/custom_provider.h"
#include "python/bridge/errors.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "base/debug_text.h"
#include "llm/providers/openai_compat/openai_compat_config.h"
#include "python/bridge/args.h"
#include "python/bridge/typed_call.h"
#include "python/bridge/classes.h"
#include "python/bridge/gc_slots.h"
#include "python/custom/host_adapter.h"
#include "python/custom/new_slot.h"
#include "python/decorators/configs.h"
#include "python/families.h"
#include "python/providers/api_protocol.h"
#include "python/providers/completion_model.h"
#include "python/providers/http_client_handle.h"
#include "python/providers/openai_compat_config.h"

namespace nb = nanobind;

namespace travik::python::custom {

namespace {

using llm::custom::CustomProviderHandle;

// The protocol argument: none when left out or None, else a copy of the ApiProtocol (TypeError naming `protocol`).
std::optional<providers::PyApiProtocol> protocol_arg(nb::handle protocol) {
  if (protocol.is_none()) return std::nullopt;
  return providers::api_protocol_arg(protocol, "protocol");
}

void store(nb::handle object, std::shared_ptr<CustomProviderHandle> handle) {
  auto* state = nb::inst_ptr<PyCustomProvider>(object);
  state->inner = providers::create_class_object(handle);
  state->defaults = CompletionDefaultsRecord{};
  state->handle = std::move(handle);
}

nb::object allocate(nb::handle type, std::shared_ptr<CustomProviderHandle> handle) {
  nb::object object = nb::inst_alloc(type);
  new (nb::inst_ptr<PyCustomProvider>(object)) PyCustomProvider();
  store(object, std::move(handle));
  nb::inst_mark_ready(object);
  return object;
}

// A subclass instance is the host of its own adapter: instance -> handle -> adapter -> instance. The instance
// reports that edge to the cycle collector only while nothing else holds the handle or the adapter (no call in
// flight, no copy, `inner` referenced by the instance alone), so a cleared instance is never reached again. That
// decision is why these slots are not bridge::gc_slots; the BaseProvider members go through its rules.
int custom_provider_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  auto* state = nb::inst_ptr<PyCustomProvider>(self);
  if (int result = bridge::gc_visit_members(visit, arg, state->inner, state->defaults); result != 0) return result;
  if (state->handle && state->handle.use_count() == 2 && state->inner.is_valid() &&
      Py_REFCNT(state->inner.ptr()) == 1) {
    Py_VISIT(sole_host(state->handle->host()));
  }
  return 0;
}

int custom_provider_clear(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  auto* state = nb::inst_ptr<PyCustomProvider>(self);
  auto handle = std::move(state->handle);
  bridge::gc_clear_members(state->inner, state->defaults);
  return 0;  // `handle` is released here, after the state no longer refers to it
}

PyType_Slot custom_provider_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(custom_provider_traverse)},
                                       {Py_tp_clear, reinterpret_cast<void*>(custom_provider_clear)},
                                       {0, nullptr}};

// The class itself: the protocol route, which needs an ApiProtocol.openai selector.
std::shared_ptr<CustomProviderHandle> protocol_handle(std::string provider_id,
                                                      std::optional<providers::PyApiProtocol> protocol) {
  if (!protocol) {
    bridge::raise_value_error(
        "CustomProvider(...) without subclassing requires a `protocol` argument (e.g. "
        "ApiProtocol.openai(cfg)); subclass CustomProvider to install a typed Python "
        "implementation instead");
  }
  if (!protocol->openai) {
    bridge::raise_value_error(
        "ApiProtocol.custom() requires subclassing CustomProvider \u2014 passing it to the constructor "
        "directly is no longer supported");
  }
  return CustomProviderHandle::openai_protocol(std::move(provider_id), std::move(*protocol->openai));
}

// The receiver's handle; a provider cleared by the cycle collector has none left.
const std::shared_ptr<CustomProviderHandle>& handle_of(nb::handle self) {
  const auto& handle = bridge::self_instance<PyCustomProvider>(self).handle;
  if (!handle) {
    bridge::raise_runtime_error("CustomProvider was cleared by the cycle collector");
  }
  return handle;
}

const char* const kCustomProviderDoc =
    "CustomProvider(provider_id, protocol=None)\n--\n\n"
    "A provider implemented in Python.\n\n"
    "Subclass it and implement capabilities as ``async def`` methods (``complete(self, request)`` receives the\n"
    "request as a dict and returns a response dict); the instance's ``inner`` CompletionModel then serves\n"
    "wherever a model is accepted. Builder methods inherited from BaseProvider return plain BaseProviders.\n\n"
    "Or call the class itself with ``protocol=ApiProtocol.openai(config)`` (or use ``openai_compat``, ``ollama``,\n"
    "``lm_studio``) to forward chat to an OpenAI-compatible server.";

void define_members(nb::class_<PyCustomProvider, PyBaseProvider>& cls) {
  nb::object new_function = nb::cpp_function(
      [](nb::handle type, nb::handle provider_id, nb::handle protocol) {
        std::string id = bridge::arg_str(provider_id, "provider_id");
        protocol_arg(protocol);
        auto placeholder = std::make_shared<llm::custom::PlaceholderCustomProvider>(std::move(id));
        return allocate(type, std::make_shared<CustomProviderHandle>(std::move(placeholder)));
      },
      nb::arg("cls"), nb::arg("provider_id").none(), nb::arg("protocol").none() = nb::none(),
      nb::sig("def __new__(cls, provider_id, protocol=None)"));
  install_new<PyCustomProvider>(cls, std::move(new_function));
  cls.def(
      "__init__",
      [](nb::handle self, nb::handle provider_id, nb::handle protocol) {
        bridge::self_instance<PyCustomProvider>(self);
        std::string id = bridge::arg_str(provider_id, "provider_id");
        std::optional<providers::PyApiProtocol> chosen = protocol_arg(protocol);
        std::shared_ptr<CustomProviderHandle> handle;
        if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(nb::type<PyCustomProvider>().ptr())) {
          handle = protocol_handle(std::move(id), std::move(chosen));
        } else {
          // A subclass is its own host; the protocol argument has no further effect on this route.
          handle = std::make_shared<CustomProviderHandle>(make_host_adapter(self, std::move(id)));
        }
        nb::object inner = providers::create_class_object(handle);
        auto& state = *nb::inst_ptr<PyCustomProvider>(self);
        state.handle = std::move(handle);
        state.inner = std::move(inner);
      },
      nb::arg("provider_id").none(), nb::arg("protocol").none() = nb::none());
  nb::object provider_id_getter =
      nb::cpp_function([](nb::handle self) { return handle_of(self)->host()->provider_id(); }, nb::arg("self").none());
  cls.attr("provider_id") = nb::handle(reinterpret_cast<PyObject*>(&PyProperty_Type))(
      provider_id_getter, nb::none(), nb::none(), "The provider id reported by the implementation.");
  // The configuration is read before the receiver.
  bridge::def_declared(
      cls, "with_retry_config", [](nb::handle self, const auto& f) { return f(handle_of(self)); },
      [](const std::shared_ptr<CustomProviderHandle>& handle, bridge::Via<&decorators::retry_config_required> config) {
        return allocate(nb::type<PyCustomProvider>(), handle->with_retry_config(*config));
      },
      bridge::args_first, nb::arg("config").none(), nb::sig("def with_retry_config(self, config)"),
      "Return a new CustomProvider whose calls are retried under `config` (a RetryConfig); this one is unchanged.");
  cls.def(
      "http_client",
      [](nb::handle self) -> nb::object {
        std::shared_ptr<net::http::HttpClient> client = handle_of(self)->http_client();
        if (!client) return nb::none();  // host dispatch: the host owns whatever transport it uses
        return providers::make_http_client_handle(std::move(client));
      },
      nb::sig("def http_client(self)"), "The provider's shared HTTP client, or None when it has none.");
  cls.def("__repr__", [](nb::handle self) {
    return fmt::format("CustomProvider(provider_id={})", debug_quoted(handle_of(self)->host()->provider_id()));
  });
}

// `port`: None for the server's customary port, else an integer from 0 to 65535.
std::optional<std::uint16_t> port_arg(nb::handle port, const char* name) {
  if (port.is_none()) return std::nullopt;
  const std::uint32_t value = bridge::arg_u32(port, name);
  if (value > 65535) bridge::raise_out_of_range();
  return static_cast<std::uint16_t>(value);
}

// `ollama(model, host=None, port=None)` and the like.
template <llm::providers::LocalServer kServer>
nb::object local_server(std::string model, std::optional<std::string> host, bridge::Via<&port_arg> port) {
  auto config = llm::providers::local_server_config(kServer, std::move(model), std::move(host), *port);
  std::string provider_id = config.provider_name;
  return allocate(nb::type<PyCustomProvider>(),
                  CustomProviderHandle::openai_protocol(std::move(provider_id), std::move(config)));
}

// Static: the class it is called through is not used, the result is exactly CustomProvider.
template <class Cls, class F>
void def_factory(Cls& cls, const char* name, F f, const char* signature, const char* doc) {
  bridge::def_function(cls, name, f, nb::arg("model").none(), nb::arg("host").none() = nb::none(),
                       nb::arg("port").none() = nb::none(), nb::sig(signature), doc);
}

template <class Cls>
void define_local_factories(Cls& cls) {
  def_factory(cls, "ollama", &local_server<llm::providers::LocalServer::Ollama>,
              "def ollama(model, host=None, port=None)",
              "A provider for an Ollama server (OpenAI-compatible chat at http://{host}:{port}/v1; host defaults to\n"
              "localhost, port to 11434).");
  def_factory(
      cls, "lm_studio", &local_server<llm::providers::LocalServer::LmStudio>,
      "def lm_studio(model, host=None, port=None)",
      "A provider for an LM Studio server (OpenAI-compatible chat at http://{host}:{port}/v1; host defaults to\n"
      "localhost, port to 1234).");
}

template <class Cls>
void define_openai_compat_factory(Cls& cls) {
  bridge::def_function(
      cls, "openai_compat",
      [](std::string provider_id, bridge::Via<&providers::openai_compat_config_arg> config) {
        return allocate(nb::type<PyCustomProvider>(),
                        CustomProviderHandle::openai_protocol(std::move(provider_id), std::move(*config)));
      },
      nb::arg("provider_id").none(), nb::arg("config").none(), nb::sig("def openai_compat(provider_id, config)"),
      "A provider for any OpenAI-compatible chat server described by `config` (an OpenAiCompatConfig, copied).\n\n"
      "It serves chat completion and streaming through `inner`; the typed media methods are unsupported.");
}

void define_custom_factory() {
  nb::handle cls = nb::type<providers::PyCompletionModel>();
  nb::object factory = nb::cpp_function(
      [](nb::handle host_object, nb::handle provider_id) {
        std::string fallback =
            provider_id.is_none() ? std::string("custom") : bridge::arg_str(provider_id, "provider_id");
        auto handle = std::make_shared<CustomProviderHandle>(make_host_adapter(host_object, std::move(fallback)));
        return providers::create_class_object(std::move(handle));
      },
      nb::scope(cls), nb::name("custom"), nb::arg("host_object").none(), nb::arg("provider_id").none() = nb::none(),
      nb::sig("def custom(host_object, provider_id=None)"),
      "Build a `CompletionModel` backed by a Python host object that implements ``async def complete(request)``\n"
      "(and optionally ``stream``).\n\n"
      "Args:\n"
      "    host_object: Any object; its ``complete`` receives the request as a dict and returns a response dict.\n"
      "    provider_id: The id used when the host has no ``provider_id`` of its own (default \"custom\").");
  cls.attr("custom") = factory;  // a nanobind function binds no receiver: static, as def_static stores it
}

}  // namespace

void register_custom_provider(nb::module_& m) {
  nb::class_<PyCustomProvider, PyBaseProvider> cls(m, "CustomProvider", nb::type_slots(custom_provider_slots),
                                                   kCustomProviderDoc);
  define_local_factories(cls);
  define_openai_compat_factory(cls);
  define_typed_methods(cls);
  define_members(cls);
  bridge::finish_class(cls);
  set_native_provider_type(cls);
  define_custom_factory();
}

}  // namespace travik::python::custom
