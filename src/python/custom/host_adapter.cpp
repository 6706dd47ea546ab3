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
#include "compute/custom_media.h"
#include "llm/completion.h"
#include "llm/custom/custom_provider_handle.h"
#include "llm/custom/host_errors.h"
#include "llm/embedding_response.h"
#include "llm/stream_chunk.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/asyncio_attr.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/py_text.h"
#include "python/bridge/inline_task.h"
#include "python/bridge/py_ref.h"
#include "python/bridge/python_method_call.h"
#include "python/convert/py_decoder.h"
#include "python/convert/py_encoder.h"
#include "python/custom/host_values.h"

#include <nlohmann/json.hpp>

namespace nb = nanobind;

namespace travik::python::custom {

namespace {

// A host attribute read by the adapter's rule: called when callable, used when it is a str; every failure
// is discarded.
std::optional<std::string> host_text(nb::handle host, const char* name) {
  nb::object value = nb::getattr(host, name, nb::handle());
  if (value.is_valid() && PyCallable_Check(value.ptr())) {
    value = nb::steal(PyObject_CallNoArgs(value.ptr()));
    if (!value.is_valid()) PyErr_Clear();
  }
  return bridge::utf8_of(value.ptr());
}

PyTypeObject* native_provider_type = nullptr;  // set once at import, with the lock held

// True when `method` of `host` is the native class's own method, reached by inheritance: neither the instance
// nor a Python class above the native one defines it.
bool inherits_native_method(nb::handle host, const char* method) {
  if (native_provider_type == nullptr) return false;
  PyObject** dict = _PyObject_GetDictPtr(host.ptr());
  if (dict != nullptr && *dict != nullptr && PyDict_GetItemString(*dict, method) != nullptr) return false;
  PyObject* mro = Py_TYPE(host.ptr())->tp_mro;
  if (mro == nullptr) return false;
  for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(mro); ++k) {
    auto* type = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, k));
    if (type->tp_dict != nullptr && PyDict_GetItemString(type->tp_dict, method) != nullptr) {
      return type == native_provider_type;
    }
  }
  return false;
}

// Lock held: looks the method up, builds its argument with `make_argument` (or raises; an invalid object means
// the method is called with no argument at all), calls it and checks that it gave a coroutine. For the native
// route (`find_loop`) also takes the loop the coroutine will run on.
template <class MakeArgument>
std::expected<bridge::StartedCall, llm::TravikError> setup_host_call(const bridge::PyRef& host, const char* method,
                                                                     MakeArgument make_argument, bool find_loop) {
  bridge::drain_pending_releases();
  try {
    nb::object found = nb::steal(PyObject_GetAttrString(host.get().ptr(), method));
    if (!found.is_valid()) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
      PyErr_Clear();
      return std::unexpected(llm::custom::host_method_missing(method));
    }
    nb::object argument = make_argument();
    // The inherited native method takes no argument and would start this very operation again, without end.
    if (!argument.is_valid() && inherits_native_method(host.get(), method)) {
      return std::unexpected(llm::custom::host_method_missing(method));
    }
    auto call = [&] {
      nb::object bound = host.get().attr(method);
      return argument.is_valid() ? bound(argument) : bound();
    };
    auto started = bridge::call_for_coroutine(call, fmt::format("host method `{}`", method), find_loop);
    if (started) return std::move(*started);
    if (started.error().step != bridge::CallStep::kNotCoroutine) {
      return std::unexpected(llm::custom::host_setup_failed(started.error().text));
    }
    return std::unexpected(llm::custom::host_setup_failed(bridge::exception_text(
        PyExc_TypeError, fmt::format("host method `{}` did not return an awaitable coroutine (custom providers "
                                     "require `async def` methods): {}",
                                     method, "TypeError: a coroutine was expected"))));
  } catch (nb::python_error& e) {
    return std::unexpected(llm::custom::host_setup_failed(bridge::exception_text(e)));
  }
}

// The host call every operation follows: set up in a blocking section (look the method up, build its one
// argument with `make_argument`, call it), run the coroutine on the caller's loop, read the awaited value with
// `read` (the record's reader by default). Cancelling the caller cancels the host's task on its loop.
template <class Record, class MakeArgument, class Read = decltype(&read_result<Record>)>
asio::awaitable<llm::LlmResult<Record>> call_host(runtime::OrderedBlocking& setup, std::shared_ptr<bridge::PyRef> host,
                                                  const char* method, MakeArgument make_argument,
                                                  Read read = &read_result<Record>) {
  auto start = [&] {
    nb::gil_scoped_acquire gil;
    return setup_host_call(*host, method, std::move(make_argument), true);
  };
  auto started = co_await setup.run(start);
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto result = co_await bridge::await_call<Record>(std::move(*started), read);
  if (result) co_return std::move(*result);
  // A started call fails only in its coroutine or in reading the answer.
  if (result.error().step == bridge::CallStep::kRaised) {
    co_return std::unexpected(llm::custom::host_raised(method, result.error().text));
  }
  co_return std::unexpected(llm::custom::host_result_unreadable(method, result.error().text));
}

class PyCustomProviderAdapter final : public llm::custom::CustomProvider, public compute::CustomMediaOperations {
 public:
  PyCustomProviderAdapter(std::string provider_id, std::string model_id, std::shared_ptr<bridge::PyRef> host)
      : provider_id_(std::move(provider_id)), model_id_(std::move(model_id)), host_(std::move(host)) {}

  std::string provider_id() const override { return provider_id_; }
  std::string model_id() const override { return model_id_; }
  PyObject* host() const { return host_ && host_.use_count() == 1 ? host_->get().ptr() : nullptr; }
  const std::shared_ptr<bridge::PyRef>& host_ref() const { return host_; }

  asio::awaitable<llm::LlmResult<llm::CompletionResponse>> complete(llm::CompletionRequest request) override {
    co_return co_await call_host<llm::CompletionResponse>(setup_, host_, "complete",
                                                          [&] { return request_dict(request); });
  }

  // The host's `embed(texts)` with a new list of str, read back as an EmbeddingResponse. One vector per text:
  // another count would pair texts with the wrong vectors.
  asio::awaitable<llm::LlmResult<llm::EmbeddingResponse>> embed(std::vector<std::string> texts) override {
    auto response = co_await call_host<llm::EmbeddingResponse>(setup_, host_, "embed", [&]() -> nb::object {
      nb::list list;
      for (const std::string& text : texts) list.append(nb::str(text.data(), text.size()));
      return list;
    });
    if (response && response->embeddings.size() != texts.size()) {
      co_return std::unexpected(llm::custom::host_embedding_count(response->embeddings.size(), texts.size()));
    }
    co_return response;
  }

  asio::awaitable<llm::LlmResult<compute::AudioResult>> text_to_speech(compute::SpeechRequest request) override {
    co_return co_await typed<compute::AudioResult>("text_to_speech", request);
  }
  asio::awaitable<llm::LlmResult<compute::AudioResult>> generate_music(compute::MusicRequest request) override {
    co_return co_await typed<compute::AudioResult>("generate_music", request);
  }
  asio::awaitable<llm::LlmResult<compute::AudioResult>> generate_sfx(compute::MusicRequest request) override {
    co_return co_await typed<compute::AudioResult>("generate_sfx", request);
  }
  asio::awaitable<llm::LlmResult<compute::VoiceHandle>> clone_voice(compute::VoiceCloneRequest request) override {
    co_return co_await typed<compute::VoiceHandle>("clone_voice", request);
  }
  asio::awaitable<llm::LlmResult<std::vector<compute::VoiceHandle>>> list_voices() override {
    co_return co_await call_host<std::vector<compute::VoiceHandle>>(setup_, host_, "list_voices",
                                                                    [] { return nb::object(); });
  }
  asio::awaitable<llm::LlmResult<void>> delete_voice(compute::VoiceHandle voice) override {
    auto deleted =
        co_await call_host<Deleted>(setup_, host_, "delete_voice", [&] { return request_dict(voice); }, &read_deleted);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    co_return llm::LlmResult<void>{};
  }
  asio::awaitable<llm::LlmResult<compute::ImageResult>> generate_image(compute::ImageRequest request) override {
    co_return co_await typed<compute::ImageResult>("generate_image", request);
  }
  asio::awaitable<llm::LlmResult<compute::ImageResult>> upscale_image(compute::UpscaleRequest request) override {
    co_return co_await typed<compute::ImageResult>("upscale_image", request);
  }
  asio::awaitable<llm::LlmResult<compute::ImageResult>> remove_background(
      compute::BackgroundRemovalRequest request) override {
    co_return co_await typed<compute::ImageResult>("remove_background", request);
  }
  asio::awaitable<llm::LlmResult<compute::VideoResult>> text_to_video(compute::VideoRequest request) override {
    co_return co_await typed<compute::VideoResult>("text_to_video", request);
  }
  asio::awaitable<llm::LlmResult<compute::VideoResult>> image_to_video(compute::VideoRequest request) override {
    co_return co_await typed<compute::VideoResult>("image_to_video", request);
  }
  asio::awaitable<llm::LlmResult<compute::TranscriptionResult>> transcribe(
      compute::TranscriptionRequest request) override {
    co_return co_await typed<compute::TranscriptionResult>("transcribe", request);
  }
  asio::awaitable<llm::LlmResult<compute::ThreeDResult>> generate_3d(compute::ThreeDRequest request) override {
    co_return co_await typed<compute::ThreeDResult>("generate_3d", request);
  }

  asio::awaitable<llm::LlmResult<llm::CompletionStream>> stream(llm::CompletionRequest) override {
    co_return std::unexpected(llm::TravikError::unsupported(
        "CustomProvider::stream() over a Python instance is not yet supported; call stream() directly on the "
        "Python object"));
  }

 private:
  // One typed operation: the request's dict in, the result record read back.
  template <class Result, class Request>
  asio::awaitable<llm::LlmResult<Result>> typed(const char* method, const Request& request) {
    co_return co_await call_host<Result>(setup_, host_, method, [&] { return request_dict(request); });
  }

  std::string provider_id_;
  std::string model_id_;
  std::shared_ptr<bridge::PyRef> host_;
  runtime::OrderedBlocking setup_;  // calls begin in the order they were made (a batch's input order)
};

}  // namespace

namespace {

// The plain form of `value`, or an invalid object when `value` is plain already: a host's dict answer is then
// read as it is, with no copy.
nb::object plain_replacement(nb::handle value) {
  if (value.is_none() || PyBool_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()) ||
      PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) {
    return {};
  }
  if (PyDict_Check(value.ptr())) {
    std::optional<nb::dict> out;  // made at the first item that changes, with the items before it
    Py_ssize_t position = 0;
    PyObject *key = nullptr, *item = nullptr;
    while (PyDict_Next(value.ptr(), &position, &key, &item)) {
      nb::object replaced = plain_replacement(item);
      if (replaced.is_valid() && !out) {
        out.emplace();
        Py_ssize_t earlier_position = 0;
        PyObject *earlier_key = nullptr, *earlier_item = nullptr;
        while (PyDict_Next(value.ptr(), &earlier_position, &earlier_key, &earlier_item) && earlier_key != key) {
          (*out)[nb::handle(earlier_key)] = nb::handle(earlier_item);
        }
      }
      if (out) (*out)[nb::handle(key)] = replaced.is_valid() ? replaced : nb::borrow(item);
    }
    if (!out) return {};
    return std::move(*out);
  }
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    std::optional<nb::list> out;
    Py_ssize_t index = 0;
    for (nb::handle item : value) {
      nb::object replaced = plain_replacement(item);
      if (replaced.is_valid() && !out) {
        out.emplace();
        Py_ssize_t k = 0;
        for (nb::handle earlier : value) {
          if (k++ == index) break;
          out->append(earlier);
        }
      }
      if (out) out->append(replaced.is_valid() ? replaced : nb::borrow(item));
      ++index;
    }
    // A tuple stays a tuple when nothing changed; the readers take both alike.
    if (!out) return {};
    return std::move(*out);
  }
  nb::object attributes = nb::steal(PyObject_GetAttrString(value.ptr(), "__dict__"));
  if (!attributes.is_valid()) {
    PyErr_Clear();
    return {};
  }
  if (!PyDict_Check(attributes.ptr())) return {};
  nb::object inner = plain_replacement(attributes);
  return inner.is_valid() ? inner : attributes;
}

}  // namespace

nb::object plain_value(nb::handle value) {
  nb::object replaced = plain_replacement(value);
  return replaced.is_valid() ? replaced : nb::borrow(value);
}

nb::object inline_loop_for(const llm::custom::CustomProviderHandle& handle) {
  if (handle.media_defaults()) return {};  // role hooks run natively, before the host
  if (dynamic_cast<const PyCustomProviderAdapter*>(handle.host().get()) == nullptr) return {};
  nb::object loop = bridge::running_loop_or_none();
  if (loop.is_none()) return {};
  return loop;
}

nb::object start_typed_inline(nb::handle loop, const llm::custom::CustomProviderHandle& handle, const char* method,
                              std::move_only_function<nb::object()> argument, InlineReader read) {
  const auto& adapter = dynamic_cast<const PyCustomProviderAdapter&>(*handle.host());
  bridge::InlineSteps steps;
  steps.name = method;
  steps.start = [host = adapter.host_ref(), method, argument = std::move(argument)]() mutable -> nb::object {
    auto started = setup_host_call(*host, method, [&] { return argument(); }, false);
    if (!started) bridge::raise_travik_error(started.error());
    return nb::borrow(PyTuple_GET_ITEM(started->args.get().ptr(), 0));
  };
  steps.finish = [method, read = std::move(read)](nb::handle value) mutable -> nb::object {
    auto made = read(value);
    if (!made) bridge::raise_travik_error(llm::custom::host_result_unreadable(method, made.error()));
    return std::move(*made);
  };
  steps.fail = [method](nb::handle exception) {
    static nb::handle cancelled = bridge::asyncio_attr("CancelledError");
    // A coroutine that cancels itself reads as the native route's cancelled loop task does: no object, the name.
    std::string text = PyObject_IsInstance(exception.ptr(), cancelled.ptr()) == 1
                           ? std::string("CancelledError")
                           : bridge::exception_object_text(exception);
    bridge::raise_travik_error(llm::custom::host_raised(method, text));
  };
  return bridge::spawn_inline_task(loop, std::move(steps));
}

void set_native_provider_type(nb::handle type) { native_provider_type = reinterpret_cast<PyTypeObject*>(type.ptr()); }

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
