#pragma once
// One registration function per Python family; the module body calls them in family order.
// Each defines its classes and functions on the module; the body then orders `__all__`.
// They run once, at import, so they are declared cold: the compiler keeps them (and what it inlines into them) in a
// stretch of code of their own, and the import maps those pages instead of a page in every family's code.

#include <nanobind/nanobind.h>

namespace travik::python {

[[gnu::cold]] void register_constants(nanobind::module_& m);
[[gnu::cold]] void register_step_registry(nanobind::module_& m);
[[gnu::cold]] void register_provider_functions(nanobind::module_& m);
[[gnu::cold]] void register_pricing_family(nanobind::module_& m);

}  // namespace travik::python

// The record classes of python/types/.
namespace travik::python::types {

[[gnu::cold]] void register_messages(nanobind::module_& m);  // Role, ChatMessage
[[gnu::cold]] void register_content(nanobind::module_& m);   // ImageSource, media contents, ContentPart, MessageContent
[[gnu::cold]] void register_tools(nanobind::module_& m);     // ToolDefinition, ToolCall, ToolOutput, LlmPayload
[[gnu::cold]] void register_typed_tool(nanobind::module_& m);     // TypedTool, typed_tool_simple
[[gnu::cold]] void register_usage(nanobind::module_& m);          // TokenUsage, RequestTiming
[[gnu::cold]] void register_finish_reason(nanobind::module_& m);  // FinishReason, ResponseFormat
[[gnu::cold]] void register_artifacts(
    nanobind::module_& m);  // ReasoningTrace, Citation, Artifact, extract_inline_artifacts
[[gnu::cold]] void register_media(nanobind::module_& m);               // MediaType, MediaOutput, Generated*
[[gnu::cold]] void register_completion(nanobind::module_& m);          // CompletionResponse
[[gnu::cold]] void register_completion_request(nanobind::module_& m);  // CompletionRequest
[[gnu::cold]] void register_stream(nanobind::module_& m);  // StreamChunk, StreamChunkEvent, StreamCompleteEvent
[[gnu::cold]] void register_tokens(
    nanobind::module_& m);  // TokenCounter, EstimateCounter, TiktokenCounter, estimate_tokens, count_message_tokens
[[gnu::cold]] void register_chat_window(nanobind::module_& m);  // ChatWindow
[[gnu::cold]] void register_abstract_bases(
    nanobind::module_& m);  // Tool, LocalModel, ..., ImageModel, StructuredResponse

}  // namespace travik::python::types

// The chat-model classes of python/providers/.
namespace travik::python::providers {

[[gnu::cold]] void register_provider_options(
    nanobind::module_& m);  // ProviderOptions, FalLlmEndpointKind, FalOptions, ...
[[gnu::cold]] void register_completion_options(nanobind::module_& m);  // CompletionOptions
[[gnu::cold]] void register_completion_stream(nanobind::module_& m);   // CompletionStream
[[gnu::cold]] void register_completion_model(nanobind::module_& m);    // CompletionModel and its factories
[[gnu::cold]] void register_blocking_models(nanobind::module_& m);     // BlockingCompletionModel
[[gnu::cold]] void register_model_info(nanobind::module_& m);          // ModelInfo
[[gnu::cold]] void register_remote_providers(
    nanobind::module_& m);  // provider classes, OpenAiCompatConfig, EmbeddingModel, ...
[[gnu::cold]] void register_provider_info(
    nanobind::module_& m);  // ProviderId, *Capabilities, ProviderConfig, ProviderInfo
[[gnu::cold]] void register_http_classes(nanobind::module_& m);  // HttpClientConfig, HttpClient

}  // namespace travik::python::providers

// The media-job classes of python/compute/ (the records are declared in python/types/compute_records.h).
namespace travik::python::compute {

[[gnu::cold]] void register_transcription(nanobind::module_& m);  // Transcription
[[gnu::cold]] void register_job_classes(nanobind::module_& m);    // JobStatus, ComputeRequest, JobHandle
[[gnu::cold]] void register_request_classes(
    nanobind::module_& m);  // ImageRequest, UpscaleRequest, ... VoiceCloneRequest
[[gnu::cold]] void register_result_classes(nanobind::module_& m);  // TranscriptionSegment, the results, VoiceHandle
[[gnu::cold]] void register_fal_provider(nanobind::module_& m);    // FalEmbeddingModel, FalProvider
[[gnu::cold]] void register_compute_facade(nanobind::module_& m);  // Compute

}  // namespace travik::python::compute

// The local engines of python/local/.
namespace travik::python::local {

[[gnu::cold]] void register_local_options(
    nanobind::module_& m);  // Device, Quantization, MistralRsOptions, LlamaCppOptions, ...
[[gnu::cold]] void register_llamacpp(nanobind::module_& m);            // LlamaCppProvider and its records
[[gnu::cold]] void register_candle_llm(nanobind::module_& m);          // CandleLlmProvider, CandleInferenceResult
[[gnu::cold]] void register_mistralrs_provider(nanobind::module_& m);  // MistralRsProvider
[[gnu::cold]] void register_inference_records(
    nanobind::module_& m);  // InferenceUsage, InferenceToolCall, InferenceResult, ...
[[gnu::cold]] void register_chat_inputs(nanobind::module_& m);    // ChatRole, InferenceImageSource, InferenceImage, ...
[[gnu::cold]] void register_local_streams(nanobind::module_& m);  // InferenceChunkStream

}  // namespace travik::python::local

// The model decorators of python/decorators/ (after CompletionModel: they add its with_* builders).
namespace travik::python::decorators {

[[gnu::cold]] void register_configs(nanobind::module_& m);           // RetryConfig, CacheConfig, CacheStrategy
[[gnu::cold]] void register_decorator_models(nanobind::module_& m);  // with_* builders, RetryCompletionModel, ...
[[gnu::cold]] void register_middleware(nanobind::module_& m);   // Middleware, RetryMiddleware, CacheMiddleware, stack
[[gnu::cold]] void register_retry_stack(nanobind::module_& m);  // RetryStack, RetryHttpClient
[[gnu::cold]] void register_retry_embedding_model(nanobind::module_& m);  // RetryEmbeddingModel
[[gnu::cold]] void register_usage_recording(
    nanobind::module_& m);  // UsageEmitter, NoopUsageEmitter, UsageRecording*Model

}  // namespace travik::python::decorators

// Python-implemented providers and provider defaults of python/custom/.
namespace travik::python::custom {

[[gnu::cold]] void register_provider_defaults(nanobind::module_& m);  // BaseProviderDefaults and the eleven role bags
[[gnu::cold]] void register_base_provider(nanobind::module_& m);      // BaseProvider
[[gnu::cold]] void register_custom_provider(nanobind::module_& m);    // CustomProvider, CompletionModel.custom
[[gnu::cold]] void register_capability_providers(
    nanobind::module_& m);  // TTSProvider, MusicProvider, ... VoiceProvider

}  // namespace travik::python::custom

// The checkpoint classes of python/persist/.
namespace travik::python::persist {

[[gnu::cold]] void register_checkpoint_records(nanobind::module_& m);  // WorkflowCheckpoint, PersistedEvent
[[gnu::cold]] void register_checkpoint_stores(
    nanobind::module_& m);  // CheckpointStore, RedbCheckpointStore, ValkeyCheckpointStore

}  // namespace travik::python::persist

// The model manager and model cache classes of python/models/.
namespace travik::python::models {

[[gnu::cold]] void register_model_manager_family(nanobind::module_& m);  // ModelManager, ModelStatus
[[gnu::cold]] void register_model_cache_family(nanobind::module_& m);    // ModelCache, ProgressCallback

}  // namespace travik::python::models

// The memory classes and functions of python/memory/.
namespace travik::python::memory {

[[gnu::cold]] void register_memory_records(nanobind::module_& m);        // StoredEntry, MemoryResult, MemoryEntry
[[gnu::cold]] void register_similarity_functions(nanobind::module_& m);  // simhash_to_hex, ..., compute_*_similarity
[[gnu::cold]] void register_backend_base(nanobind::module_& m);          // MemoryBackend
[[gnu::cold]] void register_backend_classes(
    nanobind::module_& m);  // InMemoryBackend, JsonlBackend, ..., RetryMemoryBackend
[[gnu::cold]] void register_memory_classes(nanobind::module_& m);  // Memory, MemoryStore

}  // namespace travik::python::memory

// The local engine classes of python/local/.
namespace travik::python::local {

[[gnu::cold]] void register_embed_options(
    nanobind::module_& m);  // EmbedOptions, FastEmbedOptions, TractOptions, CandleEmbedOptions
[[gnu::cold]] void register_onnx_models(nanobind::module_& m);  // TractResponse, TractEmbedModel, FastEmbedModel

[[gnu::cold]] void register_speech_options(nanobind::module_& m);     // WhisperModel, WhisperOptions, PiperOptions
[[gnu::cold]] void register_diffusion_options(nanobind::module_& m);  // DiffusionScheduler, DiffusionOptions
[[gnu::cold]] void register_shell_providers(
    nanobind::module_& m);  // WhisperCppProvider, PiperProvider, DiffusionProvider
// EmbeddingModel.local and Transcription.whispercpp, on those classes (after their families).
[[gnu::cold]] void register_engine_factories(nanobind::module_& m);
[[gnu::cold]] void register_candle_embed(nanobind::module_& m);  // CandleEmbedModel

}  // namespace travik::python::local

// The agent and batch classes of python/agent/.
namespace travik::python::agent {

[[gnu::cold]] void register_tool_def(nanobind::module_& m);       // ToolDef, finish_workflow_tool
[[gnu::cold]] void register_agent_classes(nanobind::module_& m);  // AgentResult, AgentConfig, AgentEvent
[[gnu::cold]] void register_agent_runs(nanobind::module_& m);     // run_agent, run_agent_with_callback
[[gnu::cold]] void register_batch(nanobind::module_& m);          // BatchConfig, BatchResult, complete_batch

}  // namespace travik::python::agent

// The prompt classes of python/prompts/.
namespace travik::python::prompts {

[[gnu::cold]] void register_prompt_templates(nanobind::module_& m);  // TemplateRole, PromptTemplate
[[gnu::cold]] void register_prompt_registry(nanobind::module_& m);   // PromptRegistry, PromptFile

}  // namespace travik::python::prompts

// The telemetry classes and functions of python/telemetry/.
namespace travik::python::telemetry {

[[gnu::cold]] void register_history(
    nanobind::module_& m);  // WorkflowHistory, HistoryEvent, HistoryEventKind, PauseReason
[[gnu::cold]] void register_exporters(nanobind::module_& m);  // LangfuseConfig, OtlpConfig, init_*, wrap_with_tracing

}  // namespace travik::python::telemetry

// The workflow classes of python/workflow/: records and registries first, then the run path.
namespace travik::python::workflow {

[[gnu::cold]] void register_session_registry(
    nanobind::module_& m);  // SessionRefRegistry, RegistryKey, RemoteRefDescriptor, ...
[[gnu::cold]] void register_state_value(nanobind::module_& m);  // StateValue, BytesWrapper
[[gnu::cold]] void register_step_registry_facade(
    nanobind::module_& m);  // StepDeserializerRegistry, lookup/register_step_builder
[[gnu::cold]] void register_peer_records(
    nanobind::module_& m);  // PeerClient, RemoteWorkflowRequest, RemoteWorkflowResponse
[[gnu::cold]] void register_usage_events(
    nanobind::module_& m);  // Modality, UsageEvent, ProgressKind, ProgressEvent, ...
[[gnu::cold]] void register_travik_state(nanobind::module_& m);  // TravikState, CallbackFieldStore
[[gnu::cold]] void register_current_session(
    nanobind::module_& m);  // _SessionRegistryHandle; the current-registry locator

// The Python workflow API: workflows, steps, context, handler, events and results.
[[gnu::cold]] void register_events(nanobind::module_& m);           // Event, StartEvent, StopEvent
[[gnu::cold]] void register_context(nanobind::module_& m);          // Context, StateNamespace, SessionNamespace
[[gnu::cold]] void register_step_decorator(nanobind::module_& m);   // step, _StepWrapper
[[gnu::cold]] void register_workflow_class(nanobind::module_& m);   // Workflow, SessionPausePolicy
[[gnu::cold]] void register_handler(nanobind::module_& m);          // WorkflowHandler, _EventStream
[[gnu::cold]] void register_workflow_result(nanobind::module_& m);  // WorkflowResult
// WorkflowBuilder, and Workflow.builder on the class registered above.
[[gnu::cold]] void register_workflow_builder(nanobind::module_& m);
[[gnu::cold]] void register_sub_workflow_steps(nanobind::module_& m);  // SubWorkflowStep, ParallelSubWorkflowsStep

[[gnu::cold]] void register_dynamic_event(nanobind::module_& m);   // DynamicEvent
[[gnu::cold]] void register_event_envelope(nanobind::module_& m);  // EventEnvelope
[[gnu::cold]] void register_input_events(nanobind::module_& m);    // InputRequestEvent, InputResponseEvent
[[gnu::cold]] void register_event_deserializers(
    nanobind::module_& m);  // register_event_deserializer, try_deserialize_event, ...
[[gnu::cold]] void register_workflow_snapshot(nanobind::module_& m);    // WorkflowSnapshot
[[gnu::cold]] void register_step_output(nanobind::module_& m);          // StepOutput, StepRegistration
[[gnu::cold]] void register_session_ref_pickler(nanobind::module_& m);  // pickling of live session refs in snapshots

}  // namespace travik::python::workflow

// Content stores, kinds, handles and byte streams (content/).
namespace travik::python::content {

[[gnu::cold]] void register_content(nanobind::module_& m);  // ContentKind, ContentHandle, ContentStore, AsyncByteIter

}  // namespace travik::python::content

// Pipelines of workflows (pipeline/): stages, builder, pipeline, handler, events and run records.
namespace travik::python::pipeline {

[[gnu::cold]] void register_pipelines(nanobind::module_& m);

}  // namespace travik::python::pipeline

// The peer classes and functions of python/peer/.
namespace travik::python::peer {

[[gnu::cold]] void register_peer_wire_classes(
    nanobind::module_& m);                                      // SubWorkflowRequest, ..., PeerRemoteRefDescriptor
[[gnu::cold]] void register_peer_server(nanobind::module_& m);  // TravikPeerServer, load_server_tls, load_client_tls
[[gnu::cold]] void register_peer_grpc_client(nanobind::module_& m);  // TravikPeerClient, resolve_peer_token
[[gnu::cold]] void register_peer_http_client(nanobind::module_& m);  // HttpPeerClient

}  // namespace travik::python::peer
