// The driver: sockets and timers feed the session core, and the core's
// actions are performed in order: writes, timers, opens and closes, and the
// report lines and typed events, formatted here and nowhere else.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "smppclient/pdu/decode.h"
#include "smppclient/platform/platform.h"
#include "smppclient/smppclient.h"

namespace smpp {

namespace {

// The dump covers at most the first 150 octets, three characters each, so it is never longer than
// 450 characters.
constexpr std::size_t kHexDumpBytes = 150;

// Each octet's two digits and the blank after them, so the dump, built
// before the host hears of each PDU, takes a load and a 4-octet store per
// octet; the store's fourth octet is overwritten by the next one's digits.
constexpr std::array<std::array<char, 4>, 256> kHexCells = [] {
  constexpr char digits[] = "0123456789ABCDEF";
  std::array<std::array<char, 4>, 256> cells{};
  // Octet 0xA7, for example, gets the cell {'A', '7', ' ', ' '}.
  for (std::size_t i = 0; i < 256; ++i)
    cells[i] = {digits[i >> 4], digits[i & 15], ' ', ' '};
  return cells;
}();

// The result is written into the caller's string, so the link's bin text keeps its capacity from
// PDU to PDU. Two octets 0x01 0xFF give "01 FF ", six characters.
void HexDump(std::span<const uint8_t> bytes, std::string& text) {
  const std::size_t n = std::min(bytes.size(), kHexDumpBytes);
  text.resize(n * 3);
  // With no octets there is nothing to copy, and the final copy below would read in[0].
  if (n == 0) return;
  char* out = text.data();
  const uint8_t* in = bytes.data();
  const auto cell = [&](std::size_t i) {
    std::memcpy(out + i * 3, kHexCells[in[i]].data(), 4);
  };
  std::size_t i = 0;
  // The loop stops while at least one octet remains, and the next loop leaves exactly one. For
  // example, n = 5 gives cells 0 to 3 here, nothing in the next loop, and octet 4 last; n = 1 goes
  // straight to the last copy.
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

// Written into the link's text, whose capacity stays from PDU to PDU.
void ReceiptLine(const TDeliverView& d, std::string& line) {
  // assign clears what the previous PDU left and keeps the buffer. The line reads "+QUERY_RES
  // <id>:<stat digit>:<err>" and ends with a newline.
  line.assign("+QUERY_RES ")
      .append(d.receipted_message_id)
      .append(1, ':')
      .append(1, StatToDigit(d.stat))
      .append(1, ':')
      .append(d.err)
      .append(1, '\n');
}

// "ESME_RTHROTTLED (0x00000058)"
std::string StatusText(uint32_t status) {
  char hex[16];
  // Eight zero-padded upper-case digits after "0x" come to 11 characters with the terminator,
  // within the 16 of hex.
  std::snprintf(hex, sizeof hex, "0x%08X", status);
  return std::string(StatusName(status)) + " (" + hex + ")";
}

// Upper-case command name for the "-<COMMAND> ERROR" lines.
std::string Upper(const char* name) {
  std::string s(name);
  // Only ASCII a to z change, so "submit_sm" becomes "SUBMIT_SM" and digits and underscores pass
  // through.
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

const char* LinkText(TLinkId id) { return LinkName(id); }

}  // namespace

// --- reporting ---------------------------------------------------------------

bool TSmppClient::Report(TLink& link, std::string text) {
  // The text stays in link.data for the handler to read. Fire's result is passed back so that
  // callers stop when it is false.
  link.data = std::move(text);
  return Fire(this->*link.on_data);
}

// --- the core's steps
// ----------------------------------------------------------

bool TSmppClient::Drain() {
  // While hold_ is set, queued actions stay in the core for a later Drain.
  if (hold_ > 0) return true;
  TLiveFrame frame(*this);
  // Handlers fired by Perform may call Drain again. The depth count lets only the outermost Drain
  // call Recycle, never one nested inside a loop that is still polling.
  ++drain_depth_;
  while (const TAction* a = core_.Poll()) {
    Perform(*a);
    // The loop goes by frame.alive rather than by Perform's result, and it returns at once when
    // the component is gone.
    if (!frame.alive) return false;
  }
  if (--drain_depth_ == 0) core_.Recycle();
  return true;
}

bool TSmppClient::Perform(const TAction& a) {
  // The actions of every round trip here; the rest apart.
  switch (a.kind) {
    case TActionKind::Write: {
      const TLinkId id = a.link;
      TClientSocket& socket = Link(id).conn.ClientSocket();
      if (!SendOutbound(id, socket)) return false;
      // What the network could not take yet holds the sender back.
      if (const std::size_t pending = socket.PendingBytes();
          pending != core_.BacklogOf(id))
        core_.Backlog(id, pending, platform::NowMs());
      return true;
    }
    case TActionKind::Pdu:
      return PerformPdu(a);
    case TActionKind::StartTimer:
      Timer(a.timer).Start(static_cast<int>(a.number));
      return true;
    case TActionKind::StopTimer:
      Timer(a.timer).Stop();
      return true;
    default:
      return PerformNotice(a);
  }
}

bool TSmppClient::PerformNotice(const TAction& a) {
  TLink& link = Link(a.link);
  TClientSocket& socket = link.conn.ClientSocket();
  switch (a.kind) {
    case TActionKind::Open:
      // An Open that the core no longer holds current is dropped without opening the socket.
      if (core_.Current(a)) socket.SetActive(true);
      return true;
    case TActionKind::Close:
      socket.SetActive(false);
      return true;
    case TActionKind::Log:
      platform::LogLink(core_.Text(a.text));
      return true;
    case TActionKind::State: {
      // A negative text index means there is no reason. The log line is "<link> <state>", with ":
      // <reason>" added only when there is one.
      std::string reason = a.text >= 0 ? core_.Text(a.text) : std::string();
      platform::LogLink(std::string(LinkText(a.link)) + " " +
                        LinkStateName(a.state) +
                        (reason.empty() ? "" : ": " + reason));
      // The reason is moved into the event only after it has been used for the log line.
      return FireTyped(OnLinkState,
                       TLinkStateEvent{a.link, a.state, std::move(reason)});
    }
    case TActionKind::Line: {
      const char* name = LinkText(a.link);
      switch (a.report) {
        case TReport::Connected:
          return Report(link, std::string(name) + " Connected.");
        case TReport::TryConnect:
          return Report(link, std::string(name) + " try Connect in " +
                                  std::to_string(a.number) + " sec");
        case TReport::TlsFailed:
          return Report(
              link, std::string(name) + " TLS failed : " + core_.Text(a.text));
        case TReport::LinkLost:
          return Report(
              link, std::string(name) + " link lost : " + core_.Text(a.text));
        case TReport::Timeout:
          // The line is "-TIMEOUT", then the command name upper-cased, then the sequence number of
          // the request that timed out.
          return Report(link, "-TIMEOUT " + Upper(CommandName(a.command_id)) +
                                  " " + std::to_string(a.sequence_number));
        // Other reports produce no line and count as handled.
        default:
          return true;
      }
    }
    case TActionKind::Read:
      // The flag is false for octets read, while TraceWrites passes true for octets written.
      return FireTyped(OnWire,
                       TWireEvent{a.link, false, core_.Received(a.pdu).bytes});
    case TActionKind::Submit:
      return FireSubmit(a);
    case TActionKind::Query: {
      // Without a handler, nothing is looked up or copied.
      if (!OnQueryResult) return true;
      TQueryResult q;
      q.sequence_number = a.sequence_number;
      q.outcome = a.outcome;
      q.command_status = a.status;
      if (a.pdu >= 0) {
        const TPduView& v = core_.Received(a.pdu).view;
        // The detail fields are filled only from a successful query_sm_resp. Otherwise the result
        // carries just the sequence, outcome and status.
        if (v.command_id == QUERY_SM_RESP && a.status == 0) {
          q.message_id = v.message_id;
          q.final_date = v.final_date;
          q.message_state = v.message_state;
          q.error_code = v.error_code;
        }
      }
      return FireTyped(OnQueryResult, q);
    }
    case TActionKind::Queued:
      return FireTyped(OnQueuedResult, core_.QueuedResult(a.index));
    case TActionKind::MessageDone:
      return FireTyped(OnMessageResult, core_.MessageResult(a.index));
    default:
      return true;
  }
}

bool TSmppClient::SendOutbound(TLinkId id, TClientSocket& socket) {
  auto bytes = core_.Outbound(id);
  if (bytes.empty()) return true;
  // Tracing fires handlers that may send, which appends to the same outbound octets.
  if (OnWire) {
    const std::size_t n = bytes.size();
    if (!TraceWrites(id, n)) return false;
    // What a handler's own send added goes with a Write of its own.
    bytes = core_.Outbound(id);
    // Only the n octets that were traced go now. For example, with n = 40 and a handler adding 16
    // more, 40 are sent and the 16 wait for their own Write.
    bytes = bytes.first(std::min(n, bytes.size()));
  }
  socket.SendBuf(bytes.data(), static_cast<int>(bytes.size()));
  // The core is told how many octets left, so it can drop them from its outbound store.
  core_.Written(id, bytes.size());
  return true;
}

bool TSmppClient::TraceWrites(TLinkId link, std::size_t n) {
  // The core hands whole PDUs; told one by one. Taken afresh each time: a
  // handler's send may move them.
  std::size_t at = 0;
  // A trailing piece shorter than a header is not reported.
  while (n - at >= HEADER_LENGTH) {
    const auto rest = core_.Outbound(link).subspan(at, n - at);
    // The length field is clamped to at least a header, so at always advances, and to at most what
    // remains, so the span stays within the traced octets.
    const std::size_t length = std::clamp<std::size_t>(
        ReadBE32(rest.data()), HEADER_LENGTH, rest.size());
    if (!FireTyped(OnWire, TWireEvent{link, true, rest.first(length)}))
      return false;
    at += length;
  }
  return true;
}

bool TSmppClient::FireSubmit(const TAction& a) {
  if (!OnSubmitResult) return true;
  TSubmitResult r;
  r.sequence_number = a.sequence_number;
  r.command_id = a.command_id;
  r.outcome = a.outcome;
  r.command_status = a.status;
  // message_id is taken from any response PDU. The unsuccessful list is read only from a
  // submit_multi_resp.
  if (a.pdu >= 0) {
    const TPduView& v = core_.Received(a.pdu).view;
    r.message_id.assign(v.message_id);
    if (v.command_id == SUBMIT_MULTI_RESP) ReadUnsuccessful(v, r.unsuccessful);
  }
  return FireTyped(OnSubmitResult, r);
}

bool TSmppClient::PerformPdu(const TAction& a) {
  TLink& link = Link(a.link);
  const TReceivedPdu& received = core_.Received(a.pdu);
  const std::span<const uint8_t> bytes = received.bytes;
  // The raw copy is limited to one less than RawCapacity.
  link.conn.WriteBinData(static_cast<int32_t>(bytes.size()), bytes.data(),
                         TSMPPConnection::RawCapacity - 1);
  // The dump and the line live only while the link's handler runs: with
  // none set (a host of typed events), neither is built.
  const bool told = static_cast<bool>(this->*link.on_data);
  if (told) HexDump(bytes, link.bin);
  // Messages and receipts are reported by PerformIncoming, which fires the link's handler itself.
  if (a.report == TReport::Message || a.report == TReport::Receipt)
    return PerformIncoming(link, received, a.report);
  const TPduView& pdu = received.view;
  if (told && a.report == TReport::SubmitOk)
    link.data.assign("+SUBMIT OK ID : ").append(pdu.message_id);
  else if (told && a.report != TReport::None)
    AnswerLine(a, pdu, link.data);
  // The handler may add actions, which moves `a`.
  std::optional<TAction> settled;
  // The copy is taken before the handler runs, because the handler may add actions and move a.
  if (a.settles) settled = a;
  if (!Fire(this->*link.on_data)) return false;
  link.bin.clear();
  link.data.clear();
  // The submit result fires only for an action that settles, and only after on_data returned true.
  return !settled || FireSubmit(*settled);
}

void TSmppClient::AnswerLine(const TAction& a, const TPduView& pdu,
                             std::string& line) {
  const char* name = LinkText(a.link);
  const uint32_t status = pdu.command_status;
  // Reports not listed leave the line as it was.
  switch (a.report) {
    case TReport::BindOk:
      line = std::string("bind ") + name + " OK";
      break;
    case TReport::BindFailed:
      line = std::string("bind ") + name + " failed : " + StatusText(status);
      break;
    case TReport::GenericNack:
      line = "-GENERIC_NACK " + std::to_string(pdu.sequence_number) + " : " +
             StatusText(status);
      break;
    case TReport::Unexpected:
      line = "-UNEXPECTED " + Upper(CommandName(pdu.command_id)) + " " +
             std::to_string(pdu.sequence_number);
      break;
    case TReport::SubmitError:
      line = "-" + Upper(CommandName(a.command_id)) + " ERROR " +
             std::to_string(pdu.sequence_number) + " : " + StatusText(status);
      break;
    case TReport::QueryError:
      line = "-QUERY_SM ERROR " + std::to_string(pdu.sequence_number) + " : " +
             StatusText(status);
      break;
    case TReport::QueryAnswer: {
      char err[8];
      // The code is zero-padded to three digits, so 8 prints as "008".
      std::snprintf(err, sizeof err, "%03u", unsigned{pdu.error_code});
      line.assign("+QUERY_RES ")
          .append(pdu.message_id)
          .append(":")
          .append(std::to_string(pdu.message_state))
          .append(":")
          .append(err)
          .append("\n");
      break;
    }
    case TReport::SubmitMultiOk: {
      std::vector<TUnsuccessfulDest> unsuccessful;
      ReadUnsuccessful(pdu, unsuccessful);
      line.assign("+SUBMIT_MULTI OK ID : ").append(pdu.message_id);
      // For example, two failed destinations give " UNSUCCESS : <addr1> <status1>, <addr2>
      // <status2>" after the id.
      for (std::size_t i = 0; i < unsuccessful.size(); ++i)
        line += (i == 0 ? " UNSUCCESS : " : ", ") + unsuccessful[i].address +
                " " + StatusText(unsuccessful[i].error);
      break;
    }
    default:
      break;
  }
}

bool TSmppClient::PerformIncoming(TLink& link, const TReceivedPdu& received,
                                  TReport report) {
  const TPduView& pdu = received.view;
  std::optional<TDeliveredMessage> message;
  std::optional<TDeliveryReceipt> receipt;
  if (report == TReport::Message) {
    // HandleIncomingText fills message only when it has a whole message to give the host.
    if (!HandleIncomingText(link, pdu, message)) return false;
    // A nonzero ack means an answer is still owed to the peer.
    if (received.ack != 0) {
      // A part held for its set is kept here, so it is answered now; the
      // whole message waits for the host.
      if (message) {
        message->ack = received.ack;
      } else if (link.data.empty()) {
        // The part is answered with status 0 at the current time.
        core_.Acknowledge(received.ack, 0, platform::NowMs());
      }
    }
  } else {
    const TDeliverView& d = pdu.Deliver;
    // The receipt line is built whether or not on_data is set.
    ReceiptLine(d, link.data);
    // The typed receipt is assembled only when a handler for it exists.
    if (OnReceipt) {
      TDeliveryReceipt& r = receipt.emplace();
      r.sequence_number = pdu.sequence_number;
      r.source_addr = d.source_addr;
      r.destination_addr = d.destination_addr;
      r.receipted_message_id = d.receipted_message_id;
      r.state = StatToDigit(d.stat);
      r.id = d.id;
      r.sub = d.sub;
      r.dlvrd = d.dlvrd;
      r.submit_date = d.submit_date;
      r.done_date = d.done_date;
      r.stat = d.stat;
      r.err = d.err;
      r.text = d.short_message;
      r.ack = received.ack;
    }
  }
  // The line handler fires first, then the typed message or receipt, and each one only if the one
  // before returned true.
  if (!Fire(this->*link.on_data)) return false;
  link.bin.clear();
  link.data.clear();
  if (message && !FireTyped(OnMessage, *message)) return false;
  if (receipt && !FireTyped(OnReceipt, *receipt)) return false;
  return true;
}

// --- sockets
// ---------------------------------------------------------------------

void TSmppClient::ReadLink(TLink& link) {
  TClientSocket& socket = link.conn.ClientSocket();
  const int waiting =
      std::min(socket.ReceiveLength(), TSMPPConnection::RawCapacity);
  // A read is capped at RawCapacity, and nothing is done when no octets are waiting.
  if (waiting <= 0) return;
  // Read straight into the core's framer.
  const auto room = core_.ReceiveBuffer(link.id, waiting);
  const int count = socket.ReceiveBuf(room.data(), waiting);
  // A negative count is fed as zero octets, so the core is still told about the read along with
  // the time.
  Feed([&](int64_t now) {
    core_.ReceivedInBuffer(link.id,
                           static_cast<std::size_t>(std::max(count, 0)), now);
  });
}

void TSmppClient::WireSocket(TLink& link) {
  TClientSocket& s = link.conn.ClientSocket();
  const TLinkId id = link.id;
  // The handlers capture the link id, not the link, and look the link up again with Link(id) each
  // time they run.
  s.OnConnect = [this, id](TClientSocket&) {
    Feed([&](int64_t now) { core_.Connected(id, now); });
  };
  s.OnRead = [this, id](TClientSocket&) { ReadLink(Link(id)); };
  s.OnError = [this, id](TClientSocket& socket, TErrorEvent, int& code) {
    // The code is cleared, and the failure, with any TLS error text, goes to the core instead.
    code = 0;
    const std::string tls = socket.TlsError();
    Feed([&](int64_t now) { core_.Failed(id, tls, now); });
  };
  s.OnWritten = [this, id](TClientSocket& socket) {
    const std::size_t pending = socket.PendingBytes();
    // As with a Write action, the core hears only when the pending count differs from what it
    // holds.
    if (pending != core_.BacklogOf(id))
      Feed([&](int64_t now) { core_.Backlog(id, pending, now); });
  };
  s.OnDisconnect = [this, id](TClientSocket& socket) {
    // A TLS alert that came before the close is its reason.
    const std::string tls = socket.TlsError();
    Feed([&](int64_t now) { core_.Closed(id, now, tls); });
  };
}

// --- timers
// ------------------------------------------------------------------------

TSmppClient& TSmppClient::Component(void* UserData) {
  // Every timer is made with this component as its user data (see MakeTimers), and a null pointer
  // throws.
  if (!UserData) throw std::invalid_argument("timer without component");
  return *static_cast<TSmppClient*>(UserData);
}

// One instantiation is made per timer id, so each timer's callback feeds the core its own id.
template <TTimerId Id>
void TSmppClient::TimerTick(void* UserData) {
  TSmppClient& self = Component(UserData);
  TLiveFrame frame(self);
  self.Feed([&](int64_t now) { self.core_.Tick(Id, now); });
  // Only the Supervision timer expires reassembly sets, and only when the component survived the
  // feed.
  if (Id != TTimerId::Supervision || !frame.alive) return;
  // Sets of parts that will not complete are reported as they are.
  auto parts = self.reassembler_.Expire(
      static_cast<uint64_t>(platform::NowMs()),
      static_cast<uint64_t>(
          std::max(self.text_settings_.ReassemblyTimeoutMs, 0)));
  self.ReportParts(self.InboundLink(), parts);
}

void TSmppClient::MakeTimers() {
  // ticks[i] is bound to timers_[i], so the order of this table is the order of the timers_ slots.
  static constexpr TSimpleTimerCallback ticks[kTimerCount] = {
      &TimerTick<TTimerId::RcxKeepAlive>, &TimerTick<TTimerId::TcxKeepAlive>,
      &TimerTick<TTimerId::RcxRetry>,     &TimerTick<TTimerId::TcxRetry>,
      &TimerTick<TTimerId::Queue>,        &TimerTick<TTimerId::Supervision>,
      &TimerTick<TTimerId::Send>};
  for (int i = 0; i < kTimerCount; ++i)
    timers_[i] = std::make_unique<TSimpleTimer>(this, ticks[i]);
}

}  // namespace smpp
