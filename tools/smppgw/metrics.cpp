#include "metrics.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace smppgw {

TMetricsServer::TMetricsServer(std::function<std::string()> text)
    : text_(std::move(text)) {
  QObject::connect(&server_, &QTcpServer::newConnection, [this] {
    while (QTcpSocket* s = server_.nextPendingConnection()) {
      QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { Serve(s); });
    }
  });
}

bool TMetricsServer::Listen(const std::string& host, int port,
                            std::string& error) {
  const QHostAddress address(QString::fromStdString(host));
  // Metrics name accounts and links: loopback only.
  if (!address.isLoopback()) {
    error = "--metrics wants a loopback address";
    return false;
  }
  if (!server_.listen(address, static_cast<quint16>(port))) {
    error = "--metrics: " + server_.errorString().toStdString();
    return false;
  }
  return true;
}

void TMetricsServer::Serve(QTcpSocket* s) {
  // One request a connection: the head is all we need, and a client that
  // sends more than a small head is not a scraper.
  const QByteArray head = s->peek(8192);
  if (!head.contains("\r\n\r\n") && !head.contains("\n\n")) {
    if (head.size() >= 8192) s->abort();
    return;
  }
  s->readAll();
  QByteArray reply;
  if (head.startsWith("GET ")) {
    const std::string body = text_();
    reply =
        "HTTP/1.0 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\n"
        "Content-Length: " +
        QByteArray::number(static_cast<qsizetype>(body.size())) +
        "\r\nConnection: close\r\n\r\n" + QByteArray::fromStdString(body);
  } else {
    reply =
        "HTTP/1.0 405 Method Not Allowed\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n";
  }
  s->write(reply);
  s->disconnectFromHost();
}

}  // namespace smppgw
