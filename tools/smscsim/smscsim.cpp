#include "smscsim.h"

#include <QDateTime>
#include <QFile>
#include <QHostAddress>
#include <QMetaMethod>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpSocket>
#include <algorithm>
#include <charconv>
#include <cstdio>

#include "smsc_text.h"

namespace smscsim {

namespace {

// Largest PDU the simulator writes: a receipt can echo addresses of a
// submit of up to MAX_PDU_LENGTH octets.
constexpr std::size_t TX_CAPACITY = MAX_PDU_LENGTH + 512;
// read_buffer_ is sized to this value, so one readyRead may take several passes of the read loop
// when more bytes are waiting.
constexpr qint64 READ_CHUNK = 256 * 1024;

// Up to 40 octets of `text` with anything unprintable shown as '.'.
std::string Printable(std::string_view text) {
  // Keeps only the first 40 octets: a 50-octet text comes back as 40 characters followed by "...",
  // 43 in all.
  std::string out(text.substr(0, 40));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 ||
        static_cast<unsigned char>(c) > 0x7E)
      c = '.';
  if (text.size() > 40) out += "...";
  return out;
}

// A malformed UDH goes on as it stands, as SMSCs pass it: no reassembly.
void ReadUserData(uint8_t esm_class, std::string_view message,
                  const TTlvs& tlvs, std::string_view& text, TConcat& concat) {
  // On success ParseUserData has already filled text and concat. Otherwise the whole message is
  // the text, and the cleared concat leaves present false, so nothing is gathered for reassembly.
  if (ParseUserData(esm_class, message, tlvs, text, concat)) return;
  text = message;
  concat = {};
}

// Short description of a received PDU's body for the log.
void DescribeIncoming(const THeader& h, std::span<const uint8_t> pdu, char* out,
                      std::size_t cap) {
  // Unknown commands and bodies that fail to parse leave an empty summary, so the log line simply
  // ends after the header fields.
  out[0] = '\0';
  switch (h.command_id) {
    case smpp::BIND_RECEIVER:
    case smpp::BIND_TRANSMITTER:
    case smpp::BIND_TRANSCEIVER: {
      TBind b;
      if (ParseBind(pdu, b) == smpp::ESME_ROK)
        std::snprintf(out, cap,
                      "system_id=%s system_type=%s addr_ton=%u addr_npi=%u "
                      "address_range=%s",
                      Printable(b.system_id).c_str(),
                      Printable(b.system_type).c_str(), b.addr_ton, b.addr_npi,
                      Printable(b.address_range).c_str());
      break;
    }
    case smpp::SUBMIT_SM: {
      TSubmitSm s;
      if (ParseSubmitSm(pdu, s) == smpp::ESME_ROK)
        std::snprintf(
            out, cap,
            "src=%s ton=%u npi=%u dst=%s ton=%u npi=%u rd=0x%02X dc=%u "
            "service_type=%s sm_length=%zu %s",
            Printable(s.source.addr).c_str(), s.source.ton, s.source.npi,
            Printable(s.destination.addr).c_str(), s.destination.ton,
            s.destination.npi, s.registered_delivery, s.data_coding,
            Printable(s.service_type).c_str(), s.short_message.size(),
            Printable(s.short_message).c_str());
      break;
    }
    case smpp::SUBMIT_MULTI: {
      // Kept on the heap, like in handleSubmitMulti, because the record holds room for every
      // destination.
      auto m = std::make_unique<TSubmitMulti>();
      if (ParseSubmitMulti(pdu, *m) == smpp::ESME_ROK)
        std::snprintf(out, cap, "src=%s dests=%u rd=0x%02X %s",
                      Printable(m->source.addr).c_str(), m->number_of_dests,
                      m->registered_delivery,
                      Printable(m->short_message).c_str());
      break;
    }
    case smpp::DATA_SM: {
      TDataSm d;
      if (ParseDataSm(pdu, d) == smpp::ESME_ROK)
        std::snprintf(out, cap, "src=%s dst=%s esm_class=0x%02X rd=0x%02X",
                      Printable(d.source.addr).c_str(),
                      Printable(d.destination.addr).c_str(), d.esm_class,
                      d.registered_delivery);
      break;
    }
    default:
      break;
  }
}

}  // namespace

// systemIdOpt_ and passwordOpt_ are built from options_ after it is moved in, so options_ must be
// declared before them in the class for this initialisation to read a filled value.
TSmscSimulator::TSmscSimulator(TSmscOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      systemIdOpt_(options_.systemId.toStdString()),
      passwordOpt_(options_.password.toStdString()),
      tx_(TX_CAPACITY),
      read_buffer_(READ_CHUNK) {
  // clock_ is the time base for receipt due times, the per-bind rate window and the query_sm
  // delivered/enroute answer.
  clock_.start();
  // If the open fails, submitLog_ is null and handleSubmitMulti's sibling handleSubmitSm writes
  // nothing, because it checks for null before each write.
  if (!options_.submitLog.isEmpty())
    submitLog_ = std::fopen(options_.submitLog.toLocal8Bit().constData(), "a");
  // Single-shot, because armReceiptTimer restarts it for whatever receipt is due next after each
  // batch.
  receiptTimer_.setSingleShot(true);
  receiptTimer_.setTimerType(Qt::PreciseTimer);
  connect(&receiptTimer_, &QTimer::timeout, this,
          &TSmscSimulator::sendDueReceipts);
  if (!options_.refuseDestPattern.isEmpty())
    refuseDest_.setPattern("^(?:" + options_.refuseDestPattern + ")");
  // The MO timer is configured only for a positive interval and starts only once listen succeeds.
  if (options_.moEveryMs > 0) {
    moTimer_.setInterval(options_.moEveryMs);
    connect(&moTimer_, &QTimer::timeout, this, [this] {
      // One part in data_coding 0 takes the plain sendMoNow path; every other combination builds
      // an explicit text.
      if (options_.moParts <= 1 && options_.moDataCoding == 0) {
        sendMoNow();
        return;
      }
      // A longer text, so that every part carries some of it.
      const QString one = QStringLiteral("MO test %1. ").arg(moCount_ + 1);
      if (options_.moParts <= 1) {
        sendMoNow(one.trimmed(), options_.moDataCoding);
        return;
      }
      TMoParts how;
      how.dataCoding = options_.moDataCoding;
      // The reference is cut to 16 bits here; the 8-bit UDH later keeps only its low octet.
      how.reference = static_cast<uint16_t>(moCount_ + 1);
      how.parts = options_.moParts;
      // With moParts 3 the text is "MO test 5. " three times, trailing space trimmed, so each of
      // the three similar-sized pieces carries part of it.
      sendMoConcatenated(one.repeated(options_.moParts).trimmed(), how);
    });
  }
}

TSmscSimulator::~TSmscSimulator() {
  // The submit log is closed before the sessions are torn down.
  if (submitLog_ != nullptr) std::fclose(submitLog_);
  // Sockets are children of this object; cut them off first so none of
  // their signals reaches a half-destroyed simulator.
  for (auto& [number, s] : sessions_) {
    // Removing every connection from the socket to this object means abort() below cannot run the
    // disconnected lambda into onDisconnected.
    s->socket->disconnect(this);
    s->socket->abort();
    delete s->socket;
  }
  sessions_.clear();
}

bool TSmscSimulator::listen(quint16 port) {
  // An address string that does not parse gives a null QHostAddress and is refused together with
  // non-loopback ones.
  const QHostAddress address(options_.listenAddress);
  if (address.isNull() || !address.isLoopback()) {
    error_ = QStringLiteral(
                 "%1 is not a loopback address; the simulator serves only "
                 "127.0.0.1, other 127.x addresses or ::1")
                 .arg(options_.listenAddress);
    return false;
  }
  // The pattern is checked here rather than in the constructor so that the failure reaches error_
  // and makes listen return false.
  if (!options_.refuseDestPattern.isEmpty() && !refuseDest_.isValid()) {
    error_ = QStringLiteral(
                 "the destination pattern is not a regular "
                 "expression: %1")
                 .arg(refuseDest_.errorString());
    return false;
  }
  // Naming either file turns TLS on; loadTls then refuses when only one of the two is given.
  if (!options_.tlsCertFile.isEmpty() || !options_.tlsKeyFile.isEmpty()) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    if (!loadTls(config)) return false;
    auto tls = std::make_unique<QSslServer>();
    tls->setSslConfiguration(config);
    connect(tls.get(), &QSslServer::errorOccurred, this,
            [this](QSslSocket* socket, QAbstractSocket::SocketError) {
              // Failed handshakes are counted even when quiet; only the log line is suppressed.
              ++counters_.tlsHandshakesFailed;
              if (options_.quiet) return;
              const QByteArray line =
                  "TLS handshake failed: " + socket->errorString().toUtf8();
              logLine(line.constData());
            });
    // server_ holds the base QTcpServer type, so the code after this works the same with or
    // without TLS.
    server_ = std::move(tls);
  } else {
    server_ = std::make_unique<QTcpServer>();
  }
  // A TLS connection is pending only once its handshake is done.
  connect(server_.get(), &QTcpServer::pendingConnectionAvailable, this,
          &TSmscSimulator::onNewConnection);
  // On failure error_ takes the server's message and the MO timer stays stopped.
  if (!server_->listen(address, port)) {
    error_ = server_->errorString();
    return false;
  }
  // MO traffic starts only once the server is actually listening.
  if (options_.moEveryMs > 0) moTimer_.start();
  return true;
}

bool TSmscSimulator::loadTls(QSslConfiguration& config) {
  // Checked first so that a missing TLS backend is reported as such, not as a bad certificate or
  // key file.
  if (!QSslSocket::supportsSsl()) {
    error_ = QStringLiteral(
        "TLS is not available: Qt found no working TLS backend (OpenSSL 3 "
        "and Qt's OpenSSL plugin are needed)");
    return false;
  }
  if (options_.tlsCertFile.isEmpty() || options_.tlsKeyFile.isEmpty()) {
    error_ = QStringLiteral("TLS needs both a certificate and a key file");
    return false;
  }
  // Every PEM certificate in the file is read; the first becomes the server certificate and the
  // rest are sent as its chain.
  const QList<QSslCertificate> chain =
      QSslCertificate::fromPath(options_.tlsCertFile, QSsl::Pem);
  if (chain.isEmpty()) {
    error_ =
        QStringLiteral("no PEM certificate in %1").arg(options_.tlsCertFile);
    return false;
  }
  QFile keyFile(options_.tlsKeyFile);
  if (!keyFile.open(QIODevice::ReadOnly)) {
    error_ = QStringLiteral("cannot read %1: %2")
                 .arg(options_.tlsKeyFile, keyFile.errorString());
    return false;
  }
  const QByteArray pem = keyFile.readAll();
  QSslKey key;
  // QSslKey needs the algorithm up front, so each one is tried in turn and the first non-null key
  // wins. A key protected by a passphrase fails all three, since none is given.
  for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
    key = QSslKey(pem, algorithm, QSsl::Pem);
    if (!key.isNull()) break;
  }
  if (key.isNull()) {
    error_ = QStringLiteral(
                 "no unencrypted PEM private key (RSA, EC or DSA) "
                 "in %1")
                 .arg(options_.tlsKeyFile);
    return false;
  }
  config.setLocalCertificateChain(chain);
  config.setPrivateKey(key);
  // The simulator does not ask clients for certificates.
  config.setPeerVerifyMode(QSslSocket::VerifyNone);
  return true;
}

// Zero until listen has created a server; after listen(0) this reports the port the system chose.
quint16 TSmscSimulator::serverPort() const {
  return server_ ? server_->serverPort() : 0;
}

QString TSmscSimulator::errorString() const { return error_; }

void TSmscSimulator::onNewConnection() {
  // Drains every pending connection, since one signal can stand for several.
  while (QTcpSocket* socket = server_->nextPendingConnection()) {
    auto session = std::make_unique<TSession>();
    // The lambdas capture this number rather than the session, so a signal that arrives after the
    // session was erased finds nothing and does nothing.
    const int number = nextSession_++;
    session->number = number;
    session->socket = socket;
    // With this object as parent, a socket still open is deleted along with the simulator.
    socket->setParent(this);
    // Responses leave at once instead of waiting for Nagle.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(socket, &QTcpSocket::readyRead, this, [this, number] {
      const auto it = sessions_.find(number);
      if (it != sessions_.end()) onReadyRead(*it->second);
    });
    connect(socket, &QTcpSocket::disconnected, this,
            [this, number] { onDisconnected(number); });
    ++counters_.sessionsAccepted;
    if (!options_.quiet) {
      char line[128];
      std::snprintf(line, sizeof line, "session %d: connected from %s:%u",
                    number,
                    socket->peerAddress().toString().toLatin1().constData(),
                    socket->peerPort());
      logLine(line);
    }
    // The session must be in sessions_ before onReadyRead, because a PDU handled there may look
    // sessions up by number.
    sessions_.emplace(number, std::move(session));
    // Bytes may have arrived before the readyRead connection existed.
    if (socket->bytesAvailable() > 0) onReadyRead(*sessions_[number]);
  }
}

void TSmscSimulator::onDisconnected(int number) {
  const auto it = sessions_.find(number);
  // gone makes a second disconnected report a no-op.
  if (it == sessions_.end() || it->second->gone) return;
  TSession& s = *it->second;
  s.gone = true;
  // closing makes onReadyRead discard input and send write nothing from here on.
  s.closing = true;
  if (!options_.quiet) {
    char line[64];
    std::snprintf(line, sizeof line, "session %d: closed", number);
    logLine(line);
  }
  // Emitted before the deferred removal, so a listener can still look the session up.
  emit sessionClosed(number);
  // The disconnect can be reported from inside a write or a read of this
  // very session; remove it only once that call has unwound.
  QMetaObject::invokeMethod(
      this,
      [this, number] {
        const auto found = sessions_.find(number);
        if (found == sessions_.end()) return;
        found->second->socket->disconnect(this);
        found->second->socket->deleteLater();
        sessions_.erase(found);
      },
      Qt::QueuedConnection);
}

void TSmscSimulator::onReadyRead(TSession& s) {
  // A session being closed discards its input, so nothing queued behind an unbind or a refusal is
  // answered.
  if (s.closing) {
    s.socket->skip(s.socket->bytesAvailable());
    return;
  }
  while (!s.closing) {
    const qint64 available = s.socket->bytesAvailable();
    if (available <= 0) break;
    // Each read is capped at the buffer size; larger backlogs are taken over several passes of
    // this loop.
    const auto chunk =
        static_cast<std::size_t>(std::min(available, READ_CHUNK));
    const qint64 got =
        s.socket->read(reinterpret_cast<char*>(read_buffer_.data()), chunk);
    if (got <= 0) break;
    s.framer.Append(
        std::span(read_buffer_.data(), static_cast<std::size_t>(got)));
    std::span<const uint8_t> pdu;
    // Complete PDUs are handled in order. Handling stops as soon as one of them closes the
    // session, for example an unbind, a refused bind with close, or a cut PDU.
    while (s.framer.Next(pdu)) {
      handlePdu(s, pdu);
      if (s.closing) return;
    }
    // Broken means the framer met a command_length outside its accepted range; the stream cannot
    // be resynchronised, so the session is closed.
    if (s.framer.Broken()) {
      ++counters_.badLengthClosed;
      char why[64];
      std::snprintf(why, sizeof why, "command_length %u out of range",
                    s.framer.BadLength());
      closeSession(s, why);
      return;
    }
  }
}

void TSmscSimulator::handlePdu(TSession& s, std::span<const uint8_t> pdu) {
  THeader h;
  ParseHeader(pdu, h);  // the framer guarantees 16 octets
  // Looked up once. The check below skips copying the PDU into a QByteArray when no one listens to
  // pduReceived.
  static const QMetaMethod received =
      QMetaMethod::fromSignal(&TSmscSimulator::pduReceived);
  if (isSignalConnected(received))
    emit pduReceived(s.number, h.command_id,
                     QByteArray(reinterpret_cast<const char*>(pdu.data()),
                                static_cast<qsizetype>(pdu.size())));
  if (!options_.quiet) {
    char summary[256];
    DescribeIncoming(h, pdu, summary, sizeof summary);
    logPdu(s, "in ", pdu, summary);
  }

  // Responses are never answered, and they are accepted in any bind state.
  if (smpp::IsResponse(h.command_id)) {
    // Answers to what the simulator sent: nothing to do but count them.
    if (h.command_id == smpp::DELIVER_SM_RESP)
      ++counters_.deliverSmRespReceived;
    else
      ++counters_.otherRespReceived;
    return;
  }

  // A view of the shared tx_ buffer: every encode overwrites it, so each response is sent before
  // anything else is encoded.
  const std::span<uint8_t> out(tx_);
  // The response command id for this request, used by every header-only reply below.
  const uint32_t resp = smpp::ResponseOf(h.command_id);
  switch (h.command_id) {
    case smpp::BIND_RECEIVER:
    case smpp::BIND_TRANSMITTER:
    case smpp::BIND_TRANSCEIVER:
      handleBind(s, h, pdu);
      return;
    case smpp::ENQUIRE_LINK:
      ++counters_.enquireLinkReceived;
      // The request is still counted; only the reply is withheld, to test a client's timeout
      // handling.
      if (options_.noEnquireLinkResp) {
        ++counters_.enquireLinkUnanswered;
        return;
      }
      send(s, EncodeHeaderOnly(out, resp, smpp::ESME_ROK, h.sequence_number),
           "");
      return;
    case smpp::UNBIND:
      ++counters_.unbindReceived;
      // The response goes out before closing is set, because send writes nothing for a closing
      // session.
      send(s, EncodeHeaderOnly(out, resp, smpp::ESME_ROK, h.sequence_number),
           "");
      s.bound = TBindKind::None;
      if (!s.closing) {
        s.closing = true;
        s.socket->disconnectFromHost();
      }
      return;
    case smpp::SUBMIT_SM:
    case smpp::SUBMIT_MULTI:
    case smpp::DATA_SM:
    case smpp::QUERY_SM:
      // Receivers and unbound sessions may not send messages; they get ESME_RINVBNDSTS with the
      // request's sequence number.
      if (s.bound != TBindKind::Transmitter &&
          s.bound != TBindKind::Transceiver) {
        send(s,
             EncodeHeaderOnly(out, resp, smpp::ESME_RINVBNDSTS,
                              h.sequence_number),
             "not bound to send");
        return;
      }
      if (h.command_id == smpp::SUBMIT_SM)
        handleSubmitSm(s, h, pdu);
      else if (h.command_id == smpp::SUBMIT_MULTI)
        handleSubmitMulti(s, h, pdu);
      else if (h.command_id == smpp::DATA_SM)
        handleDataSm(s, h, pdu);
      else
        handleQuerySm(s, h, pdu);
      return;
    default:
      // Unknown or unsupported request: generic_nack keeps the client's
      // sequence number so it can match it (section 4.3).
      ++counters_.genericNackSent;
      // The client's sequence number is kept, as with every other reply.
      send(s,
           EncodeHeaderOnly(out, smpp::GENERIC_NACK, smpp::ESME_RINVCMDID,
                            h.sequence_number),
           "unknown command");
      return;
  }
}

void TSmscSimulator::handleBind(TSession& s, const THeader& h,
                                std::span<const uint8_t> pdu) {
  const std::span<uint8_t> out(tx_);
  const uint32_t resp = smpp::ResponseOf(h.command_id);
  TBind bind;
  // Checks run in a fixed order and the first failure decides the status: parse errors, then a
  // forced refusal, then already bound, then system_id, then password.
  uint32_t status = ParseBind(pdu, bind);
  if (status == smpp::ESME_ROK && options_.refuseBindStatus != 0)
    status = options_.refuseBindStatus;
  if (status == smpp::ESME_ROK && s.bound != TBindKind::None)
    status = smpp::ESME_RALYBND;
  // An empty configured system_id or password accepts any value the client gives.
  if (status == smpp::ESME_ROK && !systemIdOpt_.empty() &&
      bind.system_id != systemIdOpt_)
    status = smpp::ESME_RINVSYSID;
  if (status == smpp::ESME_ROK && !passwordOpt_.empty() &&
      bind.password != passwordOpt_)
    status = smpp::ESME_RINVPASWD;
  if (status != smpp::ESME_ROK) {
    ++counters_.bindsRejected;
    // In quiet mode the summary is null, which send turns into an empty string for the log.
    send(s, EncodeHeaderOnly(out, resp, status, h.sequence_number),
         options_.quiet ? nullptr : smpp::StatusName(status));
    // The refusal is written before the graceful close, so the client can read it.
    if (options_.refuseBindClose) closeSession(s, "bind refused", true);
    return;
  }
  ++counters_.binds;
  // The stored system_id is the account used for receipt routing, query_sm ownership and
  // concatenation keys.
  s.systemId.assign(bind.system_id);
  s.bound = h.command_id == smpp::BIND_RECEIVER      ? TBindKind::Receiver
            : h.command_id == smpp::BIND_TRANSMITTER ? TBindKind::Transmitter
                                                     : TBindKind::Transceiver;
  // The bind response always names the SMSC as "smscsim", whatever was asked for.
  send(s, EncodeBindResp(out, resp, h.sequence_number, "smscsim"),
       "system_id=smscsim");
}

void TSmscSimulator::handleSubmitSm(TSession& s, const THeader& h,
                                    std::span<const uint8_t> pdu) {
  const std::span<uint8_t> out(tx_);
  ++counters_.submitSmReceived;
  TSubmitSm submit;
  uint32_t status = ParseSubmitSm(pdu, submit);
  std::string_view message = submit.short_message;
  // message_payload is used only when short_message is empty.
  if (message.empty()) submit.tlvs.Find(smpp::TAG_MESSAGE_PAYLOAD, message);
  std::string_view text;
  TConcat concat;
  if (status == smpp::ESME_ROK)
    ReadUserData(submit.esm_class, message, submit.tlvs, text, concat);
  // The rate and every-Nth checks run before the destination check, so a submit refused for its
  // destination still uses up a rate slot and an ordinal.
  if (status == smpp::ESME_ROK) status = admitSubmit(s);
  if (status == smpp::ESME_ROK)
    status = destinationStatus(submit.destination.addr);
  if (status != smpp::ESME_ROK) {
    refuse(s, h, status);
    return;
  }
  // The id is a view into idText_ that stays valid until the next nextMessageId call; it is sent
  // and copied into the receipt before that.
  const std::string_view id = nextMessageId(s);
  send(s, EncodeMessageIdResp(out, smpp::SUBMIT_SM_RESP, h.sequence_number, id),
       idSummary(id));
  if (submitLog_ != nullptr) {
    // Flushed line by line: a reader may look while we still run.
    std::fprintf(submitLog_, "%.*s\t%.*s\t%.*s\n",
                 static_cast<int>(submit.source.addr.size()),
                 submit.source.addr.data(),
                 static_cast<int>(submit.destination.addr.size()),
                 submit.destination.addr.data(), static_cast<int>(text.size()),
                 text.data());
    std::fflush(submitLog_);
  }
  // Only the receipt request in registered_delivery decides this; the queued receipt carries the
  // first 20 octets of the text.
  if (WantsReceipt(submit.registered_delivery))
    queueReceipt(s, id, submit.source, submit.destination, text);
  // Reassembly is noted only after the response has been written.
  if (concat.present)
    noteConcatenated(s, submit.source, submit.destination.addr, concat,
                     submit.data_coding, text);
}

void TSmscSimulator::handleSubmitMulti(TSession& s, const THeader& h,
                                       std::span<const uint8_t> pdu) {
  const std::span<uint8_t> out(tx_);
  ++counters_.submitMultiReceived;
  // 255 destinations make the record too big for a comfortable stack frame.
  auto multi = std::make_unique<TSubmitMulti>();
  uint32_t status = ParseSubmitMulti(pdu, *multi);
  std::string_view text;
  TConcat concat;
  if (status == smpp::ESME_ROK)
    ReadUserData(multi->esm_class, multi->short_message, multi->tlvs, text,
                 concat);
  if (status == smpp::ESME_ROK) status = admitSubmit(s);
  // Destinations the pattern refuses are listed in the response; when none
  // is left the whole submit is refused.
  std::vector<TUnsuccess> unsuccess;
  if (status == smpp::ESME_ROK) {
    // Destinations are matched whatever their dest_flag, so a distribution list name can be
    // refused too.
    for (std::size_t i = 0; i < multi->number_of_dests; ++i)
      if (refusedDestination(multi->dests[i].address.addr))
        unsuccess.push_back(
            {multi->dests[i].address, options_.refuseDestStatus});
    // Zero destinations also equals the refused count, so an empty list is refused as a whole.
    // Partly refused submits do not raise submitsRefused.
    if (unsuccess.size() == multi->number_of_dests) {
      ++counters_.submitsRefused;
      status = options_.refuseDestStatus;
    }
  }
  if (status != smpp::ESME_ROK) {
    refuse(s, h, status);
    return;
  }
  const std::string_view id = nextMessageId(s);
  send(s, EncodeSubmitMultiResp(out, h.sequence_number, id, unsuccess),
       idSummary(id));
  if (concat.present)
    noteConcatenated(s, multi->source, multi->dests[0].address.addr, concat,
                     multi->data_coding, text);
  if (!WantsReceipt(multi->registered_delivery)) return;
  // One receipt per SME destination, each under its own fresh id (the ids
  // after the response's). Distribution lists name no handset: no receipt.
  for (std::size_t i = 0; i < multi->number_of_dests; ++i) {
    const TDestAddress& d = multi->dests[i];
    // Only dest_flag 1 (an SME address) gets a receipt, and refused destinations are skipped, so
    // receipt ids follow the response id in destination order.
    if (d.dest_flag != 1 || refusedDestination(d.address.addr)) continue;
    queueReceipt(s, nextMessageId(s), multi->source, d.address, text);
  }
}

void TSmscSimulator::handleDataSm(TSession& s, const THeader& h,
                                  std::span<const uint8_t> pdu) {
  const std::span<uint8_t> out(tx_);
  ++counters_.dataSmReceived;
  TDataSm data;
  uint32_t status = ParseDataSm(pdu, data);
  std::string_view message, text;
  TConcat concat;
  if (status == smpp::ESME_ROK) {
    // data_sm text comes only from message_payload.
    data.tlvs.Find(smpp::TAG_MESSAGE_PAYLOAD, message);
    ReadUserData(data.esm_class, message, data.tlvs, text, concat);
  }
  if (status == smpp::ESME_ROK) status = admitSubmit(s);
  if (status == smpp::ESME_ROK)
    status = destinationStatus(data.destination.addr);
  if (status != smpp::ESME_ROK) {
    refuse(s, h, status);
    return;
  }
  const std::string_view id = nextMessageId(s);
  send(s, EncodeMessageIdResp(out, smpp::DATA_SM_RESP, h.sequence_number, id),
       idSummary(id));
  if (concat.present)
    noteConcatenated(s, data.source, data.destination.addr, concat,
                     data.data_coding, text);
}

void TSmscSimulator::handleQuerySm(TSession& s, const THeader& h,
                                   std::span<const uint8_t> pdu) {
  ++counters_.querySmReceived;
  TQuerySm query;
  const uint32_t status = ParseQuerySm(pdu, query);
  if (status != smpp::ESME_ROK) {
    refuse(s, h, status);
    return;
  }
  // Only ids this simulator gave out to the same account are known.
  uint64_t number = 0;
  const char* first = query.message_id.data();
  const char* last = first + query.message_id.size();
  // The id is read as hexadecimal and must parse to its last character; the number must then fall
  // inside the window of remembered ids starting at firstIssued_.
  const auto parsed = std::from_chars(first, last, number, 16);
  const bool known = parsed.ec == std::errc() && parsed.ptr == last &&
                     number >= firstIssued_ &&
                     number - firstIssued_ < issued_.size();
  const TIssued* issued = known ? &issued_[number - firstIssued_] : nullptr;
  // An id issued to another system_id is refused exactly like an unknown one.
  if (issued == nullptr ||
      accounts_[static_cast<std::size_t>(issued->account)] != s.systemId) {
    refuse(s, h, smpp::ESME_RQUERYFAIL);
    return;
  }
  // Delivered once its receipt is due, whether one was asked for or not.
  const bool delivered = clock_.elapsed() >= issued->dueMs;
  std::string final_date;
  if (delivered)
    final_date = QDateTime::currentDateTimeUtc()
                     .toString(QStringLiteral("yyMMddhhmmss"))
                     .toStdString() +
                 "000+";
  send(s,
       EncodeQuerySmResp(
           tx_, h.sequence_number, query.message_id, final_date,
           delivered ? MESSAGE_STATE_DELIVERED : MESSAGE_STATE_ENROUTE, 0),
       options_.quiet ? nullptr
       : delivered    ? "delivered"
                      : "enroute");
}

uint32_t TSmscSimulator::admitSubmit(TSession& s) {
  // A one-second sliding window per session. With a limit of 2, submits at 0 and 400 ms pass, one
  // at 900 ms is throttled, and one at 1000 ms passes because the 0 ms entry has left the window.
  if (options_.maxRatePerBind > 0) {
    const qint64 now = clock_.elapsed();
    while (!s.acceptedMs.empty() && now - s.acceptedMs.front() >= 1000)
      s.acceptedMs.pop_front();
    if (s.acceptedMs.size() >=
        static_cast<std::size_t>(options_.maxRatePerBind)) {
      ++counters_.submitsThrottled;
      ++counters_.submitsRefused;
      return smpp::ESME_RTHROTTLED;
    }
    // Throttled submits are not recorded, so they do not prolong the throttling.
    s.acceptedMs.push_back(now);
  }
  // The ordinal is shared by all sessions and counts only submits that passed the rate check. A
  // submit refused here keeps the rate slot it was just given.
  if (options_.refuseSubmitEvery > 0 &&
      ++submitOrdinal_ % static_cast<uint64_t>(options_.refuseSubmitEvery) ==
          0) {
    ++counters_.submitsRefused;
    return options_.refuseSubmitStatus;
  }
  return smpp::ESME_ROK;
}

uint32_t TSmscSimulator::destinationStatus(std::string_view address) {
  if (!refusedDestination(address)) return smpp::ESME_ROK;
  ++counters_.submitsRefused;
  return options_.refuseDestStatus;
}

bool TSmscSimulator::refusedDestination(std::string_view address) const {
  // An empty pattern refuses nothing; refuseDest_ was never given a pattern in that case.
  if (options_.refuseDestPattern.isEmpty()) return false;
  // The address is read as Latin-1, one character per octet, so any byte value can be matched.
  return refuseDest_
      .match(QString::fromLatin1(address.data(),
                                 static_cast<qsizetype>(address.size())))
      .hasMatch();
}

void TSmscSimulator::refuse(TSession& s, const THeader& h, uint32_t status) {
  // Header-only response using the request's response id and sequence number; the status name is
  // logged unless quiet.
  send(s,
       EncodeHeaderOnly(tx_, smpp::ResponseOf(h.command_id), status,
                        h.sequence_number),
       options_.quiet ? nullptr : smpp::StatusName(status));
}

void TSmscSimulator::noteConcatenated(const TSession& s, const TAddress& source,
                                      std::string_view destination,
                                      const TConcat& concat, uint8_t dataCoding,
                                      std::string_view text) {
  // Parts of one message share the account, both addresses, the reference
  // and the total.
  std::string key = s.systemId;
  // The NUL separators keep fields apart, so source "ab" with destination "c" does not share a key
  // with source "a" and destination "bc".
  key += '\0';
  key += source.addr;
  key += '\0';
  key += destination;
  key += '\0';
  key += std::to_string(concat.reference) + '/' + std::to_string(concat.total);
  // A new key gets a default set, which is sized to the total below.
  auto [it, fresh] = concat_.try_emplace(key);
  TConcatSet& set = it->second;
  if (fresh) {
    set.arrival = concatArrival_++;
    set.dataCoding = dataCoding;
    set.parts.resize(concat.total);
    set.have.resize(concat.total);
    // Sets whose last part never comes are bounded: the oldest goes.
    constexpr std::size_t MAX_SETS = 1024;
    // The oldest set is found by a linear scan of arrival numbers. The set just added has the
    // highest number, so it is never the one dropped.
    if (concat_.size() > MAX_SETS) {
      const auto oldest = std::min_element(
          concat_.begin(), concat_.end(), [](const auto& a, const auto& b) {
            return a.second.arrival < b.second.arrival;
          });
      concat_.erase(oldest);
    }
  }
  // Parts are stored by their 1-based number: part 2 of 3 lands at index 1.
  const std::size_t index = concat.number - 1u;
  // A repeated part replaces the stored text but is counted once: parts 1, 1, 2, 3 of 3 complete
  // at part 3 with the later copy of part 1.
  if (!set.have[index]) ++set.received;
  set.have[index] = true;
  set.parts[index].assign(text);
  if (set.received < concat.total) return;

  std::string whole;
  // Joined in part-number order, not arrival order, then decoded with the data_coding of the first
  // part that arrived.
  for (const std::string& part : set.parts) whole += part;
  const QString decoded = DecodeText(whole, set.dataCoding);
  // The set is erased before logging; only decoded and the caller's concat and addresses are used
  // after this.
  concat_.erase(it);
  ++counters_.concatenatedReassembled;
  if (!options_.quiet) {
    const QByteArray line =
        QStringLiteral(
            "session %1: reassembled %2 parts ref=%3 src=%4 dst=%5 "
            "dc=%6: %7")
            .arg(s.number)
            .arg(concat.total)
            .arg(concat.reference)
            .arg(QString::fromStdString(Printable(source.addr)),
                 QString::fromStdString(Printable(destination)))
            .arg(dataCoding)
            .arg(decoded)
            .toUtf8();
    logLine(line.constData());
  }
  emit reassembled(s.number, decoded, concat.total);
}

void TSmscSimulator::queueReceipt(const TSession& s, std::string_view id,
                                  const TAddress& submitSource,
                                  const TAddress& submitDestination,
                                  std::string_view text) {
  TPendingReceipt& r = receipts_.emplace_back();
  // A negative delay counts as zero, so the receipt is due at once.
  r.dueMs = clock_.elapsed() + std::max(0, options_.receiptDelayMs);
  r.submitter = s.number;
  r.systemId = s.systemId;
  r.messageId.assign(id);
  // The receipt travels back: its source is the submit's destination and its destination the
  // submit's source.
  r.sourceTon = submitDestination.ton;
  r.sourceNpi = submitDestination.npi;
  // deliver_sm addresses hold at most 20 characters (SMPP 3.4, 4.6.1); a
  // longer one is cut so the receipt stays a PDU every client can frame.
  r.sourceAddr.assign(submitDestination.addr.substr(0, 20));
  r.destinationTon = submitSource.ton;
  r.destinationNpi = submitSource.npi;
  r.destinationAddr.assign(submitSource.addr.substr(0, 20));
  // Only the first 20 octets of the message text are kept for the receipt text.
  r.text.assign(text.substr(0, 20));
  r.submitDate = currentDate();
  // Every receipt gets the same delay, so a new one is never due before those already queued; a
  // running timer therefore needs no change.
  if (!receiptTimer_.isActive()) armReceiptTimer();
}

void TSmscSimulator::armReceiptTimer() {
  if (receipts_.empty()) return;
  const qint64 wait = receipts_.front().dueMs - clock_.elapsed();
  // A receipt already overdue gives a zero wait, so the timer fires on the next event-loop pass.
  receiptTimer_.start(static_cast<int>(std::max<qint64>(0, wait)));
}

void TSmscSimulator::sendDueReceipts() {
  const qint64 now = clock_.elapsed();
  // One delay for all receipts keeps the queue in due order.
  while (!receipts_.empty() && receipts_.front().dueMs <= now) {
    sendReceipt(receipts_.front());
    receipts_.pop_front();
  }
  armReceiptTimer();
}

void TSmscSimulator::sendReceipt(const TPendingReceipt& r) {
  // The submitting session is preferred, otherwise any receiver or transceiver bound under the
  // same system_id.
  TSession* target = receiverFor(r.systemId, r.submitter);
  if (!target) {
    ++counters_.receiptsDropped;
    if (!options_.quiet) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "receipt for id %s dropped: no receiver bound as %s",
                    r.messageId.c_str(), Printable(r.systemId).c_str());
      logLine(line);
    }
    return;
  }
  char text[256];
  // The receipt text is built into a 256-octet local buffer; n is its length.
  const std::size_t n =
      FormatReceiptText(text, r.messageId, r.submitDate, currentDate(), r.text);
  TDeliverSmOut d;
  d.source = {r.sourceTon, r.sourceNpi, r.sourceAddr};
  d.destination = {r.destinationTon, r.destinationNpi, r.destinationAddr};
  d.esm_class = ESM_CLASS_RECEIPT;
  d.receipted_message_id = r.messageId;
  d.message_state = MESSAGE_STATE_DELIVERED;
  // The layout option decides whether the receipt text travels in message_payload or in
  // short_message.
  if (options_.receiptLayout == TReceiptLayout::Payload)
    d.message_payload = {text, n};
  else
    d.short_message = {text, n};
  // The sequence number comes from the target session's own counter, not from the submitter's.
  const std::size_t length = EncodeDeliverSm(tx_, nextSequence(*target), d);
  ++counters_.receiptsSent;
  ++counters_.deliverSmSent;
  if (options_.quiet) {
    send(*target, length, nullptr);
    return;
  }
  char summary[96];
  std::snprintf(summary, sizeof summary, "receipt id=%s src=%s dst=%s",
                r.messageId.c_str(), Printable(r.sourceAddr).c_str(),
                Printable(r.destinationAddr).c_str());
  send(*target, length, summary);
}

TSmscSimulator::TSession* TSmscSimulator::receiverFor(
    const std::string& systemId, int preferred) {
  // Closing sessions and transmitters are never chosen.
  auto usable = [&](const TSession& s) {
    return !s.closing && s.systemId == systemId &&
           (s.bound == TBindKind::Receiver ||
            s.bound == TBindKind::Transceiver);
  };
  // A transceiver gets the receipts of its own submits.
  if (const auto it = sessions_.find(preferred);
      it != sessions_.end() && usable(*it->second))
    return it->second.get();
  // With no usable preferred session, the first usable one in sessions_ iteration order is taken.
  for (auto& [number, s] : sessions_)
    if (usable(*s)) return s.get();
  return nullptr;
}

int TSmscSimulator::sendMoNow(const QByteArray& text) {
  ++moCount_;
  char fallback[32];
  std::string_view message(text.constData(),
                           static_cast<std::size_t>(text.size()));
  if (message.empty()) {
    // An empty text becomes "MO test N", with N the counter just incremented.
    const int n = std::snprintf(fallback, sizeof fallback, "MO test %llu",
                                static_cast<unsigned long long>(moCount_));
    message = {fallback, static_cast<std::size_t>(n)};
  }
  TDeliverSmOut d;
  // Cut to 254 octets, the most short_message can hold.
  d.short_message = message.substr(0, 254);
  return deliverToReceivers(
      d, options_.quiet ? nullptr : Printable(d.short_message).c_str());
}

int TSmscSimulator::sendMoNow(const QString& text, uint8_t dataCoding) {
  QByteArray octets;
  // Returns -1 without counting an MO when the coding cannot carry the text or the octets exceed
  // 254.
  if (!EncodeText(text, dataCoding, octets) || octets.size() > 254) return -1;
  ++moCount_;
  TDeliverSmOut d;
  d.data_coding = dataCoding;
  d.short_message = {octets.constData(),
                     static_cast<std::size_t>(octets.size())};
  const QByteArray summary =
      "dc=" + QByteArray::number(dataCoding) + ' ' + text.left(40).toUtf8();
  return deliverToReceivers(d, options_.quiet ? nullptr : summary.constData());
}

int TSmscSimulator::sendMoConcatenated(const QString& text,
                                       const TMoParts& how) {
  QByteArray octets;
  // Between 1 and 255 parts, because total and part number each fit in one octet.
  if (how.parts < 1 || how.parts > 255 ||
      !EncodeText(text, how.dataCoding, octets))
    return -1;
  // The 8-bit reference element takes UDHL 05, IEI 00, IEL 03 plus reference, total and number, 6
  // octets in all; the 16-bit one (IEI 08) takes 7; SAR carries these in TLVs and adds nothing.
  const int udhLength = how.kind == TConcatKind::Udh8    ? 6
                        : how.kind == TConcatKind::Udh16 ? 7
                                                         : 0;
  const std::vector<QByteArray> pieces =
      SplitEncoded(octets, how.dataCoding, how.parts, 254 - udhLength);
  if (pieces.empty()) return -1;
  // An explicit order can reorder, repeat or leave out parts, e.g. {2, 1} for two parts. Every
  // number is checked before any part goes out.
  std::vector<int> order = how.order;
  if (order.empty())
    for (int i = 1; i <= how.parts; ++i) order.push_back(i);
  for (const int number : order)
    if (number < 1 || number > how.parts) return -1;
  // The MO counter advances once per message, not once per part.
  ++moCount_;
  const auto total = static_cast<uint8_t>(how.parts);
  const auto ref8 = static_cast<uint8_t>(how.reference);
  int sent = 0;
  for (const int number : order) {
    const auto seq = static_cast<uint8_t>(number);
    TDeliverSmOut d;
    d.data_coding = how.dataCoding;
    QByteArray message;
    if (how.kind == TConcatKind::Udh8) {
      message = QByteArray("\x05\x00\x03", 3);
      message += static_cast<char>(ref8);
    } else if (how.kind == TConcatKind::Udh16) {
      message = QByteArray("\x06\x08\x04", 3);
      message += static_cast<char>(how.reference >> 8);
      message += static_cast<char>(how.reference & 0xFF);
    } else {
      // With SAR the reference, total and part number travel as TLVs, and short_message holds only
      // the piece.
      d.sar = {true, how.reference, total, seq};
    }
    if (how.kind != TConcatKind::Sar) {
      // With UDHI set, short_message starts with the header built above, so the total and part
      // number complete it.
      d.esm_class = ESM_CLASS_UDHI;
      message += static_cast<char>(total);
      message += static_cast<char>(seq);
    }
    message += pieces[static_cast<std::size_t>(number - 1)];
    d.short_message = {message.constData(),
                       static_cast<std::size_t>(message.size())};
    char summary[48];
    std::snprintf(summary, sizeof summary, "part %d/%d ref=%u dc=%u", number,
                  how.parts, how.reference, how.dataCoding);
    // The return counts deliveries across parts and receivers: 3 parts to 2 receivers gives 6.
    sent += deliverToReceivers(d, options_.quiet ? nullptr : summary);
  }
  return sent;
}

int TSmscSimulator::deliverToReceivers(const TDeliverSmOut& deliver,
                                       const char* summary) {
  TDeliverSmOut d = deliver;
  // Every MO carries these fixed addresses, whatever the caller set.
  d.source = {1, 1, "12345"};
  d.destination = {0, 0, "1234"};
  int sent = 0;
  for (auto& [number, s] : sessions_) {
    if (s->closing ||
        (s->bound != TBindKind::Receiver && s->bound != TBindKind::Transceiver))
      continue;
    // Each receiver gets its own sequence number; tx_ is encoded and sent per session, so the
    // copies never overlap.
    const std::size_t length = EncodeDeliverSm(tx_, nextSequence(*s), d);
    ++counters_.deliverSmSent;
    ++sent;
    send(*s, length, summary);
  }
  return sent;
}

uint32_t TSmscSimulator::nextSequence(TSession& s) {
  // Sequence numbers run from 1 to 0x7FFFFFFF (section 5.1.4).
  s.sequence = s.sequence >= 0x7FFFFFFF ? 1 : s.sequence + 1;
  return s.sequence;
}

const char* TSmscSimulator::idSummary(std::string_view id) {
  if (options_.quiet) return nullptr;
  // The text lives in summary_, which the next call overwrites, so the pointer is good only until
  // then.
  std::snprintf(summary_.data(), summary_.size(), "message_id=%.*s",
                static_cast<int>(id.size()), id.data());
  return summary_.data();
}

std::string_view TSmscSimulator::nextMessageId(const TSession& s) {
  constexpr std::size_t kRemembered = 1 << 20;
  // At most 2^20 ids are remembered. Dropping the oldest moves firstIssued_ up, so query_sm keeps
  // finding id n at issued_[n - firstIssued_].
  if (issued_.size() >= kRemembered) {
    issued_.pop_front();
    ++firstIssued_;
  }
  const auto a = std::find(accounts_.begin(), accounts_.end(), s.systemId);
  // The index is taken before push_back, which can invalidate a; for an unseen system_id it equals
  // the old size, the slot the new entry takes.
  const int account = static_cast<int>(a - accounts_.begin());
  if (a == accounts_.end()) accounts_.push_back(s.systemId);
  issued_.push_back(
      {clock_.elapsed() + std::max(0, options_.receiptDelayMs), account});
  // idText_ is reused on every call, so the returned view changes with the next id.
  const std::size_t n = FormatMessageId(nextMessageId_++, idText_);
  return {idText_.data(), n};
}

const TReceiptDate& TSmscSimulator::currentDate() {
  const std::time_t now = std::time(nullptr);
  // The receipt date is reformatted at most once per second and reused in between.
  if (now != dateSecond_) {
    dateSecond_ = now;
    date_ = FormatReceiptDate(now);
  }
  return date_;
}

void TSmscSimulator::send(TSession& s, std::size_t length,
                          const char* summary) {
  // Nothing is written to a session that is gone or closing, and a zero length writes nothing.
  if (s.gone || s.closing || length == 0) return;
  const std::span<const uint8_t> pdu(tx_.data(), length);
  if (!options_.quiet) logPdu(s, "out", pdu, summary ? summary : "");
  // With dropMidPdu N, the PDU written after N whole ones is cut: N = 2 sends two PDUs whole and
  // only 8 octets of a 16-octet third, then closes.
  const bool drop = options_.dropMidPdu > 0 &&
                    s.pdusSent == static_cast<uint64_t>(options_.dropMidPdu);
  ++s.pdusSent;
  s.socket->write(reinterpret_cast<const char*>(pdu.data()),
                  static_cast<qint64>(drop ? length / 2 : length));
  // QTcpSocket::write only buffers; flushing now saves the event-loop pass.
  s.socket->flush();
  if (drop) {
    ++counters_.droppedMidPdu;
    closeSession(s, "dropped in the middle of a PDU", true);
  }
}

void TSmscSimulator::closeSession(TSession& s, const char* why, bool graceful) {
  if (!options_.quiet) {
    char line[160];
    std::snprintf(line, sizeof line, "session %d: closing: %s", s.number, why);
    logLine(line);
  }
  s.closing = true;
  // Clearing the bind state, together with closing, keeps receipts and MO traffic away from the
  // session.
  s.bound = TBindKind::None;
  // A graceful close lets buffered output reach the client first; abort throws it away.
  if (graceful)
    s.socket->disconnectFromHost();
  else
    s.socket->abort();
}

void TSmscSimulator::logPdu(const TSession& s, const char* direction,
                            std::span<const uint8_t> pdu, const char* summary) {
  THeader h;
  // The header is read back from the PDU itself, so incoming and outgoing lines share one format.
  ParseHeader(pdu, h);
  char line[512];
  std::snprintf(line, sizeof line,
                "session %d %s %s seq=%u status=0x%08X len=%u %s", s.number,
                direction, smpp::CommandName(h.command_id), h.sequence_number,
                h.command_status, h.command_length, summary);
  logLine(line);
}

void TSmscSimulator::logLine(const char* line) {
  // Each line is flushed at once, so the log shows up live even when stdout is a pipe.
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace smscsim
