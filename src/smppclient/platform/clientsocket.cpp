#include "smppclient/platform/clientsocket.h"

#include <poll.h>
#include <sys/socket.h>

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>

#include "smppclient/platform/platform.h"

namespace smpp {

class TClientSocket::Impl {
 public:
  explicit Impl(TClientSocket& owner) : owner_(owner), socket_(new QTcpSocket) {
    QObject::connect(socket_, &QTcpSocket::connected, socket_,
                     [this] { Guard([this] { Connected(); }); });
    QObject::connect(socket_, &QTcpSocket::readyRead, socket_,
                     [this] { Guard([this] { ReadyRead(); }); });
    QObject::connect(socket_, &QTcpSocket::errorOccurred, socket_,
                     [this](QAbstractSocket::SocketError e) {
                       Guard([this, e] { Error(e); });
                     });
    QObject::connect(socket_, &QTcpSocket::disconnected, socket_,
                     [this] { Guard([this] { Closed(); }); });
  }

  ~Impl() {
    QObject::disconnect(socket_, nullptr, nullptr, nullptr);
    socket_->abort();
    // The owner may be destroyed from inside one of our notifications, that
    // is from inside a signal of socket_, which must outlive its emission.
    if (dispatching_ > 0)
      socket_->deleteLater();
    else
      delete socket_;
  }

  void SetActive(bool on) {
    if (on) {
      if (active_ || connecting_) return;
      if (socket_->state() != QAbstractSocket::UnconnectedState)
        socket_->abort();
      connecting_ = true;
      if (port_ < 1 || port_ > 65535) {
        // Reported like any failed attempt, after the call has returned.
        QTimer::singleShot(0, socket_, [this, alive = Alive()] {
          if (alive.expired()) return;
          Guard([this] {
            Error(QAbstractSocket::SocketAddressNotAvailableError);
          });
        });
        return;
      }
      socket_->connectToHost(QString::fromStdString(host_),
                             static_cast<quint16>(port_));
      return;
    }
    if (connecting_ && !active_) {
      connecting_ = false;
      socket_->abort();  // not connected yet: no disconnected signal to us
      return;
    }
    if (!active_) return;
    socket_->flush();
    socket_->abort();  // emits disconnected, which runs Closed()
    Closed();
  }

  int SendBuf(const void* buf, int count) {
    if (!active_ || count <= 0) return 0;
    // Straight to the kernel while nothing waits in QTcpSocket's buffer:
    // QTcpSocket::write arms and disarms its write notifier, which costs the
    // event loop two extra system calls per PDU. The order of bytes holds,
    // since this path runs only with an empty buffer.
    qint64 done = 0;
    if (socket_->bytesToWrite() == 0) {
      const ssize_t n = ::send(socket_->socketDescriptor(), buf, count,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) done = n;
    }
    if (done == count) return count;
    // A remainder, or a failure, goes through QTcpSocket, which reports it.
    const qint64 n =
        socket_->write(static_cast<const char*>(buf) + done, count - done);
    if (active_) socket_->flush();
    return static_cast<int>(done + (n > 0 ? n : 0));
  }

  int ReceiveLength() const {
    return active_ ? static_cast<int>(socket_->bytesAvailable()) : 0;
  }

  int ReceiveBuf(void* buf, int count) {
    if (!active_ || count <= 0) return 0;
    return static_cast<int>(socket_->read(static_cast<char*>(buf), count));
  }

  int ReceiveWait(void* buf, int count, int timeout_ms) {
    if (!active_ || count <= 0) return 0;
    // What Qt has buffered comes first, then the kernel's bytes directly.
    if (socket_->bytesAvailable() > 0) return ReceiveBuf(buf, count);
    pollfd p{static_cast<int>(socket_->socketDescriptor()), POLLIN, 0};
    if (::poll(&p, 1, std::max(timeout_ms, 0)) <= 0) return 0;
    const ssize_t n = ::recv(p.fd, buf, count, MSG_DONTWAIT);
    return n <= 0 ? -1 : static_cast<int>(n);  // 0: the peer has closed
  }

  bool connecting() const { return connecting_; }

  std::string host_;
  int port_ = 0;
  bool active_ = false;

 private:
  std::weak_ptr<int> Alive() const { return alive_; }

  // Every notification runs through here; `f` must touch nothing of this
  // object once a call to the owner has destroyed it (see Notify).
  template <class F>
  void Guard(F&& f) {
    const auto alive = Alive();
    ++dispatching_;
    try {
      f();
    } catch (const std::exception& e) {
      platform::HandleException(e);
    } catch (...) {
      platform::HandleException(ESocketError("unknown error"));
    }
    if (!alive.expired()) --dispatching_;
  }

  // Calls one of the owner's handlers; false when it destroyed the socket.
  template <class Handler, class... Args>
  bool Notify(const Handler& handler, Args&&... args) {
    if (!handler) return true;
    const auto alive = Alive();
    const Handler copy = handler;  // outlives the owner's member
    copy(owner_, std::forward<Args>(args)...);
    return !alive.expired();
  }

  void Connected() {
    connecting_ = false;
    active_ = true;
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    Notify(owner_.OnConnect);
  }

  void ReadyRead() {
    if (!active_) return;
    if (!Notify(owner_.OnRead)) return;
    // Bytes a handler left behind bring another notification; the socket
    // itself only signals new arrivals.
    if (active_ && socket_->bytesAvailable() > 0 && !repost_pending_) {
      repost_pending_ = true;
      QTimer::singleShot(0, socket_, [this, alive = Alive()] {
        if (alive.expired()) return;
        repost_pending_ = false;
        Guard([this] { ReadyRead(); });
      });
    }
  }

  void Error(QAbstractSocket::SocketError error) {
    // A peer that closes in order is a disconnect, not an error.
    if (error == QAbstractSocket::RemoteHostClosedError) return;
    TErrorEvent kind = TErrorEvent::eeReceive;
    if (connecting_) {
      connecting_ = false;
      kind = error == QAbstractSocket::HostNotFoundError
                 ? TErrorEvent::eeLookup
                 : TErrorEvent::eeConnect;
    }
    int code = static_cast<int>(error) + 1;
    const std::string text = socket_->errorString().toStdString();
    const bool was_active = active_;
    if (!Notify(owner_.OnError, kind, code)) return;
    // A failed send or receive ends the connection.
    if (was_active && active_) {
      socket_->abort();
      Closed();
    }
    if (code != 0) throw ESocketError(text);
  }

  void Closed() {
    // An open socket is never connecting; and a handler of the close may
    // already have started a new attempt, which must stay known.
    if (!active_) return;
    active_ = false;
    Notify(owner_.OnDisconnect);
  }

  TClientSocket& owner_;
  QTcpSocket* socket_;
  bool connecting_ = false;
  bool repost_pending_ = false;
  int dispatching_ = 0;  // notifications under way
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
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

bool TClientSocket::Active() const { return d_->active_; }
void TClientSocket::SetActive(bool Active) { d_->SetActive(Active); }
int TClientSocket::SendBuf(const void* Buf, int Count) {
  return d_->SendBuf(Buf, Count);
}
int TClientSocket::ReceiveLength() const { return d_->ReceiveLength(); }
bool TClientSocket::Connecting() const { return d_->connecting(); }
int TClientSocket::ReceiveWait(void* Buf, int Count, int TimeoutMs) {
  return d_->ReceiveWait(Buf, Count, TimeoutMs);
}
int TClientSocket::ReceiveBuf(void* Buf, int Count) {
  return d_->ReceiveBuf(Buf, Count);
}

}  // namespace smpp
