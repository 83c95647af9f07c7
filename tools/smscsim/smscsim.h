// An SMSC simulator on 127.0.0.1 for integration tests, the demo and load
// benchmarks. Runs in-process on the caller's event loop.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTimer>
#include <array>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "smppclient/pdu/framer.h"
#include "smsc_codec.h"

class QTcpSocket;

namespace smscsim {

enum class TReceiptLayout {
  // Text in short_message, then receipted_message_id and message_state.
  ShortMessage,
  // sm_length 0, then receipted_message_id, message_state and the text in
  // message_payload: the layout the client's receipt reader walks.
  Payload,
};

struct TSmscOptions {
  // Empty: any account binds.
  QString systemId;
  QString password;
  int receiptDelayMs = 200;
  TReceiptLayout receiptLayout = TReceiptLayout::ShortMessage;
  int moEveryMs = 0;  // 0: no MO timer
  bool quiet = false;
};

struct TSmscCounters {
  uint64_t sessionsAccepted = 0;
  uint64_t binds = 0;  // successful ones
  uint64_t bindsRejected = 0;
  uint64_t submitSmReceived = 0;
  uint64_t submitMultiReceived = 0;
  uint64_t dataSmReceived = 0;
  uint64_t enquireLinkReceived = 0;
  uint64_t unbindReceived = 0;
  uint64_t deliverSmSent = 0;  // MO messages and receipts
  uint64_t receiptsSent = 0;
  uint64_t receiptsDropped = 0;  // no receiver bound with the system_id
  uint64_t deliverSmRespReceived = 0;
  uint64_t otherRespReceived = 0;
  uint64_t genericNackSent = 0;
  uint64_t badLengthClosed = 0;
};

class TSmscSimulator : public QObject {
  Q_OBJECT

 public:
  explicit TSmscSimulator(TSmscOptions options = {}, QObject* parent = nullptr);
  ~TSmscSimulator() override;

  // Listens on 127.0.0.1; port 0 picks a free one (see serverPort).
  bool listen(quint16 port = 2775);
  quint16 serverPort() const;
  QString errorString() const;

  const TSmscCounters& counters() const { return counters_; }
  const TSmscOptions& options() const { return options_; }
  int sessionCount() const { return static_cast<int>(sessions_.size()); }

  // Sends one MO deliver_sm (esm_class 0, data coding 0) to every session
  // bound as receiver or transceiver; returns how many were sent. An empty
  // text sends "MO test <n>".
  int sendMoNow(const QByteArray& text = {});

 signals:
  // Every whole PDU received, with its raw bytes. Only built when something
  // is connected, so a load run pays nothing for it.
  void pduReceived(int session, quint32 commandId, const QByteArray& pdu);
  void sessionClosed(int session);

 private:
  enum class TBindKind { None, Receiver, Transmitter, Transceiver };

  struct TSession {
    int number = 0;
    QTcpSocket* socket = nullptr;
    smpp::TPduFramer framer;
    TBindKind bound = TBindKind::None;
    std::string systemId;
    uint32_t sequence = 0;  // for PDUs the simulator starts
    bool closing = false;   // unbound or cut off: input is ignored
    bool gone = false;      // disconnected; removal is queued
  };

  struct TPendingReceipt {
    qint64 dueMs = 0;
    int submitter = 0;
    std::string systemId;
    std::string messageId;
    // Of the receipt: source is the submit's destination and the other way
    // round.
    uint8_t sourceTon = 0, sourceNpi = 0;
    uint8_t destinationTon = 0, destinationNpi = 0;
    std::string sourceAddr;
    std::string destinationAddr;
    std::string text;  // first 20 octets of the message
    TReceiptDate submitDate{};
  };

  void onNewConnection();
  void onReadyRead(TSession& s);
  void onDisconnected(int number);
  void handlePdu(TSession& s, std::span<const uint8_t> pdu);
  void handleBind(TSession& s, const THeader& h, std::span<const uint8_t> pdu);
  void handleSubmitSm(TSession& s, const THeader& h,
                      std::span<const uint8_t> pdu);
  void handleSubmitMulti(TSession& s, const THeader& h,
                         std::span<const uint8_t> pdu);
  void handleDataSm(TSession& s, const THeader& h,
                    std::span<const uint8_t> pdu);
  void queueReceipt(const TSession& s, std::string_view id,
                    const TAddress& submitSource,
                    const TAddress& submitDestination, std::string_view text);
  void sendDueReceipts();
  void sendReceipt(const TPendingReceipt& r);
  void armReceiptTimer();
  uint32_t nextSequence(TSession& s);
  TSession* receiverFor(const std::string& systemId, int preferred);

  std::string_view nextMessageId();
  const char* idSummary(std::string_view id);  // nullptr when quiet
  const TReceiptDate& currentDate();

  // Writes `length` bytes of tx_ to the session and flushes.
  void send(TSession& s, std::size_t length, const char* summary);
  void closeSession(TSession& s, const char* why);
  void logPdu(const TSession& s, const char* direction,
              std::span<const uint8_t> pdu, const char* summary);
  void logLine(const char* line);

  TSmscOptions options_;
  std::string systemIdOpt_;
  std::string passwordOpt_;
  QTcpServer server_;
  QTimer receiptTimer_;
  QTimer moTimer_;
  QElapsedTimer clock_;
  std::map<int, std::unique_ptr<TSession>> sessions_;
  std::deque<TPendingReceipt> receipts_;
  TSmscCounters counters_;
  int nextSession_ = 1;
  uint64_t nextMessageId_ = 1;
  uint64_t moCount_ = 0;
  std::array<char, MAX_MESSAGE_ID> idText_{};
  std::array<char, 96> summary_{};
  std::time_t dateSecond_ = -1;
  TReceiptDate date_{};
  std::vector<uint8_t> tx_;           // one encoded PDU at a time
  std::vector<uint8_t> read_buffer_;  // one read's bytes, reused
};

}  // namespace smscsim
