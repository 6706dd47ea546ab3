// The host-dispatch adapter: the host call shared by every operation, and the completion exchange.
#include "python/bridge/errors.h"
#include "python/custom/host_adapter.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <optional>
#include <vector>
#include <utility>

#include "base/json/record.h"
#include "base/runtime/ordered_blocking.h"
#include "llm/completion.h"
#include "llm/embedding_response.h"
#include "llm/stream_chunk.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/py_ref.h"
#include "python/convert/py_decoder.h"
#include "python/convert/py_encoder.h"

#include <nlohmann/json.hpp>

namespace nb = nanobind;

namespace travik::python::custom {

namespace {

llm::TravikError custom_error(std::string message) { return llm::TravikError::provider("custom", std::move(message)); }

// A host attribute read by the adapter's rule: called when callable, used when it is a str; every failure
// is discarded.
std::optional<std::string> host_text(nb::handle host, const char* name) {
  nb::object value = nb::steal(PyObject_GetAttrString(host.ptr(), name));
  if (!value.is_valid()) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (PyCallable_Check(value.ptr())) {
    value = nb::steal(PyObject_CallNoArgs(value.ptr()));
    if (!value.is_valid()) {
      PyErr_Clear();
      return std::nullopt;
    }
  }
  if (!PyUnicode_Check(value.ptr())) return std::nullopt;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (text == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(text, static_cast<std::size_t>(size));
}

// What setting up one host call gives: the coroutine and its loop, or the error that ends the call.
struct HostDispatch {
  std::optional<bridge::CallerLoop> caller;
  bridge::PyRef identity;
  bridge::PyRef args;
  std::optional<llm::TravikError> error;
};

// Blocking section. `make_argument` builds the single positional argument (lock held), or raises.
template <class MakeArgument>
HostDispatch start_host_call(const bridge::PyRef& host, const char* method, MakeArgument make_argument) {
  HostDispatch dispatch;
  nb::gil_scoped_acquire gil;
  bridge::drain_pending_releases();
  std::string setup_error;
  try {
    nb::object found = nb::steal(PyObject_GetAttrString(host.get().ptr(), method));
    if (!found.is_valid()) {
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        dispatch.error =
            llm::TravikError::unsupported(fmt::format("CustomProvider::{} not implemented on Python class", method));
        return dispatch;
      }
      throw nb::python_error();
    }
    nb::object argument = make_argument();
    nb::object returned;
    try {
      returned = host.get().attr(method)(argument);
    } catch (nb::python_error& e) {
      setup_error = bridge::exception_text(PyExc_RuntimeError, fmt::format("host method `{}` raised before yielding a "
                                                                           "coroutine: {}",
                                                                           method, bridge::exception_text(e)));
    }
    if (setup_error.empty()) {
      dispatch.caller = bridge::CallerLoop::for_native_task();
      static nb::object* iscoroutine = new nb::object(nb::module_::import_("asyncio").attr("iscoroutine"));
      if (!nb::cast<bool>((*iscoroutine)(returned))) {
        setup_error = bridge::exception_text(
            PyExc_TypeError, fmt::format("host method `{}` did not return an awaitable coroutine (custom providers "
                                         "require `async def` methods): {}",
                                         method, "TypeError: a coroutine was expected"));
      } else {
        dispatch.identity = bridge::PyRef(bridge::pass_through());
        dispatch.args = bridge::PyRef::steal(nb::make_tuple(returned));
      }
    }
  } catch (nb::python_error& e) {
    setup_error = bridge::exception_text(e);
  }
  if (!setup_error.empty()) dispatch.error = custom_error("dispatch setup failed: " + setup_error);
  return dispatch;
}

// A host may answer with plain objects: any object whose `__dict__` is a dict stands for the object of its
// instance attributes, at any depth. Everything else is left for the JSON reading to take or refuse.
nb::object plain_value(nb::handle value) {
  if (value.is_none() || PyBool_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()) ||
      PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) {
    return nb::borrow(value);
  }
  if (PyDict_Check(value.ptr())) {
    nb::dict out;
    for (auto [key, item] : nb::borrow<nb::dict>(value)) out[key] = plain_value(item);
    return out;
  }
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    nb::list out;
    for (nb::handle item : value) out.append(plain_value(item));
    return out;
  }
  nb::object attributes = nb::steal(PyObject_GetAttrString(value.ptr(), "__dict__"));
  if (!attributes.is_valid()) {
    PyErr_Clear();
    return nb::borrow(value);
  }
  if (!PyDict_Check(attributes.ptr())) return nb::borrow(value);
  return plain_value(attributes);
}

// On the loop thread, lock held: the awaited value read as the operation's result record.
template <class Record>
std::expected<Record, std::string> read_result(nb::handle value) {
  auto json = convert::py_data_to_json(plain_value(value));
  if (!json)
    return std::unexpected(
        bridge::exception_text(PyExc_ValueError, "failed to depythonize result: " + json.error().display()));
  auto record = json::from_json_value<Record>(*json);
  if (!record) {
    return std::unexpected(
        bridge::exception_text(PyExc_ValueError, "result did not match expected schema: " + record.error().display()));
  }
  return std::move(*record);
}

// The host call every operation follows: set up in a blocking section (look the method up, build its one
// argument with `make_argument`, call it), run the coroutine on the caller's loop, read the awaited value.
template <class Record, class MakeArgument>
asio::awaitable<llm::LlmResult<Record>> call_host(runtime::OrderedBlocking& setup, std::shared_ptr<bridge::PyRef> host,
                                                  const char* method, MakeArgument make_argument) {
  HostDispatch dispatch = co_await setup.run([&] { return start_host_call(*host, method, std::move(make_argument)); });
  if (dispatch.error) co_return std::unexpected(std::move(*dispatch.error));
  using Decoded = std::expected<Record, std::string>;
  auto result = co_await bridge::call_python_raising<Decoded>(std::move(*dispatch.caller), std::move(dispatch.identity),
                                                              std::move(dispatch.args), read_result<Record>);
  if (!result) {
    std::string text = co_await bridge::failure_text(std::move(result.error()));
    co_return std::unexpected(custom_error(fmt::format("host method `{}` raised: {}", method, text)));
  }
  if (!*result)
    co_return std::unexpected(
        custom_error(fmt::format("failed to decode result of `{}`: {}", method, result->error())));
  co_return std::move(**result);
}

class PyCustomProviderAdapter final : public llm::custom::CustomProvider {
 public:
  PyCustomProviderAdapter(std::string provider_id, std::string model_id, std::shared_ptr<bridge::PyRef> host)
      : provider_id_(std::move(provider_id)), model_id_(std::move(model_id)), host_(std::move(host)) {}

  std::string provider_id() const override { return provider_id_; }
  std::string model_id() const override { return model_id_; }
  PyObject* host() const { return host_ && host_.use_count() == 1 ? host_->get().ptr() : nullptr; }

  asio::awaitable<llm::LlmResult<llm::CompletionResponse>> complete(llm::CompletionRequest request) override {
    co_return co_await call_host<llm::CompletionResponse>(setup_, host_, "complete", [&]() -> nb::object {
      auto dict = convert::record_to_py(request, convert::PyEncoderOptions{.plain_values = true});
      if (!dict) {
        bridge::raise_value_error(("failed to pythonize request: " + dict.error().display()));
      }
      return std::move(*dict);
    });
  }

  // The host's `embed(texts)` with a new list of str, read back as an EmbeddingResponse.
  asio::awaitable<llm::LlmResult<llm::EmbeddingResponse>> embed(std::vector<std::string> texts) override {
    co_return co_await call_host<llm::EmbeddingResponse>(setup_, host_, "embed", [&]() -> nb::object {
      nb::list list;
      for (const std::string& text : texts) list.append(nb::str(text.data(), text.size()));
      return list;
    });
  }

  asio::awaitable<llm::LlmResult<llm::CompletionStream>> stream(llm::CompletionRequest) override {
    co_return std::unexpected(llm::TravikError::unsupported(
        "CustomProvider::stream() over a Python instance is not yet supported; call stream() directly on the "
        "Python object"));
  }

 private:
  std::string provider_id_;
  std::string model_id_;
  std::shared_ptr<bridge::PyRef> host_;
  runtime::OrderedBlocking setup_;  // calls begin in the order they were made (a batch's input order)
};

}  // namespace

PyObject* sole_host(const std::shared_ptr<llm::custom::CustomProvider>& provider) {
  const auto* adapter = dynamic_cast<const PyCustomProviderAdapter*>(provider.get());
  if (adapter == nullptr || provider.use_count() != 2) return nullptr;
  return adapter->host();
}

std::shared_ptr<llm::custom::CustomProvider> make_host_adapter(nb::handle host, std::string fallback_id) {
  std::string provider_id = host_text(host, "provider_id").value_or(std::move(fallback_id));
  std::string model_id = host_text(host, "model_id").value_or(provider_id);
  return std::make_shared<PyCustomProviderAdapter>(std::move(provider_id), std::move(model_id),
                                                   std::make_shared<bridge::PyRef>(host));
}

}  // namespace travik::python::custom
