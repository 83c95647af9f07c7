// How the component reaches the SMSC: plain TCP or TLS, two links or one
// transceiver link. The defaults are plain TCP and two links.
#pragma once

#include <string>

namespace smpp {

enum class TBindMode {
  TwoLinks,     // Rcx bind_receiver and Tcx bind_transmitter
  Transceiver,  // Tcx alone, bind_transceiver, carrying everything
};

struct TTransportSettings {
  // Both links in TLS; the certificate is checked against the CA store
  // (CaFile, or the system's) and against the host name.
  bool Tls = false;
  std::string CaFile;          // PEM; empty: the system's CA store
  std::string ClientCertFile;  // PEM, with ClientKeyFile; empty: none
  std::string ClientKeyFile;   // PEM, unencrypted
  std::string PeerVerifyName;  // the name to check; empty: the Host
  // Accepts any certificate from anyone: for test set-ups only.
  bool InsecureSkipVerification = false;
  int TlsHandshakeTimeoutMs = 10000;
  TBindMode BindMode = TBindMode::TwoLinks;
};

}  // namespace smpp
