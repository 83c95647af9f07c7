#include "smscsim.h"

#include <QHostAddress>
#include <QMetaMethod>
#include <QTcpSocket>
#include <algorithm>
#include <cstdio>

namespace smscsim {

namespace {

// Largest PDU the simulator writes: a receipt can echo addresses of a
// submit of up to MAX_PDU_LENGTH octets.
constexpr std::size_t TX_CAPACITY = MAX_PDU_LENGTH + 512;
constexpr qint64 READ_CHUNK = 256 * 1024;

// Up to 40 octets of `text` with anything unprintable shown as '.'.
std::string Printable(std::string_view text) {
  std::string out(text.substr(0, 40));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 ||
        static_cast<unsigned char>(c) > 0x7E)
      c = '.';
  if (text.size() > 40) out += "...";
  return out;
}

// Short description of a received PDU's body for the log.
void DescribeIncoming(const THeader& h, std::span<const uint8_t> pdu, char* out,
                      std::size_t cap) {
  out[0] = '\0';
  switch (h.command_id) {
    case smpp::BIND_RECEIVER:
    case smpp::BIND_TRANSMITTER:
    case smpp::BIND_TRANSCEIVER: {
      TBind b;
      if (ParseBind(pdu, b) == smpp::ESME_ROK)
        std::snprintf(out, cap, "system_id=%s system_type=%s",
                      Printable(b.system_id).c_str(),
                      Printable(b.system_type).c_str());
      break;
    }
    case smpp::SUBMIT_SM: {
      TSubmitSm s;
      if (ParseSubmitSm(pdu, s) == smpp::ESME_ROK)
        std::snprintf(
            out, cap, "src=%s dst=%s rd=0x%02x dc=%u sm_length=%zu %s",
            Printable(s.source.addr).c_str(),
            Printable(s.destination.addr).c_str(), s.registered_delivery,
            s.data_coding, s.short_message.size(),
            Printable(s.short_message).c_str());
      break;
    }
    case smpp::SUBMIT_MULTI: {
      auto m = std::make_unique<TSubmitMulti>();
      if (ParseSubmitMulti(pdu, *m) == smpp::ESME_ROK)
        std::snprintf(out, cap, "src=%s dests=%u rd=0x%02x %s",
                      Printable(m->source.addr).c_str(), m->number_of_dests,
                      m->registered_delivery,
                      Printable(m->short_message).c_str());
      break;
    }
    case smpp::DATA_SM: {
      TDataSm d;
      if (ParseDataSm(pdu, d) == smpp::ESME_ROK)
        std::snprintf(out, cap, "src=%s dst=%s esm_class=0x%02x rd=0x%02x",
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

TSmscSimulator::TSmscSimulator(TSmscOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      systemIdOpt_(options_.systemId.toStdString()),
      passwordOpt_(options_.password.toStdString()),
      tx_(TX_CAPACITY),
      read_buffer_(READ_CHUNK) {
  clock_.start();
  receiptTimer_.setSingleShot(true);
  receiptTimer_.setTimerType(Qt::PreciseTimer);
  connect(&receiptTimer_, &QTimer::timeout, this,
          &TSmscSimulator::sendDueReceipts);
  connect(&server_, &QTcpServer::newConnection, this,
          &TSmscSimulator::onNewConnection);
  if (options_.moEveryMs > 0) {
    moTimer_.setInterval(options_.moEveryMs);
    connect(&moTimer_, &QTimer::timeout, this, [this] { sendMoNow(); });
  }
}

TSmscSimulator::~TSmscSimulator() {
  // Sockets are children of this object; cut them off first so none of
  // their signals reaches a half-destroyed simulator.
  for (auto& [number, s] : sessions_) {
    s->socket->disconnect(this);
    s->socket->abort();
    delete s->socket;
  }
  sessions_.clear();
}

bool TSmscSimulator::listen(quint16 port) {
  if (!server_.listen(QHostAddress::LocalHost, port)) return false;
  if (options_.moEveryMs > 0) moTimer_.start();
  return true;
}

quint16 TSmscSimulator::serverPort() const { return server_.serverPort(); }

QString TSmscSimulator::errorString() const { return server_.errorString(); }

void TSmscSimulator::onNewConnection() {
  while (QTcpSocket* socket = server_.nextPendingConnection()) {
    auto session = std::make_unique<TSession>();
    const int number = nextSession_++;
    session->number = number;
    session->socket = socket;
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
    sessions_.emplace(number, std::move(session));
    // Bytes may have arrived before the readyRead connection existed.
    if (socket->bytesAvailable() > 0) onReadyRead(*sessions_[number]);
  }
}

void TSmscSimulator::onDisconnected(int number) {
  const auto it = sessions_.find(number);
  if (it == sessions_.end() || it->second->gone) return;
  TSession& s = *it->second;
  s.gone = true;
  s.closing = true;
  if (!options_.quiet) {
    char line[64];
    std::snprintf(line, sizeof line, "session %d: closed", number);
    logLine(line);
  }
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
  if (s.closing) {
    s.socket->skip(s.socket->bytesAvailable());
    return;
  }
  while (!s.closing) {
    const qint64 available = s.socket->bytesAvailable();
    if (available <= 0) break;
    const auto chunk =
        static_cast<std::size_t>(std::min(available, READ_CHUNK));
    const qint64 got =
        s.socket->read(reinterpret_cast<char*>(read_buffer_.data()), chunk);
    if (got <= 0) break;
    s.framer.Append(
        std::span(read_buffer_.data(), static_cast<std::size_t>(got)));
    std::span<const uint8_t> pdu;
    while (s.framer.Next(pdu)) {
      handlePdu(s, pdu);
      if (s.closing) return;
    }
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

  if (smpp::IsResponse(h.command_id)) {
    // Answers to what the simulator sent: nothing to do but count them.
    if (h.command_id == smpp::DELIVER_SM_RESP)
      ++counters_.deliverSmRespReceived;
    else
      ++counters_.otherRespReceived;
    return;
  }

  const std::span<uint8_t> out(tx_);
  const uint32_t resp = smpp::ResponseOf(h.command_id);
  switch (h.command_id) {
    case smpp::BIND_RECEIVER:
    case smpp::BIND_TRANSMITTER:
    case smpp::BIND_TRANSCEIVER:
      handleBind(s, h, pdu);
      return;
    case smpp::ENQUIRE_LINK:
      ++counters_.enquireLinkReceived;
      send(s, EncodeHeaderOnly(out, resp, smpp::ESME_ROK, h.sequence_number),
           "");
      return;
    case smpp::UNBIND:
      ++counters_.unbindReceived;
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
      else
        handleDataSm(s, h, pdu);
      return;
    default:
      // Unknown or unsupported request: generic_nack keeps the client's
      // sequence number so it can match it (section 4.3).
      ++counters_.genericNackSent;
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
  uint32_t status = ParseBind(pdu, bind);
  if (status == smpp::ESME_ROK && s.bound != TBindKind::None)
    status = smpp::ESME_RALYBND;
  if (status == smpp::ESME_ROK && !systemIdOpt_.empty() &&
      bind.system_id != systemIdOpt_)
    status = smpp::ESME_RINVSYSID;
  if (status == smpp::ESME_ROK && !passwordOpt_.empty() &&
      bind.password != passwordOpt_)
    status = smpp::ESME_RINVPASWD;
  if (status != smpp::ESME_ROK) {
    ++counters_.bindsRejected;
    send(s, EncodeHeaderOnly(out, resp, status, h.sequence_number),
         "bind refused");
    return;
  }
  ++counters_.binds;
  s.systemId.assign(bind.system_id);
  s.bound = h.command_id == smpp::BIND_RECEIVER      ? TBindKind::Receiver
            : h.command_id == smpp::BIND_TRANSMITTER ? TBindKind::Transmitter
                                                     : TBindKind::Transceiver;
  send(s, EncodeBindResp(out, resp, h.sequence_number, "smscsim"),
       "system_id=smscsim");
}

void TSmscSimulator::handleSubmitSm(TSession& s, const THeader& h,
                                    std::span<const uint8_t> pdu) {
  const std::span<uint8_t> out(tx_);
  ++counters_.submitSmReceived;
  TSubmitSm submit;
  const uint32_t status = ParseSubmitSm(pdu, submit);
  if (status != smpp::ESME_ROK) {
    send(s,
         EncodeHeaderOnly(out, smpp::SUBMIT_SM_RESP, status, h.sequence_number),
         "refused");
    return;
  }
  const std::string_view id = nextMessageId();
  send(s, EncodeMessageIdResp(out, smpp::SUBMIT_SM_RESP, h.sequence_number, id),
       idSummary(id));
  if (WantsReceipt(submit.registered_delivery)) {
    std::string_view text = submit.short_message;
    if (text.empty()) submit.tlvs.Find(smpp::TAG_MESSAGE_PAYLOAD, text);
    queueReceipt(s, id, submit.source, submit.destination, text);
  }
}

void TSmscSimulator::handleSubmitMulti(TSession& s, const THeader& h,
                                       std::span<const uint8_t> pdu) {
  const std::span<uint8_t> out(tx_);
  ++counters_.submitMultiReceived;
  // 255 destinations make the record too big for a comfortable stack frame.
  auto multi = std::make_unique<TSubmitMulti>();
  const uint32_t status = ParseSubmitMulti(pdu, *multi);
  if (status != smpp::ESME_ROK) {
    send(s,
         EncodeHeaderOnly(out, smpp::SUBMIT_MULTI_RESP, status,
                          h.sequence_number),
         "refused");
    return;
  }
  const std::string_view id = nextMessageId();
  send(s, EncodeSubmitMultiResp(out, h.sequence_number, id), idSummary(id));
  if (!WantsReceipt(multi->registered_delivery)) return;
  // One receipt per SME destination, each under its own fresh id (the ids
  // after the response's). Distribution lists name no handset: no receipt.
  for (std::size_t i = 0; i < multi->number_of_dests; ++i) {
    const TDestAddress& d = multi->dests[i];
    if (d.dest_flag != 1) continue;
    queueReceipt(s, nextMessageId(), multi->source, d.address,
                 multi->short_message);
  }
}

void TSmscSimulator::handleDataSm(TSession& s, const THeader& h,
                                  std::span<const uint8_t> pdu) {
  const std::span<uint8_t> out(tx_);
  ++counters_.dataSmReceived;
  TDataSm data;
  const uint32_t status = ParseDataSm(pdu, data);
  if (status != smpp::ESME_ROK) {
    send(s,
         EncodeHeaderOnly(out, smpp::DATA_SM_RESP, status, h.sequence_number),
         "refused");
    return;
  }
  const std::string_view id = nextMessageId();
  send(s, EncodeMessageIdResp(out, smpp::DATA_SM_RESP, h.sequence_number, id),
       idSummary(id));
}

void TSmscSimulator::queueReceipt(const TSession& s, std::string_view id,
                                  const TAddress& submitSource,
                                  const TAddress& submitDestination,
                                  std::string_view text) {
  TPendingReceipt& r = receipts_.emplace_back();
  r.dueMs = clock_.elapsed() + std::max(0, options_.receiptDelayMs);
  r.submitter = s.number;
  r.systemId = s.systemId;
  r.messageId.assign(id);
  r.sourceTon = submitDestination.ton;
  r.sourceNpi = submitDestination.npi;
  // deliver_sm addresses hold at most 20 characters (SMPP 3.4, 4.6.1); a
  // longer one is cut so the receipt stays a PDU every client can frame.
  r.sourceAddr.assign(submitDestination.addr.substr(0, 20));
  r.destinationTon = submitSource.ton;
  r.destinationNpi = submitSource.npi;
  r.destinationAddr.assign(submitSource.addr.substr(0, 20));
  r.text.assign(text.substr(0, 20));
  r.submitDate = currentDate();
  if (!receiptTimer_.isActive()) armReceiptTimer();
}

void TSmscSimulator::armReceiptTimer() {
  if (receipts_.empty()) return;
  const qint64 wait = receipts_.front().dueMs - clock_.elapsed();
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
  const std::size_t n =
      FormatReceiptText(text, r.messageId, r.submitDate, currentDate(), r.text);
  TDeliverSmOut d;
  d.source = {r.sourceTon, r.sourceNpi, r.sourceAddr};
  d.destination = {r.destinationTon, r.destinationNpi, r.destinationAddr};
  d.esm_class = ESM_CLASS_RECEIPT;
  d.receipted_message_id = r.messageId;
  d.message_state = MESSAGE_STATE_DELIVERED;
  if (options_.receiptLayout == TReceiptLayout::Payload)
    d.message_payload = {text, n};
  else
    d.short_message = {text, n};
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
  auto usable = [&](const TSession& s) {
    return !s.closing && s.systemId == systemId &&
           (s.bound == TBindKind::Receiver ||
            s.bound == TBindKind::Transceiver);
  };
  // A transceiver gets the receipts of its own submits.
  if (const auto it = sessions_.find(preferred);
      it != sessions_.end() && usable(*it->second))
    return it->second.get();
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
    const int n = std::snprintf(fallback, sizeof fallback, "MO test %llu",
                                static_cast<unsigned long long>(moCount_));
    message = {fallback, static_cast<std::size_t>(n)};
  }
  message = message.substr(0, 254);
  int sent = 0;
  for (auto& [number, s] : sessions_) {
    if (s->closing ||
        (s->bound != TBindKind::Receiver && s->bound != TBindKind::Transceiver))
      continue;
    TDeliverSmOut d;
    d.source = {1, 1, "12345"};
    d.destination = {0, 0, "1234"};
    d.short_message = message;
    const std::size_t length = EncodeDeliverSm(tx_, nextSequence(*s), d);
    ++counters_.deliverSmSent;
    ++sent;
    send(*s, length, options_.quiet ? nullptr : Printable(message).c_str());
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
  std::snprintf(summary_.data(), summary_.size(), "message_id=%.*s",
                static_cast<int>(id.size()), id.data());
  return summary_.data();
}

std::string_view TSmscSimulator::nextMessageId() {
  const std::size_t n = FormatMessageId(nextMessageId_++, idText_);
  return {idText_.data(), n};
}

const TReceiptDate& TSmscSimulator::currentDate() {
  const std::time_t now = std::time(nullptr);
  if (now != dateSecond_) {
    dateSecond_ = now;
    date_ = FormatReceiptDate(now);
  }
  return date_;
}

void TSmscSimulator::send(TSession& s, std::size_t length,
                          const char* summary) {
  if (s.gone || length == 0) return;
  const std::span<const uint8_t> pdu(tx_.data(), length);
  if (!options_.quiet) logPdu(s, "out", pdu, summary ? summary : "");
  s.socket->write(reinterpret_cast<const char*>(pdu.data()),
                  static_cast<qint64>(length));
  // QTcpSocket::write only buffers; flushing now saves the event-loop pass.
  s.socket->flush();
}

void TSmscSimulator::closeSession(TSession& s, const char* why) {
  if (!options_.quiet) {
    char line[160];
    std::snprintf(line, sizeof line, "session %d: closing: %s", s.number, why);
    logLine(line);
  }
  s.closing = true;
  s.bound = TBindKind::None;
  s.socket->abort();
}

void TSmscSimulator::logPdu(const TSession& s, const char* direction,
                            std::span<const uint8_t> pdu, const char* summary) {
  THeader h;
  ParseHeader(pdu, h);
  char line[512];
  std::snprintf(line, sizeof line,
                "session %d %s %s seq=%u status=0x%08x len=%u %s", s.number,
                direction, smpp::CommandName(h.command_id), h.sequence_number,
                h.command_status, h.command_length, summary);
  logLine(line);
}

void TSmscSimulator::logLine(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace smscsim
