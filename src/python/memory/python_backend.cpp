// MemoryBackend, the base class of backends written in Python, and the adapter that makes such an object
// a native backend. Each operation runs in three steps on the runtime worker: dispatch (lock held: build
// the arguments, call the method, hand its awaitable to the caller's loop), await (no lock, the worker
// free), read back (lock held, on the loop thread). Every failure is a backend error naming the step.
#include <nanobind/eval.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/kept_worker.h"
#include "python/bridge/errors.h"
#include "python/bridge/args.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/base_class.h"
#include "python/bridge/classes.h"
#include "python/bridge/exception_text.h"
#include "python/bridge/exit_unwind.h"
#include "python/bridge/py_ref.h"
#include "python/bridge/python_method_call.h"
#include "python/bridge/py_text.h"
#include "python/convert/py_decoder.h"
#include "python/memory/backends.h"
#include "python/memory/records.h"
#include "python/memory/task_caller.h"

namespace travik::python::memory {

namespace nb = nanobind;
using travik::memory::MemoryBackend;
using travik::memory::MemoryError;
using travik::memory::StoredEntry;

namespace {

// Holds no state; what a backend stores lives in its Python subclass. The type is what
// is_python_backend tests for.
struct PyMemoryBackendBase {};

// The error is bare text. The name of the method and the step that failed are put in front of it
// later, by backend_text.
template <class T>
using Read = std::expected<T, std::string>;

// `async def await_value(value): return await value`: any awaitable a method returns runs on the loop as
// a task; a value that is not awaitable fails there, as the awaited call's error.
nb::handle awaiter() {
  // Compiled once, on the first call, which needs the interpreter lock; dispatch holds it. The
  // object is allocated and not freed, so no static destructor drops a Python reference after the
  // interpreter has shut down.
  static nb::object* function = [] {
    nb::dict scope;
    nb::exec("async def await_value(value):\n    return await value\n", scope);
    return new nb::object(scope["await_value"]);
  }();
  return *function;
}

std::string pending_error_text() {
  // Takes the pending Python error and clears it, so the next Python call starts clean. Call it
  // only when an error is set, as its callers do after a failed C API call.
  nb::python_error error;
  return bridge::exception_text(error);
}

// The entry dict handed to put, keys in the record's order.
nb::object entry_to_dict(const StoredEntry& entry) {
  nb::dict dict;
  dict["id"] = bridge::py_str(entry.id);
  dict["text"] = bridge::py_str(entry.text);
  dict["elid"] = bridge::py_optional_str(entry.elid);
  dict["simhash_hex"] = bridge::py_optional_str(entry.simhash_hex);
  // The unsigned conversion keeps a hash with its top bit set positive: 2 to the power 63 arrives
  // as 9223372036854775808, not as a negative number.
  dict["text_simhash"] = nb::steal(PyLong_FromUnsignedLongLong(entry.text_simhash));
  nb::list bands;
  for (const std::string& band : entry.bands) bands.append(bridge::py_str(band));
  dict["bands"] = bands;
  dict["metadata"] = metadata_to_py(entry.metadata);
  return dict;
}

// The way back from entry_to_dict: what a backend returns is decoded into the native record, and a
// decoding error becomes the text of the failed read.
Read<StoredEntry> read_entry(nb::handle value) {
  auto entry = convert::read_py<StoredEntry>(value);
  if (!entry) return std::unexpected(entry.error().message());
  return std::move(*entry);
}

Read<std::optional<StoredEntry>> read_optional_entry(nb::handle value) {
  // None is how a backend says that the id is unknown. It has to be caught before read_entry,
  // which expects an actual entry.
  if (value.is_none()) return std::optional<StoredEntry>();
  auto entry = read_entry(value);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return std::optional<StoredEntry>(std::move(*entry));
}

// A sequence (or set) of entries, in its iteration order; the first entry that does not read fails it.
Read<std::vector<StoredEntry>> read_entries(nb::handle value) {
  // Lists and tuples pass the first test and sets the second. A generator or a dict passes
  // neither, so a backend that yields its entries has to collect them first.
  if (!PySequence_Check(value.ptr()) && !PyAnySet_Check(value.ptr())) {
    return std::unexpected(fmt::format("invalid type: '{}' object is not a sequence", Py_TYPE(value.ptr())->tp_name));
  }
  std::vector<StoredEntry> entries;
  nb::object iterator = nb::steal(PyObject_GetIter(value.ptr()));
  if (!iterator.is_valid()) return std::unexpected(pending_error_text());
  // Null means either the end or an error raised by the iterator, which the check after the loop
  // tells apart. Without it, a failure halfway would pass as a shorter but successful list.
  while (PyObject* raw = PyIter_Next(iterator.ptr())) {
    // The iterator hands over a new reference. Owning it here releases it on the early return as
    // well.
    nb::object item = nb::steal(raw);
    auto entry = read_entry(item);
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  if (PyErr_Occurred()) return std::unexpected(pending_error_text());
  return entries;
}

Read<std::uint64_t> read_count(nb::handle value) {
  // Accepts an int or an object with __index__ and refuses a float, so a len that returns 3.0
  // fails instead of being converted quietly.
  nb::object index = nb::steal(PyNumber_Index(value.ptr()));
  if (!index.is_valid()) return std::unexpected(pending_error_text());
  const unsigned long long count = PyLong_AsUnsignedLongLong(index.ptr());
  // The all-ones value is both the error marker and a legal count, 18446744073709551615, so the
  // pending error decides. A negative int or one beyond 64 bits sets that error and fails the
  // read.
  if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::unexpected(pending_error_text());
  return static_cast<std::uint64_t>(count);
}

Read<bool> read_truth(nb::handle value) {
  // Any object is judged by its truth value: a delete that returns None counts as False and one
  // that returns a non-empty string as True. A negative result means that the truth test itself
  // raised.
  const int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) return std::unexpected(pending_error_text());
  return truth == 1;
}

// The return value of put is ignored. The constant true gives call a value to carry, as it needs a
// result type other than void.
Read<bool> read_nothing(nb::handle) { return true; }

// The backend error's text for a failed step of method `name`.
std::string backend_text(const char* name, const bridge::CallFailure& failure) {
  // For a method get, the three prefixes read "get dispatch failed: ", "get raised: " and "failed
  // to depythonize get result: ". The last case falls out of the switch and returns the text
  // without a prefix.
  switch (failure.step) {
    case bridge::CallStep::kSetup: return fmt::format("{} dispatch failed: {}", name, failure.text);
    case bridge::CallStep::kRaised: return fmt::format("{} raised: {}", name, failure.text);
    case bridge::CallStep::kUnreadable: return fmt::format("failed to depythonize {} result: {}", name, failure.text);
    case bridge::CallStep::kNotCoroutine: break;  // any awaitable is taken, and anything else fails as awaited
  }
  return failure.text;
}

class PyMemoryBackendAdapter final : public MemoryBackend {
 public:
  explicit PyMemoryBackendAdapter(bridge::PyRef object) : object_(std::move(object)) {}

  asio::awaitable<Result<void, MemoryError>> put(StoredEntry entry) override {
    // The entry is captured by reference, which holds because it lives in this coroutine's frame,
    // and the frame stays alive, suspended, until call has finished.
    auto done = co_await call<bool>(
        "put",
        [&entry] {
          nb::object dict;
          try {
            // A conversion error is raised again as a ValueError that names the entry, so it is
            // not mistaken for an error from the backend's own put.
            dict = entry_to_dict(entry);
          } catch (nb::python_error& e) {
            bridge::raise_value_error(fmt::format("failed to pythonize StoredEntry: {}", bridge::exception_text(e)));
          }
          return nb::make_tuple(dict);
        },
        read_nothing);
    // Only the failure matters; the placeholder true from read_nothing is dropped.
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return Result<void, MemoryError>();
  }

  asio::awaitable<Result<std::optional<StoredEntry>, MemoryError>> get(std::string id) override {
    co_return co_await call<std::optional<StoredEntry>>(
        "get", [&id] { return nb::make_tuple(bridge::py_str(id)); }, read_optional_entry);
  }

  asio::awaitable<Result<bool, MemoryError>> remove(std::string id) override {
    // The native remove maps to the Python method delete, and its answer is read by truth value.
    co_return co_await call<bool>("delete", [&id] { return nb::make_tuple(bridge::py_str(id)); }, read_truth);
  }

  asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> list() override {
    co_return co_await call<std::vector<StoredEntry>>("list", [] { return nb::make_tuple(); }, read_entries);
  }

  asio::awaitable<Result<std::uint64_t, MemoryError>> len() override {
    co_return co_await call<std::uint64_t>("len", [] { return nb::make_tuple(); }, read_count);
  }

  asio::awaitable<Result<std::vector<StoredEntry>, MemoryError>> search_by_bands(std::vector<std::string> bands,
                                                                                 std::uint64_t limit) override {
    co_return co_await call<std::vector<StoredEntry>>(
        "search_by_bands",
        [&bands, limit] {
          // Built afresh for each call, so a method that changes its list does not alter the
          // native bands.
          nb::list texts;
          for (const std::string& band : bands) texts.append(bridge::py_str(band));
          return nb::make_tuple(texts, nb::steal(PyLong_FromUnsignedLongLong(limit)));
        },
        read_entries);
  }

 private:
  // Dispatch: the method looked up by name at each call, called with positional arguments; any awaitable it
  // gives is awaited on the loop as a task.
  bridge::CallOutcome<bridge::StartedCall> dispatch(const char* name, const std::function<nb::tuple()>& arguments,
                                                    std::optional<bridge::CallerLoop> caller) const {
    // Declared ahead of the try block, so it is destroyed after the Python objects inside it,
    // whose references may be dropped only with the lock held.
    nb::gil_scoped_acquire gil;
    bridge::drain_pending_releases();
    try {
      // Built inside the try, so a Python error during conversion is reported as a failed
      // dispatch.
      nb::tuple args = arguments();
      nb::object method = object_.get().attr(name);
      nb::object returned;
      {
        runtime::KeptWorker kept;  // a plain method may do I/O or wait
        returned =
            nb::steal(bridge::stopping_at_exit([&] { return PyObject_Call(method.ptr(), args.ptr(), nullptr); }));
      }
      // An invalid object means that the call itself raised, and python_error picks up the pending
      // error. For an async def method the body has not run yet, so errors from inside it come
      // later, as kRaised. A plain method that raises ends up here, as a failed dispatch.
      if (!returned.is_valid()) throw nb::python_error();
      // With no loop registered for the task, as when native code started it, a loop for native
      // tasks is used instead.
      if (!caller) caller = bridge::CallerLoop::for_native_task();
      // The method's result travels as the single argument of await_value, which is what the loop
      // runs.
      return bridge::StartedCall{std::move(*caller), bridge::PyRef(awaiter()),
                                 bridge::PyRef::steal(nb::make_tuple(returned))};
    } catch (nb::python_error& e) {
      // The exception becomes text while the lock is still held, so the coroutine above deals with
      // plain strings and no Python error passes through it.
      return std::unexpected(bridge::CallFailure{bridge::CallStep::kSetup, bridge::exception_text(e), nullptr});
    }
  }

  template <class T, class Reader>
  asio::awaitable<Result<T, MemoryError>> call(const char* name, std::function<nb::tuple()> arguments,
                                               Reader reader) const {
    // The loop that with_caller attached to the running task, read back from its executor; empty
    // when there is none.
    std::optional<bridge::CallerLoop> caller = caller_of(co_await asio::this_coro::executor);
    // An ordinary function call, not a coroutine: the lock is taken and released inside it.
    // Holding the lock across the co_await below would block other Python threads, and the
    // coroutine may resume on a different thread.
    auto started = dispatch(name, arguments, std::move(caller));
    if (!started) co_return std::unexpected(MemoryError::backend(backend_text(name, started.error())));
    // The reader runs once the awaited call has finished and turns its Python result into T. An
    // error it returns comes back as an unreadable result.
    auto outcome = co_await bridge::await_call<T>(std::move(*started), reader, bridge::CallRoute::kCall,
                                                  bridge::RaisedText::kDescribed);
    if (outcome) co_return std::move(*outcome);
    co_return std::unexpected(MemoryError::backend(backend_text(name, outcome.error())));
  }

  // Keeps the Python backend alive for as long as a native store or retry wrapper holds this
  // adapter.
  bridge::PyRef object_;
};

const char* const kBaseDoc =
    "MemoryBackend()\n--\n\n"
    "Base class for custom memory storage backends.\n\n"
    "Subclass and override all methods to implement a custom backend\n"
    "(e.g. PostgreSQL, DynamoDB, SQLite).\n\n"
    "Example:\n"
    "    >>> class PostgresBackend(MemoryBackend):\n"
    "    ...     async def put(self, entry): ...\n"
    "    ...     async def get(self, id): ...\n"
    "    ...     async def delete(self, id): ...\n"
    "    ...     async def list(self): ...\n"
    "    ...     async def len(self): ...\n"
    "    ...     async def search_by_bands(self, bands, limit): ...";

}  // namespace

// Does no type check of its own; extract_backend calls is_python_backend first. Needs the
// interpreter lock, as it takes a reference to the object.
std::shared_ptr<MemoryBackend> make_python_backend_adapter(nb::handle object) {
  return std::make_shared<PyMemoryBackendAdapter>(bridge::PyRef(object));
}

// Inheritance decides, not the methods present: a class that defines all six methods but does not
// derive from MemoryBackend is refused by extract_backend.
bool is_python_backend(nb::handle object) { return nb::isinstance<PyMemoryBackendBase>(object); }

void register_backend_base(nb::module_& m) {
  // The default get and delete check their argument through this; the converted string is thrown
  // away and only an error counts.
  auto id = [](nb::handle value) { (void)bridge::arg_str(value, "_id"); };
  // The method names here must match the strings the adapter passes to call, since it looks
  // methods up by those names. Arguments are passed by position, so a subclass may name its
  // parameters freely, for example id instead of _id.
  bridge::BaseClass<PyMemoryBackendBase>(m, "MemoryBackend", kBaseDoc)
      .abstract("put", nb::arg("_entry").none(), nb::sig("def put(self, _entry)"), "Store an entry.")
      .abstract_checked("get", id, nb::arg("_id").none(), nb::sig("def get(self, _id)"), "Retrieve an entry by ID.")
      .abstract_checked("delete", id, nb::arg("_id").none(), nb::sig("def delete(self, _id)"), "Delete an entry by ID.")
      .abstract("list", nb::sig("def list(self)"), "List all entries.")
      .abstract("len", nb::sig("def len(self)"), "Return the number of entries.")
      .abstract_checked(
          "search_by_bands",
          [](nb::handle bands, nb::handle limit) {
            (void)bridge::arg_str_list(bands, "_bands");
            (void)bridge::arg_u64(limit, "_limit");
          },
          nb::arg("_bands").none(), nb::arg("_limit").none(), nb::sig("def search_by_bands(self, _bands, _limit)"),
          "Search by SimHash bands.");
}

}  // namespace travik::python::memory
