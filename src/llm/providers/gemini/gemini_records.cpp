/*
 * Ties the JSON keys of a Gemini answer to struct members and offers two ways to read the answer.
 * Reading starts from the table of GeminiResponse and goes down through the member types, each
 * nested record bringing its own table. Both readers share these tables and differ only in whether
 * UTF-8 is checked. A table is a function-local static: it is built once on first use, even with
 * several threads, and the returned reference stays good afterwards.
 */
#include "llm/providers/gemini/gemini_records.h"

#include "base/json/record.h"
#include "base/json/valid_text.h"

namespace travik::llm::providers::gemini {

using json::field;
using json::kDefault;

// `name` is a plain member without kDefault, so a call without a name fails the whole read. `args`
// may be left out.
const json::RecordSpec& GeminiFunctionCall::json_spec() {
  static const json::RecordSpec spec("struct GeminiFunctionCall", {
                                                                      field<&GeminiFunctionCall::name>("name"),
                                                                      field<&GeminiFunctionCall::args>("args"),
                                                                  });
  return spec;
}

const json::RecordSpec& GeminiPart::json_spec() {
  // Without kDefault on `thought`, an ordinary part such as {"text": "hi"} would fail for the
  // missing key; with it, `thought` stays false. A part holding only unlisted keys still reads, as
  // a record with nothing set, and keeps its place in the list.
  static const json::RecordSpec spec("struct GeminiPart", {
                                                              field<&GeminiPart::text>("text"),
                                                              field<&GeminiPart::function_call>("functionCall"),
                                                              field<&GeminiPart::thought>("thought", kDefault),
                                                              field<&GeminiPart::thought_signature>("thoughtSignature"),
                                                          });
  return spec;
}

const json::RecordSpec& GeminiContent::json_spec() {
  // Missing `parts` and an empty list both read without error, and both lead to no text and no
  // tool calls later.
  static const json::RecordSpec spec("struct GeminiContent", {
                                                                 field<&GeminiContent::parts>("parts"),
                                                                 field<&GeminiContent::role>("role"),
                                                             });
  return spec;
}

const json::RecordSpec& GroundingWeb::json_spec() {
  // A web source without `uri` is an error for the whole answer, so a citation made from this
  // record has had its link sent. The title may be absent.
  static const json::RecordSpec spec("struct GroundingWeb", {
                                                                field<&GroundingWeb::uri>("uri"),
                                                                field<&GroundingWeb::title>("title"),
                                                            });
  return spec;
}

const json::RecordSpec& GroundingChunk::json_spec() {
  // A chunk that names some other kind of source reads with `web` absent and is passed over when
  // citations are made.
  static const json::RecordSpec spec("struct GroundingChunk", {
                                                                  field<&GroundingChunk::web>("web"),
                                                              });
  return spec;
}

const json::RecordSpec& GroundingMetadata::json_spec() {
  // Both lists are plain vectors, so kDefault is what turns a missing key into an empty list.
  static const json::RecordSpec spec("struct GroundingMetadata",
                                     {
                                         field<&GroundingMetadata::web_search_queries>("webSearchQueries", kDefault),
                                         field<&GroundingMetadata::grounding_chunks>("groundingChunks", kDefault),
                                     });
  return spec;
}

const json::RecordSpec& GeminiCandidate::json_spec() {
  // All three members are optional because a candidate can end without content: {"finishReason":
  // "SAFETY"} reads well and gives an answer with a finish reason and no text.
  static const json::RecordSpec spec("struct GeminiCandidate",
                                     {
                                         field<&GeminiCandidate::content>("content"),
                                         field<&GeminiCandidate::finish_reason>("finishReason"),
                                         field<&GeminiCandidate::grounding_metadata>("groundingMetadata"),
                                     });
  return spec;
}

const json::RecordSpec& GeminiUsageMetadata::json_spec() {
  // The counts stay optional here so that an absent one differs from a sent 0; the 0 is filled in
  // later. A count of 4294967296 fails the read and does not wrap round.
  static const json::RecordSpec spec("struct GeminiUsageMetadata",
                                     {
                                         field<&GeminiUsageMetadata::prompt_token_count>("promptTokenCount"),
                                         field<&GeminiUsageMetadata::candidates_token_count>("candidatesTokenCount"),
                                         field<&GeminiUsageMetadata::total_token_count>("totalTokenCount"),
                                     });
  return spec;
}

const json::RecordSpec& GeminiResponse::json_spec() {
  // `candidates` is optional so that its absence is not a reading error. A completion then reports
  // it in its own words, while a streamed event with only "usageMetadata" simply yields no chunk.
  static const json::RecordSpec spec("struct GeminiResponse",
                                     {
                                         field<&GeminiResponse::candidates>("candidates"),
                                         field<&GeminiResponse::usage_metadata>("usageMetadata"),
                                         field<&GeminiResponse::model_version>("modelVersion"),
                                     });
  return spec;
}

// The text reader already refuses a string that is not valid UTF-8, so a body's bytes read as its text.
Result<GeminiResponse, json::JsonError> read_response_bytes(std::string_view body) {
  return json::from_json_text<GeminiResponse>(body);
}

// Meant for text that has already been decoded. Raw body bytes belong in read_response_bytes,
// which does the UTF-8 check this one leaves out.
Result<GeminiResponse, json::JsonError> read_response_text(std::string_view text) {
  return json::from_valid_utf8_text<GeminiResponse>(text);
}

}  // namespace travik::llm::providers::gemini
