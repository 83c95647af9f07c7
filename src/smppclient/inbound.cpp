// Inbound traffic on both links.
#include "smppclient/smppclient.h"

namespace smpp {

void TSmppClient::RcxSocketRead(TClientSocket& Socket) {
  rcx_keep_alive_->Stop();
  std::array<uint8_t, 10001> buffer;
  const int n = Socket.ReceiveBuf(buffer.data(), 10000);
  rcx_.WriteBinData(n, buffer.data(), 10000);
  Fire(RcxOnData);
  rcx_.rcxBinData.clear();
  rcx_.rcxData.clear();
  rcx_.rcxIdle = 0;
  rcx_keep_alive_->Start(1000);
}

void TSmppClient::TcxSocketRead(TClientSocket& Socket) {
  tcx_keep_alive_->Stop();
  std::array<uint8_t, 10001> buffer;
  const int n = Socket.ReceiveBuf(buffer.data(), 10000);
  tcx_.WriteBinData(n, buffer.data(), 10000);
  Fire(TcxOnData);
  tcx_.tcxBinData.clear();
  tcx_.tcxData.clear();
  tcx_.tcxIdle = 0;
  tcx_keep_alive_->Start(1000);
}

}  // namespace smpp
