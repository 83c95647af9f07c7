// Keep-alive and retry: a silent link is probed with enquire_link, a failed
// or lost link is reactivated 5000 ms later, a link closed by Disconnect
// stays closed.
#include "smppclient/smppclient.h"

namespace smpp {

TSmppClient& TSmppClient::Component(void* UserData) {
  if (!UserData) throw std::invalid_argument("timer without component");
  return *static_cast<TSmppClient*>(UserData);
}

void TSmppClient::KeepAliveTick(TSMPPConnection& link, int32_t& idle,
                                int32_t interval, TSimpleTimer& retry) {
  if (idle < interval) {
    ++idle;
    return;
  }
  if (link.ClientSocket().Active()) {
    SendSessionPdu(link, ENQUIRE_LINK);
  } else if (!retry.Running()) {
    // Restarting a running retry would push it back for ever when the
    // interval is short; let it fall due.
    retry.Start(5000);
  }
  idle = 0;
}

void TSmppClient::RcxKeepAliveTick(void* UserData) {
  auto& c = Component(UserData);
  c.KeepAliveTick(c.rcx_, c.rcx_.rcxIdle, c.rcx_.rcxTimerInterval,
                  *c.rcx_retry_);
}

void TSmppClient::TcxKeepAliveTick(void* UserData) {
  auto& c = Component(UserData);
  c.KeepAliveTick(c.tcx_, c.tcx_.tcxIdle, c.tcx_.tcxTimerInterval,
                  *c.tcx_retry_);
}

void TSmppClient::RcxRetryTick(void* UserData) {
  auto& c = Component(UserData);
  c.rcx_retry_->Stop();
  c.rcx_.ClientSocket().SetActive(true);
}

void TSmppClient::TcxRetryTick(void* UserData) {
  auto& c = Component(UserData);
  c.tcx_retry_->Stop();
  c.tcx_.ClientSocket().SetActive(true);
}

void TSmppClient::RcxSocketDisconnect(TClientSocket&) {
  if (disconnecting_)
    rcx_keep_alive_->Stop();
  else
    rcx_keep_alive_->Start(1000);
}

void TSmppClient::TcxSocketDisconnect(TClientSocket&) {
  if (disconnecting_)
    tcx_keep_alive_->Stop();
  else
    tcx_keep_alive_->Start(1000);
}

}  // namespace smpp
