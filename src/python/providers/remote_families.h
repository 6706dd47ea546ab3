#pragma once
// The registration steps of the remote provider classes, their configuration and embedding classes, run in
// this order by register_remote_providers (remote_providers.cpp).

#include <nanobind/nanobind.h>

namespace travik::python::providers {

void register_http_client_handle(nanobind::module_& m);        // HttpClientHandle
void register_openai_compat_config(nanobind::module_& m);      // AuthMethod, OpenAiCompatConfig
void register_api_protocol(nanobind::module_& m);              // ApiProtocol
void register_embedding_model(nanobind::module_& m);           // EmbeddingResponse, EmbeddingModel
void register_embedding_classes(nanobind::module_& m);         // OpenAiEmbeddingModel, OpenAiCompatEmbeddingModel
void register_remote_chat_classes(nanobind::module_& m);       // AnthropicProvider ... OpenAiCompatProvider
void register_speech_records(nanobind::module_& m);            // SpeechRequest, AudioResult
void register_openai_provider_class(nanobind::module_& m);     // OpenAiProvider
void register_blocking_embedding_model(nanobind::module_& m);  // BlockingEmbeddingModel

}  // namespace travik::python::providers
