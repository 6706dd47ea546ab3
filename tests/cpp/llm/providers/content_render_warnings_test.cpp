// The content store's warnings for media a renderer drops: one WARN event each, with its exact message and
// fields, and nothing when the level filter drops warnings.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "llm/providers/common/render_warnings.h"
#include "support/diag_capture.h"

namespace travik::llm::providers {
namespace {

using Lines = std::vector<std::string>;

// The store's warnings are formatted before they are compared, so wording, field order and quoting
// all count. The capture must exist before the first call, and take() returns the lines in the
// order of the calls.
TEST(ContentRenderWarnings, OneEventWithItsFields) {
  testing::DiagCapture capture;
  // The id contains quotes of its own. They are printed as they stand inside the field's quotes,
  // so h "1" comes out as handle_id="h "1"".
  warn_handle_without_store(ProviderId::Gemini, ContentHandle{"h \"1\"", ContentKind::Audio, {}, {}, {}},
                            MediaKind::Audio);
  // The first argument is printed as target_provider, the second as source_provider; swapping them
  // would still compile, since both have the same type.
  warn_foreign_provider_file(ProviderId::Anthropic, ProviderId::Gemini, "files/abc", MediaKind::Document);
  // The providers are not compared: a renderer that references no provider file warns for its own too.
  warn_foreign_provider_file(ProviderId::OpenAiCompat, ProviderId::OpenAiCompat, "f", MediaKind::Video);
  EXPECT_EQ(capture.take(),
            (Lines{"WARN travik::content: ContentHandle requires a wired ContentStore to resolve; audio content "
                   "dropped. target_provider=Gemini handle_id=\"h \"1\"\" handle_kind=audio kind=audio",
                   "WARN travik::content: ProviderFile from a different provider requires a wired ContentStore to "
                   "rehost; document content dropped. target_provider=Anthropic source_provider=Gemini "
                   "file_id=\"files/abc\" kind=document",
                   "WARN travik::content: ProviderFile from a different provider requires a wired ContentStore to "
                   "rehost; video content dropped. target_provider=OpenAiCompat source_provider=OpenAiCompat "
                   "file_id=\"f\" kind=video"}));
}

TEST(ContentRenderWarnings, NothingWhenWarningsAreFilteredOut) {
  // The capture takes errors only, so both warnings below fall under its level. An empty handle is
  // enough here because none of its fields should be printed.
  testing::DiagCapture errors_only(diag::Level::error);
  warn_handle_without_store(ProviderId::Gemini, ContentHandle{}, MediaKind::Image);
  warn_foreign_provider_file(ProviderId::Anthropic, ProviderId::Gemini, "f", MediaKind::File);
  EXPECT_EQ(errors_only.take(), Lines{});
}

TEST(ContentRenderWarnings, MediaKindNames) {
  // The loop runs over this table, not over the enum, so a new kind is only checked once it has a
  // row here.
  const std::pair<MediaKind, const char*> names[] = {{MediaKind::Image, "image"},
                                                     {MediaKind::Audio, "audio"},
                                                     {MediaKind::Video, "video"},
                                                     {MediaKind::File, "file"},
                                                     {MediaKind::Document, "document"}};
  for (const auto& [kind, name] : names) EXPECT_EQ(media_kind_name(kind), name);
}

}  // namespace
}  // namespace travik::llm::providers
