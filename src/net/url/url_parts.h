#pragma once
// Checks and encodings for values that providers place into a host name or a URL path (a region, an Azure
// resource, a deployment id), so that such a value cannot steer a request, and the key it carries, to
// another host or path.

#include <string_view>

namespace travik::net::url {

// One DNS label: 1 to 63 letters, digits and '-', not starting or ending with '-'. Nothing else can stand
// between two dots of a host name, so a value such as "x.evil.example/" or "a@b" cannot move the host.
[[nodiscard]] bool is_host_label(std::string_view text);

// A host name or an IP literal (IPv6 in brackets) that can go into a URL unchanged without changing its shape:
// letters, digits, '.', '-', '_' and bytes above 0x7F, or hex digits, ':' and '.' between brackets.
[[nodiscard]] bool is_url_host(std::string_view text);

// "." and ".." are dot segments that a client or server folds into the path around them; percent-encoding
// (http::percent_encode) leaves them as they are, so callers refuse them.
[[nodiscard]] inline bool is_dot_segment(std::string_view text) { return text == "." || text == ".."; }

}  // namespace travik::net::url
