// An SMSC simulator on loopback (127.0.0.1 by default, or ::1; plain TCP or
// TLS) for integration tests, the demo and load benchmarks. Runs in-process
// on the caller's event loop.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QRegularExpression>
#include <QString>
#include <QTcpServer>
#include <QTimer>
#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "smppclient/pdu/framer.h"
#include "smppclient/pdu/smpp.h"
#include "smsc_codec.h"

class QTcpSocket;
class QSslConfiguration;

namespace smscsim {

enum class TReceiptLayout {
  // Text in short_message, then receipted_message_id and message_state.
  ShortMessage,
  // sm_length 0, then receipted_message_id, message_state and the text in
  // message_payload: the layout the client's receipt reader walks.
  Payload,
};

struct TSmscOptions {
  // A loopback address only; TLS when both files are set (PEM).
  QString listenAddress = QStringLiteral("127.0.0.1");
  QString tlsCertFile;
  QString tlsKeyFile;

  // Empty: any account binds.
  QString systemId;
  QString password;
  int receiptDelayMs = 200;
  TReceiptLayout receiptLayout = TReceiptLayout::ShortMessage;
  int moEveryMs = 0;         // 0: no MO timer
  uint8_t moDataCoding = 0;  // of the timer's MO: 0, 1, 3 or 8
  int moParts = 1;           // above 1: the timer's MO as concatenated parts
  bool quiet = false;

  // Faults, for the client's error paths. 0 / empty: off.
  uint32_t refuseBindStatus = 0;  // every bind refused with this status
  bool refuseBindClose = false;   // close the link after any refused bind
  // Every Nth well-formed submit (submit_sm, submit_multi, data_sm), counted
  // over the whole simulator, is refused with refuseSubmitStatus.
  int refuseSubmitEvery = 0;
  uint32_t refuseSubmitStatus = smpp::ESME_RSUBMITFAIL;
  // Destinations matching this regular expression from their first
  // character (so a plain number is a prefix) are refused with
  // refuseDestStatus; in a submit_multi, as unsuccessful destinations.
  QString refuseDestPattern;
  uint32_t refuseDestStatus = smpp::ESME_RINVDSTADR;
  bool noEnquireLinkResp = false;
  // After this many PDUs sent to a session, half of the next one and close.
  int dropMidPdu = 0;
  // Submits accepted per bind in any one second; beyond: ESME_RTHROTTLED.
  int maxRatePerBind = 0;

  // Appends "source<TAB>destination<TAB>text" for every accepted submit_sm,
  // so a test can prove that no message reached the SMSC twice. Empty: off.
  QString submitLog;
};

// How sendMoConcatenated marks its parts.
enum class TConcatKind { Udh8, Udh16, Sar };

struct TMoParts {
  TConcatKind kind = TConcatKind::Udh8;
  uint8_t dataCoding = 0;
  uint16_t reference = 0;  // Udh8 sends its low octet
  int parts = 2;           // the text is cut into this many
  // Part numbers (1-based) to send, in this order; empty: all in order.
  // Out of order or with one left out, for the client's reassembly.
  std::vector<int> order;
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
  uint64_t submitsRefused = 0;    // by the fault options, throttling included
  uint64_t submitsThrottled = 0;  // by maxRatePerBind
  uint64_t enquireLinkUnanswered = 0;
  uint64_t droppedMidPdu = 0;
  uint64_t concatenatedReassembled = 0;  // whole messages logged
  uint64_t tlsHandshakesFailed = 0;
  uint64_t querySmReceived = 0;
};

class TSmscSimulator : public QObject {
  Q_OBJECT

 public:
  explicit TSmscSimulator(TSmscOptions options = {}, QObject* parent = nullptr);
  ~TSmscSimulator() override;

  // Listens on options().listenAddress; port 0 picks a free one (see
  // serverPort). False with errorString for an address that is not loopback,
  // unreadable TLS files or TLS missing from Qt.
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
  // The same with `text` encoded in `dataCoding` (0 GSM 03.38, 1 IA5,
  // 3 Latin-1, 8 UCS-2). -1 when the coding cannot carry the text or it
  // does not fit in one short_message.
  int sendMoNow(const QString& text, uint8_t dataCoding);
  // `text` as concatenated parts (esm_class 0x40 and a UDH, or SAR TLVs) to
  // every receiver; returns the deliver_sm sent, -1 when the text cannot be
  // encoded or cut that way.
  int sendMoConcatenated(const QString& text, const TMoParts& how);

 signals:
  // Every whole PDU received, with its raw bytes. Only built when something
  // is connected, so a load run pays nothing for it.
  void pduReceived(int session, quint32 commandId, const QByteArray& pdu);
  void sessionClosed(int session);
  // All parts of a concatenated submit arrived; `text` is decoded by its
  // data_coding. Also logged as one line.
  void reassembled(int session, const QString& text, int parts);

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
    uint64_t pdusSent = 0;
    std::deque<qint64> acceptedMs;  // submits of the last second (rate cap)
  };

  // Parts of concatenated submits waiting for the rest.
  struct TConcatSet {
    uint64_t arrival = 0;  // for evicting the oldest set
    uint8_t dataCoding = 0;
    int received = 0;
    std::vector<std::string> parts;  // index: part number - 1
    std::vector<bool> have;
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
  void handleQuerySm(TSession& s, const THeader& h,
                     std::span<const uint8_t> pdu);
  uint32_t admitSubmit(TSession& s);
  bool refusedDestination(std::string_view address) const;
  uint32_t destinationStatus(std::string_view address);  // and counts
  void refuse(TSession& s, const THeader& h, uint32_t status);
  void noteConcatenated(const TSession& s, const TAddress& source,
                        std::string_view destination, const TConcat& concat,
                        uint8_t dataCoding, std::string_view text);
  int deliverToReceivers(const TDeliverSmOut& d, const char* summary);
  bool loadTls(QSslConfiguration& config);
  void queueReceipt(const TSession& s, std::string_view id,
                    const TAddress& submitSource,
                    const TAddress& submitDestination, std::string_view text);
  void sendDueReceipts();
  void sendReceipt(const TPendingReceipt& r);
  void armReceiptTimer();
  uint32_t nextSequence(TSession& s);
  TSession* receiverFor(const std::string& systemId, int preferred);

  // A fresh id, remembered for query_sm under the session's account.
  std::string_view nextMessageId(const TSession& s);
  const char* idSummary(std::string_view id);  // nullptr when quiet
  const TReceiptDate& currentDate();

  // Writes `length` bytes of tx_ to the session and flushes.
  void send(TSession& s, std::size_t length, const char* summary);
  // `graceful`: what was written still leaves, then FIN; else a reset.
  void closeSession(TSession& s, const char* why, bool graceful = false);
  void logPdu(const TSession& s, const char* direction,
              std::span<const uint8_t> pdu, const char* summary);
  void logLine(const char* line);

  TSmscOptions options_;
  std::string systemIdOpt_;
  std::string passwordOpt_;
  std::unique_ptr<QTcpServer> server_;  // a QSslServer for TLS
  QString error_;
  QRegularExpression refuseDest_;
  QTimer receiptTimer_;
  QTimer moTimer_;
  QElapsedTimer clock_;
  std::map<int, std::unique_ptr<TSession>> sessions_;
  std::deque<TPendingReceipt> receipts_;
  TSmscCounters counters_;
  std::FILE* submitLog_ = nullptr;
  int nextSession_ = 1;
  uint64_t nextMessageId_ = 1;
  // Every id given out, by number from firstIssued_ on, for query_sm: when
  // it counts as delivered and the account it belongs to. Bounded; the
  // oldest are forgotten.
  struct TIssued {
    qint64 dueMs = 0;
    int account = 0;
  };
  std::deque<TIssued> issued_;
  uint64_t firstIssued_ = 1;
  std::vector<std::string> accounts_;
  uint64_t moCount_ = 0;
  uint64_t submitOrdinal_ = 0;  // well-formed submits, for refuseSubmitEvery
  uint64_t concatArrival_ = 0;
  std::map<std::string, TConcatSet> concat_;
  std::array<char, MAX_MESSAGE_ID> idText_{};
  std::array<char, 96> summary_{};
  std::time_t dateSecond_ = -1;
  TReceiptDate date_{};
  std::vector<uint8_t> tx_;           // one encoded PDU at a time
  std::vector<uint8_t> read_buffer_;  // one read's bytes, reused
};

}  // namespace smscsim
