// Test hooks for the tokenizer library, so pytest can compare its encodings with an independent tokenizer.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <vector>

#include "testing_registry.h"
#include "tokenizers/tokenizer.h"

namespace nb = nanobind;
using travik::tokenizers::Encoding;
using travik::tokenizers::Tokenizer;

namespace {

// Byte offsets in `text` as code point offsets, the way Python counts.
std::vector<std::size_t> char_index(const std::string& text) {
  // One entry more than there are bytes, because an end offset may equal the text's size.
  std::vector<std::size_t> out(text.size() + 1, 0);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out[i] = chars;
    // Continuation bytes have the form 10xxxxxx and do not start a character, so only other bytes
    // count. For "aé" (bytes 61 C3 A9) the table becomes 0, 1, 2, 2: the end offset 3 maps to 2,
    // and an offset inside "é" maps to the position after it.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++chars;
  }
  out[text.size()] = chars;
  return out;
}

// Offsets are given for single texts only: a pair's offsets point into two texts.
nb::dict to_dict(const Encoding& e, const std::string* text) {
  nb::dict d;
  d["ids"] = e.ids;
  d["type_ids"] = e.type_ids;
  d["tokens"] = e.tokens;
  d["attention_mask"] = e.attention_mask;
  d["special_tokens_mask"] = e.special_tokens_mask;
  // Without a text the "offsets" key is left out altogether, which is different from an empty
  // list.
  if (text != nullptr) {
    const auto index = char_index(*text);
    std::vector<std::tuple<std::size_t, std::size_t>> offsets;
    // Clamps to the last entry, so an offset past the end maps to the text's length in characters:
    // for a text of 3 bytes the table has 4 entries, and byte 9 reads entry 3.
    const auto at = [&](std::uint32_t b) { return index[std::min<std::size_t>(b, index.size() - 1)]; };
    for (const auto& o : e.offsets) offsets.emplace_back(at(o.start), at(o.end));
    d["offsets"] = offsets;
  }
  return d;
}

// Owns its tokenizer by value, so the tokenizer lives as long as the Python object.
struct TestTokenizer {
  Tokenizer tokenizer;
};

// Parsing fails as ValueError, so a TestTokenizer always holds a loaded tokenizer.
TestTokenizer load(const std::string& json) {
  auto t = Tokenizer::from_json_text(json);
  if (!t) throw nb::value_error(t.error().display().c_str());
  return TestTokenizer{std::move(*t)};
}

travik::testing::Registrar tokenizers_hooks([](nb::module_& m) {
  // No constructor is bound; Python gets an instance only from from_json or from_file.
  nb::class_<TestTokenizer>(m, "TestTokenizer")
      .def_static("from_json", &load)
      .def_static("from_file",
                  [](const std::string& path) {
                    auto t = Tokenizer::from_file(path);
                    if (!t) throw nb::value_error(t.error().display().c_str());
                    return TestTokenizer{std::move(*t)};
                  })
      .def("encode",
           [](const TestTokenizer& self, const std::string& text, bool add_special_tokens) {
             auto e = self.tokenizer.encode(text, add_special_tokens);
             if (!e) throw nb::value_error(e.error().display().c_str());
             // The address of the argument is enough, as to_dict reads the text only during the
             // call.
             return to_dict(*e, &text);
           })
      .def("encode_pair",
           [](const TestTokenizer& self, const std::string& a, const std::string& b, bool add_special_tokens) {
             auto e = self.tokenizer.encode_pair(a, b, add_special_tokens);
             if (!e) throw nb::value_error(e.error().display().c_str());
             // Passes no text, since no single string could translate the offsets of both.
             return to_dict(*e, nullptr);
           })
      .def("encode_batch",
           [](const TestTokenizer& self, const std::vector<std::string>& texts, bool add_special_tokens) {
             auto batch = self.tokenizer.encode_batch(texts, add_special_tokens);
             if (!batch) throw nb::value_error(batch.error().display().c_str());
             nb::list out;
             // Result i is translated with text i, so this relies on the batch keeping the input
             // order and giving one encoding for each text.
             for (std::size_t i = 0; i < batch->size(); ++i) out.append(to_dict((*batch)[i], &texts[i]));
             return out;
           })
      .def("decode",
           [](const TestTokenizer& self, const std::vector<std::uint32_t>& ids, bool skip_special_tokens) {
             auto text = self.tokenizer.decode(ids, skip_special_tokens);
             if (!text) throw nb::value_error(text.error().display().c_str());
             return *text;
           })
      .def("token_to_id",
           [](const TestTokenizer& self, const std::string& token) { return self.tokenizer.token_to_id(token); })
      .def("id_to_token", [](const TestTokenizer& self, std::uint32_t id) { return self.tokenizer.id_to_token(id); })
      .def("vocab_size", [](const TestTokenizer& self) { return self.tokenizer.vocab_size(); })
      .def("encode_count", [](const TestTokenizer& self, const std::vector<std::string>& texts, int rounds) {
        // For the benchmark: encodes every text `rounds` times, without building Python objects.
        std::size_t tokens = 0;
        // The texts are already C++ copies and the loop touches no Python object, so the GIL is
        // not needed until the count is converted.
        nb::gil_scoped_release release;
        for (int r = 0; r < rounds; ++r) {
          for (const auto& text : texts) {
            auto e = self.tokenizer.encode(text, true);
            // A failed encoding adds nothing and raises nothing. With texts of 3 and 5 tokens and
            // 2 rounds the sum is 16; zero or negative rounds give 0.
            if (e) tokens += e->size();
          }
        }
        return tokens;
      });
});

}  // namespace
