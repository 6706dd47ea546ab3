// ModelCache and ProgressCallback: the model-file cache from Python. download runs on the runtime and
// hands each progress report to a Python object on the worker that makes it; the other methods answer
// on the caller's thread. Failures raise CacheError with the cache error's text.

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/debug_text.h"
#include "models/model_cache.h"
#include "python/bridge/args.h"
#include "python/bridge/async_bridge.h"
#include "python/bridge/base_class.h"
#include "python/bridge/handle_class.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/item_callback.h"
#include "python/bridge/py_path.h"
#include "python/bridge/py_ref.h"
#include "python/bridge/py_text.h"

namespace travik::python::models {
namespace {

namespace nb = nanobind;
using travik::models::ModelCache;
using travik::models::ModelCacheResult;

struct PyModelCache {
  std::shared_ptr<ModelCache> cache;
};

struct PyProgressCallback {};

[[noreturn]] void raise_cache(const travik::models::ModelCacheError& error) {
  bridge::raise_family_error("CacheError", error.display());
}

// A path's bytes as a str, invalid sequences shown as U+FFFD.
nb::str lossy_text(const std::string& bytes) { return bridge::py_str(bridge::fs_path_display(bytes)); }

// Progress reports for one Python object: a ProgressCallback (subclass) through its on_progress, looked
// up at each call; anything else called itself. An `async def` one's coroutine runs on the caller's loop, and the
// download waits for it before the next report. What the call returns or raises is dropped, so a faulty callback
// never stops the download.
class PyProgressAdapter final : public travik::models::ProgressCallback {
 public:
  PyProgressAdapter(bridge::CallerLoop caller, bridge::PyRef callback, bool is_progress_callback)
      : caller_(std::move(caller)), callback_(std::move(callback)), is_progress_callback_(is_progress_callback) {}

  void on_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) override {
    bridge::PyRef pending = call(downloaded, total);
    if (pending) {
      nb::gil_scoped_acquire gil;
      try {
        bridge::run_answer_here(pending.get());
      } catch (nb::python_error&) {
        // dropped, as a plain call's exception
      }
    }
  }

  asio::awaitable<void> report(std::uint64_t downloaded, std::optional<std::uint64_t> total) override {
    bridge::PyRef pending = call(downloaded, total);
    if (!pending) co_return;
    auto ended = co_await bridge::await_answer(caller_, std::move(pending));
    (void)ended;  // dropped, as a plain call's exception
  }

 private:
  // The call, lock held; its answer when that is a coroutine left to run.
  bridge::PyRef call(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    nb::gil_scoped_acquire gil;
    bridge::drain_pending_releases();
    try {
      nb::object total_py = total ? nb::object(nb::int_(*total)) : nb::none();
      nb::object answer = is_progress_callback_ ? callback_.get().attr("on_progress")(nb::int_(downloaded), total_py)
                                                : callback_.get()(nb::int_(downloaded), total_py);
      if (bridge::is_pending_answer(answer)) return bridge::PyRef::steal(std::move(answer));
    } catch (nb::python_error&) {
      // dropped: the exception is released with the error object
    } catch (...) {
      PyErr_Clear();
    }
    return bridge::PyRef();
  }

  bridge::CallerLoop caller_;
  bridge::PyRef callback_;
  const bool is_progress_callback_;
};

// A str or os.PathLike whose path is a str; every refusal is a TypeError naming `path`.
std::string path_argument(nb::handle value) {
  PyTypeObject* type = Py_TYPE(value.ptr());
  if (PyBytes_Check(value.ptr())) {
    bridge::raise_not_instance(value, "str", "path");
  }
  if (!PyUnicode_Check(value.ptr()) && !PyObject_HasAttrString(reinterpret_cast<PyObject*>(type), "__fspath__")) {
    bridge::raise_argument_error("path",
                                 fmt::format("expected str, bytes or os.PathLike object, not {}", type->tp_name));
  }
  return bridge::arg_fs_path(value, "path");
}

const char* const kModelCacheDoc =
    "ModelCache()\n--\n\n"
    "Model files of hub repositories on the local disk, at ``{cache_dir}/{repo_id}/{filename}``.\n\n"
    "The default root is ``$TRAVIK_CACHE_DIR/models``, else the user cache directory's ``travik/models``;\n"
    "``ModelCache.with_dir(path)`` picks another. Files come from the Hugging Face hub (``HF_ENDPOINT`` when\n"
    "set).";

const char* const kProgressDoc =
    "ProgressCallback()\n--\n\n"
    "Receives download progress: subclass it and override ``on_progress(downloaded, total)``. The base\n"
    "method does nothing.";

void register_model_cache(nb::module_& m) {
  using Cache = std::shared_ptr<ModelCache>;
  bridge::HandleClass<&PyModelCache::cache> cls(m, "ModelCache", kModelCacheDoc);
  cls.init([] {
    auto cache = ModelCache::create();
    if (!cache) raise_cache(cache.error());
    return std::make_shared<ModelCache>(std::move(*cache));
  });
  cls.def_static(
      "with_dir",
      [](nb::handle path) {
        const std::string bytes = path_argument(path);
        return PyModelCache{std::make_shared<ModelCache>(ModelCache::with_dir(bytes))};
      },
      nb::arg("path").none(), nb::sig("def with_dir(path)"),
      "A cache rooted at ``path`` (str or os.PathLike). Nothing is created until a download.");
  cls.method(
         "cache_dir", [](const Cache& cache) { return lossy_text(cache->cache_dir().string()); },
         nb::sig("def cache_dir(self)"), "The cache root as a str.")
      .method(
          "is_cached",
          [](const Cache& cache, nb::handle repo, nb::handle file) {
            // The file is checked first, so that with both wrong it is the one reported on every compiler
            // (the order a call's arguments are evaluated in is the compiler's choice).
            const std::string file_text = bridge::arg_str(file, "file");
            const std::string repo_text = bridge::arg_str(repo, "repo");
            return cache->is_cached(repo_text, file_text);
          },
          nb::arg("repo").none(), nb::arg("file").none(), nb::sig("def is_cached(self, repo, file)"),
          "Whether the file is in the cache (a regular file, links followed). No network access.");
  cls.awaitable(
      "download",
      [](const Cache& cache, std::string repo, std::string file, nb::handle progress) {
        std::shared_ptr<travik::models::ProgressCallback> sink;
        if (!progress.is_none()) {
          const bool is_callback = PyType_IsSubtype(
              Py_TYPE(progress.ptr()), reinterpret_cast<PyTypeObject*>(nb::type<PyProgressCallback>().ptr()));
          sink =
              std::make_shared<PyProgressAdapter>(bridge::CallerLoop::current(), bridge::PyRef(progress), is_callback);
        }
        return cache->download(std::move(repo), std::move(file), std::move(sink));
      },
      [](ModelCacheResult<std::filesystem::path> result) -> nb::object {
        if (!result) raise_cache(result.error());
        return lossy_text(result->string());
      },
      nb::arg("repo").none(), nb::arg("file").none(), nb::arg("progress").none() = nb::none(),
      nb::sig("def download(self, repo, file, progress=None)"),
      "Resolve to the local path (str) of the file, downloading it first when it is not cached.\n\n"
      "``progress``: a ProgressCallback, or a callable taking ``(downloaded, total)``; it is called on a\n"
      "worker thread, and what it raises is ignored.");
  cls.repr([](const ModelCache& cache) {
    return fmt::format("ModelCache(cache_dir={})", debug_quoted(bridge::fs_path_display(cache.cache_dir().string())));
  });

  bridge::BaseClass<PyProgressCallback> progress(m, "ProgressCallback", kProgressDoc);
  progress.def(
      "on_progress",
      [](nb::handle self, nb::handle downloaded, nb::handle total) {
        (void)bridge::self_instance<PyProgressCallback>(self);
        (void)bridge::arg_u64(downloaded, "downloaded");
        (void)bridge::arg_opt_u64(total, "total");
      },
      nb::arg("downloaded").none(), nb::arg("total").none() = nb::none(),
      nb::sig("def on_progress(self, downloaded, total=None)"),
      "Called with the bytes received so far and the total size (None when unknown).");
}

}  // namespace

void register_model_cache_family(nb::module_& m) { register_model_cache(m); }

}  // namespace travik::python::models
