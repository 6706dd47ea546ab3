/*
 * Builds both warnings in the same way: the media kind's name goes into the message text and again
 * into the `kind` field, next to fields that identify the target provider and the content. Nothing
 * is returned, so a caller cannot tell from here whether the warning was shown.
 */
#include "llm/providers/common/render_warnings.h"

#include <fmt/format.h>

#include "base/diag/diagnostics.h"

namespace travik::llm::providers {
namespace {

constexpr std::string_view kRenderWarningsTarget = "travik::content";

// Indexed by the enumerator's value, so the order must match MediaKind: File has the value 3 and
// gives "file". A new enumerator needs its name at the same position, or media_kind_name reads
// past the end.
constexpr std::string_view kMediaKindNames[] = {"image", "audio", "video", "file", "document"};

}  // namespace

std::string_view media_kind_name(MediaKind kind) { return kMediaKindNames[static_cast<std::size_t>(kind)]; }

void warn_handle_without_store(ProviderId target, const ContentHandle& handle, MediaKind kind) {
  TRAVIK_WARN(
      kRenderWarningsTarget,
      fmt::format("ContentHandle requires a wired ContentStore to resolve; {} content dropped.", media_kind_name(kind)),
      diag::display("target_provider", provider_id_variant_name(target)), diag::field("handle_id", handle.id),
      diag::display("handle_kind", content_kind_name(handle.kind)), diag::display("kind", media_kind_name(kind)));
}

void warn_foreign_provider_file(ProviderId target, ProviderId source, std::string_view file_id, MediaKind kind) {
  TRAVIK_WARN(kRenderWarningsTarget,
              fmt::format("ProviderFile from a different provider requires a wired ContentStore to rehost; {} "
                          "content dropped.",
                          media_kind_name(kind)),
              diag::display("target_provider", provider_id_variant_name(target)),
              diag::display("source_provider", provider_id_variant_name(source)), diag::field("file_id", file_id),
              diag::display("kind", media_kind_name(kind)));
}

}  // namespace travik::llm::providers
