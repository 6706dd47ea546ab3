#pragma once
// The wrapper structs of the content family and the conversions the family's files share: the kind
// singletons, handles to and from Python, the bytes-like reading rule, and the byte-stream bridges.

#include <nanobind/nanobind.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "content/content_store.h"
#include "content/read_ahead.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/py_ref.h"

namespace travik::python::content {

struct PyContentKind {
  llm::ContentKind kind = llm::ContentKind::Other;
};

struct PyContentHandle {
  llm::ContentHandle record;
};

// The Python callables of a store made by ContentStore.custom, one reference each. Every callback of every
// store made of them holds this record (through a shared pointer), so its use count says who holds them.
struct StoreCallables {
  std::string name;
  bridge::PyRef put, resolve, fetch_bytes, fetch_stream, remove;  // the last two may be empty
};

// `store` is absent for ContentStore() itself and for Python subclasses. A store whose operations call Python
// also has `for_caller`: the same store making its calls on a given caller's loop, in its context. Each
// operation started from Python runs on one made for its own caller, so the caller goes with the operation.
// Such a store also keeps its `callables` and how many of their holders are this object's own: the cycle
// collector is told of them only while nothing else holds them (no operation in flight, no other owner).
struct PyContentStore {
  std::shared_ptr<travik::content::ContentStore> store;
  std::function<std::shared_ptr<travik::content::ContentStore>(const bridge::CallerLoop&)> for_caller;
  std::shared_ptr<const StoreCallables> callables;
  long own_holders = 0;
};

struct PyAsyncByteIter {
  travik::content::ReadAhead reader;
};

// Lock held. The member's single instance (made when the class is registered).
nanobind::object kind_object(llm::ContentKind kind);

// The ContentKind member an argument must be; `name` names the argument in the error.
llm::ContentKind kind_arg(nanobind::handle kind, const char* name);

// Lock held. A new ContentHandle object holding a copy of `handle`.
nanobind::object handle_object(const llm::ContentHandle& handle);

// Lock held. Bytes, bytearray, or a sequence of ints 0..255 (never a str); a Python TypeError (raised as
// nb::python_error) otherwise.
std::string read_byte_values(nanobind::handle value);

// Native → Python: a new AsyncByteIter over `stream`, read ahead by up to four chunks. Lock held.
nanobind::object byte_stream_to_async_byte_iter(travik::content::ByteStream stream);

// Python → native: a stream that pulls the chunks of a Python async iterator, each __anext__ awaited on
// `caller`'s loop. Lock held.
travik::content::ByteStream py_async_iter_to_byte_stream(nanobind::handle iterator, bridge::CallerLoop caller);

// The helper that calls a Python callable for the callback store: a failure of the call itself comes
// back as a marker (`is_dispatch_failure`), an awaitable result as a coroutine, and any other result as a
// coroutine that reports the TypeError to the loop's exception handler and ends cancelled.
nanobind::handle callback_caller();
bool is_dispatch_failure(nanobind::handle result);
nanobind::handle dispatch_failure_exception(nanobind::handle result);

void register_kinds(nanobind::module_& m);  // ContentKind, ContentHandle
void define_custom_factory(nanobind::class_<PyContentStore>& cls);
void register_store(nanobind::module_& m);        // ContentStore
void register_byte_iter(nanobind::module_& m);    // AsyncByteIter
void register_tool_inputs(nanobind::module_& m);  // content_ref_property, ..., cad_input

}  // namespace travik::python::content
