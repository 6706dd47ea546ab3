// The Python checkpoint stores: CheckpointStore (the base for stores written in Python),
// RedbCheckpointStore (a database file) and ValkeyCheckpointStore (a Valkey/Redis server). The two
// built-in stores convert their arguments on the calling thread and run every operation as an awaitable
// on the runtime; failures raise PersistError with the error's text.

#include <fmt/format.h>

#include "persist/redb_checkpoint_store.h"
#include "persist/valkey_checkpoint_store.h"
#include "python/bridge/args.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/base_class.h"
#include "python/bridge/classes.h"
#include "python/bridge/errors.h"
#include "python/bridge/handle_class.h"
#include "python/persist/checkpoint_records.h"

namespace travik::python::persist {
namespace {

namespace nb = nanobind;
using travik::persist::CheckpointStore;
using travik::persist::PersistError;
using travik::persist::PersistResult;
using travik::persist::WorkflowCheckpoint;

// Empty because the base keeps no state of its own. It exists to give the Python class a C++ type,
// and subclasses bring their own storage.
struct PyCheckpointStoreBase {};

// The pointer is typed as the CheckpointStore interface and not as the Redb class, which lets
// define_operations serve this class and the Valkey one with the same callbacks.
struct PyRedbCheckpointStore {
  std::shared_ptr<CheckpointStore> store;
};

// Created only with a connected store: connect() fills the pointer after the connection has
// succeeded, and no constructor is registered for Python.
struct PyValkeyCheckpointStore {
  std::shared_ptr<CheckpointStore> store;
};

[[noreturn]] void raise_persist(const PersistError& error) {
  bridge::raise_family_error("PersistError", error.display());
}

// The completion step shared by save and delete, whose operations carry no value. It must run
// where Python objects may be made, since it either raises or returns None.
nb::object none_or_raise(PersistResult<void> result) {
  if (!result) raise_persist(result.error());
  return nb::none();
}

const char* const kSaveDoc = "Persist a checkpoint, overwriting any existing entry with the same ``run_id``.";
const char* const kLoadDoc = "Load a checkpoint by its ``run_id`` (UUID string); None when there is none.";
const char* const kListDoc = "List all stored checkpoints, ordered by timestamp descending.";
const char* const kDeleteDoc = "Delete the checkpoint for the given ``run_id``.";

// save / load / list / delete and the fixed repr, the same for both built-in stores.
template <auto Handle>
void define_operations(bridge::HandleClass<Handle>& cls, const char* repr) {
  using Store = std::shared_ptr<CheckpointStore>;
  // Each awaitable has two halves. The first callable reads the Python arguments and starts the
  // store operation, and the second turns the finished result into a Python object or an
  // exception. Python values are therefore handled only at the two ends, not inside the store.
  cls.awaitable(
      "save",
      [](const Store& store, nb::handle checkpoint) {
        // The core record is taken out of its Python wrapper here, so the store deals with a
        // WorkflowCheckpoint of the core and knows nothing of the Python class.
        return store->save(bridge::arg_instance<PyWorkflowCheckpoint>(checkpoint, "checkpoint").record);
      },
      none_or_raise, nb::arg("checkpoint").none(), nb::sig("def save(self, checkpoint)"), kSaveDoc);
  // parse_run_id runs before store->load is called. A malformed id therefore raises ValueError
  // without the store being asked, while PersistError is kept for failures of the store itself.
  cls.awaitable(
      "load", [](const Store& store, const std::string& run_id) { return store->load(parse_run_id(run_id)); },
      [](PersistResult<std::optional<WorkflowCheckpoint>> result) -> nb::object {
        if (!result) raise_persist(result.error());
        // The two tests differ: `!result` above means that the operation failed, while `!*result`
        // means that it succeeded and found no checkpoint. Merging them would hide failures as
        // None.
        if (!*result) return nb::none();
        return nb::cast(PyWorkflowCheckpoint{std::move(**result)});
      },
      nb::arg("run_id").none(), nb::sig("def load(self, run_id)"), kLoadDoc);
  cls.awaitable(
      "list", [](const Store& store) { return store->list(); },
      [](PersistResult<std::vector<WorkflowCheckpoint>> result) -> nb::object {
        if (!result) raise_persist(result.error());
        nb::list out;
        // The order is the one the store returned, as nothing is sorted here. Each checkpoint is
        // moved out of the result, which is not used afterwards. An empty result gives an empty
        // list, not None.
        for (WorkflowCheckpoint& checkpoint : *result)
          out.append(nb::cast(PyWorkflowCheckpoint{std::move(checkpoint)}));
        return out;
      },
      nb::sig("def list(self)"), kListDoc);
  // The operation's result has no value, so success always resolves to None and the caller is not
  // told whether an entry with that id existed.
  cls.awaitable(
      "delete", [](const Store& store, const std::string& run_id) { return store->remove(parse_run_id(run_id)); },
      none_or_raise, nb::arg("run_id").none(), nb::sig("def delete(self, run_id)"), kDeleteDoc);
  cls.fixed_repr(repr);
}

const char* const kBaseDoc =
    "CheckpointStore()\n--\n\n"
    "Base class for checkpoint stores written in Python.\n\n"
    "A subclass overrides four ``async def`` methods: ``save(checkpoint)`` stores a WorkflowCheckpoint,\n"
    "replacing any with the same ``run_id``, and returns None; ``load(run_id)`` takes the run id as a UUID\n"
    "string and returns the WorkflowCheckpoint or None when absent; ``list()`` returns a list of\n"
    "WorkflowCheckpoint ordered by timestamp, most recent first; ``delete(run_id)`` returns None.";

void register_base(nb::module_& m) {
  // Checks only that the argument is a str and discards the text. Unlike the built-in stores, the
  // base does not parse it as a UUID, so a malformed id is not refused by this check.
  auto run_id = [](nb::handle value) { (void)bridge::arg_str(value, "_run_id"); };
  bridge::BaseClass<PyCheckpointStoreBase>(m, "CheckpointStore", kBaseDoc)
      .abstract("save", nb::arg("_checkpoint").none(), nb::sig("def save(self, _checkpoint)"), kSaveDoc)
      .abstract_checked("load", run_id, nb::arg("_run_id").none(), nb::sig("def load(self, _run_id)"), kLoadDoc)
      .abstract("list", nb::sig("def list(self)"), kListDoc)
      .abstract_checked("delete", run_id, nb::arg("_run_id").none(), nb::sig("def delete(self, _run_id)"), kDeleteDoc);
}

const char* const kRedbDoc =
    "RedbCheckpointStore(path)\n--\n\n"
    "Checkpoints kept in one local database file (created when missing). The file stays open, and locked\n"
    "against other openers, while this object or any of its operations lives.";

void register_redb(nb::module_& m) {
  bridge::HandleClass<&PyRedbCheckpointStore::store> cls(m, "RedbCheckpointStore", kRedbDoc);
  cls.init(
      [](const std::string& path) {
        // Opening happens inside the constructor and not in an awaitable, so the calling thread
        // waits for it. A failure raises PersistError and no store object is made.
        auto store = travik::persist::RedbCheckpointStore::open(path);
        if (!store) raise_persist(store.error());
        return std::move(*store);
      },
      nb::arg("path").none());
  define_operations(cls, "RedbCheckpointStore(...)");
}

const char* const kValkeyDoc =
    "Checkpoints kept on a Valkey or Redis server under \"travik:checkpoint:\" and the run id.\n\n"
    "Made by the coroutine ``ValkeyCheckpointStore.connect(url, ttl_seconds=None)``.";

// There is no init call because connecting has to be awaited, which a Python constructor cannot
// do. The static connect below takes its place.
void register_valkey(nb::module_& m) {
  bridge::HandleClass<&PyValkeyCheckpointStore::store> cls(m, "ValkeyCheckpointStore", kValkeyDoc);
  cls.def_static(
      "connect",
      [](nb::handle url, nb::handle ttl_seconds) {
        // Both arguments are turned into plain C++ values before the coroutine is made, so the
        // coroutine body touches no Python object. A wrong type is also reported before any
        // connection is tried.
        std::string text = bridge::arg_str(url, "url");
        const std::optional<std::uint64_t> ttl = bridge::arg_opt_u64(ttl_seconds, "ttl_seconds");
        // The lambda captures nothing and takes its values as parameters on purpose. Parameters
        // taken by value are kept in the coroutine frame, but captures would stay in the lambda
        // object, which is gone once this function has returned and the coroutine may still be
        // waiting.
        auto connect =
            [](std::string text,
               std::optional<std::uint64_t> ttl) -> asio::awaitable<PersistResult<std::shared_ptr<CheckpointStore>>> {
          auto store = co_await travik::persist::ValkeyCheckpointStore::connect(std::move(text));
          if (!store) co_return std::unexpected(std::move(store.error()));
          // Tests whether a value was given, not whether it is nonzero. With 60 the store comes
          // from with_ttl(60), and with 0 from with_ttl(0), so the meaning of zero is left to
          // with_ttl. None skips the call and keeps the store as connect made it.
          if (ttl) co_return (*store)->with_ttl(*ttl);
          // Converted to the interface pointer explicitly, since the coroutine's declared result
          // holds a CheckpointStore and not the Valkey type.
          co_return std::shared_ptr<CheckpointStore>(std::move(*store));
        };
        return bridge::to_python_awaitable(connect(std::move(text), ttl),
                                           [](PersistResult<std::shared_ptr<CheckpointStore>> result) -> nb::object {
                                             // A failed connection surfaces when the awaitable is
                                             // resolved, as PersistError. The Python store object
                                             // is created only after this check, so one without a
                                             // connected store is never handed out.
                                             if (!result) raise_persist(result.error());
                                             return nb::cast(PyValkeyCheckpointStore{std::move(*result)});
                                           });
      },
      nb::arg("url").none(), nb::arg("ttl_seconds").none() = nb::none(), nb::sig("def connect(url, ttl_seconds=None)"),
      "Connect to a server (a URL such as redis://host:port/db) and resolve to a new store. With\n"
      "``ttl_seconds``, every save expires that many seconds later; 0 or None means never.");
  define_operations(cls, "ValkeyCheckpointStore(...)");
}

}  // namespace

// The three classes are registered independently: the built-in stores are not declared as
// subclasses of CheckpointStore here.
void register_checkpoint_stores(nb::module_& m) {
  register_base(m);
  register_redb(m);
  register_valkey(m);
}

}  // namespace travik::python::persist
