#include "smppclient/platform/clientsocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QEvent>
#include <QFile>
#include <QHostAddress>
#include <QSignalBlocker>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "smppclient/platform/platform.h"

namespace smpp {

namespace {

// Runs its handler straight from the socket event. QSocketNotifier would
// emit two activated signals per readiness, which costs more than the rest
// of a read. Detached before the descriptor closes; the handler itself
// stays until the notifier is deleted, since it may be the one running.
class TDirectNotifier final : public QSocketNotifier {
 public:
  TDirectNotifier(int fd, Type type, QObject* parent,
                  std::function<void()> on_ready)
      : QSocketNotifier(fd, type, parent), on_ready_(std::move(on_ready)) {}

  void Detach() {
    detached_ = true;
    setEnabled(false);
  }

 protected:
  bool event(QEvent* e) override {
    if (e->type() != QEvent::SockAct && e->type() != QEvent::SockClose)
      return QSocketNotifier::event(e);
    if (!detached_) on_ready_();
    return true;
  }

 private:
  std::function<void()> on_ready_;
  bool detached_ = false;
};

}  // namespace

class TClientSocket::Impl {
 public:
  explicit Impl(TClientSocket& owner) : owner_(owner), socket_(new QTcpSocket) {
    Wire();
  }

  ~Impl() {
    DropDescriptor();
    Drop(socket_);
  }

  const TTlsOptions& tls() const { return tls_; }

  void SetTls(const TTlsOptions& options) {
    if (options == tls_) return;
    if (active_ || connecting_)
      throw ESocketError("Cannot change TLS settings of an open socket");
    const bool swap = options.Enabled != tls_.Enabled;
    tls_ = options;
    if (!swap) return;
    // Plain TCP keeps its QTcpSocket; only TLS pays for a QSslSocket.
    Drop(socket_);
    if (tls_.Enabled)
      socket_ = new QSslSocket;
    else
      socket_ = new QTcpSocket;
    Wire();
  }

  const std::string& tls_error() const { return tls_error_; }

  void SetActive(bool on) {
    if (on) {
      if (active_ || connecting_) return;
      if (socket_->state() != QAbstractSocket::UnconnectedState)
        socket_->abort();
      connecting_ = true;
      tls_error_.clear();
      tcp_up_ = false;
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
      if (tls_.Enabled) {
        StartTls();
        return;
      }
      socket_->connectToHost(QString::fromStdString(host_),
                             static_cast<quint16>(port_));
      return;
    }
    if (connecting_ && !active_) {
      connecting_ = false;
      handshake_timer_.stop();
      socket_->abort();  // not connected yet: no disconnected signal to us
      return;
    }
    if (!active_) return;
    if (fd_ >= 0) {
      FlushOutbox();  // one try, as QTcpSocket's flush does
      Closed();
      return;
    }
    socket_->flush();
    socket_->abort();  // emits disconnected, which runs Closed()
    Closed();
  }

  int SendBuf(const void* buf, int count) {
    if (!active_ || count <= 0) return 0;
    if (tls_.Enabled) {
      // Everything goes through the TLS layer, never to the descriptor.
      const qint64 n = socket_->write(static_cast<const char*>(buf), count);
      if (active_) socket_->flush();
      return static_cast<int>(n > 0 ? n : 0);
    }
    if (fd_ >= 0) return SendDirect(buf, count);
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

  std::size_t PendingBytes() const {
    if (!active_) return 0;
    if (fd_ >= 0) return outbox_.size();
    auto* tls = tls_.Enabled ? static_cast<QSslSocket*>(socket_) : nullptr;
    return static_cast<std::size_t>(socket_->bytesToWrite() +
                                    (tls ? tls->encryptedBytesToWrite() : 0));
  }

  // Hands waiting bytes on, without the event loop: a blocking wait for an
  // answer must not leave its own request unsent.
  void FlushPending() {
    if (!active_) return;
    if (fd_ >= 0) {
      if (outbox_.empty()) return;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 0) > 0) FlushOutbox();
      return;
    }
    if (PendingBytes() > 0) socket_->waitForBytesWritten(0);
  }

  int ReceiveLength() const {
    if (!active_) return 0;
    if (fd_ >= 0) return static_cast<int>(in_tail_ - in_head_);
    return static_cast<int>(socket_->bytesAvailable());
  }

  int ReceiveBuf(void* buf, int count) {
    if (!active_ || count <= 0) return 0;
    if (fd_ >= 0) {
      const std::size_t n = std::min<std::size_t>(count, in_tail_ - in_head_);
      if (n > 0) std::memcpy(buf, inbox_.data() + in_head_, n);
      in_head_ += n;
      return static_cast<int>(n);
    }
    return static_cast<int>(socket_->read(static_cast<char*>(buf), count));
  }

  int ReceiveWait(void* buf, int count, int timeout_ms) {
    if (!active_ || count <= 0) return 0;
    FlushPending();
    if (fd_ >= 0) {
      if (in_tail_ > in_head_) return ReceiveBuf(buf, count);
      // Bytes still to send go as room comes, while we wait for the answer.
      pollfd p{fd_, POLLIN, 0};
      if (!outbox_.empty()) {
        p.events |= POLLOUT;
        if (::poll(&p, 1, std::max(timeout_ms, 0)) <= 0) return 0;
        if (p.revents & POLLOUT) FlushOutbox();
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) return 0;
      } else if (::poll(&p, 1, std::max(timeout_ms, 0)) <= 0) {
        return 0;
      }
      const ssize_t n = ::recv(fd_, buf, count, MSG_DONTWAIT);
      return n <= 0 ? -1 : static_cast<int>(n);  // 0: the peer has closed
    }
    // What Qt has buffered comes first, then the kernel's bytes directly.
    if (socket_->bytesAvailable() > 0) return ReceiveBuf(buf, count);
    if (tls_.Enabled) return ReceiveWaitTls(buf, count, timeout_ms);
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

  void Wire() {
    QObject::connect(socket_, &QTcpSocket::readyRead, socket_,
                     [this] { Guard([this] { ReadyRead(); }); });
    QObject::connect(socket_, &QTcpSocket::errorOccurred, socket_,
                     [this](QAbstractSocket::SocketError e) {
                       Guard([this, e] { Error(e); });
                     });
    QObject::connect(socket_, &QTcpSocket::disconnected, socket_,
                     [this] { Guard([this] { Closed(); }); });
    QObject::connect(socket_, &QTcpSocket::bytesWritten, socket_,
                     [this] { Guard([this] { Notify(owner_.OnWritten); }); });
    auto* tls = qobject_cast<QSslSocket*>(socket_);
    if (!tls) {
      QObject::connect(socket_, &QTcpSocket::connected, socket_,
                       [this] { Guard([this] { Connected(); }); });
      return;
    }
    // Over TLS the link is up once the handshake has passed.
    QObject::connect(socket_, &QTcpSocket::connected, socket_, [this] {
      tcp_up_ = true;
      handshake_timer_.start(std::max(tls_.HandshakeTimeoutMs, 1));
    });
    QObject::connect(tls, &QSslSocket::encryptedBytesWritten, socket_,
                     [this] { Guard([this] { Notify(owner_.OnWritten); }); });
    QObject::connect(tls, &QSslSocket::encrypted, socket_, [this] {
      handshake_timer_.stop();
      // Errors the settings let pass are no reason for a later close.
      tls_error_.clear();
      Guard([this] { Connected(); });
    });
    QObject::connect(tls, &QSslSocket::sslErrors, socket_,
                     [this](const QList<QSslError>& errors) {
                       std::string why;
                       for (const QSslError& e : errors)
                         why += (why.empty() ? "" : "; ") +
                                e.errorString().toStdString();
                       tls_error_ = why;
                     });
    // Under TLS 1.3 the server judges our certificate after our handshake
    // has passed: its refusal comes as an alert on the open link, and is
    // the reason the link then closes.
    QObject::connect(tls, &QSslSocket::alertReceived, socket_,
                     [this](QSsl::AlertLevel level, QSsl::AlertType,
                            const QString& description) {
                       if (level != QSsl::AlertLevel::Fatal) return;
                       // The read error that follows names the alert
                       // better than Qt's description can.
                       if (active_ && !connecting_)
                         tls_error_ = "alert " + description.toStdString();
                     });
    handshake_timer_.setSingleShot(true);
    QObject::connect(&handshake_timer_, &QTimer::timeout, socket_,
                     [this] { Guard([this] { HandshakeTimedOut(); }); });
  }

  void Drop(QTcpSocket* socket) {
    handshake_timer_.stop();
    QObject::disconnect(&handshake_timer_, nullptr, nullptr, nullptr);
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    socket->abort();
    // The owner may be destroyed from inside one of our notifications, that
    // is from inside a signal of the socket, which must outlive its emission.
    if (dispatching_ > 0)
      socket->deleteLater();
    else
      delete socket;
  }

  // Loads the CA, client certificate and key and starts the handshake; a
  // file that cannot be used fails the attempt like a refused connect.
  void StartTls() {
    auto* tls = static_cast<QSslSocket*>(socket_);
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    std::string problem;
    if (!QSslSocket::supportsSsl())
      problem = "no TLS backend (Qt's OpenSSL plugin and OpenSSL 3 are needed)";
    if (problem.empty() && !tls_.CaFile.empty()) {
      const auto cas =
          QSslCertificate::fromPath(QString::fromStdString(tls_.CaFile));
      if (cas.isEmpty())
        problem = "no PEM certificate in CA file " + tls_.CaFile;
      else
        config.setCaCertificates(cas);
    }
    if (problem.empty() &&
        (!tls_.ClientCertFile.empty() || !tls_.ClientKeyFile.empty()))
      problem = LoadClientIdentity(config);
    config.setPeerVerifyMode(tls_.InsecureSkipVerification
                                 ? QSslSocket::VerifyNone
                                 : QSslSocket::VerifyPeer);
    if (!problem.empty()) {
      tls_error_ = problem;
      QTimer::singleShot(0, socket_, [this, alive = Alive()] {
        if (alive.expired()) return;
        Guard(
            [this] { Error(QAbstractSocket::SocketAddressNotAvailableError); });
      });
      return;
    }
    tls->setSslConfiguration(config);
    tls->connectToHostEncrypted(QString::fromStdString(host_),
                                static_cast<quint16>(port_),
                                QString::fromStdString(tls_.PeerVerifyName));
  }

  std::string LoadClientIdentity(QSslConfiguration& config) const {
    if (tls_.ClientCertFile.empty() || tls_.ClientKeyFile.empty())
      return "a client certificate needs both its file and its key file";
    const auto chain =
        QSslCertificate::fromPath(QString::fromStdString(tls_.ClientCertFile));
    if (chain.isEmpty()) return "no PEM certificate in " + tls_.ClientCertFile;
    QFile file(QString::fromStdString(tls_.ClientKeyFile));
    if (!file.open(QIODevice::ReadOnly))
      return "cannot read key file " + tls_.ClientKeyFile;
    const QByteArray pem = file.readAll();
    QSslKey key;
    for (const QSsl::KeyAlgorithm algorithm :
         {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
      key = QSslKey(pem, algorithm, QSsl::Pem);
      if (!key.isNull()) break;
    }
    if (key.isNull()) return "no unencrypted PEM key in " + tls_.ClientKeyFile;
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(key);
    return {};
  }

  void HandshakeTimedOut() {
    if (!connecting_ || active_) return;
    tls_error_ = "no TLS handshake within " +
                 std::to_string(tls_.HandshakeTimeoutMs) + " ms";
    const auto alive = Alive();
    Error(QAbstractSocket::SocketTimeoutError);
    if (alive.expired()) return;  // the owner's handler destroyed us
    // Nothing of the attempt may linger; a handler may have started anew.
    if (!connecting_ && !active_) socket_->abort();
  }

  // Decrypted bytes, waiting in Qt without delivering any notification.
  int ReceiveWaitTls(void* buf, int count, int timeout_ms) {
    const QSignalBlocker quiet(socket_);
    if (!socket_->waitForReadyRead(std::max(timeout_ms, 0)))
      return socket_->state() == QAbstractSocket::ConnectedState ? 0 : -1;
    return static_cast<int>(socket_->read(static_cast<char*>(buf), count));
  }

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
    if (PlainTcp()) TakeDescriptor();
    Notify(owner_.OnConnect);
  }

  // --- the plain TCP path --------------------------------------------------
  // QTcpSocket's reads cost an ioctl(FIONREAD) and a copy through its buffer
  // for every arrival, and its writes re-arm notifiers. Once a plain TCP
  // connection is up, the descriptor is read and written here directly:
  // one recv per readiness, one send per PDU. QTcpSocket keeps doing the
  // lookup and the connect; a link that needs the Qt socket's own reads
  // (an encrypted one) stays on the Qt path below.

  bool PlainTcp() const { return !tls_.Enabled; }

  void TakeDescriptor() {
    const int fd = ::fcntl(static_cast<int>(socket_->socketDescriptor()),
                           F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;  // stays on the Qt path
    inbox_.resize(kInboxBytes);
    in_head_ = in_tail_ = 0;
    outbox_.clear();
    // Whatever Qt has read already comes first.
    if (const qint64 early = socket_->bytesAvailable(); early > 0)
      in_tail_ = static_cast<std::size_t>(
          socket_->read(reinterpret_cast<char*>(inbox_.data()),
                        std::min<qint64>(early, kInboxBytes)));
    // The connection lives on in our duplicate; the Qt socket says nothing.
    socket_->blockSignals(true);
    socket_->abort();
    socket_->blockSignals(false);
    fd_ = fd;
    reader_ = new TDirectNotifier(fd_, QSocketNotifier::Read, socket_,
                                  [this] { Guard([this] { Readable(); }); });
    if (in_tail_ > 0) RepostRead();
  }

  void DropDescriptor() {
    if (fd_ < 0) return;
    // Disabled before the close: a notifier must not watch a closed
    // descriptor. Deleted later, since one may be the signal under way.
    for (TDirectNotifier* n : {reader_, writer_}) {
      if (!n) continue;
      n->Detach();
      n->deleteLater();
    }
    reader_ = writer_ = nullptr;
    ::close(fd_);
    fd_ = -1;
    in_head_ = in_tail_ = 0;
    outbox_.clear();
  }

  void Readable() {
    if (!active_ || fd_ < 0) return;
    if (in_head_ == in_tail_) in_head_ = in_tail_ = 0;
    if (in_tail_ == inbox_.size() && in_head_ > 0) {
      std::memmove(inbox_.data(), inbox_.data() + in_head_,
                   in_tail_ - in_head_);
      in_tail_ -= in_head_;
      in_head_ = 0;
    }
    if (in_tail_ < inbox_.size()) {
      const ssize_t n = ::recv(fd_, inbox_.data() + in_tail_,
                               inbox_.size() - in_tail_, MSG_DONTWAIT);
      if (n == 0) return Closed();  // in order, like a Qt disconnect
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        return DescriptorFailed(errno);
      }
      in_tail_ += static_cast<std::size_t>(n);
    }
    if (!Notify(owner_.OnRead)) return;
    if (active_ && fd_ >= 0 && in_tail_ > in_head_) RepostRead();
  }

  // What a handler left unread brings another notification, as on the Qt
  // path.
  void RepostRead() {
    if (repost_pending_) return;
    repost_pending_ = true;
    QTimer::singleShot(0, socket_, [this, alive = Alive()] {
      if (alive.expired()) return;
      repost_pending_ = false;
      Guard([this] {
        if (active_ && fd_ >= 0 && in_tail_ > in_head_ &&
            Notify(owner_.OnRead) && active_ && fd_ >= 0 && in_tail_ > in_head_)
          RepostRead();
      });
    });
  }

  int SendDirect(const void* buf, int count) {
    std::size_t done = 0;
    if (outbox_.empty()) {
      const ssize_t n = ::send(fd_, buf, count, MSG_NOSIGNAL | MSG_DONTWAIT);
      // A failed send is told by the read side: a reset or closed peer
      // makes the descriptor readable, and its recv reports it.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return 0;
      if (n > 0) done = static_cast<std::size_t>(n);
    }
    if (done == static_cast<std::size_t>(count)) return count;
    // The kernel's buffer is full: the rest waits, in order, for room.
    const auto* bytes = static_cast<const uint8_t*>(buf);
    outbox_.insert(outbox_.end(), bytes + done, bytes + count);
    if (!writer_) {
      writer_ =
          new TDirectNotifier(fd_, QSocketNotifier::Write, socket_,
                              [this] { Guard([this] { FlushOutbox(); }); });
    }
    writer_->setEnabled(true);
    return count;
  }

  void FlushOutbox() {
    if (fd_ < 0 || outbox_.empty()) return;
    const ssize_t n = ::send(fd_, outbox_.data(), outbox_.size(),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) outbox_.erase(outbox_.begin(), outbox_.begin() + n);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      outbox_.clear();  // the read side reports the failure
    if (outbox_.empty() && writer_) writer_->setEnabled(false);
    if (n > 0) Notify(owner_.OnWritten);
  }

  void DescriptorFailed(int error) {
    // A reset is the peer going away, as QTcpSocket reports it.
    if (error == ECONNRESET || error == EPIPE) return Closed();
    Failed(TErrorEvent::eeReceive,
           static_cast<int>(QAbstractSocket::NetworkError) + 1,
           std::strerror(error));
  }

  // --- the Qt path -----------------------------------------------------------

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
    if (tls_.Enabled && active_ && !connecting_ && !tls_error_.empty()) {
      // An open link refused by the peer's alert: closed, with the alert.
      if (error != QAbstractSocket::RemoteHostClosedError)
        tls_error_ = socket_->errorString().toStdString();
      socket_->abort();
      return Closed();
    }
    if (tls_.Enabled && !TlsError(error)) return;
    // A peer that closes in order is a disconnect, not an error.
    if (error == QAbstractSocket::RemoteHostClosedError) return;
    TErrorEvent kind = TErrorEvent::eeReceive;
    if (connecting_) {
      connecting_ = false;
      kind = error == QAbstractSocket::HostNotFoundError
                 ? TErrorEvent::eeLookup
                 : TErrorEvent::eeConnect;
    }
    Failed(kind, static_cast<int>(error) + 1,
           socket_->errorString().toStdString());
  }

  void Failed(TErrorEvent kind, int code, const std::string& text) {
    const bool was_active = active_;
    if (!Notify(owner_.OnError, kind, code)) return;
    // A failed send or receive ends the connection.
    if (was_active && active_) {
      socket_->abort();
      Closed();
    }
    if (code != 0) throw ESocketError(text);
  }

  // Whether a TLS socket's error is reported; a peer that closes during
  // the handshake fails the attempt, with a reason.
  bool TlsError(QAbstractSocket::SocketError error) {
    // After a failed attempt the socket may still report its wind-down.
    if (!active_ && !connecting_) return false;
    if (!connecting_) return true;
    handshake_timer_.stop();
    // A refused or unresolved connect is no TLS matter.
    if (tls_error_.empty() && tcp_up_) {
      tls_error_ = error == QAbstractSocket::RemoteHostClosedError
                       ? "the peer closed the connection during the handshake"
                       : socket_->errorString().toStdString();
    }
    if (error == QAbstractSocket::RemoteHostClosedError) {
      // Reported as a failed connect, not as an orderly close.
      connecting_ = false;
      int code = 0;
      Notify(owner_.OnError, TErrorEvent::eeConnect, code);
      return false;
    }
    return true;
  }

  void Closed() {
    DropDescriptor();
    // An open socket is never connecting; and a handler of the close may
    // already have started a new attempt, which must stay known.
    if (!active_) return;
    active_ = false;
    Notify(owner_.OnDisconnect);
  }

  static constexpr std::size_t kInboxBytes = 65536;

  TClientSocket& owner_;
  QTcpSocket* socket_;
  TTlsOptions tls_;
  std::string tls_error_;
  bool tcp_up_ = false;  // TCP connected, TLS handshake under way or done
  QTimer handshake_timer_;
  // The plain TCP path: the connection's own descriptor, -1 otherwise.
  int fd_ = -1;
  TDirectNotifier* reader_ = nullptr;
  TDirectNotifier* writer_ = nullptr;
  std::vector<uint8_t> inbox_;  // read, not yet taken by ReceiveBuf
  std::size_t in_head_ = 0, in_tail_ = 0;
  std::vector<uint8_t> outbox_;  // what the kernel had no room for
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

const TTlsOptions& TClientSocket::Tls() const { return d_->tls(); }
void TClientSocket::SetTls(const TTlsOptions& Options) { d_->SetTls(Options); }
const std::string& TClientSocket::TlsError() const { return d_->tls_error(); }

bool TClientSocket::Active() const { return d_->active_; }
void TClientSocket::SetActive(bool Active) { d_->SetActive(Active); }
int TClientSocket::SendBuf(const void* Buf, int Count) {
  return d_->SendBuf(Buf, Count);
}
std::size_t TClientSocket::PendingBytes() const { return d_->PendingBytes(); }
int TClientSocket::ReceiveLength() const { return d_->ReceiveLength(); }
bool TClientSocket::Connecting() const { return d_->connecting(); }
int TClientSocket::ReceiveWait(void* Buf, int Count, int TimeoutMs) {
  return d_->ReceiveWait(Buf, Count, TimeoutMs);
}
int TClientSocket::ReceiveBuf(void* Buf, int Count) {
  return d_->ReceiveBuf(Buf, Count);
}

}  // namespace smpp
