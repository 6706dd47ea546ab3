/*
 * Builds the display text of a peer error: a fixed prefix per kind, then the codec's or carried
 * text.
 */
#include "peer/peer_error.h"

namespace travik::peer {

std::string PeerError::display() const {
  switch (kind_) {
    case Kind::Codec: return "postcard encoding failed: " + std::string(codec_error_text(codec_));
    case Kind::Transport: return "grpc transport error: " + text_;
    case Kind::Tls: return "TLS configuration error: " + text_;
  }
  return text_;
}

}  // namespace travik::peer
