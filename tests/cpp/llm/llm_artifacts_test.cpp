// Artifacts (JSON forms and inline extraction), reasoning traces and citations: reading tables with
// exact texts, written forms byte for byte, and the fence rules of the extraction.

#include <algorithm>
#include <chrono>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "base/white_space.h"
#include "llm/artifact.h"
#include "llm/citation.h"
#include "llm/inline_artifacts.h"
#include "llm/reasoning.h"
#include "support/record_cases.h"

namespace travik::llm {
namespace {

using testing::Case;
using testing::outcome;

// Reading is strict about kind and types but lenient about extras: an unknown key such as the
// title of a markdown artifact is dropped, and an absent optional field reads as null. Output puts
// the artifact's own fields in a fixed order whatever the input order, while free JSON inside
// content or metadata comes out with sorted keys.
TEST(Artifact, ReadsFromJsonValues) {
  // In the array form the first element is the kind, and the lengths in the messages count what
  // follows it: ["svg","x"] is length 1 against the 2 fields of svg. A title must be spelled out
  // as null there, but the trailing metadata of a custom artifact may be left off. For a json
  // artifact, an explicit null content is a value, whereas an absent one is an error.
  const std::vector<Case> cases = {
      {R"({"kind":"svg","content":"<svg/>"})", R"(ok {"kind":"svg","content":"<svg/>","title":null})"},
      {R"({"content":"<svg/>","title":"T","kind":"svg"})", R"(ok {"kind":"svg","content":"<svg/>","title":"T"})"},
      {R"({"kind":"code_block","content":"x"})",
       R"(ok {"kind":"code_block","language":null,"content":"x","filename":null})"},
      {R"({"kind":"code_block","content":"x","language":"py","filename":"a.py"})",
       R"(ok {"kind":"code_block","language":"py","content":"x","filename":"a.py"})"},
      {R"({"kind":"markdown","content":"# h","title":"dropped"})", R"(ok {"kind":"markdown","content":"# h"})"},
      {R"({"kind":"mermaid","content":"graph"})", R"(ok {"kind":"mermaid","content":"graph"})"},
      {R"({"kind":"html","content":"<p>"})", R"(ok {"kind":"html","content":"<p>"})"},
      {R"({"kind":"latex","content":"x^2"})", R"(ok {"kind":"latex","content":"x^2"})"},
      {R"({"kind":"json","content":{"b":[1,null],"a":true}})",
       R"(ok {"kind":"json","content":{"a":true,"b":[1,null]}})"},
      {R"({"kind":"json","content":null})", R"(ok {"kind":"json","content":null})"},
      {R"({"kind":"json"})", "missing field `content`"},
      {R"({"kind":"custom","name":"chart","content":"data"})",
       R"(ok {"kind":"custom","name":"chart","content":"data","metadata":null})"},
      {R"({"kind":"custom","name":"chart","content":"data","metadata":{"x":1}})",
       R"(ok {"kind":"custom","name":"chart","content":"data","metadata":{"x":1}})"},
      {R"({"kind":"custom","content":"data"})", "missing field `name`"},
      {R"({"kind":"svg"})", "missing field `content`"},
      {R"({"content":"x"})", "missing field `kind`"},
      {R"({"kind":"SVG","content":"x"})",
       "unknown variant `SVG`, expected one of `svg`, `code_block`, `markdown`, `mermaid`, `html`, `latex`, `json`, "
       "`custom`"},
      {R"({"kind":1,"content":"x"})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind":"svg","content":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"svg","content":"x","title":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"kind":"custom","name":null,"content":"x"})", "invalid type: null, expected a string"},
      {"\"svg\"", "invalid type: string \"svg\", expected internally tagged enum Artifact"},
      {"null", "invalid type: null, expected internally tagged enum Artifact"},
      // Array form.
      {R"(["svg","x",null])", R"(ok {"kind":"svg","content":"x","title":null})"},
      {R"(["svg","x"])", "invalid length 1, expected struct variant Artifact::Svg with 2 elements"},
      {R"(["code_block",null,"x"])", "invalid length 2, expected struct variant Artifact::CodeBlock with 3 elements"},
      {R"(["markdown"])", "invalid length 0, expected struct variant Artifact::Markdown with 1 element"},
      {R"(["mermaid"])", "invalid length 0, expected struct variant Artifact::Mermaid with 1 element"},
      {R"(["html"])", "invalid length 0, expected struct variant Artifact::Html with 1 element"},
      {R"(["latex"])", "invalid length 0, expected struct variant Artifact::Latex with 1 element"},
      {R"(["json"])", "invalid length 0, expected struct variant Artifact::Json with 1 element"},
      {R"(["custom","n"])", "invalid length 1, expected struct variant Artifact::Custom with 3 elements"},
      {R"(["custom","n","c"])", R"(ok {"kind":"custom","name":"n","content":"c","metadata":null})"},
      {R"(["markdown","a","b"])", "invalid length 2, expected fewer elements in array"},
      {"[]", "missing field `kind`"},
  };
  // Parsing to a value first loses the text positions, so none of these messages carries a line
  // and column.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(json::from_json_value<Artifact>(Json::parse(c.input))), c.expected) << c.input;
  }
}

// Repeated keys can only be told apart while reading text, since a parsed object holds one value
// per key. Column 20 is the closing quote of the second "kind": the opening brace and the first
// member with its comma take 14 characters, and the quoted key takes the next six. The repeated
// content key is reported without a position.
TEST(Artifact, ReadsFromTextWithDuplicates) {
  const std::vector<Case> cases = {
      {R"({"kind":"svg","kind":"svg","content":"x"})", "duplicate field `kind` at line 1 column 20"},
      {R"({"kind":"markdown","content":"a","content":"b"})", "duplicate field `content`"},
      {R"({"kind":"svg","content":"x"})", R"(ok {"kind":"svg","content":"x","title":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(json::from_json_text<Artifact>(c.input)), c.expected) << c.input;
}

// Going through a JSON value orders each object's keys alphabetically, so "content" precedes
// "kind" here, unlike the direct text form, which starts with the kind. Reading back must not
// depend on that order.
TEST(Artifact, WritesThroughValuesWithSortedKeysAndRoundTrips) {
  const std::vector<Artifact> artifacts = {
      Artifact::svg("<svg/>"),
      Artifact::code_block("rust", "fn main() {}", "main.rs"),
      Artifact::json(Json::parse(R"({"z":1,"a":[true]})")),
      Artifact::custom("chart", "data", Json::parse(R"({"x":1})")),
  };
  Json value;
  // The checks below use value, so a failed conversion has to end the test here.
  ASSERT_TRUE(json::to_json_value(artifacts, value));
  EXPECT_EQ(json::write_json_text(value),
            R"([{"content":"<svg/>","kind":"svg","title":null},)"
            R"({"content":"fn main() {}","filename":"main.rs","kind":"code_block","language":"rust"},)"
            R"({"content":{"a":[true],"z":1},"kind":"json"},)"
            R"({"content":"data","kind":"custom","metadata":{"x":1},"name":"chart"}])");
  // Dereferencing back is only valid on success, hence the assertion that prints the error text
  // and stops.
  auto back = json::from_json_value<std::vector<Artifact>>(value);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, artifacts);
  // A list stops at the first failing element.
  EXPECT_EQ(outcome(json::from_json_value<std::vector<Artifact>>(
                Json::parse(R"([{"kind":"html","content":"a"},{"kind":"html"}])"))),
            "missing field `content`");
}

// --- Extraction -------------------------------------------------------------------------------------

std::string describe(const std::vector<Artifact>& artifacts) {
  std::string out;
  for (const Artifact& artifact : artifacts) {
    // The separator goes before every artifact but the first. An empty list gives an empty string,
    // which is how the tables below say that nothing was extracted.
    if (!out.empty()) out += " | ";
    out += json::to_json_text(artifact).value();
  }
  return out;
}

// The extraction as it was before it became linear: every unclosed opening fence rescanned the rest of the
// text. Kept as the reference the current one must agree with on every input.
std::vector<Artifact> reference_extract(std::string_view text) {
  constexpr std::string_view kFence = "```";
  // Chooses the artifact type from the whole trimmed info string, not from its first word: "svg
  // chart" matches none of the names and becomes a code block with that language.
  const auto fenced_artifact = [](std::string_view tag, std::string_view body) {
    std::string kind(tag);
    // Only ASCII letters are folded, and only in this copy used for matching.
    for (char& c : kind) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::string content(body);
    if (kind == "svg") return Artifact::svg(std::move(content));
    if (kind == "html") return Artifact::html(std::move(content));
    if (kind == "md" || kind == "markdown") return Artifact::markdown(std::move(content));
    if (kind == "mermaid") return Artifact::mermaid(std::move(content));
    if (kind == "tex" || kind == "latex") return Artifact::latex(std::move(content));
    // The language keeps the spelling of the tag, not the folded copy. An empty tag leaves it
    // unset, so a bare fence is written with a null language rather than an empty string.
    std::optional<std::string> language;
    if (!tag.empty()) language = std::string(tag);
    return Artifact::code_block(std::move(language), std::move(content));
  };
  // Returns the first run of three backticks at or after from that directly follows a line feed.
  // Stepping by three cannot skip one: the two offsets passed over are preceded by a backtick, not
  // by a line feed.
  const auto find_closing_fence = [&](std::size_t from) {
    for (std::size_t at = text.find(kFence, from); at != std::string_view::npos; at = text.find(kFence, at + 3)) {
      // When the fence sits at body_start, the byte before it is the line feed that ended the info
      // line, so an empty block closes at once.
      if (at > 0 && text[at - 1] == '\n') return at;
    }
    return std::string_view::npos;
  };
  std::vector<Artifact> found;
  std::vector<std::pair<std::size_t, std::size_t>> fenced;
  std::size_t p = 0;
  // Written as a sum because size() - 3 would wrap around for texts shorter than three bytes.
  while (p + 3 <= text.size()) {
    if (text.compare(p, 3, kFence) != 0) {
      ++p;
      continue;
    }
    std::size_t line_end = text.find('\n', p + 3);
    std::size_t info_end = line_end == std::string_view::npos ? text.size() : line_end;
    std::string_view tag = trim_white_space(text.substr(p + 3, info_end - (p + 3)));
    // Without a line feed the body starts at the end of the text, where the search for a closing
    // fence finds nothing, so the opening fence counts as unclosed.
    std::size_t body_start = line_end == std::string_view::npos ? text.size() : line_end + 1;
    std::size_t close = find_closing_fence(body_start);
    // Moves on by one byte, so a run of n backticks is tried at n - 2 offsets, each with its own
    // search; this is the quadratic cost. The retries cannot succeed: a later opening fence has a
    // body that starts no earlier, so it sees no closing fence that this search missed.
    if (close == std::string_view::npos) {
      ++p;
      continue;
    }
    // The line feed before the closing fence is not part of the body. In "```\n```" both
    // body_start and close are 4, and close - 1 - body_start would wrap to the largest size and
    // take the rest of the text, so that case is split off. In "```md\n\n```" they are 6 and 7,
    // which gives length 0.
    std::string_view body = close == body_start ? std::string_view() : text.substr(body_start, close - 1 - body_start);
    // The span is half open and covers both fences, info line included, so an "<svg" in the info
    // string is also kept out of the second pass.
    fenced.emplace_back(p, close + 3);
    found.push_back(fenced_artifact(tag, body));
    p = close + 3;
  }
  // Needs the complete list of spans, so the svg pass can only run after the fence pass has ended.
  const auto inside_fence = [&](std::size_t at) {
    return std::any_of(fenced.begin(), fenced.end(),
                       [&](const auto& span) { return span.first <= at && at < span.second; });
  };
  // The second pass goes over the whole text again and appends, which is why raw elements follow
  // all fenced artifacts in the result.
  std::size_t q = 0;
  for (;;) {
    // The tag is matched without its ">" so that elements with attributes are found; the match is
    // case-sensitive.
    std::size_t start = text.find("<svg", q);
    if (start == std::string_view::npos) break;
    // Only the start of an element is tested. Skipping just these four bytes keeps the search
    // going for elements after the block.
    if (inside_fence(start)) {
      q = start + 4;
      continue;
    }
    std::size_t close = text.find("</svg>", start);
    // With no closing tag after this start there is none after a later start either, so the pass
    // can end.
    if (close == std::string_view::npos) break;
    // The 6 is the length of "</svg>", which stays in the content.
    found.push_back(Artifact::svg(std::string(text.substr(start, close + 6 - start))));
    q = close + 6;
  }
  return found;
}

TEST(InlineArtifacts, AgreesWithTheRescanningExtractionOnGeneratedTexts) {
  // Texts built from the pieces the rules look at, so fences, tags, unclosed blocks and svg elements meet
  // in every order.
  const std::vector<std::string> atoms = {"`",  "``",  "```",     "````", "\n",   "\n```",  "```\n", "x",  " ",
                                          "\t", "svg", "Mermaid", "py ",  "<svg", "</svg>", "<svg>", "\r", "\xc2\xa0"};
  // The fixed seed and the plain modulo give the same texts on every platform, since the standard
  // fixes the output of mt19937 but not that of its distributions. A failure can therefore be
  // repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // At most 39 pieces of up to 7 bytes, so 273 bytes, which keeps the quadratic reference
    // affordable over 20000 rounds. Length 0 covers the empty text.
    const int length = static_cast<int>(rng() % 40);
    for (int i = 0; i < length; ++i) text += atoms[rng() % atoms.size()];
    // Stops at the first disagreement; PrintToString escapes control characters, so line feeds and
    // carriage returns stay visible in the message.
    ASSERT_EQ(extract_inline_artifacts(text), reference_extract(text)) << "text: " << ::testing::PrintToString(text);
  }
}

TEST(InlineArtifacts, UnclosedFencesScanInLinearTime) {
  // Each of these took seconds to tens of seconds when every unclosed fence rescanned the rest of the text.
  std::string repeated;
  // Each fence follows an "x", so all 80000 can open a block and none can close one.
  for (int i = 0; i < 80000; ++i) repeated += "x```\n";
  // The second text lets a fence start at nearly every offset. The third has a single fence, and
  // its info string is a million spaces with no line feed, which puts the load on finding and
  // trimming the tag.
  const std::vector<std::string> texts = {repeated, std::string(1'000'000, '`'), "```" + std::string(1'000'000, ' ')};
  // A steady clock is not moved by adjustments of the system time.
  const auto started = std::chrono::steady_clock::now();
  for (const auto& text : texts) EXPECT_TRUE(extract_inline_artifacts(text).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::seconds(10));  // only "finishes": linear takes milliseconds
}

TEST(InlineArtifacts, FencesAndRawSvg) {
  // One expected text uses the delimiter x because print(1) followed by a quote contains the
  // sequence that would end a plain raw string.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text, no markers", ""},
      {"```python\nprint(1)\n```",
       R"x({"kind":"code_block","language":"python","content":"print(1)","filename":null})x"},
      {"```SVG\n<svg><g/></svg>\n```", R"({"kind":"svg","content":"<svg><g/></svg>","title":null})"},
      {"```\n```", R"({"kind":"code_block","language":null,"content":"","filename":null})"},
      {"```md\n\n```", R"({"kind":"markdown","content":""})"},
      {"```py\r\nx\r\n```", R"({"kind":"code_block","language":"py","content":"x\r","filename":null})"},
      {"```py\nx ```\n", ""},  // backticks mid-line do not close
      {"```py", ""},           // no line feed after the fence
      {"```py\n  ```\n", ""},  // an indented closing fence is not one
      {"```Markdown  \n# t\n```", R"({"kind":"markdown","content":"# t"})"},
      {"```md\n# t\n```", R"({"kind":"markdown","content":"# t"})"},
      {"```markdown2\n# t\n```", R"({"kind":"code_block","language":"markdown2","content":"# t","filename":null})"},
      {"```json\n{}\n```", R"({"kind":"code_block","language":"json","content":"{}","filename":null})"},
      {"```svg chart\n<svg></svg>\n```",
       R"({"kind":"code_block","language":"svg chart","content":"<svg></svg>","filename":null})"},
      {"```MERMAID\ngraph\n```", R"({"kind":"mermaid","content":"graph"})"},
      {"```Html\n<p>\n```", R"({"kind":"html","content":"<p>"})"},
      {"```tex\nx\n```", R"({"kind":"latex","content":"x"})"},
      {"```LaTeX\nx\n```", R"({"kind":"latex","content":"x"})"},
      {"```\xE3\x80\x80py\xC2\xA0\nx\n```",  // ideographic space and no-break space trimmed
       R"({"kind":"code_block","language":"py","content":"x","filename":null})"},
      {"````\nx\n```",  // four backticks: the tag starts with one
       R"({"kind":"code_block","language":"`","content":"x","filename":null})"},
      {"```a\nx\n```js trailing\nmore", R"({"kind":"code_block","language":"a","content":"x","filename":null})"},
      {"text ```py\nx\n``` after", R"({"kind":"code_block","language":"py","content":"x","filename":null})"},
      // Unclosed fences yield nothing; a later line-start fence closes the earliest open one.
      {"```md\nnever closed", ""},
      {"x ```md\ny ```", ""},
      {"```md\nnot closed here ```python\nx\n```", R"({"kind":"markdown","content":"not closed here ```python\nx"})"},
      // Raw SVG comes after the fenced artifacts, whatever the text order.
      {"<svg>a</svg>\n```md\n# t\n```",
       R"({"kind":"markdown","content":"# t"} | {"kind":"svg","content":"<svg>a</svg>","title":null})"},
      {"```py\nx\n```\n<svg>b</svg>", R"({"kind":"code_block","language":"py","content":"x","filename":null} | )"
                                      R"({"kind":"svg","content":"<svg>b</svg>","title":null})"},
      // Never closed, then a complete element: one artifact from the first "<svg".
      {"<svg open <svg>x</svg>", R"({"kind":"svg","content":"<svg open <svg>x</svg>","title":null})"},
      // Nested: cut at the first closing tag.
      {"<svg><svg>i</svg></svg>", R"({"kind":"svg","content":"<svg><svg>i</svg>","title":null})"},
      {"<svg>a</svg> <svg>b", R"({"kind":"svg","content":"<svg>a</svg>","title":null})"},
      {"<SVG>a</SVG>", ""},
      // Markup inside an unclosed fence is still found by the second pass.
      {"```md\n<svg>u</svg>", R"({"kind":"svg","content":"<svg>u</svg>","title":null})"},
      // An element starting outside every block runs to its first "</svg>", even inside a later block.
      {"<svg>x\n```py\n</svg>\n```", R"({"kind":"code_block","language":"py","content":"</svg>","filename":null} | )"
                                     R"({"kind":"svg","content":"<svg>x\n```py\n</svg>","title":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(extract_inline_artifacts(c.input)), c.expected) << c.input;
}

// The closing fence takes offsets 7 to 9 of the six backticks, and the scan resumes at 10, where
// the other three open block "b". Treating the whole run as one fence would lose the second
// artifact.
TEST(InlineArtifacts, BackticksRightAfterAClosingFenceOpenTheNextBlock) {
  // The scan restarts right after the closing fence, on the same line.
  EXPECT_EQ(describe(extract_inline_artifacts("```a\n1\n``````b\n2\n```")),
            R"({"kind":"code_block","language":"a","content":"1","filename":null} | )"
            R"({"kind":"code_block","language":"b","content":"2","filename":null})");
}

// --- Reasoning traces and citations ------------------------------------------------------------------

TEST(ReasoningTrace, ReadsObjectsAndArrays) {
  // In an object, signature and effort may be absent, but redacted has no default. In an array all
  // four places must be filled, so even a trailing null effort has to be written. An empty object
  // reports text, the first required field.
  const std::vector<Case> cases = {
      {R"({"text":"t","redacted":false})", R"(ok {"text":"t","signature":null,"redacted":false,"effort":null})"},
      {R"({"text":"t","redacted":true,"signature":"s","effort":"high"})",
       R"(ok {"text":"t","signature":"s","redacted":true,"effort":"high"})"},
      {R"({"text":"t"})", "missing field `redacted`"},
      {"{}", "missing field `text`"},
      {R"({"text":"t","redacted":0})", "invalid type: integer `0`, expected a boolean"},
      {R"(["t",null,true,null])", R"(ok {"text":"t","signature":null,"redacted":true,"effort":null})"},
      {R"(["t",null,true])", "invalid length 3, expected struct ReasoningTrace with 4 elements"},
      {"\"t\"", "invalid type: string \"t\", expected struct ReasoningTrace"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(json::from_json_value<ReasoningTrace>(Json::parse(c.input))), c.expected) << c.input;
  }
  // A default-constructed Json is null, which an optional accepts as "no trace", while the plain
  // type would need an object or array.
  EXPECT_EQ(outcome(json::from_json_value<std::optional<ReasoningTrace>>(Json())), "ok null");
}

TEST(Citation, ReadsObjectsAndArrays) {
  // Shared by the object form with only a url and the array form padded with nulls, which must
  // read as the same citation.
  const std::string none_but_url =
      R"(ok {"url":"u","title":null,"snippet":null,"start":null,"end":null,"document_id":null,"metadata":null})";
  // Offsets must be unsigned integers: -1 is a wrong value, while 1.5 and "3" are wrong types. In
  // the array form the last place, metadata, may be left off, so six elements are enough although
  // the message for a short array names 7; an eighth element is rejected.
  const std::vector<Case> cases = {
      {R"({"url":"u"})", none_but_url},
      {R"({"url":"u","title":"t","snippet":"s","start":0,"end":10,"document_id":"d","metadata":{"b":1,"a":2}})",
       R"(ok {"url":"u","title":"t","snippet":"s","start":0,"end":10,"document_id":"d","metadata":{"a":2,"b":1}})"},
      {R"({"title":"t"})", "missing field `url`"},
      {R"({"url":"u","start":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"url":"u","start":1.5})", "invalid type: floating point `1.5`, expected usize"},
      {R"({"url":"u","end":"3"})", "invalid type: string \"3\", expected usize"},
      {R"(["u",null,null,null,null,null])", none_but_url},
      {R"(["u",null,null,3,4,null,[1]])",
       R"(ok {"url":"u","title":null,"snippet":null,"start":3,"end":4,"document_id":null,"metadata":[1]})"},
      {R"(["u"])", "invalid length 1, expected struct Citation with 7 elements"},
      {R"(["u",null,null,null,null,null,null,null])", "invalid length 8, expected fewer elements in array"},
      {"1", "invalid type: integer `1`, expected struct Citation"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(json::from_json_value<Citation>(Json::parse(c.input))), c.expected) << c.input;
  }
  // A null is not taken as an empty list; only an optional gives it a meaning.
  EXPECT_EQ(outcome(json::from_json_value<std::vector<Citation>>(Json())), "invalid type: null, expected a sequence");
}

}  // namespace
}  // namespace travik::llm
