// Dict forms of requests and stream chunks, written from the records' field lists.
#include "python/types/completion_dicts.h"

#include "base/json/record.h"
#include "python/convert/py_encoder.h"
#include "python/convert/utf8_str.h"
#include "python/bridge/errors.h"
#include "python/bridge/py_text.h"

namespace nb = nanobind;

namespace travik::python::types {
namespace {

// Provider data written straight to Python with plain JSON values.
template <class Write>
nb::object plain_py(Write&& write) {
  convert::PyEncoder e({.plain_values = true});
  write(e);
  // A failed write leaves its error in the encoder, so it is tested before take() hands over the
  // result.
  if (e.error()) bridge::raise_value_error(e.error()->display());  // no chunk field can fail to write
  return e.take();
}

}  // namespace

// The order here is the key order in a stream chunk's citations; the response's dict-style access
// sorts the keys instead. A citation with only a url and a title gives url, title, metadata here
// and metadata, title, url there.
const json::RecordSpec& citation_dict_spec() {
  using json::field;
  using json::kSkipNone;
  using C = llm::Citation;
  // Built on the first call and kept for the life of the process, so callers may hold the returned
  // reference.
  static const json::RecordSpec spec("struct Citation", {
                                                            field<&C::url>("url"),
                                                            field<&C::title>("title", kSkipNone),
                                                            field<&C::snippet>("snippet", kSkipNone),
                                                            field<&C::start>("start", kSkipNone),
                                                            field<&C::end>("end", kSkipNone),
                                                            field<&C::document_id>("document_id", kSkipNone),
                                                            field<&C::metadata>("metadata"),
                                                        });
  return spec;
}

// A JsonError comes back in the Result, whereas stream_chunk_to_py_dict raises its encoder errors
// as ValueError.
Result<nb::object, json::JsonError> completion_request_to_py_dict(const llm::CompletionRequest& request) {
  return convert::record_to_py(request);
}

// The dict is passed by value, but that copies only the reference: the key is set in the caller's
// own dict.
void serialize_modalities(nb::dict dict, const std::optional<std::vector<std::string>>& modalities) {
  if (!modalities) {
    dict["modalities"] = nb::none();
    return;
  }
  nb::list texts;
  for (const std::string& modality : *modalities) texts.append(bridge::py_str(modality));
  dict["modalities"] = texts;
}

nb::dict stream_chunk_to_py_dict(const llm::StreamChunk& chunk) {
  // Keys made once; lists empty in nearly every chunk are made without an encoder, texts without the decoder.
  static PyObject* const delta_key = PyUnicode_InternFromString("delta");
  // These references are never released, so the key strings outlive every chunk and are shared by
  // all the dicts made here.
  static PyObject* const tool_calls_key = PyUnicode_InternFromString("tool_calls");
  static PyObject* const finish_reason_key = PyUnicode_InternFromString("finish_reason");
  static PyObject* const reasoning_delta_key = PyUnicode_InternFromString("reasoning_delta");
  static PyObject* const citations_key = PyUnicode_InternFromString("citations");
  static PyObject* const artifacts_key = PyUnicode_InternFromString("artifacts");
  nb::dict out;
  // An invalid handle means that the call producing the value failed and left a Python error
  // pending, which python_error picks up. The test must come first, since PyDict_SetItem may not
  // be given a null value. The dict takes its own reference, so temporaries can be passed.
  auto set = [&](PyObject* key, nb::handle value) {
    if (!value.is_valid() || PyDict_SetItem(out.ptr(), key, value.ptr()) != 0) throw nb::python_error();
  };
  // PyList_New returns a new reference, which steal adopts without adding another; a null result
  // is caught in set.
  auto empty_list = [] { return nb::steal(PyList_New(0)); };
  // The test is for presence, not for text: a delta that is set but empty still gets its key.
  if (chunk.delta) set(delta_key, convert::utf8_str(*chunk.delta));
  set(tool_calls_key, chunk.tool_calls.empty() ? empty_list() : plain_py([&](json::Encoder& e) {
        json::Codec<std::vector<llm::ToolCall>>::write(e, chunk.tool_calls);
      }));
  if (chunk.finish_reason) set(finish_reason_key, convert::utf8_str(*chunk.finish_reason));
  if (chunk.reasoning_delta) set(reasoning_delta_key, convert::utf8_str(*chunk.reasoning_delta));
  set(citations_key, chunk.citations.empty() ? empty_list() : plain_py([&](json::Encoder& e) {
        e.begin_array();
        // Written one by one with the dict spec, because the citation's own JSON form would also
        // write the absent optional fields.
        for (const llm::Citation& citation : chunk.citations) json::write_record(e, citation_dict_spec(), &citation);
        e.end_array();
      }));
  set(artifacts_key, chunk.artifacts.empty() ? empty_list() : plain_py([&](json::Encoder& e) {
        json::Codec<std::vector<llm::Artifact>>::write(e, chunk.artifacts);
      }));
  // A chunk holding only the delta "Hi" gives {"delta": "Hi", "tool_calls": [], "citations": [],
  // "artifacts": []}.
  return out;
}

}  // namespace travik::python::types
