// Hooks that drive the async bridge, the runtime and diagnostics from pytest.
#include "testing_registry.h"

#include "base/diag/diagnostics.h"
#include "base/runtime/runtime.h"
#include "base/runtime/stage_probe.h"
#include "python/bridge/async_bridge.h"

#include <nanobind/stl/string.h>

#include <atomic>
#include <condition_variable>
#include <dlfcn.h>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <utility>

namespace nb = nanobind;
namespace bridge = travik::python::bridge;
namespace diag = travik::diag;
namespace runtime = travik::runtime;

namespace {

std::atomic<int> g_never_started{0};
std::atomic<int> g_never_cancelled{0};

std::string this_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

asio::awaitable<long long> sleep_then(int ms, long long value) {
  co_await runtime::sleep_for(std::chrono::milliseconds(ms));
  co_return value;
}

asio::awaitable<long long> ready(long long value) { co_return value; }

asio::awaitable<std::expected<long long, std::string>> fail_after(int ms, std::string text) {
  co_await runtime::sleep_for(std::chrono::milliseconds(ms));
  co_return std::unexpected(std::move(text));
}

asio::awaitable<int> throw_after(int ms, std::string text) {
  co_await runtime::sleep_for(std::chrono::milliseconds(ms));
  throw std::runtime_error(text);
}

// Whether the first step ran on `caller`, and the name of the thread the task went on on after it slept.
asio::awaitable<std::pair<bool, std::string>> where_steps_run(std::thread::id caller, int ms) {
  const bool first_on_caller = std::this_thread::get_id() == caller;
  co_await runtime::sleep_for(std::chrono::milliseconds(ms));
  co_return std::pair{first_on_caller, this_thread_name()};
}

asio::awaitable<int> never() {
  ++g_never_started;
  bool slept = co_await runtime::sleep_for(std::chrono::hours(24 * 365));
  if (!slept) ++g_never_cancelled;
  co_return 0;
}

asio::awaitable<int> hold_then_drop(bridge::PyRef held, int ms) {
  co_await runtime::sleep_for(std::chrono::milliseconds(ms));
  held.reset();  // on a worker, without the lock
  co_return 0;
}

// Drops `held` on a native thread with no thread state and without the lock, while another native thread holds
// the lock under the thread state PyGILState_Ensure made for it. That state's interpreter reads as null meanwhile,
// as freed memory may read once its thread deletes the state on letting the lock go, which such a thread does
// every time. Lock not held.
void drop_beside_a_departing_lock_holder(bridge::PyRef held) {
  std::mutex mutex;
  std::condition_variable changed;
  int step = 0;  // 1: the lock is held, 2: dropped
  auto reach = [&](int value) {
    std::lock_guard lock(mutex);
    step = value;
    changed.notify_all();
  };
  auto await_step = [&](int value) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return step >= value; });
  };
  std::thread holder([&] {
    PyGILState_STATE state = PyGILState_Ensure();
    PyThreadState* own = PyThreadState_Get();
    PyInterpreterState* interp = std::exchange(own->interp, nullptr);
    reach(1);
    await_step(2);
    own->interp = interp;
    PyGILState_Release(state);
  });
  std::thread dropper([&] {
    await_step(1);
    held.reset();
    reach(2);
  });
  dropper.join();
  holder.join();
}

asio::awaitable<std::string> thread_names() {
  auto worker = this_thread_name();
  auto blocking = co_await runtime::run_blocking([] { return this_thread_name(); });
  co_return worker + "," + blocking + "," + this_thread_name();
}

asio::awaitable<std::expected<bridge::PyRef, std::string>> call_from_worker(bridge::CallerLoop caller, bridge::PyRef fn,
                                                                            bridge::PyRef args) {
  auto keep = [](nb::handle result) { return bridge::PyRef(result); };
  co_return co_await bridge::call_python<bridge::PyRef>(std::move(caller), std::move(fn), std::move(args), keep);
}

[[noreturn]] void raise_runtime_error(const std::string& text) {
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  throw nb::python_error();
}

// The subscriber installed by the `travik` module when it is loaded, else this module's own default.
diag::Subscriber* installed_subscriber() {
  nb::object travik = nb::module_::import_("travik");
  auto path = nb::cast<std::string>(travik.attr("__file__"));
  if (void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    auto* find = reinterpret_cast<diag::DefaultSlot* (*)()>(dlsym(library, "travik_diag_default_slot"));
    dlclose(library);
    if (find != nullptr) return find()->get();
  }
  return diag::default_slot().get();
}

// The `travik` module's stage table, else this module's own.
runtime::probe::StageTable& travik_stage_table() {
  static runtime::probe::StageTable* table = [] {
    nb::object travik = nb::module_::import_("travik");
    auto path = nb::cast<std::string>(travik.attr("__file__"));
    if (void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
      auto* find = reinterpret_cast<runtime::probe::StageTable* (*)()>(dlsym(library, "travik_stage_probe_table"));
      dlclose(library);
      if (find != nullptr) return find();
    }
    return &runtime::probe::stage_table();
  }();
  return *table;
}

diag::Level parse_level(const std::string& name) {
  if (name == "trace") return diag::Level::trace;
  if (name == "debug") return diag::Level::debug;
  if (name == "info") return diag::Level::info;
  if (name == "warn") return diag::Level::warn;
  if (name == "error") return diag::Level::error;
  throw nb::value_error("unknown level");
}

travik::testing::Registrar bridge_registrar([](nb::module_& m) {
  m.def("sleep_then", [](int ms, long long value) {
    return bridge::to_python_awaitable(sleep_then(ms, value), [](long long v) { return nb::int_(v); });
  });
  // The stage probes of the `travik` module's copy of the core (bench/stage_bench.py): on or off (false when not
  // compiled in), a reset before each call, and the stamps in stage order.
  m.def("stage_probes", [](bool on) {
    auto& table = travik_stage_table();
    table.reset();
    table.on.store(on && runtime::probe::compiled_in(), std::memory_order_release);
    return runtime::probe::compiled_in();
  });
  m.def("stage_reset", [] { travik_stage_table().reset(); });
  m.def("stage_stamps", [] {
    nb::list stamps;
    for (const auto& stamp : travik_stage_table().stamps) stamps.append(stamp.load(std::memory_order_acquire));
    return stamps;
  });
  m.def("ready", [](long long value) {
    return bridge::to_python_awaitable(ready(value), [](long long v) { return nb::int_(v); });
  });
  m.def("converted_on_thread", [](int ms) {
    return bridge::to_python_awaitable(sleep_then(ms, 0), [](long long) {
      return nb::int_(static_cast<unsigned long long>(PyThread_get_thread_ident()));
    });
  });
  m.def("fail_after", [](int ms, std::string text) {
    return bridge::to_python_awaitable(fail_after(ms, std::move(text)),
                                       [](std::expected<long long, std::string> r) -> nb::object {
                                         if (!r) raise_runtime_error(r.error());
                                         return nb::int_(*r);
                                       });
  });
  m.def("throw_after", [](int ms, std::string text) {
    return bridge::to_python_awaitable(throw_after(ms, std::move(text)), [](int v) { return nb::int_(v); });
  });
  m.def("first_step_here_threads", [](int ms) {
    return bridge::to_python_awaitable_from(
        bridge::FirstStepOn::kCallerThenWorker, bridge::CallerLoop::current(),
        where_steps_run(std::this_thread::get_id(), ms),
        [](std::pair<bool, std::string> where) { return nb::make_tuple(where.first, nb::str(where.second.c_str())); });
  });
  m.def("never", [] { return bridge::to_python_awaitable(never(), [](int v) { return nb::int_(v); }); });
  m.def("never_counts", [] { return nb::make_tuple(g_never_started.load(), g_never_cancelled.load()); });
  m.def("hold_then_drop", [](nb::object held, int ms) {
    return bridge::to_python_awaitable(hold_then_drop(bridge::PyRef(held), ms), [](int) { return nb::none(); });
  });
  m.def("drain_pending_releases", [] { bridge::drain_pending_releases(); });
  m.def("drop_beside_a_departing_lock_holder", [](nb::object held) {
    bridge::PyRef ref(held);
    bridge::drain_pending_releases();  // so that the drop asks for a drain of its own
    nb::gil_scoped_release unlocked;
    drop_beside_a_departing_lock_holder(std::move(ref));
  });
  m.def("thread_names",
        [] { return bridge::to_python_awaitable(thread_names(), [](std::string s) { return nb::str(s.c_str()); }); });
  m.def("call_python_async", [](nb::object fn, nb::args args) {
    auto caller = bridge::CallerLoop::current();
    auto task = call_from_worker(caller, bridge::PyRef(fn), bridge::PyRef(args));
    return bridge::to_python_awaitable(caller, std::move(task),
                                       [](std::expected<bridge::PyRef, std::string> r) -> nb::object {
                                         if (!r) raise_runtime_error(r.error());
                                         return r->object();
                                       });
  });
  m.def("emit_log", [](const std::string& level, const std::string& target, const std::string& message) {
    auto lvl = parse_level(level);
    if (diag::Subscriber* subscriber = installed_subscriber(); subscriber && subscriber->enabled(lvl, target)) {
      diag::emit_to(*subscriber, lvl, target, message, {});
    }
  });
});

}  // namespace
