// Python classes ReasoningTrace, Citation and Artifact, and the function extract_inline_artifacts.
#include "python/types/artifacts.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/debug_text.h"
#include "base/utf8_chars.h"
#include "llm/inline_artifacts.h"
#include "python/bridge/args.h"
#include "python/bridge/record_class.h"
#include "python/bridge/unlocked.h"
#include "python/convert/json_value.h"
#include "python/families.h"

namespace nb = nanobind;

namespace travik::python::types {
namespace {

// Exposes reasoning traces, citations and typed artifacts to Python, along with a scanner that
// finds artifacts in text. Traces and citations are flat records built from keyword arguments,
// while an artifact holds one of several variants and is built through a static method per
// variant. Arguments are checked and converted into C++ records on the way in, and getters convert
// the fields back on the way out. The artifact getters test which variant is held before reading
// it. The scanner works on its own copy of the text and may release the interpreter lock while it
// runs.
constexpr const char* kReasoningTraceDoc =
    "ReasoningTrace(*, text, signature=None, redacted=False, effort=None)\n--\n\n"
    "Chain-of-thought or extended-thinking trace from models that expose one (Anthropic extended\n"
    "thinking, DeepSeek R1, OpenAI o-series, xAI Grok, Gemini thoughts).\n\n"
    "Example:\n"
    "    if response.reasoning is not None:\n"
    "        print(response.reasoning.effort, response.reasoning.redacted)\n"
    "        print(response.reasoning.text)";

constexpr const char* kCitationDoc =
    "Citation(*, url, title=None, snippet=None, start=None, end=None, document_id=None, metadata=None)\n--\n\n"
    "A web or document citation backing a model statement (Perplexity, Gemini grounding, Anthropic\n"
    "web search, etc.).\n\n"
    "Example:\n"
    "    for citation in response.citations:\n"
    "        print(citation.url, citation.title, citation.snippet)";

// There is no signature line here, unlike in the two docs above, because no constructor is bound
// for Artifact; Python code goes through the static builders.
constexpr const char* kArtifactDoc =
    "A typed artifact extracted from or returned by a model.\n\n"
    "Models can return SVG images, code blocks, Markdown documents, Mermaid diagrams, HTML pages,\n"
    "LaTeX fragments, JSON values or provider-defined payloads inline as text. This class lifts them\n"
    "into typed values so callers can dispatch on them without re-parsing the answer.\n\n"
    "Discriminate with ``kind`` and read the variant's fields; fields not relevant to the variant\n"
    "return None.\n\n"
    "Example:\n"
    "    for artifact in response.artifacts:\n"
    "        if artifact.kind == \"svg\":\n"
    "            save_svg(artifact.content)\n"
    "        elif artifact.kind == \"code_block\":\n"
    "            print(artifact.language, artifact.content)";

constexpr const char* kExtractDoc =
    "Scan a string of model-generated text for inline artifacts.\n\n"
    "Detects fenced code blocks (including mermaid, markdown, HTML, LaTeX and SVG fences) and raw\n"
    "SVG elements, and returns the artifacts in source order: fenced blocks first, then SVG elements\n"
    "found outside them.\n\n"
    "Args:\n"
    "    content: the text to scan.\n\n"
    "Returns:\n"
    "    A new list of Artifact objects (empty when nothing is found).";

// Texts longer than this are scanned without the interpreter lock; shorter ones are not worth the hand-over.
constexpr std::size_t kUnlockedScanBytes = 64 * 1024;

// The caller decides what None stands for: Artifact.custom passes an empty object, so its metadata
// reads as a dict even when the argument is left out.
Json metadata_arg(nb::handle metadata, Json when_none) {
  if (metadata.is_none()) return when_none;
  return convert::py_to_json_with_refs(metadata);
}

void register_reasoning_trace(nb::module_& m) {
  using R = llm::ReasoningTrace;
  bridge::RecordClass<PyReasoningTrace> cls(m, "ReasoningTrace", kReasoningTraceDoc);
  // Member pointers and nb::arg entries are paired by position, so both lists must keep the same
  // order. text has no default and must be given; redacted starts as False and the other two as
  // None.
  cls.init<&R::text, &R::signature, &R::redacted, &R::effort>(
      nb::kw_only(), nb::arg("text").none(), nb::arg("signature").none() = nb::none(),
      nb::arg("redacted").none() = false, nb::arg("effort").none() = nb::none());
  cls.field<&R::text>("text", "Plain-text rendering of the reasoning content.")
      .cast_field<&R::signature>("signature", "Provider-specific signature/redaction handle (Anthropic), if any.")
      .cast_field<&R::redacted>("redacted", "Whether the trace was redacted by the provider.")
      .cast_field<&R::effort>(
          "effort",
          "Reasoning effort level, if the provider exposes one (such as \"low\", \"medium\", \"high\", \"max\").")
      .repr([](const R& t) {
        // The text is cut after 40 characters, not 40 bytes, so a multi-byte character is never
        // split and the repr stays valid UTF-8. The signature is left out of the output.
        return fmt::format("ReasoningTrace(text={}, redacted={}, effort={})",
                           debug_quoted(utf8_first_chars(t.text, 40)), debug_bool(t.redacted),
                           debug_optional(t.effort));
      });
}

void register_citation(nb::module_& m) {
  using C = llm::Citation;
  bridge::RecordClass<PyCitation> cls(m, "Citation", kCitationDoc);
  // Seven members pair with seven arguments by position. Swapping two members of the same type in
  // one list only would still compile and would store each value under the other's name.
  cls.init<&C::url, &C::title, &C::snippet, &C::start, &C::end, &C::document_id, &C::metadata>(
      nb::kw_only(), nb::arg("url").none(), nb::arg("title").none() = nb::none(),
      nb::arg("snippet").none() = nb::none(), nb::arg("start").none() = nb::none(), nb::arg("end").none() = nb::none(),
      nb::arg("document_id").none() = nb::none(), nb::arg("metadata").none() = nb::none());
  cls.field<&C::url>("url", "The cited URL.")
      .cast_field<&C::title>("title", "Optional title of the cited document.")
      .cast_field<&C::snippet>("snippet", "Optional excerpt from the cited document.")
      .cast_field<&C::start>("start", "Byte offset in the response text where this citation begins.")
      .cast_field<&C::end>("end", "Byte offset in the response text where this citation ends.")
      .cast_field<&C::document_id>("document_id", "Optional document identifier for retrieval-augmented citations.")
      .field<&C::metadata>("metadata", "Provider-specific extra fields, preserved as a dict.")
      .repr([](const C& c) {
        // Only the URL and title are shown; snippet, offsets, document id and metadata have to be
        // read through their getters.
        return fmt::format("Citation(url={}, title={})", debug_quoted(c.url), debug_optional(c.title));
      });
}

// The text member of one variant, None when the artifact holds another.
template <class Variant, class Member>
nb::object variant_text(const llm::Artifact& artifact, Member Variant::*member) {
  // The variant type is deduced from the member pointer, so a getter names only the field:
  // &llm::SvgArtifact::title makes this look for an SvgArtifact. std::get_if gives null for
  // another variant, which leads to None instead of an exception.
  if (const auto* variant = std::get_if<Variant>(&artifact.value())) return bridge::to_py(variant->*member);
  return nb::none();
}

void register_artifact(nb::module_& m) {
  using A = llm::Artifact;
  bridge::RecordClass<PyArtifact> cls(m, "Artifact", kArtifactDoc);
  cls.getter(
         "kind", [](const A& a) { return std::string(a.kind_name()); },
         "Discriminator string: \"svg\", \"code_block\", \"markdown\", \"mermaid\", \"html\", \"latex\",\n"
         "\"json\" or \"custom\".")
      .getter(
          "content",
          [](const A& a) -> nb::object {
            // json goes first because its content is a JSON value, not text. The dereference of
            // content_text() below has no check, so each variant that reaches it must have text; a
            // new variant without text needs its own branch here.
            if (const auto* json = std::get_if<llm::JsonArtifact>(&a.value())) return bridge::to_py(json->content);
            return bridge::py_str(*a.content_text());
          },
          "The artifact's primary payload.\n\n"
          "A string for every variant but json; for json the parsed Python value.")
      .getter(
          "title", [](const A& a) { return variant_text(a, &llm::SvgArtifact::title); },
          "Optional title of svg artifacts; None for the other kinds.")
      .getter(
          "language", [](const A& a) { return variant_text(a, &llm::CodeBlockArtifact::language); },
          "Language hint of code_block artifacts; None for the other kinds.")
      .getter(
          "filename", [](const A& a) { return variant_text(a, &llm::CodeBlockArtifact::filename); },
          "File-name hint of code_block artifacts; None for the other kinds.")
      .getter(
          "metadata",
          [](const A& a) -> nb::object {
            // Only custom artifacts carry metadata. The other kinds give a new empty dict instead
            // of the None used by the neighbouring getters, so callers can look up keys without
            // testing for None first.
            if (const auto* custom = std::get_if<llm::CustomArtifact>(&a.value())) {
              return bridge::to_py(custom->metadata);
            }
            return nb::dict();
          },
          "Provider-specific metadata of custom artifacts; an empty dict for the other kinds.")
      .getter(
          "custom_kind", [](const A& a) { return variant_text(a, &llm::CustomArtifact::name); },
          "Inner kind tag of custom artifacts (``kind`` itself reads \"custom\"); None for the other kinds.");

  cls.def_static(
      "svg",
      [](nb::handle content, nb::handle title) {
        // content is converted in a statement of its own because C++ leaves the order of
        // evaluating call arguments open. With both arguments wrong, the error about content is
        // therefore raised first, every time.
        std::string text = bridge::arg_str(content, "content");
        return PyArtifact{llm::Artifact::svg(std::move(text), bridge::arg_opt_str(title, "title"))};
      },
      nb::arg("content").none(), nb::arg("title").none() = nb::none(), nb::sig("def svg(content, title=None)"),
      "Build an SVG artifact.");
  cls.def_static(
      "code_block",
      [](nb::handle content, nb::handle language, nb::handle filename) {
        std::string text = bridge::arg_str(content, "content");
        auto lang = bridge::arg_opt_str(language, "language");
        auto file = bridge::arg_opt_str(filename, "filename");
        // The C++ builder takes the language before the text, the reverse of the Python signature.
        return PyArtifact{llm::Artifact::code_block(std::move(lang), std::move(text), std::move(file))};
      },
      nb::arg("content").none(), nb::arg("language").none() = nb::none(), nb::arg("filename").none() = nb::none(),
      nb::sig("def code_block(content, language=None, filename=None)"), "Build a code block artifact.");
  cls.def_static(
      "markdown",
      [](nb::handle content) { return PyArtifact{llm::Artifact::markdown(bridge::arg_str(content, "content"))}; },
      nb::arg("content").none(), nb::sig("def markdown(content)"), "Build a markdown artifact.");
  cls.def_static(
      "mermaid",
      [](nb::handle content) { return PyArtifact{llm::Artifact::mermaid(bridge::arg_str(content, "content"))}; },
      nb::arg("content").none(), nb::sig("def mermaid(content)"), "Build a mermaid diagram artifact.");
  cls.def_static(
      "html", [](nb::handle content) { return PyArtifact{llm::Artifact::html(bridge::arg_str(content, "content"))}; },
      nb::arg("content").none(), nb::sig("def html(content)"), "Build an HTML artifact.");
  cls.def_static(
      "latex", [](nb::handle content) { return PyArtifact{llm::Artifact::latex(bridge::arg_str(content, "content"))}; },
      nb::arg("content").none(), nb::sig("def latex(content)"), "Build a LaTeX artifact.");
  // content goes straight to the JSON converter with no text check and no special case for None,
  // so None is treated as a value here, not as a missing argument.
  cls.def_static(
      "json",
      [](nb::handle content) { return PyArtifact{llm::Artifact::json(convert::py_to_json_with_refs(content))}; },
      nb::arg("content").none(), nb::sig("def json(content)"), "Build a JSON artifact from a Python dict/list/value.");
  cls.def_static(
      "custom",
      [](nb::handle kind, nb::handle content, nb::handle metadata) {
        // The kind argument becomes the inner tag, not the discriminator: an artifact built with
        // Artifact.custom("chart", "...") reads "custom" from kind and "chart" from custom_kind.
        std::string name = bridge::arg_str(kind, "kind");
        std::string text = bridge::arg_str(content, "content");
        Json data = metadata_arg(metadata, Json::object());
        return PyArtifact{llm::Artifact::custom(std::move(name), std::move(text), std::move(data))};
      },
      nb::arg("kind").none(), nb::arg("content").none(), nb::arg("metadata").none() = nb::none(),
      nb::sig("def custom(kind, content, metadata=None)"), "Build a custom artifact with an inner kind tag.");
  // For custom artifacts this prints "custom" and not the inner tag, so two with different tags
  // look alike in a repr.
  cls.repr([](const A& a) { return fmt::format("Artifact(kind={})", debug_quoted(a.kind_name())); });

  m.def(
      "extract_inline_artifacts",
      [](nb::handle content) {
        // The copy is made while the lock is still held. The scan then touches no Python memory,
        // which is what allows the lock to be released below.
        std::string text = bridge::arg_str(content, "content");
        // Declared outside the branches so the result outlives the unlocked scope.
        std::vector<llm::Artifact> found;
        // The size counts bytes, not characters, and the limit itself stays locked: 65,536 bytes
        // are scanned under the lock, 65,537 without it. A text of 30,000 three-byte characters
        // comes to 90,000 bytes and is scanned unlocked.
        if (text.size() > kUnlockedScanBytes) {
          bridge::Unlocked unlocked;  // the text is our own copy
          found = llm::extract_inline_artifacts(text);
        } else {
          found = llm::extract_inline_artifacts(text);
        }
        // Building Python objects needs the interpreter lock, so this has to stay after the block
        // whose end takes the lock back.
        return bridge::to_py(found);
      },
      nb::arg("content").none(), nb::sig("def extract_inline_artifacts(content)"), kExtractDoc);
}

}  // namespace

// None of the three steps uses what another one registers, so they can run in any order. Artifact
// and the scanner are registered together because the scanner's results are returned as Artifact
// objects.
void register_artifacts(nb::module_& m) {
  register_reasoning_trace(m);
  register_citation(m);
  register_artifact(m);
}

}  // namespace travik::python::types
