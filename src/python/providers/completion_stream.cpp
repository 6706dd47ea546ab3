// CompletionStream (iterator mode) and callback mode of a streamed completion.
#include "python/providers/completion_stream.h"

#include <nanobind/stl/string.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

#include "base/runtime/runtime.h"
#include "llm/stream_chunk.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/classes.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/types/completion_dicts.h"

#include <nlohmann/json.hpp>

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

// A fair asynchronous mutex: one token in a channel of capacity one; waiting steps are served first come,
// first served, and a step cancelled while it waits leaves the queue.
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_ != nullptr) mutex_->channel_.try_send(asio::error_code{}, true);
    }

   private:
    AsyncMutex* mutex_;
  };

  AsyncMutex() : channel_(runtime::executor(), 1) { channel_.try_send(asio::error_code{}, true); }

  // Throws (ends the task) when the waiting step is cancelled.
  asio::awaitable<Guard> lock() {
    co_await channel_.async_receive(asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

// One stream's state, shared by the Python object and the steps in flight.
struct StreamCell {
  enum class State { Pending, Active, Exhausted };
  AsyncMutex mutex;
  State state = State::Pending;
  std::shared_ptr<llm::CompletionModel> model;  // while Pending
  std::optional<llm::CompletionRequest> request;
  std::optional<llm::CompletionStream> stream;  // while Active
};

struct PyCompletionStream {
  std::shared_ptr<StreamCell> cell;
};

struct StepResult {
  std::optional<llm::StreamChunk> chunk;
  std::optional<llm::TravikError> error;  // neither: the stream has ended
};

// One __anext__. The cell stays Exhausted while an await is in flight, so a step that is cancelled there
// (dropping the half-opened or half-read stream with its connection) leaves a stream that has ended
// rather than one that every later step reports as broken.
asio::awaitable<StepResult> next_step(std::shared_ptr<StreamCell> cell) {
  auto guard = co_await cell->mutex.lock();
  if (cell->state == StreamCell::State::Pending) {
    cell->state = StreamCell::State::Exhausted;
    auto model = std::move(cell->model);
    llm::CompletionRequest request = std::move(*cell->request);
    cell->request.reset();
    auto opened = co_await model->stream(std::move(request));
    if (!opened) co_return StepResult{std::nullopt, std::move(opened.error())};
    cell->stream.emplace(std::move(*opened));
    cell->state = StreamCell::State::Active;
  }
  if (cell->state != StreamCell::State::Active) co_return StepResult{};
  llm::CompletionStream stream = std::move(*cell->stream);
  cell->stream.reset();
  cell->state = StreamCell::State::Exhausted;
  auto item = co_await stream.next();
  if (!item) co_return StepResult{};
  if (!*item) co_return StepResult{std::nullopt, std::move(item->error())};
  cell->stream.emplace(std::move(stream));
  cell->state = StreamCell::State::Active;
  co_return StepResult{std::move(**item), std::nullopt};
}

nb::object step_to_py(StepResult result) {
  if (result.error) bridge::raise_travik_error(*result.error);
  if (!result.chunk) {
    bridge::raise_stop_async_iteration("stream exhausted");
  }
  try {
    return types::stream_chunk_to_py_dict(*result.chunk);
  } catch (nb::python_error& e) {
    bridge::raise_runtime_error(nb::str(e.value()).c_str());
  }
}

bool is_coroutine(nb::handle value) {
  static auto* iscoroutine = new nb::object(nb::module_::import_("asyncio").attr("iscoroutine"));
  return nb::cast<bool>((*iscoroutine)(value));
}

// How a callback-mode stream ended, when not normally.
struct CallbackEnd {
  std::optional<std::string> runtime_error;  // RuntimeError with this text
  std::shared_ptr<bridge::PyRef> exception;  // the callback's own exception, raised unchanged
};

asio::awaitable<CallbackEnd> feed_callback(bridge::CallerLoop caller, std::shared_ptr<llm::CompletionModel> model,
                                           llm::CompletionRequest request, std::shared_ptr<bridge::PyRef> callback,
                                           CallbackShape shape) {
  auto opened = co_await model->stream(std::move(request));
  if (!opened) co_return CallbackEnd{opened.error().display(), nullptr};
  llm::CompletionStream stream = std::move(*opened);
  while (true) {
    auto item = co_await stream.next();
    if (!item) co_return CallbackEnd{};
    if (!*item) co_return CallbackEnd{item->error().display(), nullptr};
    // One lock per chunk: build the dict and call the callback; only a coroutine it returns goes to the loop.
    bridge::PyRef coroutine;
    CallbackEnd failed;
    {
      nb::gil_scoped_acquire gil;
      bridge::drain_pending_releases();
      nb::object chunk;
      try {
        chunk = shape.chunk_to_dict != nullptr ? shape.chunk_to_dict(**item) : types::stream_chunk_to_py_dict(**item);
      } catch (nb::python_error& e) {
        failed.runtime_error = nb::str(e.value()).c_str();
      }
      if (chunk.is_valid()) {
        nb::object returned = nb::steal(PyObject_CallOneArg(callback->get().ptr(), chunk.ptr()));
        if (!returned.is_valid()) {
          nb::python_error error;
          failed.exception = std::make_shared<bridge::PyRef>(error.value());
        } else if (PyCoro_CheckExact(returned.ptr()) || is_coroutine(returned)) {
          coroutine = bridge::PyRef::steal(nb::make_tuple(returned));
        }
      }
    }
    item.reset();
    if (failed.runtime_error || failed.exception) co_return failed;
    if (!coroutine) continue;
    // An async def callback: its coroutine runs on the caller's loop and ends before the next chunk is read.
    bridge::PyRef callable;
    {
      nb::gil_scoped_acquire gil;
      callable = bridge::PyRef(bridge::pass_through());
    }
    auto awaited = co_await bridge::call_python_raising<bool>(caller, std::move(callable), std::move(coroutine),
                                                              [](nb::handle) { return true; });
    if (!awaited) {
      if (awaited.error().exception && *awaited.error().exception) {
        co_return CallbackEnd{std::nullopt, awaited.error().exception};
      }
      co_return CallbackEnd{std::move(awaited.error().text), nullptr};
    }
  }
}

nb::object callback_end_to_py(CallbackEnd end, CallbackShape shape) {
  if (end.exception) {
    nb::handle exception = end.exception->get();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw nb::python_error();
  }
  if (end.runtime_error) {
    if (shape.raise_error_text != nullptr) shape.raise_error_text(*end.runtime_error);
    bridge::raise_runtime_error(*end.runtime_error);
  }
  return nb::none();
}

const char* const kCompletionStreamDoc =
    "Async iterator over streamed completion chunks.\n\n"
    "Each step yields one chunk as a dict. The underlying HTTP stream is initialised lazily on the first\n"
    "``__anext__``, so creating the object sends nothing.";

}  // namespace

nb::object make_completion_stream(std::shared_ptr<llm::CompletionModel> model, llm::CompletionRequest request) {
  auto cell = std::make_shared<StreamCell>();
  cell->model = std::move(model);
  cell->request.emplace(std::move(request));
  return nb::cast(PyCompletionStream{std::move(cell)});
}

nb::object stream_into_callback(std::shared_ptr<llm::CompletionModel> model, llm::CompletionRequest request,
                                nb::handle on_chunk, CallbackShape shape) {
  bridge::CallerLoop caller = bridge::CallerLoop::current();
  auto callback = std::make_shared<bridge::PyRef>(on_chunk);
  return bridge::to_python_awaitable(caller,
                                     feed_callback(caller, std::move(model), std::move(request), callback, shape),
                                     [shape](CallbackEnd end) { return callback_end_to_py(std::move(end), shape); });
}

void register_completion_stream(nb::module_& m) {
  nb::class_<PyCompletionStream> cls(m, "CompletionStream", nb::is_final(), kCompletionStreamDoc);
  cls.def(
         "__aiter__",
         [](nb::handle self) {
           bridge::self_instance<PyCompletionStream>(self);
           return nb::borrow(self);
         },
         nb::sig("def __aiter__(self)"))
      .def(
          "__anext__",
          [](nb::handle self) {
            auto cell = bridge::self_instance<PyCompletionStream>(self).cell;
            return bridge::to_python_awaitable(next_step(std::move(cell)), step_to_py);
          },
          nb::sig("def __anext__(self)"))
      .def("__repr__", [](nb::handle self) {
        bridge::self_instance<PyCompletionStream>(self);
        return "CompletionStream(...)";
      });
  bridge::finish_class(cls);
}

}  // namespace travik::python::providers
