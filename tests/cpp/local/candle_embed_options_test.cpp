// The tensor-library embedding engine's option checks and device parsing, and its error texts.

#include <gtest/gtest.h>

#include "local/bert/candle_embed.h"

namespace travik::local::bert {
namespace {

// Runs the two checks in sequence and compares the text of the first one that fails.
TEST(CandleEmbedOptionsCheck, ValidateThenDevice) {
  struct Case {
    CandleEmbedOptions options;
    const char* error;  // nullptr: accepted
  };
  // Rows with two bad fields fix the order: device is reported before model_id, and model_id
  // before revision. Specifiers are matched exactly, without trimming or case folding. The " cpu"
  // text therefore has two spaces, one from the message and one from the value.
  const Case cases[] = {
      {{}, nullptr},
      {{.model_id = "", .device = ""}, "candle embed invalid options: device must not be empty when specified"},
      {{.model_id = "", .revision = ""}, "candle embed invalid options: model_id must not be empty when specified"},
      {{.revision = ""}, "candle embed invalid options: revision must not be empty when specified"},
      {{.device = "cpu"}, nullptr},
      {{.device = "cuda"}, "candle embed invalid options: CUDA requested but the `cuda` feature is not enabled"},
      {{.device = "cuda:0"}, "candle embed invalid options: CUDA requested but the `cuda` feature is not enabled"},
      {{.device = "metal"}, "candle embed invalid options: Metal requested but the `metal` feature is not enabled"},
      {{.device = "cud"}, "candle embed invalid options: unrecognised device specifier: cud"},
      {{.device = "CPU"}, "candle embed invalid options: unrecognised device specifier: CPU"},
      {{.device = " cpu"}, "candle embed invalid options: unrecognised device specifier:  cpu"},
  };
  for (const Case& c : cases) {
    auto checked = validate(c.options);
    // The device is parsed only after validation passes; otherwise the second result would
    // overwrite the first error.
    if (checked) checked = parse_device(c.options);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked.has_value());
    } else {
      ASSERT_FALSE(checked.has_value()) << c.error;
      EXPECT_EQ(checked.error().display(), c.error);
    }
  }
}

TEST(CandleEmbedOptionsCheck, ErrorTexts) {
  EXPECT_EQ(CandleEmbedError::model_load("x").display(), "candle embed model load failed: x");
  EXPECT_EQ(CandleEmbedError::operation("x").display(), "candle embed operation failed: x");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((CandleEmbedError{CandleEmbedError::Kind::TaskPanicked, "x"}.display()),
            "candle embed blocking task panicked: x");
  // This kind has a fixed text, so the empty detail leaves no trailing colon.
  EXPECT_EQ((CandleEmbedError{CandleEmbedError::Kind::EngineUnavailable, ""}.display()),
            "candle embed engine not available: compile with the `engine` feature");
}

}  // namespace
}  // namespace travik::local::bert
