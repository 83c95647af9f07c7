#include "smppclient/platform/clientsocket.h"

#include <QTcpSocket>

#include "smppclient/platform/directstream.h"
#include "smppclient/platform/qtstream.h"
#include "smppclient/platform/socketcore.h"

namespace smpp {

// The state of the connection, with one of two streams carrying its bytes:
// Qt's socket connects every attempt and carries TLS; once a plain TCP link
// is up, its descriptor is read and written directly.
class TClientSocket::Impl final : public detail::TSocketCore {
 public:
  explicit Impl(TClientSocket& owner)
      : TSocketCore(owner), qt_(*this), direct_(*this) {}

  ~Impl() { direct_.Close(); }

  void SetActive(bool on) {
    if (on) {
      if (active_ || connecting_) return;
      qt_.Connect(host_, port_);
      return;
    }
    if (connecting_ && !active_) {
      connecting_ = false;
      qt_.Abandon();
      return;
    }
    if (!active_) return;
    // A handler run by the shut (OnWritten, OnDisconnect) may destroy us.
    const auto alive = Alive();
    stream_->Shut();
    if (!alive.expired()) Closed();
  }

  // Only while active: otherwise no stream carries the link.
  int SendBuf(const void* buf, int count) {
    return active_ && count > 0 ? stream_->SendBuf(buf, count) : 0;
  }
  std::size_t PendingBytes() const {
    return active_ ? stream_->PendingBytes() : 0;
  }
  int ReceiveLength() const { return active_ ? stream_->ReceiveLength() : 0; }
  int ReceiveBuf(void* buf, int count) {
    return active_ && count > 0 ? stream_->ReceiveBuf(buf, count) : 0;
  }
  int ReceiveWait(void* buf, int count, int timeout_ms) {
    return active_ && count > 0 ? stream_->ReceiveWait(buf, count, timeout_ms)
                                : 0;
  }

  std::string host_;
  int port_ = 0;
  detail::TQtStream qt_;

 private:
  void Connected() override {
    connecting_ = false;
    active_ = true;
    qt_.Socket().setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // An encrypted link needs the Qt socket's own reads.
    if (!qt_.tls().Enabled && direct_.Open(qt_.Socket())) stream_ = &direct_;
    Notify(owner_.OnConnect);
  }

  void Closed() override {
    direct_.Close();
    stream_ = &qt_;
    // An open socket is never connecting; and a handler of the close may
    // already have started a new attempt, which must stay known.
    if (!active_) return;
    active_ = false;
    Notify(owner_.OnDisconnect);
  }

  void Failed(TErrorEvent kind, int code, const std::string& text) override {
    const bool was_active = active_;
    if (!Notify(owner_.OnError, kind, code)) return;
    // A failed send or receive ends the connection.
    if (was_active && active_) {
      qt_.Abort();
      Closed();
    }
    if (code != 0) throw ESocketError(text);
  }

  detail::TDirectStream direct_;
  detail::TStream* stream_ = &qt_;
};

TClientSocket::TClientSocket() : d_(std::make_unique<Impl>(*this)) {}
TClientSocket::~TClientSocket() = default;

const std::string& TClientSocket::Host() const { return d_->host_; }
int TClientSocket::Port() const { return d_->port_; }

void TClientSocket::SetHost(const std::string& Host) {
  if (Host == d_->host_) return;
  if (d_->active_) throw ESocketError("Cannot change Host of an open socket");
  d_->host_ = Host;
}

void TClientSocket::SetPort(int Port) {
  if (Port == d_->port_) return;
  if (d_->active_) throw ESocketError("Cannot change Port of an open socket");
  d_->port_ = Port;
}

const TTlsOptions& TClientSocket::Tls() const { return d_->qt_.tls(); }
void TClientSocket::SetTls(const TTlsOptions& Options) {
  d_->qt_.SetTls(Options);
}
const std::string& TClientSocket::TlsError() const {
  return d_->qt_.tls_error();
}

bool TClientSocket::Active() const { return d_->active_; }
void TClientSocket::SetActive(bool Active) { d_->SetActive(Active); }
int TClientSocket::SendBuf(const void* Buf, int Count) {
  return d_->SendBuf(Buf, Count);
}
std::size_t TClientSocket::PendingBytes() const { return d_->PendingBytes(); }
int TClientSocket::ReceiveLength() const { return d_->ReceiveLength(); }
bool TClientSocket::Connecting() const { return d_->connecting_; }
int TClientSocket::ReceiveWait(void* Buf, int Count, int TimeoutMs) {
  return d_->ReceiveWait(Buf, Count, TimeoutMs);
}
int TClientSocket::ReceiveBuf(void* Buf, int Count) {
  return d_->ReceiveBuf(Buf, Count);
}

}  // namespace smpp
