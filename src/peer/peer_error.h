#pragma once
// PeerError: the error of the peer clients, the TLS loaders and serving (the gRPC handlers answer with
// statuses instead).

#include <string>
#include <utility>

#include "peer/envelope.h"

namespace travik::peer {

class PeerError {
 public:
  enum class Kind { Codec, Transport, Tls };

  static PeerError codec(PeerCodecError kind) { return PeerError(Kind::Codec, kind, {}); }
  static PeerError transport(std::string text) { return PeerError(Kind::Transport, {}, std::move(text)); }
  static PeerError tls(std::string text) { return PeerError(Kind::Tls, {}, std::move(text)); }

  Kind kind() const { return kind_; }
  PeerCodecError codec_kind() const { return codec_; }
  // The carried text of Transport and Tls.
  const std::string& text() const { return text_; }
  // "postcard encoding failed: …", "grpc transport error: …" or "TLS configuration error: …".
  std::string display() const;

 private:
  PeerError(Kind kind, PeerCodecError codec, std::string text) : kind_(kind), codec_(codec), text_(std::move(text)) {}

  Kind kind_;
  PeerCodecError codec_;
  std::string text_;
};

template <class T>
using PeerResult = Result<T, PeerError>;

}  // namespace travik::peer
