// CompletionStream (iterator mode) and callback mode of a streamed completion.
#include "python/providers/completion_stream.h"

#include <nanobind/stl/string.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime/describe.h"
#include "base/runtime/runtime.h"
#include "llm/stream_chunk.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/asyncio_attr.h"
#include "python/bridge/call_span.h"
#include "python/bridge/classes.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/item_callback.h"
#include "python/bridge/loop_delivery.h"
#include "python/bridge/python_turns.h"
#include "python/bridge/ready_value.h"
#include "python/types/completion_dicts.h"

#include <nlohmann/json.hpp>

namespace nb = nanobind;

namespace travik::python::providers {

namespace {

struct StepResult {
  std::optional<llm::StreamChunk> chunk;
  std::optional<llm::TravikError> error;
  std::optional<std::string> failure;  // the reader ended with a native exception: RuntimeError
  // none of them: the stream has ended
};

// How far the reader runs ahead of the steps: enough that a burst of chunks reaches the loop in one hand-over.
constexpr std::size_t kReadAhead = 64;

// One stream's state. A reader task, started by the first __anext__, reads ahead into `ready` and hands
// items to the loop in batches; each step takes the next item on the loop thread, at once when one is ready.
// The loop takes every ready item at once into `taken` (a swap of buffers), so a batch costs one lock on each
// side, no item is moved twice, and each buffer keeps its room for the next batch.
// Steps are served in the order they were taken. The step at the head of `waiting` is the one in flight:
// cancelling it ends the stream (dropping the connection) rather than leaving one every later step reports
// as broken; a later waiting step that is cancelled just leaves the queue.
struct StreamCell {
  enum class State { Pending, Active, Exhausted };
  // Loop side, lock held.
  State state = State::Pending;
  std::shared_ptr<llm::CompletionModel> model;  // while Pending
  std::optional<llm::CompletionRequest> request;
  std::shared_ptr<diag::SpanRecord> under;  // while Pending: the span current where the stream was made
  runtime::TaskHandle reader;
  std::deque<bridge::PyRef> waiting;
  bool orphaned = false;          // the Python object is gone: stop reading once no step waits
  std::vector<StepResult> taken;  // items taken from `ready`, handed to steps from `taken_head` on
  std::size_t taken_head = 0;
  // Shared with the reader, guarded by `mutex`.
  std::mutex mutex;
  std::optional<bridge::CallerLoop> caller;  // where items are handed over
  std::vector<StepResult> ready;
  std::size_t held = 0;  // items in `taken` when the loop last took them: the reader counts them as unread
  bool stopped = false;  // the reader's later items are dropped
  bool wanted = false;   // a step waits: the reader hands items over as they come
  bool hand_over_queued = false;
  bool reader_parked = false;  // the reader waits for room in `ready`
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> room{runtime::executor(), 1};
};

struct PyCompletionStream {
  std::shared_ptr<StreamCell> cell;
  PyCompletionStream(std::shared_ptr<StreamCell> c) : cell(std::move(c)) {}
  PyCompletionStream(PyCompletionStream&&) noexcept = default;
  PyCompletionStream(const PyCompletionStream&) = delete;
  ~PyCompletionStream();
};

void hand_out(const std::shared_ptr<StreamCell>& cell);

// Reader thread: queues `items` in order and leaves it empty. True when the reader should wait for room
// before reading on.
bool put(const std::shared_ptr<StreamCell>& cell, std::vector<StepResult>& items) {
  std::optional<bridge::CallerLoop> notify;
  bool park;
  {
    std::lock_guard lock(cell->mutex);
    if (cell->stopped) {
      items.clear();
      return false;
    }
    if (cell->ready.empty()) {
      cell->ready.swap(items);  // `items` gets the empty buffer's room back
    } else {
      for (auto& item : items) cell->ready.push_back(std::move(item));
      items.clear();
    }
    park = cell->ready.size() + cell->held >= kReadAhead;
    cell->reader_parked = park;
    if (cell->wanted && !cell->hand_over_queued) {
      cell->hand_over_queued = true;
      notify = cell->caller;
    }
  }
  if (notify) bridge::post_to_loop(*notify, [cell] { hand_out(cell); });
  return park;
}

bool put(const std::shared_ptr<StreamCell>& cell, StepResult item) {
  std::vector<StepResult> items;
  items.push_back(std::move(item));
  return put(cell, items);
}

asio::awaitable<void> read_ahead(std::shared_ptr<StreamCell> cell, std::shared_ptr<llm::CompletionModel> model,
                                 llm::CompletionRequest request) {
  auto opened = co_await model->stream(std::move(request));
  model.reset();
  if (!opened) {
    put(cell, StepResult{std::nullopt, std::move(opened.error()), std::nullopt});
    co_return;
  }
  llm::CompletionStream stream = std::move(*opened);
  std::vector<StepResult> burst;  // its room is reused from batch to batch
  while (true) {
    auto item = co_await stream.next();
    if (!item) {
      put(cell, StepResult{});
      co_return;
    }
    if (!*item) {
      put(cell, StepResult{std::nullopt, std::move(item->error()), std::nullopt});
      co_return;
    }
    // This item and the ones at hand after it, queued in one hand-over; each chunk is moved into its place once.
    burst.emplace_back().chunk.emplace(std::move(**item));
    while (burst.size() < kReadAhead) {
      auto more = stream.try_next();
      if (!more) break;
      // More than one at hand: room for a whole burst at once rather than growing the buffer item by item (a
      // buffer back from the loop may have none yet).
      burst.reserve(kReadAhead);
      if (!*more) {
        burst.push_back(StepResult{std::nullopt, std::move(more->error()), std::nullopt});
        put(cell, burst);
        co_return;
      }
      burst.emplace_back().chunk.emplace(std::move(**more));
    }
    if (put(cell, burst)) {
      auto [ec, unused] = co_await cell->room.async_receive(runtime::use_tuple);
      if (ec) co_return;
    }
  }
}

nb::object step_to_py(const StepResult& result) {
  if (result.failure) bridge::raise_runtime_error(*result.failure);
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

// Lock held. Resolves `future` with the step's outcome; an item that ends the stream exhausts it.
void settle(StreamCell& cell, nb::handle future, const StepResult& item) {
  if (!item.chunk) cell.state = StreamCell::State::Exhausted;
  try {
    nb::object value = step_to_py(item);
    bridge::settle_future(future, value);
  } catch (nb::python_error& e) {
    bridge::fail_future(future, e.value());
  }
}

// Waiting steps' futures and their streams, for the one done-callback they share. Lock held.
struct StepKey {
  std::weak_ptr<StreamCell> cell;
};
std::unordered_map<PyObject*, StepKey>& waiting_steps() {
  static auto* steps = new std::unordered_map<PyObject*, StepKey>();
  return *steps;
}

nb::handle step_done_callback();

void unhook(nb::handle future) {
  static PyObject* name = PyUnicode_InternFromString("remove_done_callback");
  nb::object ok = nb::steal(PyObject_CallMethodOneArg(future.ptr(), name, step_done_callback().ptr()));
  if (!ok.is_valid()) PyErr_Clear();
  waiting_steps().erase(future.ptr());
}

// Lock held. Stops the reader once nothing needs it any more.
void stop_reader(StreamCell& cell) {
  cell.reader.cancel();
  cell.reader = runtime::TaskHandle();
  cell.taken.clear();
  cell.taken_head = 0;
  std::vector<StepResult> dropped;
  {
    std::lock_guard lock(cell.mutex);
    cell.stopped = true;
    cell.wanted = false;
    cell.held = 0;
    dropped.swap(cell.ready);
  }
  cell.room.try_send(asio::error_code{}, true);
}

// Lock held: once every item of `taken` went to a step, refills it with every item the reader has queued and
// lets a reader waiting for room read on. False when nothing is at hand; for hand_out, that also ends its
// hand-over under the reader's lock, so an item queued after it is handed over in turn.
bool refill_taken(StreamCell& cell, bool handing_out = false) {
  if (cell.taken_head < cell.taken.size()) return true;
  cell.taken.clear();
  cell.taken_head = 0;
  bool wake_reader;
  {
    std::lock_guard lock(cell.mutex);
    if (cell.ready.empty()) {
      cell.held = 0;
      if (handing_out) {
        cell.hand_over_queued = false;
        cell.wanted = true;
      }
      return false;
    }
    cell.taken.swap(cell.ready);
    cell.held = cell.taken.size();
    wake_reader = std::exchange(cell.reader_parked, false);
  }
  if (wake_reader) cell.room.try_send(asio::error_code{}, true);
  return true;
}

// Lock held: the next item of `taken`, which refill_taken found there.
StepResult take_item(StreamCell& cell) { return std::move(cell.taken[cell.taken_head++]); }

// Every step still waiting finds the stream ended.
void end_stream(StreamCell& cell) {
  cell.state = StreamCell::State::Exhausted;
  stop_reader(cell);
  while (!cell.waiting.empty()) {
    bridge::PyRef future = std::move(cell.waiting.front());
    cell.waiting.pop_front();
    unhook(future.get());
    settle(cell, future.get(), StepResult{});
  }
}

// Loop thread, lock held: hands ready items to waiting steps, oldest first.
void hand_out(const std::shared_ptr<StreamCell>& cell) {
  while (true) {
    if (cell->waiting.empty()) {
      std::lock_guard lock(cell->mutex);
      cell->hand_over_queued = false;
      cell->wanted = false;
      break;
    }
    if (!refill_taken(*cell, true)) break;
    StepResult item = take_item(*cell);
    bridge::PyRef future = std::move(cell->waiting.front());
    cell->waiting.pop_front();
    unhook(future.get());
    static PyObject* cancelled_name = PyUnicode_InternFromString("cancelled");
    nb::object cancelled = nb::steal(PyObject_CallMethodNoArgs(future.get().ptr(), cancelled_name));
    if (!cancelled.is_valid()) PyErr_Clear();
    if (cancelled.is_valid() && cancelled.ptr() == Py_True) {  // the step in flight was cancelled
      end_stream(*cell);
      break;
    }
    bool ends = !item.chunk;
    settle(*cell, future.get(), item);
    if (ends) {
      end_stream(*cell);
      break;
    }
  }
  if (cell->orphaned && cell->waiting.empty()) stop_reader(*cell);
}

// Loop thread, lock held: a waiting step's future is done; only a cancelled one is still in `waiting`.
nb::handle step_done_callback() {
  static nb::handle callback = nb::cpp_function([](nb::handle future) {
                                 auto found = waiting_steps().find(future.ptr());
                                 if (found == waiting_steps().end()) return;
                                 std::shared_ptr<StreamCell> cell = found->second.cell.lock();
                                 waiting_steps().erase(found);
                                 if (!cell) return;
                                 auto& waiting = cell->waiting;
                                 for (std::size_t i = 0; i < waiting.size(); ++i) {
                                   if (waiting[i].get().ptr() != future.ptr()) continue;
                                   if (i == 0) {
                                     bridge::PyRef held = std::move(waiting.front());
                                     waiting.pop_front();
                                     end_stream(*cell);
                                   } else {
                                     waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
                                   }
                                   break;
                                 }
                                 if (cell->orphaned && waiting.empty()) stop_reader(*cell);
                               }).release();
  return callback;
}

PyCompletionStream::~PyCompletionStream() {
  if (!cell) return;
  cell->orphaned = true;
  if (cell->waiting.empty() && cell->state == StreamCell::State::Active) stop_reader(*cell);
}

// Lock held: raises the no-running-loop error when no loop runs on this thread; a stream with no step waiting
// follows the loop that runs it now.
void refresh_caller(StreamCell& cell) {
  static nb::handle get_running_loop = bridge::asyncio_attr("_get_running_loop");
  nb::object loop = get_running_loop();
  if (loop.is_none()) bridge::CallerLoop::current();  // raises the no-running-loop error
  if (cell.state == StreamCell::State::Pending || (cell.waiting.empty() && cell.caller->loop().ptr() != loop.ptr())) {
    bridge::CallerLoop caller = bridge::CallerLoop::current();
    std::lock_guard lock(cell.mutex);
    cell.caller = std::move(caller);
  }
}

// One __anext__, lock held.
nb::object next_step(const std::shared_ptr<StreamCell>& cell) {
  // The usual step runs on the loop it ran on before; that is checked without asyncio's look-up.
  if (cell->state == StreamCell::State::Pending || !bridge::runs_on_this_thread(*cell->caller)) {
    refresh_caller(*cell);
  }
  if (cell->state == StreamCell::State::Pending) {
    cell->state = StreamCell::State::Active;
    auto model = std::move(cell->model);
    llm::CompletionRequest request = std::move(*cell->request);
    cell->request.reset();
    std::weak_ptr<StreamCell> weak = cell;
    auto ended = [weak](runtime::Outcome<void> outcome) {
      if (outcome) return;
      auto cell = weak.lock();
      if (!cell) return;
      put(cell, StepResult{std::nullopt, std::nullopt, runtime::describe(outcome.error(), "native task failed")});
    };
    auto reader = read_ahead(cell, std::move(model), std::move(request));
    cell->reader = runtime::spawn_under(std::move(cell->under), std::move(reader), std::move(ended));
  }
  if (cell->waiting.empty() && refill_taken(*cell)) {
    StepResult& item = cell->taken[cell->taken_head];
    if (item.chunk) {  // the common case: a chunk at hand is the step's value, with no future
      std::optional<nb::object> value;
      try {
        value = step_to_py(item);
      } catch (nb::python_error& e) {
        ++cell->taken_head;
        nb::object future = bridge::new_future(*cell->caller);
        bridge::fail_future(future, e.value());
        return future;
      }
      ++cell->taken_head;
      return bridge::ready_awaitable(*value);
    }
    StepResult last = take_item(*cell);
    nb::object future = bridge::new_future(*cell->caller);
    settle(*cell, future, last);
    end_stream(*cell);
    return future;
  }
  nb::object future = bridge::new_future(*cell->caller);
  if (cell->state == StreamCell::State::Exhausted) {
    settle(*cell, future, StepResult{});
    return future;
  }
  static PyObject* add_done_callback_name = PyUnicode_InternFromString("add_done_callback");
  nb::object ok =
      nb::steal(PyObject_CallMethodOneArg(future.ptr(), add_done_callback_name, step_done_callback().ptr()));
  if (!ok.is_valid()) throw nb::python_error();
  waiting_steps().insert_or_assign(future.ptr(), StepKey{cell});
  cell->waiting.emplace_back(future);
  bool queue = false;
  {
    std::lock_guard lock(cell->mutex);
    cell->wanted = true;
    bool at_hand = cell->taken_head < cell->taken.size() || !cell->ready.empty();
    if (at_hand && !cell->hand_over_queued) queue = cell->hand_over_queued = true;
  }
  if (queue) bridge::post_to_loop(*cell->caller, [cell] { hand_out(cell); });
  return future;
}

// How a callback-mode stream ended, when not normally.
struct CallbackEnd {
  std::optional<std::string> runtime_error;  // RuntimeError with this text
  std::shared_ptr<bridge::PyRef> exception;  // the callback's own exception, raised unchanged
};

// `opening` is the model's stream call, made where the user's call was (a local engine takes its turn there).
asio::awaitable<CallbackEnd> feed_callback(bridge::CallerLoop caller, std::shared_ptr<llm::CompletionModel> model,
                                           asio::awaitable<llm::LlmResult<llm::CompletionStream>> opening,
                                           std::shared_ptr<bridge::PyRef> callback, CallbackShape shape) {
  auto opened = co_await std::move(opening);
  if (!opened) co_return CallbackEnd{opened.error().display(), nullptr};
  llm::CompletionStream stream = std::move(*opened);
  while (true) {
    auto item = co_await stream.next();
    if (!item) co_return CallbackEnd{};
    // One turn with the interpreter lock for this chunk and every chunk already at hand after it, each handed on
    // once the call before it returned. A coroutine from an `async def` callback ends the turn: it runs on the
    // caller's loop, and the next chunk is handed on once it has ended.
    bridge::PyRef pending;
    CallbackEnd failed;
    std::move_only_function<void()> hand_over = [&] {
      while (true) {
        if (!*item) {
          failed.runtime_error = item->error().display();
          break;
        }
        nb::object chunk;
        try {
          chunk = shape.chunk_to_dict != nullptr ? shape.chunk_to_dict(**item) : types::stream_chunk_to_py_dict(**item);
        } catch (nb::python_error& e) {
          if (shape.conversion_errors_unchanged) {
            failed.exception = std::make_shared<bridge::PyRef>(e.value());
          } else {
            failed.runtime_error = nb::str(e.value()).c_str();
          }
          break;
        }
        nb::object returned = nb::steal(PyObject_CallOneArg(callback->get().ptr(), chunk.ptr()));
        if (!returned.is_valid()) {
          nb::python_error error;
          failed.exception = std::make_shared<bridge::PyRef>(error.value());
          break;
        }
        try {
          if (bridge::is_pending_answer(returned)) {
            pending = bridge::PyRef::steal(std::move(returned));
            break;
          }
        } catch (nb::python_error& e) {
          failed.exception = std::make_shared<bridge::PyRef>(e.value());
          break;
        }
        item.reset();
        item = stream.try_next();
        if (!item) break;
      }
    };
    co_await bridge::run_in_python_turn(std::move(hand_over));
    item.reset();
    if (failed.runtime_error || failed.exception) co_return failed;
    if (!pending) continue;
    auto awaited = co_await bridge::await_answer(caller, std::move(pending));
    if (!awaited) {
      // Raised as the plain callback's exception is; a coroutine that ended cancelled leaves only its text.
      if (awaited.error().exception && *awaited.error().exception) {
        co_return CallbackEnd{std::nullopt, std::move(awaited.error().exception)};
      }
      co_return CallbackEnd{std::move(awaited.error().text), nullptr};
    }
  }
}

nb::object callback_end_to_py(CallbackEnd end, CallbackShape shape) {
  if (end.exception) {
    bridge::raise_exception(end.exception->get());
  }
  if (end.runtime_error) {
    if (shape.raise_error_text != nullptr) shape.raise_error_text(*end.runtime_error);
    bridge::raise_runtime_error(*end.runtime_error);
  }
  return nb::none();
}

// `async for` takes each step through the type's slot: straight to next_step, without looking __anext__ up and
// dispatching the method for every chunk. The method stays for callers that step by hand.
PyObject* completion_stream_anext(PyObject* self) noexcept {
  try {
    return next_step(bridge::self_instance<PyCompletionStream>(self).cell).release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    try {
      bridge::raise_runtime_error(e.what());
    } catch (nb::python_error& error) {
      error.restore();
    }
  }
  return nullptr;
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
  cell->under = bridge::calling_span();
  return nb::cast(PyCompletionStream(std::move(cell)));
}

nb::object stream_into_callback(std::shared_ptr<llm::CompletionModel> model, llm::CompletionRequest request,
                                nb::handle on_chunk, CallbackShape shape) {
  bridge::CallerLoop caller = bridge::CallerLoop::current();
  auto callback = std::make_shared<bridge::PyRef>(on_chunk);
  return bridge::to_python_awaitable_from(
      bridge::FirstStepOn::kWorker, caller,
      feed_callback(caller, model, model->stream(std::move(request)), callback, shape),
      [shape](CallbackEnd end) { return callback_end_to_py(std::move(end), shape); }, bridge::calling_span());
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
            std::shared_ptr<StreamCell> cell = bridge::self_instance<PyCompletionStream>(self).cell;
            return next_step(cell);
          },
          nb::sig("def __anext__(self)"))
      .def("__repr__", [](nb::handle self) {
        bridge::self_instance<PyCompletionStream>(self);
        return "CompletionStream(...)";
      });
  bridge::finish_class(cls);
  reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_as_async->am_anext = completion_stream_anext;
}

}  // namespace travik::python::providers
