// Python class ContentStore: six factories over the built-in native stores, awaitable put / resolve /
// fetch_bytes / metadata / fetch_stream / delete, and the base for stores written in Python (an instance
// without a native store, whose methods a subclass overrides).

#include <nanobind/nanobind.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <type_traits>

#include "base/json/record.h"
#include "content/stores/anthropic_files_store.h"
#include "content/stores/fal_storage_store.h"
#include "content/stores/gemini_files_store.h"
#include "content/stores/in_memory_store.h"
#include "content/stores/local_file_store.h"
#include "content/stores/openai_files_store.h"
#include "python/bridge/args.h"
#include "python/bridge/classes.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/py_path.h"
#include "python/bridge/py_ref.h"
#include "python/bridge/py_text.h"
#include "python/bridge/typed_call.h"
#include "python/content/content_objects.h"
#include "python/convert/json_value.h"
#include "python/convert/py_encoder.h"

namespace travik::python::content {
namespace {

namespace nb = nanobind;
namespace core_content = travik::content;
using core_content::ByteStream;
using core_content::ContentBody;
using core_content::ContentHint;
using core_content::ContentMetadata;
using core_content::ContentStore;
using llm::ContentHandle;
using llm::ImageSource;
using llm::LlmResult;
using StorePtr = std::shared_ptr<ContentStore>;

[[noreturn]] void raise_not_overridden(const char* method) {
  const std::string text = fmt::format("ContentStore subclass must override `{}()`", method);
  bridge::raise_not_implemented(text);
}

// The object's native store, or NotImplementedError naming `method`.
StorePtr store_of(nb::handle self, const char* method) {
  StorePtr store = bridge::self_instance<PyContentStore>(self).store;
  if (!store) raise_not_overridden(method);
  return store;
}

ContentHandle handle_arg(nb::handle handle, const char* name) {
  return bridge::arg_instance<PyContentHandle>(handle, name).record;
}

std::optional<llm::ContentKind> opt_kind_arg(nb::handle kind, const char* name) {
  if (kind.is_none()) return std::nullopt;
  return kind_arg(kind, name);
}

// The body rules, in order: bytes, other bytes-likes, __fspath__, str (a URL).
ContentBody body_arg(nb::handle body) {
  if (PyBytes_Check(body.ptr())) return ContentBody::bytes(read_byte_values(body));
  if (!PyUnicode_Check(body.ptr())) {
    try {
      return ContentBody::bytes(read_byte_values(body));
    } catch (nb::python_error& error) {
      if (!bridge::probe_may_swallow(error)) throw;  // not a bytes-like: the rules below decide
    }
  }
  nb::object fspath = nb::steal(PyObject_GetAttrString(body.ptr(), "__fspath__"));
  if (!fspath.is_valid()) {
    PyErr_Clear();
  } else {
    nb::object path = fspath();  // its exception propagates unchanged
    if (PyUnicode_Check(path.ptr())) {
      nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(path.ptr()));  // surrogate-escaped bytes kept
      if (!encoded.is_valid()) throw nb::python_error();
      return ContentBody::local_path(std::filesystem::path(read_byte_values(encoded)));
    }
    try {
      return ContentBody::local_path(std::filesystem::path(read_byte_values(path)));
    } catch (nb::python_error& error) {
      if (!bridge::probe_may_swallow(error)) throw;  // a path of no byte form: the rules below decide
    }
  }
  if (PyUnicode_Check(body.ptr())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(body.ptr(), &size);
    if (!text) throw nb::python_error();
    return ContentBody::url(std::string(text, static_cast<std::size_t>(size)));
  }
  bridge::raise_value_error("ContentStore body must be bytes, str (URL), or pathlib.Path");
}

// `method` on the store. Each operation holds its own reference to the store, so it outlives a dropped Python
// object.
template <class T, class... Params, class... Args>
asio::awaitable<LlmResult<T>> on_store(StorePtr store, asio::awaitable<LlmResult<T>> (ContentStore::*method)(Params...),
                                       Args... args) {
  co_return co_await ((*store).*method)(std::move(args)...);
}

// An operation's receiver: the object and its native store. `start` runs `method` on the caller's loop, on the
// object's store or, for a store whose operations call Python, on one that makes those calls on that loop; its
// value made Python by `convert` (none for void).
struct Receiver {
  nb::handle self;
  StorePtr store;

  template <class T, class... Params, class Convert, class... Args>
  nb::object start(asio::awaitable<LlmResult<T>> (ContentStore::*method)(Params...), Convert convert,
                   Args... args) const {
    bridge::CallerLoop caller = bridge::CallerLoop::current();
    const auto& for_caller = bridge::self_instance<PyContentStore>(self).for_caller;
    return bridge::to_python_awaitable(caller,
                                       on_store(for_caller ? for_caller(caller) : store, method, std::move(args)...),
                                       [convert](LlmResult<T> result) -> nb::object {
                                         if (!result) bridge::raise_travik_error(result.error());
                                         if constexpr (std::is_void_v<T>) {
                                           return nb::none();
                                         } else {
                                           return convert(std::move(*result));
                                         }
                                       });
  }
};

// Reaches the receiver of operation `name` (NotImplementedError when the object has no native store).
auto store_reach(const char* name) {
  return [name](nb::handle self, const auto& call) -> nb::object { return call(Receiver{self, store_of(self, name)}); };
}

// `name(self, handle)`: `method` on the native store, the handle checked before the receiver.
template <class T, class Convert>
void def_handle_operation(nb::class_<PyContentStore>& cls, const char* name,
                          asio::awaitable<LlmResult<T>> (ContentStore::*method)(ContentHandle), Convert convert,
                          const char* signature, const char* doc) {
  bridge::def_declared(
      cls, name, store_reach(name),
      [method, convert](const Receiver& on, bridge::Via<&handle_arg> handle) {
        return on.start(method, convert, std::move(*handle));
      },
      bridge::args_first, nb::arg("handle").none(), nb::sig(signature), doc);
}

template <class Made>
nb::object wrap_store(LlmResult<Made> made) {
  if (!made) bridge::raise_travik_error(made.error());
  return nb::cast(PyContentStore{StorePtr(std::move(*made))});
}

const char* const kStoreDoc =
    "ContentStore()\n--\n\n"
    "Where large inputs (images, audio, documents, ...) are kept and referred to by ContentHandle.\n\n"
    "Built-in stores come from the factories ``in_memory()``, ``local_file(path)``, ``openai_files``,\n"
    "``anthropic_files``, ``gemini_files``, ``fal_storage`` and ``custom`` (Python callables). ``ContentStore()``\n"
    "itself is a base for stores written in Python: a subclass overrides the ``async def`` methods\n"
    "``put``, ``resolve``, ``fetch_bytes``, ``fetch_stream``, ``metadata`` and ``delete``.";

// `name(api_key, *, base_url=None)`: a store over a service reached with an API key.
template <class Store>
void def_service_factory(nb::class_<PyContentStore>& cls, const char* name, const char* signature, const char* doc) {
  bridge::def_function(
      cls, name,
      [](std::string api_key, std::optional<std::string> base_url) {
        typename Store::Settings settings;
        settings.api_key = std::move(api_key);
        if (base_url) settings.base_url = std::move(*base_url);
        return wrap_store(Store::create(std::move(settings)));
      },
      nb::arg("api_key").none(), nb::kw_only(), nb::arg("base_url").none() = nb::none(), nb::sig(signature), doc);
}

void define_factories(nb::class_<PyContentStore>& cls) {
  cls.def_static(
      "in_memory",
      [] { return nb::cast(PyContentStore{std::make_shared<core_content::stores::InMemoryContentStore>()}); },
      nb::sig("def in_memory()"), "A store that keeps content in this process's memory.");
  bridge::def_function(
      cls, "local_file",
      [](bridge::Via<&bridge::arg_fs_path> root) {
        return wrap_store(core_content::stores::LocalFileContentStore::create(std::filesystem::path(*root)));
      },
      nb::arg("path").none(), nb::sig("def local_file(path)"),
      "A store that keeps content as files under ``path`` (created, mode 0700, when missing).");
  def_service_factory<core_content::stores::OpenAiFilesStore>(
      cls, "openai_files", "def openai_files(api_key, *, base_url=None)", "A store over the OpenAI Files API.");
  def_service_factory<core_content::stores::AnthropicFilesStore>(cls, "anthropic_files",
                                                                 "def anthropic_files(api_key, *, base_url=None)",
                                                                 "A store over the Anthropic Files API.");
  def_service_factory<core_content::stores::GeminiFilesStore>(
      cls, "gemini_files", "def gemini_files(api_key, *, base_url=None)",
      "A store over the Gemini Files API (references only: fetch_bytes is not supported).");
  def_service_factory<core_content::stores::FalStorageStore>(
      cls, "fal_storage", "def fal_storage(api_key, *, base_url=None)",
      "A store over fal's object storage (its files cannot be deleted; handles fetch only public https URLs).");
}

void define_operations(nb::class_<PyContentStore>& cls) {
  // The hints are checked before the receiver, the body after it.
  bridge::def_declared(
      cls, "put", store_reach("put"),
      [](const Receiver& on, nb::handle body, bridge::Via<&opt_kind_arg> kind, std::optional<std::string> mime_type,
         std::optional<std::string> display_name, std::optional<std::uint64_t> byte_size) {
        ContentHint hint{std::move(mime_type), *kind, std::move(display_name), byte_size};
        return on.start(&ContentStore::put, handle_object, body_arg(body), std::move(hint));
      },
      bridge::args_first, nb::arg("body").none(), nb::kw_only(), nb::arg("kind").none() = nb::none(),
      nb::arg("mime_type").none() = nb::none(), nb::arg("display_name").none() = nb::none(),
      nb::arg("byte_size").none() = nb::none(),
      nb::sig("def put(self, body, *, kind=None, mime_type=None, display_name=None, byte_size=None)"),
      "Store ``body`` (bytes, a str URL, or a path) and return its ContentHandle.");
  def_handle_operation(
      cls, "resolve", &ContentStore::resolve,
      [](ImageSource source) -> nb::object {
        Json value;
        if (auto st = json::to_json_value(source, value); !st) {
          const std::string text = fmt::format("MediaSource serialization failed: {}", st.error().message());
          bridge::raise_value_error(text);
        }
        return convert::json_to_plain_py(value);
      },
      "def resolve(self, handle)", "The media source a provider request can carry for the handle, as a dict.");
  def_handle_operation(
      cls, "fetch_bytes", &ContentStore::fetch_bytes,
      [](std::string bytes) -> nb::object { return nb::bytes(bytes.data(), bytes.size()); },
      "def fetch_bytes(self, handle)", "The whole content as bytes.");
  def_handle_operation(
      cls, "metadata", &ContentStore::metadata,
      [](ContentMetadata metadata) { return convert::record_to_py(metadata).value(); },  // texts and counts only
      "def metadata(self, handle)", "A dict with the keys kind, mime_type, byte_size and display_name.");
  def_handle_operation(
      cls, "fetch_stream", &ContentStore::fetch_stream,
      [](ByteStream stream) -> nb::object { return byte_stream_to_async_byte_iter(std::move(stream)); },
      "def fetch_stream(self, handle)", "An AsyncByteIter over the content's chunks.");
  def_handle_operation(cls, "delete", &ContentStore::remove, nullptr, "def delete(self, handle)",
                       "Release the content.");
  cls.def("__repr__", [](nb::handle self) {
    const StorePtr& store = bridge::self_instance<PyContentStore>(self).store;
    if (!store) return bridge::py_str("ContentStore(<subclass>)");
    return bridge::py_str(fmt::format("ContentStore({})", store->debug_string()));
  });
}

// A store of Python callables reaches them natively, and they often reach it back (a callable closing over an
// object that keeps the store). The collector is told of them only while this object alone holds them and its
// store, so a cleared object is never used by an operation in flight or another owner.
int store_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  const auto* state = nb::inst_ptr<PyContentStore>(self);
  const auto& callables = state->callables;
  if (!callables || callables.use_count() != state->own_holders || state->store.use_count() != 1) return 0;
  for (const bridge::PyRef* held :
       {&callables->put, &callables->resolve, &callables->fetch_bytes, &callables->fetch_stream, &callables->remove}) {
    Py_VISIT(held->get().ptr());
  }
  return 0;
}

int store_clear(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  auto* state = nb::inst_ptr<PyContentStore>(self);
  PyContentStore released = std::move(*state);
  *state = PyContentStore{};
  return 0;  // the callables are released here, after the object no longer refers to them
}

PyType_Slot store_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(store_traverse)},
                             {Py_tp_clear, reinterpret_cast<void*>(store_clear)},
                             {0, nullptr}};

}  // namespace

void register_store(nb::module_& m) {
  nb::class_<PyContentStore> cls(m, "ContentStore", kStoreDoc, nb::type_slots(store_slots));
  cls.def(nb::init<>());
  bridge::refuse_constructor_arguments(cls);
  define_factories(cls);
  define_custom_factory(cls);
  define_operations(cls);
  bridge::finish_class(cls);
}

}  // namespace travik::python::content
