// The extension module's entry point and its import-time body.
//
// The body: logging first, then `__version__`, then every family's names, exception classes last.
// `__all__` follows the order of the name table (name_table.h). Classes and exception classes are
// process-wide: a second import of the module reuses the objects made by the first.
#include <nanobind/nanobind.h>

#include "base/diag/diagnostics.h"
#include "base/version.h"
#include "local/llamacpp/abort_guard.h"
#include "python/bridge/builtin_signatures.h"
#include "python/bridge/errors.h"
#include "python/bridge/runtime_exit.h"
#include "python/families.h"
#include "python/name_table.h"

namespace nb = nanobind;

namespace travik::python {

namespace {

// What the first import defined, by name; reused by later imports because nanobind binds a C++ type once.
nb::dict& first_definitions() {
  static nb::dict* definitions = new nb::dict();  // leaked: lives as long as the process
  return *definitions;
}

void define_families(nb::module_& m) {
  types::register_messages(m);
  types::register_content(m);
  types::register_tools(m);
  register_constants(m);
  register_step_registry(m);
  register_provider_functions(m);
  register_pricing_family(m);
  types::register_typed_tool(m);
  types::register_usage(m);
  types::register_finish_reason(m);
  types::register_artifacts(m);
  types::register_media(m);
  types::register_completion(m);
  types::register_completion_request(m);
  types::register_stream(m);
  types::register_tokens(m);
  types::register_chat_window(m);
  types::register_abstract_bases(m);
  providers::register_provider_options(m);
  local::register_local_options(m);
  providers::register_completion_options(m);
  providers::register_completion_stream(m);
  providers::register_completion_model(m);
  providers::register_blocking_models(m);
  providers::register_model_info(m);
  providers::register_remote_providers(m);
  providers::register_provider_info(m);
  providers::register_http_classes(m);
  compute::register_transcription(m);
  compute::register_job_classes(m);
  compute::register_request_classes(m);
  compute::register_result_classes(m);
  local::register_llamacpp(m);
  local::register_candle_llm(m);
  local::register_mistralrs_provider(m);
  decorators::register_configs(m);
  decorators::register_decorator_models(m);
  decorators::register_middleware(m);
  decorators::register_retry_stack(m);
  decorators::register_retry_embedding_model(m);
  decorators::register_usage_recording(m);
  compute::register_fal_provider(m);
  compute::register_compute_facade(m);
  custom::register_provider_defaults(m);
  custom::register_base_provider(m);
  custom::register_custom_provider(m);
  custom::register_capability_providers(m);
  persist::register_checkpoint_records(m);
  persist::register_checkpoint_stores(m);
  models::register_model_manager_family(m);
  models::register_model_cache_family(m);
  memory::register_memory_records(m);
  memory::register_similarity_functions(m);
  memory::register_backend_base(m);
  memory::register_backend_classes(m);
  memory::register_memory_classes(m);
  agent::register_tool_def(m);
  agent::register_agent_classes(m);
  agent::register_agent_runs(m);
  agent::register_batch(m);
  prompts::register_prompt_templates(m);
  prompts::register_prompt_registry(m);
  telemetry::register_history(m);
  telemetry::register_exporters(m);
  workflow::register_current_session(m);
  workflow::register_usage_events(m);
  workflow::register_session_registry(m);
  workflow::register_state_value(m);
  workflow::register_step_registry_facade(m);
  workflow::register_peer_records(m);
  workflow::register_travik_state(m);
  workflow::register_events(m);
  workflow::register_context(m);
  workflow::register_step_decorator(m);
  workflow::register_workflow_class(m);
  workflow::register_handler(m);
  workflow::register_workflow_result(m);
  workflow::register_workflow_builder(m);
  workflow::register_sub_workflow_steps(m);
  workflow::register_dynamic_event(m);
  workflow::register_event_envelope(m);
  workflow::register_input_events(m);
  workflow::register_event_deserializers(m);
  workflow::register_workflow_snapshot(m);
  workflow::register_step_output(m);
  workflow::register_session_ref_pickler(m);
  content::register_content(m);
  pipeline::register_pipelines(m);
  peer::register_peer_wire_classes(m);
  peer::register_peer_server(m);
  peer::register_peer_grpc_client(m);
  peer::register_peer_http_client(m);
  local::register_inference_records(m);
  local::register_chat_inputs(m);
  local::register_local_streams(m);
  local::register_embed_options(m);
  local::register_onnx_models(m);
  local::register_speech_options(m);
  local::register_diffusion_options(m);
  local::register_shell_providers(m);
  local::register_engine_factories(m);
  local::register_candle_embed(m);
}

// The cyclic garbage collector, off while the families are defined and back as it was after, even when defining
// fails: thousands of new objects, none of them garbage, which collections would only walk again and again.
class CollectorPaused {
 public:
  CollectorPaused() : was_on_(PyGC_Disable() != 0) {}
  ~CollectorPaused() {
    if (was_on_) PyGC_Enable();
  }
  CollectorPaused(const CollectorPaused&) = delete;
  CollectorPaused& operator=(const CollectorPaused&) = delete;

 private:
  bool was_on_;
};

void add(nb::module_& m, nb::list& all, const char* name, nb::handle value) {
  all.append(name);
  m.attr(name) = value;
}

void run_body(nb::module_& m) {
  m.attr("__version__") = nb::str(version().data(), version().size());

  const bool first_import = first_definitions().size() == 0;
  if (first_import) {
    bridge::register_runtime_exit();  // first, so it runs after every other exit handler of the module
    const CollectorPaused paused;
    define_families(m);
    bridge::install_builtin_signatures(m);  // before first_definitions records the functions
  } else {
    register_constants(m);  // constants are new objects on every import
    for (auto [name, value] : first_definitions()) {
      if (!nb::hasattr(m, name)) m.attr(name) = value;
    }
  }

  nb::list all;
  m.attr("__all__") = all;
  for (const ModuleName& entry : module_names()) {
    nb::object value;
    switch (entry.kind) {
      case NameKind::kException: value = nb::borrow(bridge::exception_class(entry.name)); break;
      case NameKind::kAlias:
        if (nb::hasattr(m, entry.alias_of)) value = m.attr(entry.alias_of);
        break;
      case NameKind::kClass:
      case NameKind::kFunction:
      case NameKind::kConstant:
        if (nb::hasattr(m, entry.name)) value = m.attr(entry.name);
        break;
    }
    if (!value.is_valid()) continue;  // not part of this build yet
    add(m, all, entry.name, value);
    if (first_import && entry.kind != NameKind::kConstant) first_definitions()[entry.name] = value;
  }
}

}  // namespace

}  // namespace travik::python

NB_MODULE(travik, m) {
  travik::diag::install_default_from_env();
  travik::local::llamacpp::quiet_engine_aborts();  // before anything can fail inside llama.cpp or ggml
  m.doc() = "The top-level Python module for `Travik`.";
  travik::python::run_body(m);
}
