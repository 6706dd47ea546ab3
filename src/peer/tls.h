#pragma once
// TLS settings of a peer client or server, read whole from three PEM files. The contents are not parsed
// or checked here, and neither the peer server nor the peer clients apply them: peer traffic is plain
// HTTP/2, to be protected by a TLS-terminating proxy or a private network.

#include <string>

#include "peer/peer_error.h"

namespace travik::peer::tls {

struct PeerClientTlsSettings {
  std::string cert_chain_pem;
  std::string private_key_pem;
  std::string ca_pem;  // the one trusted authority for the server's certificate
};

struct PeerServerTlsSettings {
  std::string cert_chain_pem;
  std::string private_key_pem;
  std::string client_ca_pem;          // client certificates must chain to it
  bool client_auth_optional = false;  // a client certificate is required
};

// Read certificate, key and CA in that order, stopping at the first file that cannot be read.
[[nodiscard]] PeerResult<PeerClientTlsSettings> load_client_tls(const std::string& cert_pem_path,
                                                                const std::string& key_pem_path,
                                                                const std::string& ca_pem_path);
[[nodiscard]] PeerResult<PeerServerTlsSettings> load_server_tls(const std::string& cert_pem_path,
                                                                const std::string& key_pem_path,
                                                                const std::string& ca_pem_path);

}  // namespace travik::peer::tls
