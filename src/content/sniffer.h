#pragma once
// The file-type sniffer behind detection: the MIME text of the first signature in its ordered table that
// matches the leading bytes, or nothing. Groups are tested in this order: executables and binaries,
// e-books, images, video, audio, fonts, office documents, archives and other application formats, text.

#include <optional>
#include <string_view>

namespace travik::content {

std::optional<std::string_view> sniff_mime(std::string_view bytes);

}  // namespace travik::content
