// One link's whole life, written once for both: connect and bind, read
// and answer, keep-alive, deadlines, loss, retry with back-off, close. The
// Rcx / Tcx handler names are one-line entry points.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "smppclient/pdu/decode.h"
#include "smppclient/platform/platform.h"
#include "smppclient/smppclient.h"

namespace smpp {

namespace {

constexpr std::size_t kHexDumpBytes = 150;

// Each octet's two digits and the blank after them, so the dump, built
// before the host hears of each PDU, takes a load and a 4-octet store per
// octet; the store's fourth octet is overwritten by the next one's digits.
constexpr std::array<std::array<char, 4>, 256> kHexCells = [] {
  constexpr char digits[] = "0123456789ABCDEF";
  std::array<std::array<char, 4>, 256> cells{};
  for (std::size_t i = 0; i < 256; ++i)
    cells[i] = {digits[i >> 4], digits[i & 15], ' ', ' '};
  return cells;
}();

void HexDump(std::span<const uint8_t> bytes, std::string& text) {
  const std::size_t n = std::min(bytes.size(), kHexDumpBytes);
  text.resize(n * 3);
  if (n == 0) return;
  char* out = text.data();
  const uint8_t* in = bytes.data();
  const auto cell = [&](std::size_t i) {
    std::memcpy(out + i * 3, kHexCells[in[i]].data(), 4);
  };
  std::size_t i = 0;
  for (; i + 4 < n; i += 4) {
    cell(i);
    cell(i + 1);
    cell(i + 2);
    cell(i + 3);
  }
  for (; i + 1 < n; ++i) cell(i);
  // The last cell would reach past the text.
  std::memcpy(out + i * 3, kHexCells[in[i]].data(), 3);
}

bool IsReceipt(const TDeliverView& d) {
  return d.esm_class == 4 || d.esm_class == 0x20;
}

// Written into the link's text, whose capacity stays from PDU to PDU.
void ReceiptLine(const TDeliverView& d, std::string& line) {
  line.assign("+QUERY_RES ")
      .append(d.receipted_message_id)
      .append(1, ':')
      .append(1, StatToDigit(d.stat))
      .append(1, ':')
      .append(d.err)
      .append(1, '\n');
}

// A read within this much of a keep-alive tick (1000 ms) counts for it;
// the margin covers a coarse timer firing a little early.
constexpr int64_t kHeardWithinMs = 900;

// "ESME_RTHROTTLED (0x00000058)"
std::string StatusText(uint32_t status) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", status);
  return std::string(StatusName(status)) + " (" + hex + ")";
}

// Upper-case command name for the "-<COMMAND> ERROR" lines.
std::string Upper(const char* name) {
  std::string s(name);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool IsSubmit(uint32_t command_id) {
  return command_id == SUBMIT_SM || command_id == SUBMIT_MULTI ||
         command_id == DATA_SM;
}

const char* LinkText(TLinkId id) { return id == TLinkId::Rcx ? "Rcx" : "Tcx"; }

}  // namespace

// --- reporting ---------------------------------------------------------------

bool TSmppClient::Report(TLink& link, std::string text) {
  link.data = std::move(text);
  return Fire(this->*link.on_data);
}

bool TSmppClient::SetState(TLink& link, TLinkState state, std::string reason) {
  if (link.state == state) return true;
  link.state = state;
  platform::LogLink(std::string(LinkText(link.id)) + " " +
                    LinkStateName(state) +
                    (reason.empty() ? "" : ": " + reason));
  return FireTyped(OnLinkState, TLinkStateEvent{link.id, state, reason});
}

// --- sending ---------------------------------------------------------------

void TSmppClient::Track(TLink& link, uint32_t sequence_number,
                        uint32_t command_id) {
  int timeout = session_.RequestTimeoutMs;
  if (command_id == ENQUIRE_LINK) timeout = session_.EnquireLinkTimeoutMs;
  if (command_id == UNBIND) timeout = session_.UnbindTimeoutMs;
  link.requests.Add(sequence_number, command_id, platform::NowMs() + timeout);
}

uint32_t TSmppClient::SendSessionPdu(TLink& link, uint32_t command_id,
                                     uint32_t sequence_number,
                                     uint32_t status) {
  TPDU pdu;
  pdu.command_id = command_id;
  pdu.command_status = status;
  pdu.sequence_number = sequence_number;
  std::array<uint8_t, 10001> buffer;
  std::size_t length = 0;
  if (!EncodePDU(buffer, 0, pdu, length)) return 0;
  const uint32_t sequence = ReadBE32(buffer.data() + 12);
  if (HasResponse(command_id)) Track(link, sequence, command_id);
  link.conn.ClientSocket().SendBuf(buffer.data(), static_cast<int>(length));
  return sequence;
}

// --- connect, error, loss, retry -----------------------------------------

void TSmppClient::LinkConnected(TLink& link) {
  link.conn.framer_.Reset();
  link.close_reason.clear();
  link.report_loss = true;
  if (!SetState(link, TLinkState::Binding)) return;
  link.data = std::string(LinkText(link.id)) + " Connected.";
  if (link.id == TLinkId::Rcx) {
    SendSessionPdu(link, link.bind_command);
    Fire(RcxOnData);
    return;
  }
  // The transmitter link announces itself before its bind leaves.
  TPDU pdu;
  pdu.command_id = link.bind_command;
  std::array<uint8_t, 10001> buffer;
  std::size_t length = 0;
  const bool encoded = EncodePDU(buffer, 0, pdu, length);
  if (!Fire(TcxOnData)) return;
  if (!encoded) return;
  Track(link, ReadBE32(buffer.data() + 12), link.bind_command);
  link.conn.ClientSocket().SendBuf(buffer.data(), static_cast<int>(length));
}

bool TSmppClient::ScheduleRetry(TLink& link) {
  const int delay = link.backoff.Next(session_);
  link.retry->Start(delay);
  return Report(link, std::string(LinkText(link.id)) + " try Connect in " +
                          std::to_string(delay / 1000) + " sec");
}

void TSmppClient::LinkError(TLink& link) {
  const std::string tls = link.conn.ClientSocket().TlsError();
  if (!tls.empty()) {
    // Said on the link, then retried like any failed connect.
    if (!SetState(link, TLinkState::Closed, "TLS: " + tls)) return;
    if (!Report(link, std::string(LinkText(link.id)) + " TLS failed : " + tls))
      return;
    ScheduleRetry(link);
    return;
  }
  if (!SetState(link, TLinkState::Closed, "connect failed")) return;
  ScheduleRetry(link);
}

void TSmppClient::CloseLink(TLink& link, std::string why, bool report_loss) {
  platform::LogLink(std::string(LinkText(link.id)) + " closing: " + why);
  link.close_reason = std::move(why);
  link.report_loss = report_loss;
  link.conn.framer_.Reset();
  link.conn.ClientSocket().SetActive(false);  // LinkDown runs from here
}

void TSmppClient::LinkDown(TLink& link) {
  const std::weak_ptr<int> alive = alive_;
  std::string reason = link.close_reason.empty() ? std::string("peer closed")
                                                 : link.close_reason;
  link.close_reason.clear();
  if (disconnecting_) {
    link.keep_alive->Stop();
  } else {
    link.keep_alive->Start(1000);
  }
  // A logo part on its way is sent again after the next bind.
  if (link.id == TLinkId::Tcx && part_in_flight_) part_resend_ = true;
  const auto lost = link.requests.TakeAll();
  if (!SetState(link, TLinkState::Closed, reason)) return;
  for (const TOutstanding& r : lost) {
    if (r.command_id == QUERY_SM) {
      TQueryResult query;
      query.sequence_number = r.sequence_number;
      query.outcome = TSubmitOutcome::LinkLost;
      if (!FireTyped(OnQueryResult, query)) return;
      continue;
    }
    if (!IsSubmit(r.command_id) || r.command_id == DATA_SM) continue;
    TSubmitResult result;
    result.sequence_number = r.sequence_number;
    result.command_id = r.command_id;
    result.outcome = TSubmitOutcome::LinkLost;
    if (!FireTyped(OnSubmitResult, result)) return;
    if (!SettleQueued(result)) return;
  }
  if (disconnecting_) return;
  if (link.report_loss &&
      !Report(link, std::string(LinkText(link.id)) + " link lost : " + reason))
    return;
  if (alive.expired()) return;
  if (!link.retry->Running()) ScheduleRetry(link);
}

void TSmppClient::RetryTick(TLink& link) {
  link.retry->Stop();
  if (disconnecting_) return;
  TClientSocket& socket = link.conn.ClientSocket();
  if (socket.Active() || socket.Connecting()) return;
  if (!SetState(link, TLinkState::Connecting)) return;
  socket.SetActive(true);
}

// --- keep-alive and deadlines ------------------------------------------------

void TSmppClient::KeepAliveTick(TLink& link) {
  // Reads do not restart this timer; a link heard from since the last tick
  // was not silent for it.
  if (platform::NowMs() - link.last_read_ms < kHeardWithinMs) {
    link.idle = 0;
    return;
  }
  if (link.idle < link.interval) {
    ++link.idle;
    return;
  }
  if (link.conn.ClientSocket().Active()) {
    // Its deadline tells a half-open link.
    SendSessionPdu(link, ENQUIRE_LINK);
  } else if (!link.retry->Running() && !disconnecting_) {
    // Restarting a running retry would push it back for ever when the
    // interval is short; let it fall due.
    link.retry->Start(session_.RetryDelayMs);
  }
  link.idle = 0;
}

void TSmppClient::CheckDeadlines() {
  const std::weak_ptr<int> alive = alive_;
  const int64_t now = platform::NowMs();
  for (TLink* link : {&rcx_link_, &tcx_link_}) {
    for (const TOutstanding& r : link->requests.Expire(now)) {
      platform::LogLink(std::string(LinkText(link->id)) + " no answer to " +
                        CommandName(r.command_id) + " " +
                        std::to_string(r.sequence_number));
      if (r.command_id == DATA_SM) {
        // The ring moves on rather than wait for ever.
        part_in_flight_ = false;
        queue_timer_->Start(50);
      }
      if (!Report(*link, "-TIMEOUT " + Upper(CommandName(r.command_id)) + " " +
                             std::to_string(r.sequence_number)))
        return;
      if (r.command_id == QUERY_SM) {
        TQueryResult query;
        query.sequence_number = r.sequence_number;
        query.outcome = TSubmitOutcome::TimedOut;
        if (!FireTyped(OnQueryResult, query)) return;
      }
      if (IsSubmit(r.command_id)) {
        TSubmitResult result;
        result.sequence_number = r.sequence_number;
        result.command_id = r.command_id;
        result.outcome = TSubmitOutcome::TimedOut;
        if (!FireTyped(OnSubmitResult, result)) return;
        if (!SettleQueued(result)) return;
      }
      // No answer to a bind or a probe: the link is half-open or stuck.
      if (r.command_id == ENQUIRE_LINK || r.command_id == link->bind_command) {
        CloseLink(*link,
                  std::string("no answer to ") + CommandName(r.command_id));
        if (alive.expired()) return;
        break;
      }
    }
  }
}

void TSmppClient::SupervisionTick(void* UserData) {
  TSmppClient& self = Component(UserData);
  const std::weak_ptr<int> alive = self.alive_;
  self.CheckDeadlines();
  if (alive.expired()) return;
  // Sets of parts that will not complete are reported as they are.
  auto parts = self.reassembler_.Expire(
      static_cast<uint64_t>(platform::NowMs()),
      static_cast<uint64_t>(
          std::max(self.text_settings_.ReassemblyTimeoutMs, 0)));
  self.ReportParts(self.InboundLink(), parts);
}

// --- inbound -----------------------------------------------------------------

bool TSmppClient::AnswerRequest(TLink& link, const TPduView& pdu) {
  // Responses, and the two requests that take none (alert_notification,
  // outbind), are not answered.
  if (!HasResponse(pdu.command_id)) return false;
  const bool receiver = CarriesInbound(link);
  switch (pdu.command_id) {
    case ENQUIRE_LINK:
      SendSessionPdu(link, ENQUIRE_LINK_RESP, pdu.sequence_number);
      return true;
    case UNBIND:
      SendSessionPdu(link, UNBIND_RESP, pdu.sequence_number);
      CloseLink(link, "unbind from the SMSC");
      return true;
    case DATA_SM:
      if (!receiver) break;
      SendSessionPdu(link, DATA_SM_RESP, pdu.sequence_number);
      return true;
    case DELIVER_SM:
      if (!receiver) break;
      SendSessionPdu(link, DELIVER_SM_RESP, pdu.sequence_number);
      return true;
    default:
      break;
  }
  SendSessionPdu(link, GENERIC_NACK, pdu.sequence_number, ESME_RINVCMDID);
  return true;
}

bool TSmppClient::HandlePdu(TLink& link, std::span<const uint8_t> bytes,
                            const TPduView& pdu) {
  HexDump(bytes, link.bin);
  const bool receiver = CarriesInbound(link);
  const uint32_t id = pdu.command_id;
  const uint32_t status = pdu.command_status;
  std::optional<TOutstanding> request;
  if (IsResponse(id)) request = link.requests.Take(pdu.sequence_number);

  // The accepted submit_sm with nobody waiting for its typed result: the
  // line alone, as below, without building what nobody reads.
  if (id == SUBMIT_SM_RESP && status == 0 && link.id == TLinkId::Tcx &&
      request && request->command_id == SUBMIT_SM && !OnSubmitResult &&
      send_queue_.InFlight() == 0) {
    link.data.assign("+SUBMIT OK ID : ").append(pdu.message_id);
    if (!Fire(this->*link.on_data)) return false;
    link.bin.clear();
    link.data.clear();
    return true;
  }

  // The typed value is built only for a listener, or for the windowed
  // sender when it has parts out.
  const bool submit_answer = request && IsSubmit(request->command_id);
  // The only list a view leaves in its octets.
  std::vector<TUnsuccessfulDest> unsuccessful;
  if (id == SUBMIT_MULTI_RESP) ReadUnsuccessful(pdu, unsuccessful);
  std::optional<TSubmitResult> result;
  if (submit_answer && (OnSubmitResult || send_queue_.InFlight() != 0)) {
    result.emplace();
    result->sequence_number = pdu.sequence_number;
    result->command_id = request->command_id;
    result->command_status = status;
    result->message_id.assign(pdu.message_id);
    result->unsuccessful = unsuccessful;
    result->outcome = status == 0          ? TSubmitOutcome::Accepted
                      : id == GENERIC_NACK ? TSubmitOutcome::Nacked
                                           : TSubmitOutcome::Refused;
  }
  if (id == DATA_SM_RESP) part_in_flight_ = false;
  std::optional<TQueryResult> query;
  if (request && request->command_id == QUERY_SM && OnQueryResult) {
    query.emplace();
    query->sequence_number = pdu.sequence_number;
    query->command_status = status;
    query->outcome = status == 0          ? TSubmitOutcome::Accepted
                     : id == GENERIC_NACK ? TSubmitOutcome::Nacked
                                          : TSubmitOutcome::Refused;
    if (id == QUERY_SM_RESP && status == 0) {
      query->message_id = pdu.message_id;
      query->final_date = pdu.final_date;
      query->message_state = pdu.message_state;
      query->error_code = pdu.error_code;
    }
  }

  std::string close_after;
  bool bound = false;
  std::optional<TDeliveredMessage> message;
  std::optional<TDeliveryReceipt> receipt;
  if (id == link.bind_command + RESPONSE_BIT) {
    if (status == 0) {
      link.data = std::string("bind ") + LinkText(link.id) + " OK";
      bound = true;
    } else {
      link.data = std::string("bind ") + LinkText(link.id) +
                  " failed : " + StatusText(status);
      close_after = "bind refused";
    }
  } else if (id == UNBIND_RESP) {
    // Whether ours or not, the SMSC has ended the session.
    if (status == 0) close_after = "unbind_resp";
  } else if (id == GENERIC_NACK) {
    link.data = "-GENERIC_NACK " + std::to_string(pdu.sequence_number) + " : " +
                StatusText(status);
  } else if (IsResponse(id) && !request) {
    link.data = "-UNEXPECTED " + Upper(CommandName(id)) + " " +
                std::to_string(pdu.sequence_number);
  } else if (IsResponse(id) && status != 0 && submit_answer) {
    link.data = "-" + Upper(CommandName(request->command_id)) + " ERROR " +
                std::to_string(pdu.sequence_number) + " : " +
                StatusText(status);
  } else if (id == QUERY_SM_RESP && request->command_id == QUERY_SM) {
    if (status != 0) {
      link.data = "-QUERY_SM ERROR " + std::to_string(pdu.sequence_number) +
                  " : " + StatusText(status);
    } else {
      char err[8];
      std::snprintf(err, sizeof err, "%03u", unsigned{pdu.error_code});
      link.data.assign("+QUERY_RES ")
          .append(pdu.message_id)
          .append(":")
          .append(std::to_string(pdu.message_state))
          .append(":")
          .append(err)
          .append("\n");
    }
  } else if (id == SUBMIT_SM_RESP && status == 0 && link.id == TLinkId::Tcx) {
    link.data.assign("+SUBMIT OK ID : ").append(pdu.message_id);
  } else if (id == SUBMIT_MULTI_RESP && status == 0) {
    link.data.assign("+SUBMIT_MULTI OK ID : ").append(pdu.message_id);
    for (std::size_t i = 0; i < unsuccessful.size(); ++i)
      link.data += (i == 0 ? " UNSUCCESS : " : ", ") + unsuccessful[i].address +
                   " " + StatusText(unsuccessful[i].error);
  } else if (status == 0 && AnswerRequest(link, pdu) && receiver &&
             (id == DELIVER_SM || id == DATA_SM)) {
    // The answer has left before the line is built.
    const TDeliverView& d = pdu.Deliver;
    if (id == DATA_SM || !IsReceipt(d)) {
      if (!HandleIncomingText(link, bytes, pdu, message)) return false;
    } else {
      ReceiptLine(d, link.data);
      if (OnReceipt) receipt.emplace();
    }
    if (receipt) {
      receipt->sequence_number = pdu.sequence_number;
      receipt->source_addr = d.source_addr;
      receipt->destination_addr = d.destination_addr;
      receipt->receipted_message_id = d.receipted_message_id;
      receipt->state = StatToDigit(d.stat);
      receipt->id = d.id;
      receipt->sub = d.sub;
      receipt->dlvrd = d.dlvrd;
      receipt->submit_date = d.submit_date;
      receipt->done_date = d.done_date;
      receipt->stat = d.stat;
      receipt->err = d.err;
      receipt->text = d.short_message;
    }
  }

  if (bound) {
    link.backoff.Reset();
    if (!SetState(link, TLinkState::Bound)) return false;
  }
  if (!Fire(this->*link.on_data)) return false;
  link.bin.clear();
  link.data.clear();
  if (result && !FireTyped(OnSubmitResult, *result)) return false;
  if (result && !SettleQueued(*result)) return false;
  if (message && !FireTyped(OnMessage, *message)) return false;
  if (receipt && !FireTyped(OnReceipt, *receipt)) return false;
  if (query && !FireTyped(OnQueryResult, *query)) return false;

  if (bound && link.id == TLinkId::Tcx) {
    // A part that was on its way when the link dropped goes first; parts
    // held back while the link was down go on from here.
    if (part_resend_) {
      part_resend_ = false;
      SendQueuedPart();
    } else if (out_queue_->Waiting() > 0) {
      queue_timer_->Start(50);
    }
    // The windowed sender's parts that waited for the bind.
    const std::weak_ptr<int> alive = alive_;
    PumpQueue();
    if (alive.expired()) return false;
  }
  if (!close_after.empty())
    CloseLink(link, close_after, close_after != "bind refused");
  return true;
}

void TSmppClient::LinkRead(TLink& link) {
  const std::weak_ptr<int> alive = alive_;
  link.last_read_ms = platform::NowMs();
  link.idle = 0;
  TSMPPConnection& conn = link.conn;
  TClientSocket& socket = conn.ClientSocket();
  const int waiting = std::min<int>(
      socket.ReceiveLength(), static_cast<int>(conn.receive_buffer_.size()));
  const int count = socket.ReceiveBuf(conn.receive_buffer_.data(), waiting);
  if (count > 0)
    conn.framer_.Append(std::span(conn.receive_buffer_.data(), count));
  std::span<const uint8_t> bytes;
  // Answers to queued parts release the next ones after the whole read.
  const bool held = pump_hold_;
  if (link.id == TLinkId::Tcx) pump_hold_ = true;
  while (socket.Active() && conn.framer_.Next(bytes)) {
    conn.WriteBinData(static_cast<int32_t>(bytes.size()), bytes.data(),
                      TSMPPConnection::RawCapacity - 1);
    // Read in place: the views live as long as the framer's octets, and
    // HandlePdu copies what a host gets before it fires anything.
    TPduView pdu;
    DecodePduView(bytes, pdu);
    // Every data_sm_resp releases the next queued part, whatever its status.
    if (pdu.command_id == DATA_SM_RESP) queue_timer_->Start(50);
    if (!HandlePdu(link, bytes, pdu)) return;
  }
  if (link.id == TLinkId::Tcx) {
    // A nested read (a host's own event loop) moves the queue too, so a
    // host waiting there for a result is not kept waiting.
    pump_hold_ = false;
    if (pump_deferred_) PumpQueue();
    if (alive.expired()) return;
    pump_hold_ = held;
  }
  if (conn.framer_.Broken()) {
    // Out of step: nothing after this can be trusted.
    CloseLink(link,
              "bad command_length " + std::to_string(conn.framer_.BadLength()));
    if (alive.expired()) return;
  }
}

// --- entry points ------------------------------------------------------------

TSmppClient& TSmppClient::Component(void* UserData) {
  if (!UserData) throw std::invalid_argument("timer without component");
  return *static_cast<TSmppClient*>(UserData);
}

void TSmppClient::RcxSocketConnect(TClientSocket&) { LinkConnected(rcx_link_); }
void TSmppClient::TcxSocketConnect(TClientSocket&) { LinkConnected(tcx_link_); }
void TSmppClient::RcxSocketError(TClientSocket&, TErrorEvent, int& Code) {
  Code = 0;
  LinkError(rcx_link_);
}
void TSmppClient::TcxSocketError(TClientSocket&, TErrorEvent, int& Code) {
  Code = 0;
  LinkError(tcx_link_);
}
void TSmppClient::RcxSocketDisconnect(TClientSocket&) { LinkDown(rcx_link_); }
void TSmppClient::TcxSocketDisconnect(TClientSocket&) { LinkDown(tcx_link_); }
void TSmppClient::RcxSocketRead(TClientSocket&) { LinkRead(rcx_link_); }
void TSmppClient::TcxSocketRead(TClientSocket&) { LinkRead(tcx_link_); }
void TSmppClient::RcxKeepAliveTick(void* UserData) {
  auto& c = Component(UserData);
  c.KeepAliveTick(c.rcx_link_);
}
void TSmppClient::TcxKeepAliveTick(void* UserData) {
  auto& c = Component(UserData);
  c.KeepAliveTick(c.tcx_link_);
}
void TSmppClient::RcxRetryTick(void* UserData) {
  auto& c = Component(UserData);
  c.RetryTick(c.rcx_link_);
}
void TSmppClient::TcxRetryTick(void* UserData) {
  auto& c = Component(UserData);
  c.RetryTick(c.tcx_link_);
}

}  // namespace smpp
