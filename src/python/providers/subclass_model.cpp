// The adapter that lets native code call a chat model implemented in Python.
#include "python/providers/subclass_model.h"

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/runtime/ordered_blocking.h"
#include "llm/completion.h"
#include "llm/stream_chunk.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/py_ref.h"
#include "python/providers/completion_options.h"
#include "python/types/completion.h"
#include "python/types/messages.h"

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

constexpr const char* kProvider = "subclass";

llm::TravikError subclass_error(std::string message) {
  return llm::TravikError::provider(kProvider, std::move(message));
}

// What setting up the call gives: the coroutine to run and the loop to run it on, or the setup error text.
struct Dispatch {
  std::optional<bridge::CallerLoop> caller;
  bridge::PyRef args;  // (coroutine,)
  std::string error;
};

Dispatch start_call(const bridge::PyRef& object, const llm::CompletionRequest& request) {
  Dispatch dispatch;
  nb::gil_scoped_acquire gil;
  bridge::drain_pending_releases();
  nb::object returned;
  try {
    nb::list messages;
    for (const llm::ChatMessage& message : request.messages) messages.append(nb::cast(types::PyChatMessage{message}));
    nb::object options = options_from_request(request);
    // The loop first: without one, no coroutine is made that nobody would await.
    dispatch.caller = bridge::CallerLoop::for_native_task();
    try {
      nb::object method = object.get().attr("complete");
      returned = options.is_none() ? method(messages) : method(messages, options);
    } catch (nb::python_error& e) {
      dispatch.error =
          bridge::exception_text(PyExc_RuntimeError, "subclass complete() raised before yielding a coroutine: " +
                                                         bridge::describe_exception(e.value()));
      return dispatch;
    }
  } catch (nb::python_error& e) {
    dispatch.error = bridge::describe_exception(e.value());
    return dispatch;
  }
  static nb::object* isawaitable = new nb::object(nb::module_::import_("inspect").attr("isawaitable"));
  if (!nb::cast<bool>((*isawaitable)(returned))) {
    // Nothing the loop could run: reported as the loop reports an await it had to cancel.
    dispatch.args = bridge::PyRef();
    dispatch.error.clear();
    return dispatch;
  }
  dispatch.args = bridge::PyRef::steal(nb::make_tuple(returned));
  return dispatch;
}

// The response a subclass returned: a CompletionResponse object, or anything the response reader accepts.
std::expected<llm::CompletionResponse, std::string> decode(nb::handle result) {
  if (const llm::CompletionResponse* response = types::completion_response_of(result)) return *response;
  auto read = types::completion_response_from_py(result);
  if (read) return std::move(*read);
  return std::unexpected(bridge::exception_text(
      PyExc_ValueError,
      "subclass complete() must return CompletionResponse or a compatible dict: " + read.error().display()));
}

class PySubclassCompletionModel final : public llm::CompletionModel {
 public:
  PySubclassCompletionModel(std::string model_id, bridge::PyRef object)
      : model_id_(std::move(model_id)), object_(std::move(object)) {}

  std::string model_id() const override { return model_id_; }

  asio::awaitable<llm::LlmResult<llm::CompletionResponse>> complete(llm::CompletionRequest request) override {
    // A blocking section: the interpreter lock is waited for on the blocking pool, never on a worker that a
    // blocking caller may be waiting for. The sections queue, so calls reach Python in the order they were made.
    Dispatch dispatch = co_await setup_.run([&] { return start_call(object_, request); });
    if (!dispatch.error.empty()) co_return std::unexpected(subclass_error("dispatch setup failed: " + dispatch.error));
    if (!dispatch.args) {
      co_return std::unexpected(subclass_error("subclass complete() raised: CancelledError: "));
    }
    using Decoded = std::expected<llm::CompletionResponse, std::string>;
    bridge::PyRef callable;
    {
      nb::gil_scoped_acquire gil;
      callable = bridge::PyRef(bridge::pass_through());
    }
    auto result = co_await bridge::call_python<Decoded>(std::move(*dispatch.caller), std::move(callable),
                                                        std::move(dispatch.args), decode);
    if (!result) co_return std::unexpected(subclass_error("subclass complete() raised: " + result.error()));
    if (!*result)
      co_return std::unexpected(subclass_error("failed to decode subclass complete() result: " + result->error()));
    co_return std::move(**result);
  }

  asio::awaitable<llm::LlmResult<llm::CompletionStream>> stream(llm::CompletionRequest request) override {
    (void)request;
    co_return std::unexpected(llm::TravikError::unsupported(
        "stream() on subclassed CompletionModel is not yet supported for callers inside the library; "
        "call stream() directly on the Python subclass instance"));
  }

 private:
  std::string model_id_;
  bridge::PyRef object_;
  runtime::OrderedBlocking setup_;
};

}  // namespace

std::shared_ptr<llm::CompletionModel> make_subclass_model(std::string model_id, nb::handle object) {
  return std::make_shared<PySubclassCompletionModel>(std::move(model_id), bridge::PyRef(object));
}

}  // namespace travik::python::providers
