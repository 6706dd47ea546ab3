#pragma once
// The libcurl functions the core calls, as a table of pointers. libtravik_curl (curl_library/entry.cpp) alone
// links libcurl and hands out the table; the core loads that library on the first request or URL it parses
// (curl_library.h), so importing the module maps neither libcurl nor the many libraries libcurl needs.

#include <curl/curl.h>

namespace travik::net::http {

// Raised whenever the table changes, so a library of another build is refused rather than misread.
inline constexpr int CURL_API_VERSION = 1;
inline constexpr const char* CURL_API_ENTRY = "travik_curl_api";

struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_version_info) version_info;
  decltype(&::curl_free) free;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
};

// The library's one exported function: the table when `version` is CURL_API_VERSION, else null.
using CurlApiEntry = const CurlApi* (*)(int version);

}  // namespace travik::net::http
