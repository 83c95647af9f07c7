// A scriptable SMSC for tests: a loopback TCP server that records what each
// connection sends and sends, closes or refuses on command.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace smpp::test {

class FakeSmsc {
 public:
  struct Connection {
    QTcpSocket* socket = nullptr;
    QByteArray received;
    qsizetype handed = 0;  // bytes of `received` already given to OnPdu
    bool closed = false;
    // Whole PDUs received so far, cut by command_length.
    std::vector<QByteArray> Pdus() const;
    uint32_t FirstCommand() const { return first_command; }
    uint32_t first_command = 0;  // of the first PDU; 0 before it
  };

  FakeSmsc();
  ~FakeSmsc();

  // Listens on 127.0.0.1; port 0 picks a free one.
  bool Listen(uint16_t port = 0);
  bool Listen(const QHostAddress& loopback, uint16_t port);
  // Serves TLS with this PEM certificate and key from the next Listen on:
  // a connection counts once its handshake is done. False when unusable.
  bool UseTls(const QString& cert_file, const QString& key_file);
  // TLS handshakes that failed on our side.
  int TlsFailures() const { return tls_failures_; }
  uint16_t Port() const { return port_; }
  // Stops listening, so that connects are refused; Listen(Port()) resumes.
  void Refuse();

  int Count() const { return static_cast<int>(connections_.size()); }
  Connection& At(int i) { return *connections_.at(i); }
  // The latest connection whose first PDU has `command_id`, or null.
  Connection* ByBind(uint32_t command_id);
  int CountByBind(uint32_t command_id) const;

  void Send(Connection& c, const QByteArray& bytes);
  void Close(Connection& c);

  // Called for every whole PDU received (connection, PDU bytes).
  std::function<void(Connection&, const QByteArray&)> OnPdu;
  // False: bytes handed to OnPdu are dropped, for long runs.
  bool keep_history = true;
  // True: every bind is accepted at once with status 0, before OnPdu.
  bool answer_binds = false;

 private:
  void Accept();
  std::unique_ptr<QTcpServer> server_;
  uint16_t port_ = 0;
  int tls_failures_ = 0;
  std::vector<std::unique_ptr<Connection>> connections_;
};

// Hand-built PDUs for the fake's answers.
QByteArray Pdu(uint32_t command_id, uint32_t status, uint32_t sequence,
               const QByteArray& body = {});
uint32_t CommandId(const QByteArray& pdu);
uint32_t Sequence(const QByteArray& pdu);
// Bytes() of hex.h as a QByteArray.
QByteArray Hex(std::string_view text);

// Hand-built PDU bodies, field by field as SMPP 3.4 lays them out.
struct Body {
  QByteArray b;
  Body& u8(int v) {
    b.append(static_cast<char>(v));
    return *this;
  }
  Body& cstr(const QByteArray& s) {
    b.append(s).append('\0');
    return *this;
  }
  Body& raw(const QByteArray& s) {
    b.append(s);
    return *this;
  }
  Body& tlv(int tag, const QByteArray& value) {
    u8(tag >> 8).u8(tag);
    u8(value.size() >> 8).u8(value.size());
    return raw(value);
  }
};

// A deliver_sm body up to and including sm_length and the short message.
Body Deliver(int esm_class, const QByteArray& text,
             const QByteArray& src = "123", const QByteArray& dst = "456");

}  // namespace smpp::test
