// The telemetry set-up functions: LangfuseConfig and OtlpConfig, init_langfuse, init_otlp,
// init_prometheus and wrap_with_tracing. Each exporter is added as a layer beside the console subscriber
// installed at import, so turning one on never silently does nothing. Spans still queued when the
// interpreter exits are flushed with a bounded wait, the interpreter lock released meanwhile.
#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/debug_text.h"
#include "python/bridge/args.h"
#include "python/bridge/binding_error.h"
#include "python/bridge/borrow.h"
#include "python/bridge/classes.h"
#include "python/bridge/errors.h"
#include "python/bridge/instance.h"
#include "python/bridge/record_class.h"
#include "python/bridge/unlocked.h"
#include "python/families.h"
#include "python/providers/completion_model.h"
#include "telemetry/exporters/langfuse.h"
#include "telemetry/metrics/prometheus_endpoint.h"
#include "telemetry/otlp/install_otlp.h"
#include "telemetry/tracing_model.h"

namespace travik::python::telemetry {
namespace {

namespace nb = nanobind;
namespace core_telemetry = travik::telemetry;

// How long exit waits for queued spans to be sent, per exporter.
constexpr std::chrono::milliseconds kExitFlushWait{5000};

// The settings can be changed from Python after construction, so reads from native code go through
// the borrow flag, as init_langfuse does with shared_copy.
struct PyLangfuseConfig {
  core_telemetry::LangfuseSettings record;
  bridge::BorrowFlag borrow{0};
};

// Guarded in the same way as PyLangfuseConfig, because its attributes can be set too.
struct PyOtlpConfig {
  core_telemetry::OtlpSettings record;
  bridge::BorrowFlag borrow{0};
};

// Marked noreturn because callers rely on it to leave: the statements after a failed install must
// not run.
[[noreturn]] void raise_workflow(std::string text) {
  bridge::raise_binding_error(bridge::BindingError::workflow(std::move(text)));
}

// Sends what the exporters still hold; called by atexit. The lock is released so that the exporters'
// threads (which may call back into nothing Python, but may wait on a lock a Python thread holds) proceed.
void flush_at_exit() {
  // The two flushes below run one after the other, each with its own limit of 5000 ms, so together
  // they can hold up the exit for about 10 seconds.
  bridge::Unlocked release;
  core_telemetry::flush_langfuse(kExitFlushWait);
  core_telemetry::flush_otlp(kExitFlushWait);
}

// Adds the exit hook once per process, however often the init functions are called. The flag is
// set last: if importing atexit or registering fails, it stays false and the next successful init
// tries again.
void register_exit_flush() {
  static bool registered = false;
  if (registered) return;
  nb::module_::import_("atexit").attr("register")(nb::cpp_function(&flush_at_exit));
  registered = true;
}

// The first line followed by "--" and a blank line is the form from which CPython takes a
// signature for inspect and help(). Changing that layout would turn the signature into ordinary
// doc text.
const char* const kLangfuseDoc =
    "LangfuseConfig(public_key, secret_key, host=None, batch_size=100, flush_interval_ms=5000)\n--\n\n"
    "Configuration of the Langfuse observability exporter.\n\n"
    "Args:\n"
    "    public_key: Langfuse public key (the Basic-auth user name).\n"
    "    secret_key: Langfuse secret key (the Basic-auth password).\n"
    "    host: Langfuse base URL; None (the default) means https://cloud.langfuse.com.\n"
    "    batch_size: number of buffered events before an automatic send (default 100).\n"
    "    flush_interval_ms: background send period in milliseconds (default 5000).\n\n"
    "Example::\n\n"
    "    import travik\n"
    "    travik.init_langfuse(travik.LangfuseConfig(\"pk-lf-...\", \"sk-lf-...\"))";

const char* const kOtlpDoc =
    "OtlpConfig(*, endpoint, service_name)\n--\n\n"
    "Configuration of the OTLP exporter.\n\n"
    "Args:\n"
    "    endpoint: the OTLP gRPC endpoint URL, such as \"http://localhost:4317\".\n"
    "    service_name: the service name reported to the back end.";

// Not final; the setters' errors name the attribute set ("argument 'host': ...").
void register_langfuse_config(nb::module_& m) {
  using S = core_telemetry::LangfuseSettings;
  bridge::RecordClass<PyLangfuseConfig> cls(m, "LangfuseConfig", kLangfuseDoc, bridge::Subclassable{});
  cls.setter_value("value", bridge::kAttributeName);
  // The member pointers and the arguments pair up by position, so the two lists must be reordered
  // together. The defaults 100 and 5000 are repeated in the doc text above and have to be changed
  // in both places.
  cls.init_rw<&S::public_key, &S::secret_key, &S::host, &S::batch_size, &S::flush_interval_ms>(
      nb::arg("public_key").none(), nb::arg("secret_key").none(), nb::arg("host").none() = nb::none(),
      nb::arg("batch_size").none() = 100, nb::arg("flush_interval_ms").none() = 5000);
  // The secret key is never part of the text.
  cls.repr([](const S& s) {
    return fmt::format("LangfuseConfig(public_key={}, host={}, batch_size={}, flush_interval_ms={})", s.public_key,
                       debug_optional(s.host), s.batch_size, s.flush_interval_ms);
  });
}

void register_otlp_config(nb::module_& m) {
  using S = core_telemetry::OtlpSettings;
  bridge::RecordClass<PyOtlpConfig> cls(m, "OtlpConfig", kOtlpDoc, bridge::Subclassable{});
  cls.setter_value("value", bridge::kAttributeName);
  cls.init_rw<&S::endpoint, &S::service_name>(nb::kw_only(), nb::arg("endpoint").none(),
                                              nb::arg("service_name").none());
  cls.repr(
      [](const S& s) { return fmt::format("OtlpConfig(endpoint={}, service_name={})", s.endpoint, s.service_name); });
}

// Copies the settings under the lock, installs without it, and reports the outcome with the lock
// held again.
void init_langfuse(nb::handle config) {
  auto& py_config = bridge::arg_instance<PyLangfuseConfig>(config, "config");
  // The copy has to be made before the lock is released: from then on another Python thread may
  // assign to the attributes of the same config object.
  core_telemetry::LangfuseSettings settings = bridge::shared_copy(py_config.borrow, py_config.record);
  // The dispatcher runs on the library's runtime, so any calling thread will do; a replaced layer's last
  // sends are waited for without the lock.
  Result<void, core_telemetry::LangfuseError> installed;
  {
    // The inner block ends the unlocked stretch before the result is examined, because raising a
    // Python error and registering the exit hook both need the lock. This is also why `installed`
    // is declared outside it.
    bridge::Unlocked release;
    installed = core_telemetry::install_langfuse(std::move(settings), kExitFlushWait);
  }
  if (!installed) raise_workflow("init_langfuse failed: " + installed.error().to_string());
  // Comes after the check, so a failed install adds no exit hook.
  register_exit_flush();
}

// Follows the steps of init_langfuse, except that the install itself runs with the interpreter
// lock held.
void init_otlp(nb::handle config) {
  auto& py_config = bridge::arg_instance<PyOtlpConfig>(config, "config");
  core_telemetry::OtlpSettings settings = bridge::shared_copy(py_config.borrow, py_config.record);
  if (auto installed = core_telemetry::install_otlp_subscriber(settings); !installed) {
    raise_workflow("init_otlp failed: " + installed.error());
  }
  register_exit_flush();
}

// Adds no exit hook, since flush_at_exit deals only with the Langfuse and OTLP exporters.
void init_prometheus(nb::handle port, nb::handle address) {
  const std::uint64_t number = bridge::arg_u64(port, "port");
  // Has to come before the cast to 16 bits, which would wrap: 65536 would become 0 and quietly ask
  // for any free port. 65535 is the highest value let through, and 0 passes as the request for a
  // free port.
  if (number > 65535) {
    bridge::raise_out_of_range();
  }
  auto bind_address = bridge::arg_opt_str(address, "address");
  if (auto installed =
          core_telemetry::install_prometheus_exporter(static_cast<std::uint16_t>(number), std::move(bind_address));
      !installed) {
    raise_workflow("init_prometheus failed: " + installed.error());
  }
}

// Builds a second model object around the first. The one passed in is not altered and keeps
// working untraced, so only calls made through the returned object get spans.
nb::object wrap_with_tracing(nb::handle model, nb::handle provider_name) {
  auto& state = providers::downcast(model, "model");
  std::string provider = bridge::arg_str(provider_name, "provider_name");
  // The local-model pointer is taken along so that the new object carries it too. The copy shares
  // ownership, and both Python objects then refer to the same local model.
  std::shared_ptr<llm::LocalModel> local = bridge::shared_copy(state.borrow, state.local_model);
  auto traced =
      std::make_shared<core_telemetry::TracingCompletionModel>(providers::to_dyn_model(model), std::move(provider));
  // The traced model handles the calls, while the local pointer is handed over beside it and is
  // not itself wrapped.
  return providers::create_class_object(std::move(traced), std::move(local));
}

}  // namespace

// The config classes are registered before the functions that take them. Each argument is marked
// .none() so that None gets as far as the functions' own argument checks, which name the argument,
// instead of being refused by nanobind's overload matching.
void register_exporters(nb::module_& m) {
  register_langfuse_config(m);
  register_otlp_config(m);
  m.def("init_langfuse", &init_langfuse, nb::arg("config").none(), nb::sig("def init_langfuse(config)"),
        "Install the Langfuse exporter as a global layer.\n\n"
        "Starts a background task that sends buffered traces, token usage and latency to Langfuse\n"
        "periodically. Call once at start-up; a later call replaces the earlier exporter. Spans still queued\n"
        "when the interpreter exits are sent first (bounded wait).");
  m.def("init_otlp", &init_otlp, nb::arg("config").none(), nb::sig("def init_otlp(config)"),
        "Install the OTLP gRPC span exporter.\n\n"
        "Combines a level filter, the span bridge to OpenTelemetry and console output. Call once at\n"
        "start-up.");
  m.def("init_prometheus", &init_prometheus, nb::arg("port").none(), nb::arg("address").none() = nb::none(),
        nb::sig("def init_prometheus(port, address=None)"),
        "Install the Prometheus metrics recorder and its HTTP listener.\n\n"
        "The listener serves the metrics at \"/metrics\" (any path answers) on the given port of 127.0.0.1,\n"
        "or of `address` when one is given (\"0.0.0.0\" for all interfaces). Port 0 picks a free port.");
  m.def("wrap_with_tracing", &wrap_with_tracing, nb::arg("model").none(), nb::arg("provider_name").none(),
        nb::sig("def wrap_with_tracing(model, provider_name)"),
        "Wrap a CompletionModel so that each call is traced.\n\n"
        "Each complete() or stream() call gets an INFO span carrying the provider name, the model id, token\n"
        "usage, duration and finish reason. The provider label is a static label and should come from a\n"
        "small, stable set. Returns a new CompletionModel.");
}

}  // namespace travik::python::telemetry
