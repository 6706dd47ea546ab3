// The byte-stream bridges. Native → Python: AsyncByteIter over a ByteStream read ahead by four chunks
// (so a slow consumer holds the producer back). Python → native: a ByteStream that awaits a Python async
// iterator's __anext__ on the caller's loop, one chunk per pull. Also the bytes-like reading rule and the Python-side
// helper of the callback store.

#include <nanobind/nanobind.h>

#include <fmt/format.h>

#include <memory>

#include "python/bridge/classes.h"
#include "python/bridge/errors.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/instance.h"
#include "python/bridge/python_source.h"
#include "python/bridge/python_method_call.h"
#include "python/content/content_objects.h"

namespace travik::python::content {

namespace nb = nanobind;
namespace core_content = travik::content;
using core_content::ByteStream;
using core_content::ContentChunk;
using llm::LlmResult;
using llm::TravikError;

namespace {

using Item = core_content::ReadAhead::Item;

[[noreturn]] void raise_exhausted() { bridge::raise_stop_async_iteration("stream exhausted"); }

const char* const kIterDoc =
    "An async iterator over the chunks of a content stream, each a ``bytes`` object.\n\n"
    "Made by ``ContentStore.fetch_stream`` and by streamed bodies given to a custom store's ``put``.\n"
    "At most four chunks are read ahead of the consumer.";

// Python helpers of the callback store and the iterator pump, compiled once.
const char* const kHelperSource =
    "import asyncio\n"
    "class DispatchFailed:\n"
    "    __slots__ = ('exc',)\n"
    "    def __init__(self, exc):\n"
    "        self.exc = exc\n"
    "async def _await(awaitable):\n"
    "    return await awaitable\n"

    "def call(fn, *args):\n"
    "    try:\n"
    "        result = fn(*args)\n"
    "    except BaseException as exc:\n"
    "        return DispatchFailed(exc)\n"
    "    if asyncio.iscoroutine(result):\n"
    "        return result\n"
    "    if hasattr(type(result), '__await__'):\n"
    "        return _await(result)\n"
    "    return result\n"
    "def anext_of(iterator):\n"
    "    return call(type(iterator).__anext__, iterator)\n"
    // A callback store's callable must return an awaitable. Anything else meets what the loop does with an
    // object it cannot make a task of: its exception handler reports the TypeError and the request is
    // dropped, which the waiting operation sees as a cancellation.
    "async def _not_awaitable(result):\n"
    "    try:\n"
    "        asyncio.ensure_future(result)\n"
    "    except TypeError as exc:\n"
    "        asyncio.get_running_loop().call_exception_handler(\n"
    "            {'message': 'Exception in callback of a custom content store', 'exception': exc})\n"
    "    raise asyncio.CancelledError()\n"
    "def call_awaitable(fn, *args):\n"
    "    result = call(fn, *args)\n"
    "    if isinstance(result, DispatchFailed) or asyncio.iscoroutine(result):\n"
    "        return result\n"
    "    return _not_awaitable(result)\n";

nb::dict& helpers();

// A helper by name; borrowed from the helpers' namespace, which lives for the process.
nb::handle helper(const char* name) { return PyDict_GetItemString(helpers().ptr(), name); }

// Made on first use, so importing the module does not import asyncio. Only holders of the interpreter lock get
// here; running the helpers' source may let another thread in, which then makes its own, and the first one kept
// wins. (A function-local static would block that thread inside its guard while it holds the lock.)
nb::dict& helpers() {
  static nb::dict* ns = nullptr;
  if (ns != nullptr) return *ns;
  auto made = std::make_unique<nb::dict>(bridge::run_python_source(kHelperSource, "<travik content>"));
  if (ns == nullptr) ns = made.release();  // kept for the process
  return *ns;
}

class PyIterSource final : public ByteStream::Source {
 public:
  PyIterSource(bridge::PyRef iterator, bridge::CallerLoop caller)
      : iterator_(std::move(iterator)), caller_(std::move(caller)) {}

  // One pull: the outcome of the iterator's __anext__ awaited on the caller's loop.
  asio::awaitable<std::optional<Item>> next() override {
    if (done_) co_return std::nullopt;
    std::optional<bridge::StartedCall> started;
    {
      nb::gil_scoped_acquire gil;
      started.emplace(caller_, bridge::PyRef(helper("anext_of")),
                      bridge::PyRef::steal(nb::steal(PyTuple_Pack(1, iterator_.get().ptr()))));
    }
    auto read = [](nb::handle result) -> std::expected<std::string, std::string> {
      if (is_dispatch_failure(result)) {
        return std::unexpected(fmt::format("__anext__ dispatch failed: {}",
                                           bridge::exception_object_text(dispatch_failure_exception(result))));
      }
      try {
        return read_byte_values(result);
      } catch (nb::python_error&) {
        return std::unexpected(
            "failed to extract chunk: TypeError: async iterator must yield bytes, bytearray, or a buffer-protocol "
            "object");
      }
    };
    auto chunk = co_await bridge::await_call<std::string>(std::move(*started), read, bridge::CallRoute::kCall,
                                                          bridge::RaisedText::kDescribedAndKept);
    if (chunk) co_return Item(std::move(*chunk));
    done_ = true;
    if (chunk.error().step == bridge::CallStep::kUnreadable) {
      co_return Item(std::unexpected(TravikError::request(std::move(chunk.error().text))));
    }
    bool stop = false;
    // Without an exception object (a pull that ended cancelled, as one left on a closed loop does) the lock is not
    // needed: this may run while the interpreter exits, when taking it would end the thread.
    if (chunk.error().exception && *chunk.error().exception) {
      nb::gil_scoped_acquire gil;
      stop = PyErr_GivenExceptionMatches(chunk.error().exception->get().ptr(), PyExc_StopAsyncIteration);
    }
    if (stop) co_return std::nullopt;
    co_return Item(
        std::unexpected(TravikError::request(fmt::format("Python async iterator raised: {}", chunk.error().text))));
  }

 private:
  bridge::PyRef iterator_;
  bridge::CallerLoop caller_;
  bool done_ = false;
};

}  // namespace

nb::handle callback_caller() { return helper("call_awaitable"); }

bool is_dispatch_failure(nb::handle result) {
  return PyObject_TypeCheck(result.ptr(), reinterpret_cast<PyTypeObject*>(helper("DispatchFailed").ptr()));
}

nb::handle dispatch_failure_exception(nb::handle result) { return result.attr("exc"); }

std::string read_byte_values(nb::handle value) {
  if (PyBytes_Check(value.ptr())) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    PyBytes_AsStringAndSize(value.ptr(), &data, &size);
    return std::string(data, static_cast<std::size_t>(size));
  }
  if (PyByteArray_Check(value.ptr()))
    return std::string(PyByteArray_AsString(value.ptr()), static_cast<std::size_t>(PyByteArray_Size(value.ptr())));
  if (PyUnicode_Check(value.ptr())) {
    bridge::raise_type_error("Can't extract `str` to `Vec`");
  }
  if (PyObject_CheckBuffer(value.ptr())) {
    Py_buffer view;
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_C_CONTIGUOUS) == 0) {
      std::string out(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
      const bool bytes_items = view.itemsize == 1;
      PyBuffer_Release(&view);
      if (bytes_items) return out;
    } else {
      PyErr_Clear();
    }
  }
  if (!PySequence_Check(value.ptr())) {
    bridge::raise_type_error("async iterator must yield bytes, bytearray, or a buffer-protocol object");
  }
  nb::object fast = nb::steal(PySequence_Fast(value.ptr(), "expected a sequence"));
  if (!fast.is_valid()) throw nb::python_error();
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(fast.ptr());
  std::string out;
  out.reserve(static_cast<std::size_t>(count));
  PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
  for (Py_ssize_t i = 0; i < count; ++i) {
    const long byte = PyLong_Check(items[i]) ? PyLong_AsLong(items[i]) : -1;
    if (byte < 0 || byte > 255) {
      PyErr_Clear();
      bridge::raise_type_error("sequence items must be integers from 0 to 255");
    }
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

nb::object byte_stream_to_async_byte_iter(ByteStream stream) {
  return nb::cast(PyAsyncByteIter{core_content::ReadAhead(std::move(stream))});
}

ByteStream py_async_iter_to_byte_stream(nb::handle iterator, bridge::CallerLoop caller) {
  return ByteStream(std::make_unique<PyIterSource>(bridge::PyRef(nb::borrow(iterator)), std::move(caller)));
}

void register_byte_iter(nb::module_& m) {
  nb::class_<PyAsyncByteIter> cls(m, "AsyncByteIter", kIterDoc, nb::is_final());
  cls.def("__aiter__", [](nb::handle self) {
    (void)bridge::self_instance<PyAsyncByteIter>(self);
    return nb::borrow(self);
  });
  cls.def("__anext__", [](nb::handle self) {
    auto next = bridge::self_instance<PyAsyncByteIter>(self).reader.next();
    return bridge::to_python_awaitable(std::move(next), [](std::optional<Item> item) -> nb::object {
      if (!item) raise_exhausted();
      if (!item->has_value()) bridge::raise_travik_error(item->error());
      const ContentChunk& chunk = **item;
      return nb::bytes(chunk.data(), chunk.size());
    });
  });
  bridge::finish_class(cls);
}

}  // namespace travik::python::content
