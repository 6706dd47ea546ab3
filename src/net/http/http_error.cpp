/*
 * Puts a prefix chosen by kind before the message, leaving detail_ out.
 */
#include "net/http/http_error.h"

namespace travik::net::http {

std::string HttpError::display() const {
  switch (kind_) {
    case Kind::Transport:
    case Kind::Malformed: return "request failed: " + message_;
    case Kind::Config: return "invalid input: " + message_;
    case Kind::Serialization: return "serialization error: " + message_;
  }
  // Reached only if kind_ matches no enumerator.
  return message_;
}

}  // namespace travik::net::http
