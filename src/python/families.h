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
void register_chat_window(nanobind::module_& m);  // ChatWindow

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

}  // namespace travik::python::providers

// The model decorators of python/decorators/ (after CompletionModel: they add its with_* builders).
namespace travik::python::decorators {

void register_configs(nanobind::module_& m);           // RetryConfig, CacheConfig, CacheStrategy
void register_decorator_models(nanobind::module_& m);  // with_* builders, RetryCompletionModel, ...
void register_middleware(nanobind::module_& m);        // Middleware, RetryMiddleware, CacheMiddleware, stack
void register_retry_stack(nanobind::module_& m);       // RetryStack, RetryHttpClient

}  // namespace travik::python::decorators

// Python-implemented providers and provider defaults of python/custom/.
namespace travik::python::custom {

void register_provider_defaults(nanobind::module_& m);  // BaseProviderDefaults and the eleven role bags
void register_base_provider(nanobind::module_& m);      // BaseProvider
void register_custom_provider(nanobind::module_& m);    // CustomProvider, CompletionModel.custom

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

// Content stores, kinds, handles and byte streams (content/).
namespace travik::python::content {

void register_content(nanobind::module_& m);  // ContentKind, ContentHandle, ContentStore, AsyncByteIter

}  // namespace travik::python::content
