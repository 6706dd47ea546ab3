#pragma once
// One registration function per Python family; the module body calls them in family order.
// Each defines its classes and functions on the module; the body then orders `__all__`.

#include <nanobind/nanobind.h>

namespace travik::python {

void register_constants(nanobind::module_& m);
void register_step_registry(nanobind::module_& m);
void register_provider_functions(nanobind::module_& m);
void register_pricing_family(nanobind::module_& m);

}  // namespace travik::python

// The record classes of python/types/.
namespace travik::python::types {

void register_messages(nanobind::module_& m);            // Role, ChatMessage
void register_content(nanobind::module_& m);             // ImageSource, media contents, ContentPart, MessageContent
void register_tools(nanobind::module_& m);               // ToolDefinition, ToolCall, ToolOutput, LlmPayload
void register_typed_tool(nanobind::module_& m);          // TypedTool, typed_tool_simple
void register_usage(nanobind::module_& m);               // TokenUsage, RequestTiming
void register_finish_reason(nanobind::module_& m);       // FinishReason, ResponseFormat
void register_artifacts(nanobind::module_& m);           // ReasoningTrace, Citation, Artifact, extract_inline_artifacts
void register_media(nanobind::module_& m);               // MediaType, MediaOutput, Generated*
void register_completion(nanobind::module_& m);          // CompletionResponse
void register_completion_request(nanobind::module_& m);  // CompletionRequest
void register_stream(nanobind::module_& m);              // StreamChunk, StreamChunkEvent, StreamCompleteEvent
void register_tokens(
    nanobind::module_& m);  // TokenCounter, EstimateCounter, TiktokenCounter, estimate_tokens, count_message_tokens
void register_chat_window(nanobind::module_& m);     // ChatWindow
void register_abstract_bases(nanobind::module_& m);  // Tool, LocalModel, ..., ImageModel, StructuredResponse

}  // namespace travik::python::types

// The chat-model classes of python/providers/.
namespace travik::python::providers {

void register_provider_options(nanobind::module_& m);    // ProviderOptions, FalLlmEndpointKind, FalOptions, ...
void register_completion_options(nanobind::module_& m);  // CompletionOptions
void register_completion_stream(nanobind::module_& m);   // CompletionStream
void register_completion_model(nanobind::module_& m);    // CompletionModel and its factories
void register_blocking_models(nanobind::module_& m);     // BlockingCompletionModel
void register_model_info(nanobind::module_& m);          // ModelInfo
void register_remote_providers(nanobind::module_& m);    // provider classes, OpenAiCompatConfig, EmbeddingModel, ...
void register_provider_info(nanobind::module_& m);       // ProviderId, *Capabilities, ProviderConfig, ProviderInfo
void register_http_classes(nanobind::module_& m);        // HttpClientConfig, HttpClient

}  // namespace travik::python::providers

// The media-job classes of python/compute/ (the records are declared in python/compute/records.h).
namespace travik::python::compute {

void register_transcription(nanobind::module_& m);    // Transcription
void register_job_classes(nanobind::module_& m);      // JobStatus, ComputeRequest, JobHandle
void register_request_classes(nanobind::module_& m);  // ImageRequest, UpscaleRequest, ... VoiceCloneRequest
void register_result_classes(nanobind::module_& m);   // TranscriptionSegment, the results, VoiceHandle

}  // namespace travik::python::compute

// The local engines of python/local/.
namespace travik::python::local {

void register_local_options(nanobind::module_& m);       // Device, Quantization, MistralRsOptions, LlamaCppOptions, ...
void register_llamacpp(nanobind::module_& m);            // LlamaCppProvider and its records
void register_candle_llm(nanobind::module_& m);          // CandleLlmProvider, CandleInferenceResult
void register_mistralrs_provider(nanobind::module_& m);  // MistralRsProvider
void register_inference_records(nanobind::module_& m);   // InferenceUsage, InferenceToolCall, InferenceResult, ...
void register_chat_inputs(nanobind::module_& m);         // ChatRole, InferenceImageSource, InferenceImage, ...
void register_local_streams(nanobind::module_& m);       // InferenceChunkStream

}  // namespace travik::python::local

// The model decorators of python/decorators/ (after CompletionModel: they add its with_* builders).
namespace travik::python::decorators {

void register_configs(nanobind::module_& m);                // RetryConfig, CacheConfig, CacheStrategy
void register_decorator_models(nanobind::module_& m);       // with_* builders, RetryCompletionModel, ...
void register_middleware(nanobind::module_& m);             // Middleware, RetryMiddleware, CacheMiddleware, stack
void register_retry_stack(nanobind::module_& m);            // RetryStack, RetryHttpClient
void register_retry_embedding_model(nanobind::module_& m);  // RetryEmbeddingModel
void register_usage_recording(nanobind::module_& m);        // UsageEmitter, NoopUsageEmitter, UsageRecording*Model

}  // namespace travik::python::decorators

// Python-implemented providers and provider defaults of python/custom/.
namespace travik::python::custom {

void register_provider_defaults(nanobind::module_& m);     // BaseProviderDefaults and the eleven role bags
void register_base_provider(nanobind::module_& m);         // BaseProvider
void register_custom_provider(nanobind::module_& m);       // CustomProvider, CompletionModel.custom
void register_capability_providers(nanobind::module_& m);  // TTSProvider, MusicProvider, ... VoiceProvider

}  // namespace travik::python::custom

// The checkpoint classes of python/persist/.
namespace travik::python::persist {

void register_checkpoint_records(nanobind::module_& m);  // WorkflowCheckpoint, PersistedEvent
void register_checkpoint_stores(nanobind::module_& m);   // CheckpointStore, RedbCheckpointStore, ValkeyCheckpointStore

}  // namespace travik::python::persist

// The model manager and model cache classes of python/models/.
namespace travik::python::models {

void register_model_manager_family(nanobind::module_& m);  // ModelManager, ModelStatus
void register_model_cache_family(nanobind::module_& m);    // ModelCache, ProgressCallback

}  // namespace travik::python::models

// The memory classes and functions of python/memory/.
namespace travik::python::memory {

void register_memory_records(nanobind::module_& m);        // StoredEntry, MemoryResult, MemoryEntry
void register_similarity_functions(nanobind::module_& m);  // simhash_to_hex, ..., compute_*_similarity
void register_backend_base(nanobind::module_& m);          // MemoryBackend
void register_backend_classes(nanobind::module_& m);       // InMemoryBackend, JsonlBackend, ..., RetryMemoryBackend
void register_memory_classes(nanobind::module_& m);        // Memory, MemoryStore

}  // namespace travik::python::memory

// The local engine classes of python/local/.
namespace travik::python::local {

void register_embed_options(nanobind::module_& m);  // EmbedOptions, FastEmbedOptions, TractOptions, CandleEmbedOptions
void register_onnx_models(nanobind::module_& m);    // TractResponse, TractEmbedModel, FastEmbedModel

void register_speech_options(nanobind::module_& m);     // WhisperModel, WhisperOptions, PiperOptions
void register_diffusion_options(nanobind::module_& m);  // DiffusionScheduler, DiffusionOptions
void register_shell_providers(nanobind::module_& m);    // WhisperCppProvider, PiperProvider, DiffusionProvider
void register_candle_embed(nanobind::module_& m);       // CandleEmbedModel

}  // namespace travik::python::local

// The agent and batch classes of python/agent/.
namespace travik::python::agent {

void register_tool_def(nanobind::module_& m);       // ToolDef, finish_workflow_tool
void register_agent_classes(nanobind::module_& m);  // AgentResult, AgentConfig, AgentEvent
void register_agent_runs(nanobind::module_& m);     // run_agent, run_agent_with_callback
void register_batch(nanobind::module_& m);          // BatchConfig, BatchResult, complete_batch

}  // namespace travik::python::agent

// The prompt classes of python/prompts/.
namespace travik::python::prompts {

void register_prompt_templates(nanobind::module_& m);  // TemplateRole, PromptTemplate
void register_prompt_registry(nanobind::module_& m);   // PromptRegistry, PromptFile

}  // namespace travik::python::prompts

// The telemetry classes and functions of python/telemetry/.
namespace travik::python::telemetry {

void register_history(nanobind::module_& m);    // WorkflowHistory, HistoryEvent, HistoryEventKind, PauseReason
void register_exporters(nanobind::module_& m);  // LangfuseConfig, OtlpConfig, init_*, wrap_with_tracing

}  // namespace travik::python::telemetry

// The workflow classes of python/workflow/: records and registries first, then the run path.
namespace travik::python::workflow {

void register_session_registry(nanobind::module_& m);      // SessionRefRegistry, RegistryKey, RemoteRefDescriptor, ...
void register_state_value(nanobind::module_& m);           // StateValue, BytesWrapper
void register_step_registry_facade(nanobind::module_& m);  // StepDeserializerRegistry, lookup/register_step_builder
void register_peer_records(nanobind::module_& m);          // PeerClient, RemoteWorkflowRequest, RemoteWorkflowResponse
void register_usage_events(nanobind::module_& m);          // Modality, UsageEvent, ProgressKind, ProgressEvent, ...
void register_travik_state(nanobind::module_& m);          // TravikState, CallbackFieldStore
void register_current_session(nanobind::module_& m);       // _SessionRegistryHandle; the current-registry locator

// The Python workflow API: workflows, steps, context, handler, events and results.
void register_events(nanobind::module_& m);           // Event, StartEvent, StopEvent
void register_context(nanobind::module_& m);          // Context, StateNamespace, SessionNamespace
void register_step_decorator(nanobind::module_& m);   // step, _StepWrapper
void register_workflow_class(nanobind::module_& m);   // Workflow, SessionPausePolicy
void register_handler(nanobind::module_& m);          // WorkflowHandler, _EventStream
void register_workflow_result(nanobind::module_& m);  // WorkflowResult
// WorkflowBuilder, and Workflow.builder on the class registered above.
void register_workflow_builder(nanobind::module_& m);
void register_sub_workflow_steps(nanobind::module_& m);  // SubWorkflowStep, ParallelSubWorkflowsStep

void register_dynamic_event(nanobind::module_& m);        // DynamicEvent
void register_event_envelope(nanobind::module_& m);       // EventEnvelope
void register_input_events(nanobind::module_& m);         // InputRequestEvent, InputResponseEvent
void register_event_deserializers(nanobind::module_& m);  // register_event_deserializer, try_deserialize_event, ...
void register_workflow_snapshot(nanobind::module_& m);    // WorkflowSnapshot
void register_step_output(nanobind::module_& m);          // StepOutput, StepRegistration
void register_session_ref_pickler(nanobind::module_& m);  // pickling of live session refs in snapshots

}  // namespace travik::python::workflow

// Content stores, kinds, handles and byte streams (content/).
namespace travik::python::content {

void register_content(nanobind::module_& m);  // ContentKind, ContentHandle, ContentStore, AsyncByteIter

}  // namespace travik::python::content

// Pipelines of workflows (pipeline/): stages, builder, pipeline, handler, events and run records.
namespace travik::python::pipeline {

void register_pipelines(nanobind::module_& m);

}  // namespace travik::python::pipeline

// The peer classes and functions of python/peer/.
namespace travik::python::peer {

void register_peer_wire_classes(nanobind::module_& m);  // SubWorkflowRequest, ..., PeerRemoteRefDescriptor
void register_peer_server(nanobind::module_& m);        // TravikPeerServer, load_server_tls, load_client_tls
void register_peer_grpc_client(nanobind::module_& m);   // TravikPeerClient, resolve_peer_token
void register_peer_http_client(nanobind::module_& m);   // HttpPeerClient

}  // namespace travik::python::peer
