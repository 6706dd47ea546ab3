#pragma once
// The key layout shared by the Valkey and Upstash backends. With the prefix P:
//   P "entry:" id    string  the entry's StoredEntry JSON text
//   P "ids"          set     every stored id
//   P "bands:" band  set     ids of the entries carrying that band text (at any position)
#include <string>
#include <string_view>

namespace travik::memory::valkey {

inline constexpr std::string_view kDefaultPrefix = "travik:memory:";

inline std::string entry_key(std::string_view prefix, std::string_view id) {
  return std::string(prefix).append("entry:").append(id);
}
inline std::string ids_key(std::string_view prefix) { return std::string(prefix).append("ids"); }
inline std::string band_key(std::string_view prefix, std::string_view band) {
  return std::string(prefix).append("bands:").append(band);
}

}  // namespace travik::memory::valkey
