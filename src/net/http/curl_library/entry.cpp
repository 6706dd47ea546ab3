// libtravik_curl's one exported function: libcurl's functions, as the core calls them.
#include "net/http/curl_api.h"

// Gives the core a table of libcurl function pointers, or null when `version` differs from the
// CURL_API_VERSION compiled in here. C linkage keeps the symbol's name unmangled, so it can be
// looked up by that plain name.
extern "C" __attribute__((visibility("default"))) const travik::net::http::CurlApi* travik_curl_api(int version) {
  // Static, so the returned pointer stays valid while the library is loaded. The designated
  // initializers must follow the order in which CurlApi declares its members.
  static const travik::net::http::CurlApi api{
      .global_init = &curl_global_init,
      .version_info = &curl_version_info,
      .free = &curl_free,
      .easy_init = &curl_easy_init,
      .easy_reset = &curl_easy_reset,
      .easy_cleanup = &curl_easy_cleanup,
      .easy_setopt = &curl_easy_setopt,
      .easy_getinfo = &curl_easy_getinfo,
      .easy_pause = &curl_easy_pause,
      .easy_strerror = &curl_easy_strerror,
      .slist_append = &curl_slist_append,
      .slist_free_all = &curl_slist_free_all,
      .multi_init = &curl_multi_init,
      .multi_cleanup = &curl_multi_cleanup,
      .multi_setopt = &curl_multi_setopt,
      .multi_add_handle = &curl_multi_add_handle,
      .multi_remove_handle = &curl_multi_remove_handle,
      .multi_socket_action = &curl_multi_socket_action,
      .multi_info_read = &curl_multi_info_read,
      .url = &curl_url,
      .url_cleanup = &curl_url_cleanup,
      .url_set = &curl_url_set,
      .url_get = &curl_url_get,
      .url_strerror = &curl_url_strerror,
  };
  // Compared for equality: an older and a newer caller both get null.
  return version == travik::net::http::CURL_API_VERSION ? &api : nullptr;
}
