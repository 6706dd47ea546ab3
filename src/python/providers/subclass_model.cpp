// The adapter that lets native code call a chat model implemented in Python.
#include "python/providers/subclass_model.h"

#include <nanobind/stl/string.h>

#include <utility>

#include "base/runtime/ordered_blocking.h"
#include "llm/completion.h"
#include "llm/stream_chunk.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/py_ref.h"
#include "python/bridge/python_method_call.h"
#include "python/providers/completion_options.h"
#include "python/types/completion.h"
#include "python/types/messages.h"

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

// Lock held: builds the arguments, finds the loop (first: without one, no coroutine is made that nobody would
// await) and calls the object's `complete`.
bridge::CallOutcome<bridge::StartedCall> start_call(const bridge::PyRef& object,
                                                    const llm::CompletionRequest& request) {
  nb::gil_scoped_acquire gil;
  bridge::drain_pending_releases();
  try {
    nb::list messages = types::messages_to_py(request.messages);
    nb::object options = options_from_request(request);
    auto complete = [&] {
      nb::object method = object.get().attr("complete");
      return options.is_none() ? method(messages) : method(messages, options);
    };
    return bridge::call_for_coroutine(complete, "subclass complete()", true,
                                      {.loop_first = true, .described = true, .any_awaitable = true});
  } catch (nb::python_error& e) {
    return std::unexpected(
        bridge::CallFailure{bridge::CallStep::kSetup, bridge::describe_exception(e.value()), nullptr});
  }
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

llm::TravikError subclass_error(const bridge::CallFailure& failure) {
  auto text = [&]() -> std::string {
    switch (failure.step) {
      case bridge::CallStep::kSetup: return "dispatch setup failed: " + failure.text;
      // Nothing the loop could run: reported as the loop reports an await it had to cancel.
      case bridge::CallStep::kNotCoroutine: return "subclass complete() raised: CancelledError: ";
      case bridge::CallStep::kRaised: return "subclass complete() raised: " + failure.text;
      case bridge::CallStep::kUnreadable: return "failed to decode subclass complete() result: " + failure.text;
    }
    return failure.text;
  };
  return llm::TravikError::provider("subclass", text());
}

class PySubclassCompletionModel final : public llm::CompletionModel {
 public:
  PySubclassCompletionModel(std::string model_id, bridge::PyRef object)
      : model_id_(std::move(model_id)), object_(std::move(object)) {}

  std::string model_id() const override { return model_id_; }

  asio::awaitable<llm::LlmResult<llm::CompletionResponse>> complete(llm::CompletionRequest request) override {
    // A blocking section: the interpreter lock is waited for on the blocking pool, never on a worker that a
    // blocking caller may be waiting for. The sections queue, so calls reach Python in the order they were made.
    auto start = [&] { return start_call(object_, request); };
    auto started = co_await setup_.run(start);
    if (!started) co_return std::unexpected(subclass_error(started.error()));
    auto result = co_await bridge::await_call<llm::CompletionResponse>(
        std::move(*started), decode, bridge::CallRoute::kCall, bridge::RaisedText::kDescribed);
    if (!result) co_return std::unexpected(subclass_error(result.error()));
    co_return std::move(*result);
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
