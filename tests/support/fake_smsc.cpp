/*
 * Runs a loopback SMPP peer for tests. Accept wires the current server so that each accepted
 * socket becomes an owned Connection, whose readyRead handler appends bytes, records the first
 * command id, cuts whole PDUs by their big-endian length, optionally answers binds, and passes
 * each PDU to OnPdu. UseTls replaces server_ and calls Accept again, so it must come before
 * Listen. Connections stay in connections_ after Refuse and after disconnects, so ByBind and
 * CountByBind see every one.
 */
#include "fake_smsc.h"

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>

#include "hex.h"

namespace smpp::test {

namespace {
// Reads four octets at `at` as big-endian; the caller must make sure at least four bytes remain.
uint32_t Be32(const QByteArray& b, int at) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.constData()) + at;
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
         uint32_t{p[3]};
}
}  // namespace

std::vector<QByteArray> FakeSmsc::Connection::Pdus() const {
  std::vector<QByteArray> pdus;
  int at = 0;
  while (received.size() - at >= 16) {
    const uint32_t len = Be32(received, at);
    // A length under 16 cannot hold the header and would stall the loop. A partial last PDU is
    // left uncut: 20 bytes headed by length 16 give one PDU and leave 4 bytes.
    if (len < 16 || at + static_cast<qsizetype>(len) > received.size()) break;
    pdus.push_back(received.mid(at, len));
    at += len;
  }
  return pdus;
}

FakeSmsc::FakeSmsc() : server_(std::make_unique<QTcpServer>()) { Accept(); }

void FakeSmsc::Accept() {
  // pendingConnectionAvailable: over TLS, once the handshake is done.
  QObject::connect(
      server_.get(), &QTcpServer::pendingConnectionAvailable, server_.get(),
      [this] {
        while (QTcpSocket* s = server_->nextPendingConnection()) {
          auto c = std::make_unique<Connection>();
          c->socket = s;
          Connection* raw = c.get();
          connections_.push_back(std::move(c));
          // `raw` stays valid because the vector moves only the unique_ptr, never the Connection
          // itself.
          QObject::connect(s, &QTcpSocket::readyRead, s, [this, raw] {
            raw->received += raw->socket->readAll();
            // Zero means "not yet seen"; 8 bytes are enough to read the first command_id.
            if (raw->first_command == 0 && raw->received.size() >= 8)
              raw->first_command = Be32(raw->received, 4);
            // Hand over each PDU as soon as it is whole.
            while (raw->received.size() - raw->handed >= 16) {
              const uint32_t len = Be32(raw->received, raw->handed);
              if (len < 16 ||
                  raw->handed + qsizetype(len) > raw->received.size())
                break;
              const QByteArray pdu = raw->received.mid(raw->handed, len);
              raw->handed += len;
              const uint32_t command = Be32(pdu, 4);
              // Command ids 1, 2 and 9 get a response with the high bit set (9 becomes
              // 0x80000009), status 0, the request's sequence and the body "fake" plus its NUL.
              if (answer_binds &&
                  (command == 1 || command == 2 || command == 9))
                Send(*raw, Pdu(command | 0x80000000u, 0, Be32(pdu, 12),
                               QByteArray("fake\0", 5)));
              if (OnPdu) OnPdu(*raw, pdu);
            }
            // Dropping consumed bytes keeps memory flat, but Pdus() then sees only the uncut
            // remainder.
            if (!keep_history) {
              raw->received.remove(0, raw->handed);
              raw->handed = 0;
            }
          });
          QObject::connect(s, &QTcpSocket::disconnected, s,
                           [raw] { raw->closed = true; });
        }
      });
}

FakeSmsc::~FakeSmsc() {
  for (auto& c : connections_) {
    // Handlers are cut first so that abort's disconnected signal cannot run lambdas that capture
    // this object during destruction.
    QObject::disconnect(c->socket, nullptr, nullptr, nullptr);
    c->socket->abort();
  }
}

bool FakeSmsc::Listen(uint16_t port) {
  return Listen(QHostAddress(QHostAddress::LocalHost), port);
}

bool FakeSmsc::Listen(const QHostAddress& loopback, uint16_t port) {
  if (!loopback.isLoopback()) return false;
  if (!server_->listen(loopback, port)) return false;
  // Reads the real port back, so a request for port 0 reports the port actually chosen.
  port_ = server_->serverPort();
  return true;
}

bool FakeSmsc::UseTls(const QString& cert_file, const QString& key_file) {
  const auto chain = QSslCertificate::fromPath(cert_file);
  QFile f(key_file);
  if (chain.isEmpty() || !f.open(QIODevice::ReadOnly)) return false;
  // Only a PEM EC key loads here; any other key type gives a null key and false.
  const QSslKey key(f.readAll(), QSsl::Ec, QSsl::Pem);
  if (key.isNull()) return false;
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.setLocalCertificateChain(chain);
  config.setPrivateKey(key);
  // Asks for a client certificate, so tests can see it, without judging it.
  config.setPeerVerifyMode(QSslSocket::QueryPeer);
  auto tls = std::make_unique<QSslServer>();
  tls->setSslConfiguration(config);
  QObject::connect(
      tls.get(), &QSslServer::errorOccurred, tls.get(),
      [this](QSslSocket*, QAbstractSocket::SocketError) { ++tls_failures_; });
  // Destroys the previous server, so a plain listener already open closes with it.
  server_ = std::move(tls);
  Accept();
  return true;
}

void FakeSmsc::Refuse() { server_->close(); }

FakeSmsc::Connection* FakeSmsc::ByBind(uint32_t command_id) {
  // Walks newest first, so a reconnect is found before older connections with the same bind.
  for (auto it = connections_.rbegin(); it != connections_.rend(); ++it)
    if ((*it)->FirstCommand() == command_id) return it->get();
  return nullptr;
}

int FakeSmsc::CountByBind(uint32_t command_id) const {
  int n = 0;
  for (const auto& c : connections_)
    if (c->FirstCommand() == command_id) ++n;
  return n;
}

void FakeSmsc::Send(Connection& c, const QByteArray& bytes) {
  c.socket->write(bytes);
  c.socket->flush();
}

void FakeSmsc::Close(Connection& c) {
  c.socket->disconnectFromHost();
  // Marked closed at once rather than waiting for the disconnected signal.
  c.closed = true;
}

QByteArray Pdu(uint32_t command_id, uint32_t status, uint32_t sequence,
               const QByteArray& body) {
  QByteArray out(16, '\0');
  auto put = [&out](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      out[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  // command_length counts the 16-byte header plus the body.
  put(0, static_cast<uint32_t>(16 + body.size()));
  put(4, command_id);
  put(8, status);
  put(12, sequence);
  return out + body;
}

uint32_t CommandId(const QByteArray& pdu) { return Be32(pdu, 4); }
uint32_t Sequence(const QByteArray& pdu) { return Be32(pdu, 12); }

QByteArray Hex(std::string_view text) {
  const std::vector<uint8_t> bytes = Bytes(text);
  return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<qsizetype>(bytes.size()));
}

Body Deliver(int esm_class, const QByteArray& text, const QByteArray& src,
             const QByteArray& dst) {
  Body d;
  // Empty service_type, source TON/NPI 1/1 and address, destination TON/NPI 1/1 and address, then
  // esm_class.
  d.cstr("").u8(1).u8(1).cstr(src).u8(1).u8(1).cstr(dst).u8(esm_class);
  d.u8(0).u8(0).cstr("").cstr("").u8(0).u8(0).u8(0).u8(0);
  // sm_length is one octet, followed by the text itself.
  d.u8(text.size()).raw(text);
  return d;
}

}  // namespace smpp::test
