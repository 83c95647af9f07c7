// The account the bench's component hosts bind with against the local
// servers, which accept any login; keep-alive after 20 quiet ticks, as the
// window sets it.
#pragma once

#include "smppclient/smppclient.h"

namespace load {

inline void UseLoopbackAccount(smpp::TSmppClient& client, int port) {
  auto& info = client.ClientInfo();
  info.Host = "127.0.0.1";
  info.Port = port;
  info.SystemType = "tcp";
  info.UserID = "myuid";
  info.Password = "secret";
  client.Rcx().rcxTimerInterval = 20;
  client.Tcx().tcxTimerInterval = 20;
}

}  // namespace load
