// The link through Qt's socket: the lookup and the connect of every
// attempt, and the whole of a TLS link (or a plain one whose descriptor
// could not be taken). Internal to the platform layer.
#pragma once

#include <QAbstractSocket>
#include <QTimer>
#include <cstddef>
#include <string>

#include "smppclient/platform/socketcore.h"

class QSslConfiguration;
class QTcpSocket;

namespace smpp::detail {

class TQtStream final : public TStream {
 public:
  explicit TQtStream(TSocketCore& core);
  ~TQtStream();
  TQtStream(const TQtStream&) = delete;
  TQtStream& operator=(const TQtStream&) = delete;

  const TTlsOptions& tls() const { return tls_; }
  void SetTls(const TTlsOptions& options);
  const std::string& tls_error() const { return tls_error_; }

  // Starts an attempt; its outcome comes as Connected or an error.
  void Connect(const std::string& host, int port);
  // Drops an attempt under way without any notification.
  void Abandon();
  // Ends the link after a failure.
  void Abort();
  QTcpSocket& Socket() { return *socket_; }

  int SendBuf(const void* buf, int count) override;
  std::size_t PendingBytes() const override;
  int ReceiveLength() const override;
  int ReceiveBuf(void* buf, int count) override;
  int ReceiveWait(void* buf, int count, int timeout_ms) override;
  void Shut() override;

 private:
  void Wire();
  void Drop(QTcpSocket* socket);
  void FailSoon();
  void StartTls(const std::string& host, int port);
  std::string LoadClientIdentity(QSslConfiguration& config) const;
  void HandshakeTimedOut();
  int ReceiveWaitTls(void* buf, int count, int timeout_ms);
  void ReadyRead();
  void Error(QAbstractSocket::SocketError error);
  bool TlsError(QAbstractSocket::SocketError error);

  TSocketCore& core_;
  QTcpSocket* socket_;
  TTlsOptions tls_;
  std::string tls_error_;
  bool tcp_up_ = false;  // TCP connected, TLS handshake under way or done
  QTimer handshake_timer_;
  bool repost_pending_ = false;
};

}  // namespace smpp::detail
