#pragma once
// The two warnings a provider's request renderer logs when it drops a media part that only a content store
// could deliver: a content handle (no store is wired into the renderer) or a file held by a provider's file
// service. Both log at WARN under the target "travik::content", never fail, and leave dropping the part
// to the caller.

#include <string_view>

#include "llm/media_source.h"
#include "llm/provider_id.h"

namespace travik::llm::providers {

// What kind of part was dropped, as the renderer sees it ("file" for generic file parts, "document" for
// dialects that have document blocks).
enum class MediaKind { Image, Audio, Video, File, Document };

std::string_view media_kind_name(MediaKind kind);  // "image", "audio", "video", "file", "document"

// "ContentHandle requires a wired ContentStore to resolve; {kind} content dropped." with the fields
// target_provider, handle_id, handle_kind, kind.
void warn_handle_without_store(ProviderId target, const ContentHandle& handle, MediaKind kind);

// "ProviderFile from a different provider requires a wired ContentStore to rehost; {kind} content dropped."
// with the fields target_provider, source_provider, file_id, kind. The two providers are not compared:
// renderers that cannot reference any provider file call it for their own provider's files too.
void warn_foreign_provider_file(ProviderId target, ProviderId source, std::string_view file_id, MediaKind kind);

}  // namespace travik::llm::providers
