// Memory, the Python memory store, and MemoryStore, the empty base for stores written in Python. Memory's
// operations convert their arguments on the calling thread (lock held) and run the store's operation on
// the runtime as an awaitable; failures raise MemoryError with the error's text.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "memory/backends/in_memory_backend.h"
#include "memory/memory.h"
#include "python/bridge/errors.h"
#include "python/bridge/handle_class.h"
#include "python/bridge/args.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/base_class.h"
#include "python/bridge/classes.h"
#include "python/bridge/instance.h"
#include "python/bridge/py_text.h"
#include "python/bridge/to_py.h"
#include "python/convert/json_value.h"
#include "python/memory/backends.h"
#include "python/memory/records.h"
#include "python/memory/task_caller.h"
#include "python/providers/embedding_model.h"
#include "python/providers/subclass_embedding_model.h"

namespace travik::python::memory {

namespace nb = nanobind;
using travik::memory::MemoryEntry;
using travik::memory::MemoryError;
using travik::memory::MemoryResult;
using travik::memory::StoredEntry;
using Store = travik::memory::Memory;

namespace {

// Const, so the bindings below can call only the store's const operations. Both the constructor
// and the static local fill it.
struct PyMemory {
  std::shared_ptr<const Store> store;
};

// Carries no state. It exists to give the MemoryStore Python class a C++ type of its own.
struct PyMemoryStoreBase {};

// None means no filter at all. An empty dict is not the same thing here: it is converted and
// passed on as a filter with no keys. Needs the interpreter lock, so it runs before the operation
// is started.
std::optional<Json> filter_arg(nb::handle value) {
  if (value.is_none()) return std::nullopt;
  return convert::py_to_json_with_refs(value);
}

// One add_many element: a dict with "text", optional "id" and "metadata", read from its own storage.
MemoryEntry entry_from_dict(nb::handle item) {
  // Dict subclasses pass, but the lookups below bypass their overrides. A defaultdict without
  // "text" is thus refused as missing the key, since its default factory is not called.
  if (!PyDict_Check(item.ptr())) bridge::raise_type_error("each entry must be a dict");
  MemoryEntry entry;
  // The lookup gives a borrowed reference, or null when the key is absent. The dict still owns the
  // value, so nothing is released here, and the text is copied out while the caller holds the
  // lock.
  PyObject* text = PyDict_GetItemString(item.ptr(), "text");
  if (text == nullptr) bridge::raise_type_error("each entry must have a 'text' key");
  // Tested by hand so that a wrong type raises the bridge's own type error instead of a failed
  // cast. Subclasses of str pass.
  if (!PyUnicode_Check(text)) bridge::raise_not_instance(text, "str", nullptr);
  entry.text = nb::cast<std::string>(nb::handle(text));
  // A missing id leaves the field empty. An id that is present must be a str, so {"id": None,
  // "text": "a"} is refused, unlike a None metadata, which is accepted below.
  if (PyObject* id = PyDict_GetItemString(item.ptr(), "id")) {
    if (!PyUnicode_Check(id)) bridge::raise_not_instance(id, "str", nullptr);
    entry.id = nb::cast<std::string>(nb::handle(id));
  }
  if (PyObject* metadata = PyDict_GetItemString(item.ptr(), "metadata")) {
    // An explicit None counts the same as a missing key and leaves the default metadata in place.
    if (metadata != Py_None) entry.metadata = convert::py_to_boxed_json_with_refs(metadata);
  }
  return entry;
}

// An operation's result converter: a failure raises MemoryError with its text, a value becomes `read(value)`.
template <class Read>
auto or_raise(Read read) {
  // The inner lambda is a template so that one wrapper fits each operation: T is deduced from the
  // result, for example a list of ids for add or a bool for delete. It holds its own copy of read,
  // because it runs after the binding call has returned.
  return [read]<class T>(Result<T, MemoryError> result) -> nb::object {
    // raise_memory_error must not return, since the value is moved out of the result next.
    if (!result) raise_memory_error(result.error());
    return read(std::move(*result));
  };
}

// Takes the hits by value so each can be moved into its Python object. The store's order is kept,
// and no hits give an empty list rather than None.
nb::list results_to_py(std::vector<MemoryResult> hits) {
  nb::list out;
  for (MemoryResult& hit : hits) out.append(nb::cast(PyMemoryResult{std::move(hit)}));
  return out;
}

// The first line up to "--" is the signature header that inspect reads. It has to follow the
// argument names registered with init.
const char* const kMemoryDoc =
    "Memory(embedder, backend)\n--\n\n"
    "A memory store with optional embedding-based semantic search.\n\n"
    "A memory created with an embedding model offers both ``search()`` (semantic) and\n"
    "``search_local()`` (SimHash). One created with ``Memory.local(backend)`` offers only\n"
    "``search_local()`` and needs no embedding model.\n\n"
    "Example:\n"
    "    >>> embedder = EmbeddingModel.openai(\"text-embedding-3-small\")\n"
    "    >>> memory = Memory(embedder, InMemoryBackend())\n"
    "    >>> await memory.add(\"doc1\", \"Paris is the capital of France\")\n"
    "    >>> results = await memory.search(\"capital of France\", limit=5)";

// No signature header in this text or those of the methods below, because their signatures are
// given through nb::sig at registration.
const char* const kLocalDoc =
    "Create a Memory in local-only mode (no embedding model).\n\n"
    "Only ``search_local()`` is available; ``search()`` will raise an error.\n\n"
    "Args:\n    backend: A backend instance (InMemoryBackend, JsonlBackend, ValkeyBackend, ...).";
const char* const kAddDoc =
    "Add a document to the memory store.\n\n"
    "Args:\n"
    "    id: Unique identifier; a UUID is generated when it is empty.\n"
    "    text: The text content.\n"
    "    metadata: Optional metadata dict.\n\n"
    "Returns:\n    The id of the stored document.";
const char* const kAddManyDoc =
    "Add multiple documents to the memory store in a single batch.\n\n"
    "Args:\n"
    "    entries: A list of dicts, each with \"id\" (optional), \"text\" and \"metadata\" (optional) keys.\n\n"
    "Returns:\n    A list of ids.";
const char* const kSearchDoc =
    "Semantic search using the configured embedding model.\n\n"
    "Requires an embedding model (not local-only mode).\n\n"
    "Args:\n"
    "    query: The query text.\n"
    "    limit: Maximum number of results (default 5).\n"
    "    metadata_filter: Optional dict; only entries whose metadata is a superset of the filter are returned.\n\n"
    "Returns:\n    A list of MemoryResult objects sorted by descending similarity.";
const char* const kSearchLocalDoc =
    "Local SimHash-based search (no embedding model required).\n\n"
    "Uses the string-level SimHash and works in both modes.\n\n"
    "Args:\n"
    "    query: The query text.\n"
    "    limit: Maximum number of results (default 5).\n"
    "    metadata_filter: Optional dict; only entries whose metadata is a superset of the filter are returned.\n\n"
    "Returns:\n    A list of MemoryResult objects sorted by descending similarity.";
const char* const kGetDoc =
    "Retrieve a single entry by its id.\n\nReturns a dict with the entry data, or None if not found.";
const char* const kDeleteDoc =
    "Delete a document by its id.\n\nReturns True if the document existed and was deleted, False otherwise.";
const char* const kCountDoc = "Return the number of documents in the store.";

void register_memory(nb::module_& m) {
  using Ptr = std::shared_ptr<const Store>;
  // The task runs with the caller's loop registered, so a Python-defined backend runs its coroutines there.
  auto on_caller = [](bridge::CallerLoop caller, auto task) { return with_caller(std::move(caller), std::move(task)); };
  bridge::HandleClass<&PyMemory::store> cls(m, "Memory", kMemoryDoc);
  // The downcast result is dropped: the call is there for its type check, which names the argument
  // "embedder". It comes ahead of extract_backend, so with two bad arguments the embedder is the
  // one reported.
  cls.init(
      [](nb::handle embedder, nb::handle backend) {
        (void)providers::embedding_model_downcast(embedder, "embedder");
        // For a built-in backend this is the object's own handle, so several Memory objects built
        // on one backend object read and write the same entries.
        std::shared_ptr<travik::memory::MemoryBackend> handle = extract_backend(backend);
        return std::make_shared<const Store>(providers::to_dyn_embedding_model(embedder), handle);
      },
      nb::arg("embedder").none(), nb::arg("backend").none());
  // Static because it builds a new object without an embedder, which the constructor insists on.
  cls.def_static(
      "local", [](nb::handle backend) { return PyMemory{Store::local(extract_backend(backend))}; },
      nb::arg("backend").none(), nb::sig("def local(backend)"), kLocalDoc);
  cls.awaitable_on_caller(
         "add", on_caller,
         [](const Ptr& store, std::string id, std::string text, nb::handle metadata) {
           // The metadata starts out at its default and stays so when the argument is None. An
           // empty id is passed through unchanged, as the store is what replaces it.
           MemoryEntry entry{std::move(id), std::move(text), {}};
           if (!metadata.is_none()) entry.metadata = convert::py_to_boxed_json_with_refs(metadata);
           // A batch of one, so add and add_many share the store's single add operation. The
           // converter below takes ids.front(), which relies on a successful add returning at
           // least one id.
           std::vector<MemoryEntry> entries;
           entries.push_back(std::move(entry));
           return store->add(std::move(entries));
         },
         or_raise([](std::vector<std::string> ids) { return bridge::py_str(ids.front()); }), nb::arg("id").none(),
         nb::arg("text").none(), nb::arg("metadata").none() = nb::none(),
         nb::sig("def add(self, id, text, metadata=None)"), kAddDoc)
      .awaitable_on_caller(
          "add_many", on_caller,
          [](const Ptr& store, nb::handle entries) {
            std::vector<MemoryEntry> records;
            // The whole list is converted before the store is called. With two good dicts followed
            // by the number 5, the third raises a TypeError and none of the three is stored.
            for (const nb::object& item : bridge::arg_sequence_items(entries, "entries")) {
              records.push_back(entry_from_dict(item));
            }
            return store->add(std::move(records));
          },
          or_raise([](std::vector<std::string> ids) { return bridge::to_py(ids); }), nb::arg("entries").none(),
          nb::sig("def add_many(self, entries)"), kAddManyDoc);
  // A search through a Python embedding model starts on the caller's thread: its first step only calls the model's
  // embed, whose coroutine runs on this loop anyway, so no worker has to wake and take the lock for it. A lone one
  // over an in-memory store small enough for a short scan runs there to its end; any other goes on on a worker, as
  // a local search (whose first step is the scan itself) does from the start.
  auto search_from = [](const Store& store) {
    // The bound is inclusive: a store of 16,384 entries is still scanned on the loop, while one of
    // 16,385 moves to a worker after the first step. Raising it lengthens the time the Python loop
    // can be blocked by one search.
    constexpr std::uint64_t kScannedOnTheLoop = 16'384;  // about a fifth of a millisecond of scan
    // The null test must come first, as the second operand dereferences the embedder. A store
    // without an embedder, or with a native one, gains nothing from starting on the caller's
    // thread.
    if (!store.embedder() || !providers::is_subclass_embedding_model(*store.embedder())) {
      return bridge::FirstStepOn::kWorker;
    }
    // The cast looks at the outermost backend only and gives null for other types. An
    // InMemoryBackend wrapped in a RetryMemoryBackend does not match, so its search goes on to a
    // worker whatever its size.
    const auto* in_memory = dynamic_cast<const travik::memory::backends::InMemoryBackend*>(store.backend().get());
    // The null check guards the size call, so the operands cannot be swapped. Both outcomes begin
    // on the caller's thread and differ in where the work after the first step runs.
    return in_memory && in_memory->size() <= kScannedOnTheLoop ? bridge::FirstStepOn::kCaller
                                                               : bridge::FirstStepOn::kCallerThenWorker;
  };
  // The first pass registers search, the second search_local. They take the same arguments and
  // differ in operation, signature, docstring and starting thread. The lambdas capture local by
  // value because they outlive the loop.
  for (const bool local : {false, true}) {
    cls.awaitable_on_caller_from(
        local ? "search_local" : "search", on_caller,
        [local, search_from](const Store& store) { return local ? bridge::FirstStepOn::kWorker : search_from(store); },
        [local](const Ptr& store, std::string query, std::uint64_t limit, nb::handle metadata_filter) {
          // Converted here, while the lock is held, so the store's operation receives plain JSON
          // and needs no Python object for the filter. A filter that cannot be converted raises
          // before any search starts.
          std::optional<Json> filter = filter_arg(metadata_filter);
          // Only the chosen branch is evaluated, so query and filter are moved once. Both
          // operations must keep the same return type for this expression to compile.
          return local ? store->search_local(std::move(query), limit, std::move(filter))
                       : store->search(std::move(query), limit, std::move(filter));
        },
        or_raise(results_to_py), nb::arg("query").none(), nb::arg("limit").none() = 5,
        nb::arg("metadata_filter").none() = nb::none(),
        nb::sig(local ? "def search_local(self, query, limit=5, metadata_filter=None)"
                      : "def search(self, query, limit=5, metadata_filter=None)"),
        local ? kSearchLocalDoc : kSearchDoc);
  }
  // These three pass straight through to the store. Two names differ between the sides: delete
  // calls remove, as delete is a C++ keyword, and count calls len.
  cls.awaitable_on_caller(
         "get", on_caller, [](const Ptr& store, std::string id) { return store->get(std::move(id)); },
         or_raise([](std::optional<StoredEntry> entry) -> nb::object {
           // An unknown id is a normal outcome and gives None; only a failed lookup raises.
           if (!entry) return nb::none();
           // Only these three fields go out. The stored record also has its elid, SimHash values
           // and bands, which Python callers do not see through get.
           nb::dict dict;
           dict["id"] = bridge::py_str(entry->id);
           dict["text"] = bridge::py_str(entry->text);
           dict["metadata"] = metadata_to_py(entry->metadata);
           return dict;
         }),
         nb::arg("id").none(), nb::sig("def get(self, id)"), kGetDoc)
      .awaitable_on_caller(
          "delete", on_caller, [](const Ptr& store, std::string id) { return store->remove(std::move(id)); },
          or_raise([](bool removed) { return nb::bool_(removed); }), nb::arg("id").none(),
          nb::sig("def delete(self, id)"), kDeleteDoc)
      .awaitable_on_caller(
          "count", on_caller, [](const Ptr& store) { return store->len(); },
          or_raise([](std::uint64_t count) { return nb::steal(PyLong_FromUnsignedLongLong(count)); }),
          nb::sig("def count(self)"), kCountDoc)
      .fixed_repr("Memory(...)");
}

// The methods in this interface are not those of Memory one for one: add takes a list of entries
// here but id, text and metadata there, and len is called count on Memory.
const char* const kStoreDoc =
    "MemoryStore()\n--\n\n"
    "The subclassable Python mirror of the library's ``MemoryStore`` interface: the surface a fully built\n"
    "memory system satisfies (embedding, ELID encoding, search, persistence). The shipped implementation is\n"
    "``Memory``; this class documents what custom orchestrators must provide, such as a router that fans\n"
    "out over several stores or a wrapper that adds caching. Override every coroutine method: the defaults\n"
    "raise ``NotImplementedError``.\n\n"
    "Example:\n"
    "    >>> class CachedStore(MemoryStore):\n"
    "    ...     def __init__(self, inner):\n"
    "    ...         self.inner, self.cache = inner, {}\n"
    "    ...     async def add(self, entries): ...\n"
    "    ...     async def search(self, query, limit=5, metadata_filter=None): ...\n"
    "    ...     async def search_local(self, query, limit=5, metadata_filter=None): ...\n"
    "    ...     async def get(self, id): ...\n"
    "    ...     async def delete(self, id): ...\n"
    "    ...     async def len(self): ...";

void register_memory_store(nb::module_& m) {
  // Argument checks for the default methods. The converted values are thrown away, so only a
  // raised error has an effect. The filter is left unnamed and unchecked, which means any object
  // is accepted for it.
  auto search = [](nb::handle query, nb::handle limit, nb::handle) {
    (void)bridge::arg_str(query, "query");
    (void)bridge::arg_u64(limit, "limit");
  };
  // Shared by get and delete, whose single argument has the same name and type.
  auto id = [](nb::handle value) { (void)bridge::arg_str(value, "id"); };
  // add and len use the plain abstract form: add accepts any object as entries and len has no
  // argument to check. The None defaults and limit=5 repeat those of Memory's searches and should
  // change together with them.
  bridge::BaseClass<PyMemoryStoreBase>(m, "MemoryStore", kStoreDoc)
      .abstract("add", nb::arg("entries").none(), nb::sig("def add(self, entries)"),
                "Add one or more entries to the store.\n\nShould return a coroutine resolving to a list of stored ids.")
      .abstract_checked("search", search, nb::arg("query").none(), nb::arg("limit").none() = 5,
                        nb::arg("metadata_filter").none() = nb::none(),
                        nb::sig("def search(self, query, limit=5, metadata_filter=None)"),
                        "Semantic search using the configured embedding model.\n\n"
                        "Should return a coroutine resolving to a list of MemoryResult; implementations without an\n"
                        "embedding model should raise.")
      .abstract_checked("search_local", search, nb::arg("query").none(), nb::arg("limit").none() = 5,
                        nb::arg("metadata_filter").none() = nb::none(),
                        nb::sig("def search_local(self, query, limit=5, metadata_filter=None)"),
                        "Local SimHash-based search (no embedding model required).\n\n"
                        "Should return a coroutine resolving to a list of MemoryResult.")
      .abstract_checked("get", id, nb::arg("id").none(), nb::sig("def get(self, id)"),
                        "Retrieve a single entry by id.\n\nShould return a coroutine resolving to an optional dict.")
      .abstract_checked("delete", id, nb::arg("id").none(), nb::sig("def delete(self, id)"),
                        "Delete an entry by id.\n\nShould return a coroutine resolving to a bool.")
      .abstract("len", nb::sig("def len(self)"),
                "Return the number of entries.\n\nShould return a coroutine resolving to an int.");
}

}  // namespace

void register_memory_classes(nb::module_& m) {
  register_memory(m);
  register_memory_store(m);
}

}  // namespace travik::python::memory
