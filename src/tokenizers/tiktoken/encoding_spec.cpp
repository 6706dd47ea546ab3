// The compiled-in table of published encodings.
#include "tokenizers/tiktoken/encoding_spec.h"

#include <array>

#include "tokenizers/tiktoken/split_patterns_internal.h"

namespace travik::tokenizers::tiktoken {
namespace {

// Ties each encoding name to its split pattern, special tokens, rank file and file digest, and
// finds rows by name or hands out the whole table. Rows hold views and spans into constants rather
// than copies, so that data must keep static storage; results point into the same table and stay
// valid while the program runs. Rows sharing a rank file repeat its digest, so the two change
// together.
constexpr std::string_view kR50kSha = "306cd27f03c1a714eca7108e03d66b7dc042abe8c258b44c199a7ed9838dd930";
constexpr std::string_view kP50kSha = "94b5ca7dff4d00767bc256fdd1b27e5b17361d7b8a5f968547f9f23eb70d2069";
constexpr std::string_view kCl100kSha = "223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7";
constexpr std::string_view kO200kSha = "446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d";

constexpr std::array<SpecialToken, 1> kGpt2Special = {{{"<|endoftext|>", 50256}}};
constexpr std::array<SpecialToken, 4> kP50kEditSpecial = {{
    {"<|endoftext|>", 50256},
    {"<|fim_prefix|>", 50281},
    {"<|fim_middle|>", 50282},
    {"<|fim_suffix|>", 50283},
}};
// Ranks are written out because they have gaps: 100260 is followed by 100276, so a token's
// position does not give its rank.
constexpr std::array<SpecialToken, 5> kCl100kSpecial = {{
    {"<|endoftext|>", 100257},
    {"<|fim_prefix|>", 100258},
    {"<|fim_middle|>", 100259},
    {"<|fim_suffix|>", 100260},
    {"<|endofprompt|>", 100276},
}};
constexpr std::array<SpecialToken, 2> kO200kSpecial = {{{"<|endoftext|>", 199999}, {"<|endofprompt|>", 200018}}};

// A new row needs kEncodingCount raised too: an extra row would not compile, and too few would
// leave blank entries at the end.
const std::array<EncodingSpec, kEncodingCount> kSpecs = {{
    {"o200k_base", kO200kPattern, kO200kSpecial, "o200k_base", kO200kSha},
    // Named by the model tables, but no rank data for it ships or is published on its own.
    {"o200k_harmony", kO200kPattern, kO200kSpecial, "", ""},
    {"cl100k_base", kCl100kPattern, kCl100kSpecial, "cl100k_base", kCl100kSha},
    {"p50k_base", kR50kPattern, kGpt2Special, "p50k_base", kP50kSha},
    {"p50k_edit", kR50kPattern, kP50kEditSpecial, "p50k_base", kP50kSha},
    {"r50k_base", kR50kPattern, kGpt2Special, "r50k_base", kR50kSha},
    // gpt2 has the same ranks as r50k_base.
    {"gpt2", kR50kPattern, kGpt2Special, "r50k_base", kR50kSha},
}};

}  // namespace

const EncodingSpec* find_encoding_spec(std::string_view name) {
  // The first match wins, so a second row with the same name would never be found.
  for (const auto& spec : kSpecs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

std::span<const EncodingSpec> all_encoding_specs() { return kSpecs; }

}  // namespace travik::tokenizers::tiktoken
