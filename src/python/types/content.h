#pragma once
// The Python objects of message content (media sources, the four media contents, content parts and message
// content), and the conversions other families use to move them across the boundary. Each object holds its
// record by value; every conversion copies. Interpreter lock held throughout; failures raise
// (nb::python_error) unless a Result is returned.

#include <nanobind/nanobind.h>

#include <vector>

#include "base/json/error.h"
#include "base/result.h"
#include "llm/chat_message.h"
#include "llm/content_part.h"
#include "llm/media_source.h"
#include "python/bridge/py_of.h"

namespace travik::python::types {

struct PyMessageContent {
  llm::MessageContent record;
};
struct PyContentPart {
  llm::ContentPart record;
};
struct PyImageSource {
  llm::ImageSource record;
};
struct PyImageContent {
  llm::ImageContent record;
};
struct PyAudioContent {
  llm::AudioContent record;
};
struct PyVideoContent {
  llm::VideoContent record;
};
struct PyFileContent {
  llm::FileContent record;
};

// A `parts` argument: any sequence but a str, of ContentPart objects; copies in order.
std::vector<llm::ContentPart> parts_from_py(nanobind::handle sequence, const char* argument);

// Plain-data forms handed to user code (the custom-provider bridge, stream-chunk dicts): keys in declaration
// order, absent optional values left out. Fail as a whole (nothing returned) when a source cannot be written.
Result<nanobind::list, json::JsonError> content_parts_to_py_dicts(const std::vector<llm::ContentPart>& parts);
Result<nanobind::dict, json::JsonError> image_source_to_py_dict(const llm::ImageSource& source);

}  // namespace travik::python::types

namespace travik::python::bridge {

template <>
struct PyOf<llm::MessageContent> {
  using type = types::PyMessageContent;
};
template <>
struct PyOf<llm::ContentPart> {
  using type = types::PyContentPart;
};
template <>
struct PyOf<llm::ImageSource> {
  using type = types::PyImageSource;
};
template <>
struct PyOf<llm::ImageContent> {
  using type = types::PyImageContent;
};
template <>
struct PyOf<llm::AudioContent> {
  using type = types::PyAudioContent;
};
template <>
struct PyOf<llm::VideoContent> {
  using type = types::PyVideoContent;
};
template <>
struct PyOf<llm::FileContent> {
  using type = types::PyFileContent;
};

}  // namespace travik::python::bridge
