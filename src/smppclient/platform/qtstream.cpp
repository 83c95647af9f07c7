#include "smppclient/platform/qtstream.h"

#include <poll.h>
#include <sys/socket.h>

#include <QFile>
#include <QSignalBlocker>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpSocket>
#include <algorithm>

namespace smpp::detail {

TQtStream::TQtStream(TSocketCore& core) : core_(core), socket_(new QTcpSocket) {
  Wire();
}

TQtStream::~TQtStream() { Drop(socket_); }

void TQtStream::SetTls(const TTlsOptions& options) {
  if (options == tls_) return;
  if (core_.active_ || core_.connecting_)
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

void TQtStream::Connect(const std::string& host, int port) {
  if (socket_->state() != QAbstractSocket::UnconnectedState) socket_->abort();
  core_.connecting_ = true;
  tls_error_.clear();
  tcp_up_ = false;
  if (port < 1 || port > 65535) return FailSoon();
  if (tls_.Enabled) return StartTls(host, port);
  socket_->connectToHost(QString::fromStdString(host),
                         static_cast<quint16>(port));
}

void TQtStream::Abandon() {
  handshake_timer_.stop();
  socket_->abort();  // not connected yet: no disconnected signal to us
}

void TQtStream::Abort() { socket_->abort(); }

void TQtStream::Shut() {
  socket_->flush();
  socket_->abort();  // emits disconnected, which runs the close
}

int TQtStream::SendBuf(const void* buf, int count) {
  if (tls_.Enabled) {
    // Everything goes through the TLS layer, never to the descriptor.
    const qint64 n = socket_->write(static_cast<const char*>(buf), count);
    if (core_.active_) socket_->flush();
    return static_cast<int>(n > 0 ? n : 0);
  }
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
  if (core_.active_) socket_->flush();
  return static_cast<int>(done + (n > 0 ? n : 0));
}

std::size_t TQtStream::PendingBytes() const {
  auto* tls = tls_.Enabled ? static_cast<QSslSocket*>(socket_) : nullptr;
  return static_cast<std::size_t>(socket_->bytesToWrite() +
                                  (tls ? tls->encryptedBytesToWrite() : 0));
}

int TQtStream::ReceiveLength() const {
  return static_cast<int>(socket_->bytesAvailable());
}

int TQtStream::ReceiveBuf(void* buf, int count) {
  return static_cast<int>(socket_->read(static_cast<char*>(buf), count));
}

int TQtStream::ReceiveWait(void* buf, int count, int timeout_ms) {
  if (PendingBytes() > 0) socket_->waitForBytesWritten(0);
  // What Qt has buffered comes first, then the kernel's bytes directly.
  if (socket_->bytesAvailable() > 0) return ReceiveBuf(buf, count);
  if (tls_.Enabled) return ReceiveWaitTls(buf, count, timeout_ms);
  pollfd p{static_cast<int>(socket_->socketDescriptor()), POLLIN, 0};
  if (::poll(&p, 1, std::max(timeout_ms, 0)) <= 0) return 0;
  const ssize_t n = ::recv(p.fd, buf, count, MSG_DONTWAIT);
  return n <= 0 ? -1 : static_cast<int>(n);  // 0: the peer has closed
}

void TQtStream::Wire() {
  QObject::connect(socket_, &QTcpSocket::readyRead, socket_,
                   [this] { core_.Guard([this] { ReadyRead(); }); });
  QObject::connect(socket_, &QTcpSocket::errorOccurred, socket_,
                   [this](QAbstractSocket::SocketError e) {
                     core_.Guard([this, e] { Error(e); });
                   });
  QObject::connect(socket_, &QTcpSocket::disconnected, socket_,
                   [this] { core_.Guard([this] { core_.Closed(); }); });
  const auto written = [this] {
    core_.Guard([this] { core_.Notify(core_.owner_.OnWritten); });
  };
  QObject::connect(socket_, &QTcpSocket::bytesWritten, socket_, written);
  auto* tls = qobject_cast<QSslSocket*>(socket_);
  if (!tls) {
    QObject::connect(socket_, &QTcpSocket::connected, socket_,
                     [this] { core_.Guard([this] { core_.Connected(); }); });
    return;
  }
  // Over TLS the link is up once the handshake has passed.
  QObject::connect(socket_, &QTcpSocket::connected, socket_, [this] {
    tcp_up_ = true;
    handshake_timer_.start(std::max(tls_.HandshakeTimeoutMs, 1));
  });
  QObject::connect(tls, &QSslSocket::encryptedBytesWritten, socket_, written);
  QObject::connect(tls, &QSslSocket::encrypted, socket_, [this] {
    handshake_timer_.stop();
    // Errors the settings let pass are no reason for a later close.
    tls_error_.clear();
    core_.Guard([this] { core_.Connected(); });
  });
  QObject::connect(tls, &QSslSocket::sslErrors, socket_,
                   [this](const QList<QSslError>& errors) {
                     std::string why;
                     for (const QSslError& e : errors)
                       why += (why.empty() ? "" : "; ") +
                              e.errorString().toStdString();
                     tls_error_ = why;
                   });
  // Under TLS 1.3 the server judges our certificate after our handshake has
  // passed: its refusal comes as an alert on the open link, and is the
  // reason the link then closes.
  QObject::connect(tls, &QSslSocket::alertReceived, socket_,
                   [this](QSsl::AlertLevel level, QSsl::AlertType,
                          const QString& description) {
                     if (level != QSsl::AlertLevel::Fatal) return;
                     // The read error that follows names the alert better
                     // than Qt's description can.
                     if (core_.active_ && !core_.connecting_)
                       tls_error_ = "alert " + description.toStdString();
                   });
  handshake_timer_.setSingleShot(true);
  QObject::connect(&handshake_timer_, &QTimer::timeout, socket_,
                   [this] { core_.Guard([this] { HandshakeTimedOut(); }); });
}

void TQtStream::Drop(QTcpSocket* socket) {
  handshake_timer_.stop();
  QObject::disconnect(&handshake_timer_, nullptr, nullptr, nullptr);
  QObject::disconnect(socket, nullptr, nullptr, nullptr);
  socket->abort();
  // The owner may be destroyed from inside one of our notifications, that
  // is from inside a signal of the socket, which must outlive its emission.
  if (core_.dispatching_ > 0)
    socket->deleteLater();
  else
    delete socket;
}

// Reported like any failed attempt, after the call has returned.
void TQtStream::FailSoon() {
  QTimer::singleShot(0, socket_, [this, alive = core_.Alive()] {
    if (alive.expired()) return;
    core_.Guard(
        [this] { Error(QAbstractSocket::SocketAddressNotAvailableError); });
  });
}

// Loads the CA, client certificate and key and starts the handshake; a file
// that cannot be used fails the attempt like a refused connect.
void TQtStream::StartTls(const std::string& host, int port) {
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
    return FailSoon();
  }
  tls->setSslConfiguration(config);
  tls->connectToHostEncrypted(QString::fromStdString(host),
                              static_cast<quint16>(port),
                              QString::fromStdString(tls_.PeerVerifyName));
}

std::string TQtStream::LoadClientIdentity(QSslConfiguration& config) const {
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
  for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
    key = QSslKey(pem, algorithm, QSsl::Pem);
    if (!key.isNull()) break;
  }
  if (key.isNull()) return "no unencrypted PEM key in " + tls_.ClientKeyFile;
  config.setLocalCertificateChain(chain);
  config.setPrivateKey(key);
  return {};
}

void TQtStream::HandshakeTimedOut() {
  if (!core_.connecting_ || core_.active_) return;
  tls_error_ = "no TLS handshake within " +
               std::to_string(tls_.HandshakeTimeoutMs) + " ms";
  const auto alive = core_.Alive();
  Error(QAbstractSocket::SocketTimeoutError);
  if (alive.expired()) return;  // the owner's handler destroyed us
  // Nothing of the attempt may linger; a handler may have started anew.
  if (!core_.connecting_ && !core_.active_) socket_->abort();
}

// Decrypted bytes, waiting in Qt without delivering any notification.
int TQtStream::ReceiveWaitTls(void* buf, int count, int timeout_ms) {
  const QSignalBlocker quiet(socket_);
  if (!socket_->waitForReadyRead(std::max(timeout_ms, 0)))
    return socket_->state() == QAbstractSocket::ConnectedState ? 0 : -1;
  return static_cast<int>(socket_->read(static_cast<char*>(buf), count));
}

void TQtStream::ReadyRead() {
  if (!core_.active_) return;
  if (!core_.Notify(core_.owner_.OnRead)) return;
  // Bytes a handler left behind bring another notification; the socket
  // itself only signals new arrivals.
  if (core_.active_ && socket_->bytesAvailable() > 0 && !repost_pending_) {
    repost_pending_ = true;
    QTimer::singleShot(0, socket_, [this, alive = core_.Alive()] {
      if (alive.expired()) return;
      repost_pending_ = false;
      core_.Guard([this] { ReadyRead(); });
    });
  }
}

void TQtStream::Error(QAbstractSocket::SocketError error) {
  if (tls_.Enabled && core_.active_ && !core_.connecting_ &&
      !tls_error_.empty()) {
    // An open link refused by the peer's alert: closed, with the alert.
    if (error != QAbstractSocket::RemoteHostClosedError)
      tls_error_ = socket_->errorString().toStdString();
    socket_->abort();
    return core_.Closed();
  }
  if (tls_.Enabled && !TlsError(error)) return;
  // A peer that closes in order is a disconnect, not an error.
  if (error == QAbstractSocket::RemoteHostClosedError) return;
  TErrorEvent kind = TErrorEvent::eeReceive;
  if (core_.connecting_) {
    core_.connecting_ = false;
    kind = error == QAbstractSocket::HostNotFoundError ? TErrorEvent::eeLookup
                                                       : TErrorEvent::eeConnect;
  }
  core_.Failed(kind, static_cast<int>(error) + 1,
               socket_->errorString().toStdString());
}

// Whether a TLS socket's error is reported; a peer that closes during the
// handshake fails the attempt, with a reason.
bool TQtStream::TlsError(QAbstractSocket::SocketError error) {
  // After a failed attempt the socket may still report its wind-down.
  if (!core_.active_ && !core_.connecting_) return false;
  if (!core_.connecting_) return true;
  handshake_timer_.stop();
  // A refused or unresolved connect is no TLS matter.
  if (tls_error_.empty() && tcp_up_) {
    tls_error_ = error == QAbstractSocket::RemoteHostClosedError
                     ? "the peer closed the connection during the handshake"
                     : socket_->errorString().toStdString();
  }
  if (error == QAbstractSocket::RemoteHostClosedError) {
    // Reported as a failed connect, not as an orderly close.
    core_.connecting_ = false;
    int code = 0;
    core_.Notify(core_.owner_.OnError, TErrorEvent::eeConnect, code);
    return false;
  }
  return true;
}

}  // namespace smpp::detail
