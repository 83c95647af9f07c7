// The session core in memory, on its own clock: no socket, no event loop.
// Each test feeds bytes, ticks and commands and reads the actions back.
#include "smppclient/session/core.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "hex.h"
#include "smppclient/pdu/smpp.h"

namespace smpp {
namespace {

using test::Bytes;

std::vector<uint8_t> Header(uint32_t id, uint32_t status, uint32_t seq,
                            std::vector<uint8_t> body = {}) {
  std::vector<uint8_t> pdu(16);
  WriteBE32(pdu.data(), static_cast<uint32_t>(16 + body.size()));
  WriteBE32(pdu.data() + 4, id);
  WriteBE32(pdu.data() + 8, status);
  WriteBE32(pdu.data() + 12, seq);
  pdu.insert(pdu.end(), body.begin(), body.end());
  return pdu;
}

std::vector<uint8_t> CString(std::string_view s) {
  std::vector<uint8_t> out(s.begin(), s.end());
  out.push_back(0);
  return out;
}

// A submit_sm_resp with a message id.
std::vector<uint8_t> SubmitResp(uint32_t seq, uint32_t status = 0,
                                std::string_view id = "ID1") {
  return Header(SUBMIT_SM_RESP, status, seq, CString(id));
}

// A deliver_sm with esm_class `esm` and a short text.
std::vector<uint8_t> Deliver(uint32_t seq, std::string_view text,
                             uint8_t esm = 0) {
  std::vector<uint8_t> body;
  auto add = [&](std::vector<uint8_t> v) {
    body.insert(body.end(), v.begin(), v.end());
  };
  add(CString(""));     // service_type
  add({0, 0});          // source ton, npi
  add(CString("111"));  // source_addr
  add({0, 0});          // dest ton, npi
  add(CString("222"));  // destination_addr
  add({esm, 0, 0});     // esm_class, protocol_id, priority_flag
  add(CString(""));     // schedule_delivery_time
  add(CString(""));     // validity_period
  add({0, 0, 0, 0});    // registered_delivery .. sm_default_msg_id
  body.push_back(static_cast<uint8_t>(text.size()));
  body.insert(body.end(), text.begin(), text.end());
  return Header(DELIVER_SM, 0, seq, body);
}

// A submit_sm as a fixed-text send makes it (the number is the core's).
std::vector<uint8_t> SubmitPdu() {
  std::vector<uint8_t> body = CString("");
  for (uint8_t b : std::vector<uint8_t>{0, 0, '1', 0, 0, 0, '2', 0, 0, 0,
                                        0, 0, 0,   0, 0, 0, 0,   0, 1, 'x'})
    body.push_back(b);
  return Header(SUBMIT_SM, 0, 0, body);
}

// A part for the windowed sender.
TQueuedPart Part(uint64_t request, int part = 1, int parts = 1) {
  TQueuedPart p;
  p.request = request;
  p.destination = "222";
  p.part = part;
  p.parts = parts;
  p.pdu = SubmitPdu();
  return p;
}

class CoreTest : public ::testing::Test {
 protected:
  // Performs every action: writes land in `wire`, timers in `timers`,
  // reports become readable strings in `seen`.
  void Drain() {
    TAction a;
    while (core.Poll(a)) {
      switch (a.kind) {
        case TActionKind::Write: {
          const auto bytes = core.Outbound(a.link);
          auto& w = wire[a.link];
          w.insert(w.end(), bytes.begin(), bytes.end());
          core.Written(a.link, bytes.size());
          break;
        }
        case TActionKind::StartTimer:
          timers[a.timer] = a.number;
          break;
        case TActionKind::Read:
          break;
        case TActionKind::StopTimer:
          timers.erase(a.timer);
          break;
        case TActionKind::Open:
          if (core.Current(a)) seen.push_back(Name(a.link) + " open");
          break;
        case TActionKind::Close:
          seen.push_back(Name(a.link) + " close");
          break;
        case TActionKind::State:
          seen.push_back(Name(a.link) + " " + LinkStateName(a.state) +
                         (a.text >= 0 ? ": " + core.Text(a.text) : ""));
          break;
        case TActionKind::Line:
        case TActionKind::Pdu:
          seen.push_back(Name(a.link) + " " + Report(a));
          if (a.kind == TActionKind::Pdu) {
            const TReceivedPdu& p = core.Received(a.pdu);
            pdus.push_back(std::string(p.bytes.begin(), p.bytes.end()));
            acks.push_back(p.ack);
            if (a.settles)
              seen.push_back("submit " + std::to_string(a.sequence_number) +
                             " " + OutcomeName(a.outcome));
          }
          break;
        case TActionKind::Submit:
        case TActionKind::Query:
          seen.push_back(std::string(a.kind == TActionKind::Submit ? "submit "
                                                                   : "query ") +
                         std::to_string(a.sequence_number) + " " +
                         OutcomeName(a.outcome));
          break;
        case TActionKind::Queued: {
          const TQueuedResult& r = core.QueuedResult(a.index);
          seen.push_back("queued " + std::to_string(r.request) + "." +
                         std::to_string(r.part) + " " +
                         QueuedOutcomeName(r.outcome));
          break;
        }
        case TActionKind::MessageDone:
          seen.push_back("message " +
                         std::to_string(core.MessageResult(a.index).request));
          break;
        case TActionKind::Log:
          break;
      }
    }
    core.Recycle();
  }

  static std::string Name(TLinkId l) { return LinkName(l); }
  std::string Report(const TAction& a) {
    switch (a.report) {
      case TReport::None:
        return "pdu " + std::to_string(a.sequence_number);
      case TReport::Connected:
        return "Connected.";
      case TReport::TryConnect:
        return "try Connect in " + std::to_string(a.number);
      case TReport::TlsFailed:
        return "TLS failed : " + core.Text(a.text);
      case TReport::LinkLost:
        return "link lost : " + core.Text(a.text);
      case TReport::Timeout:
        return std::string("-TIMEOUT ") + CommandName(a.command_id) + " " +
               std::to_string(a.sequence_number);
      case TReport::BindOk:
        return "bind OK";
      case TReport::BindFailed:
        return "bind failed";
      case TReport::GenericNack:
        return "-GENERIC_NACK " + std::to_string(a.sequence_number);
      case TReport::Unexpected:
        return "-UNEXPECTED " + std::to_string(a.sequence_number);
      case TReport::SubmitError:
        return "-ERROR " + std::to_string(a.sequence_number);
      case TReport::QueryError:
        return "-QUERY_SM ERROR";
      case TReport::QueryAnswer:
        return "+QUERY_RES";
      case TReport::SubmitOk:
        return "+SUBMIT OK " + std::to_string(a.sequence_number);
      case TReport::SubmitMultiOk:
        return "+SUBMIT_MULTI OK";
      case TReport::Message:
        return "+DELIVER " + std::to_string(a.sequence_number);
      case TReport::Receipt:
        return "+RECEIPT " + std::to_string(a.sequence_number);
    }
    return "?";
  }

  // The PDUs written on a link since the last call, as (command, seq).
  std::vector<std::pair<uint32_t, uint32_t>> Sent(TLinkId link) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    auto& w = wire[link];
    std::size_t at = 0;
    while (w.size() - at >= 16) {
      const uint32_t len = ReadBE32(w.data() + at);
      out.emplace_back(ReadBE32(w.data() + at + 4),
                       ReadBE32(w.data() + at + 12));
      at += len;
    }
    w.clear();
    return out;
  }
  uint32_t LastSeq(TLinkId link, uint32_t command) {
    uint32_t seq = 0;
    for (auto [c, s] : Sent(link))
      if (c == command) seq = s;
    return seq;
  }

  void Feed(TLinkId link, const std::vector<uint8_t>& bytes) {
    core.Received(link, bytes, now);
    Drain();
  }
  void Tick(TTimerId t) {
    core.Tick(t, now);
    Drain();
  }
  // Seconds of supervision and keep-alive ticks, one a second.
  void Run(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      now += 1000;
      for (TTimerId t : {TTimerId::RcxKeepAlive, TTimerId::TcxKeepAlive,
                         TTimerId::Supervision})
        if (timers.count(t)) Tick(t);
    }
  }

  // Both links open and bound.
  void Bind(bool transceiver = false) {
    core.Connect({"uid", "pw", ""}, transceiver, now);
    Drain();
    for (TLinkId l : {TLinkId::Rcx, TLinkId::Tcx}) {
      if (transceiver && l == TLinkId::Rcx) continue;
      core.Connected(l, now);
      Drain();
      const uint32_t bind = l == TLinkId::Rcx ? BIND_RECEIVER
                            : transceiver     ? BIND_TRANSCEIVER
                                              : BIND_TRANSMITTER;
      Feed(l, Header(bind | RESPONSE_BIT, 0, LastSeq(l, bind), CString("S")));
      ASSERT_EQ(core.State(l), TLinkState::Bound);
    }
    seen.clear();
    pdus.clear();
    acks.clear();
  }

  bool Saw(const std::string& s) const {
    return std::find(seen.begin(), seen.end(), s) != seen.end();
  }
  int Count(const std::string& s) const {
    return static_cast<int>(std::count(seen.begin(), seen.end(), s));
  }

  TSessionSettings session;
  TSendSettings sending;
  TSessionCore core{session, sending};
  int64_t now = 100000;
  std::map<TLinkId, std::vector<uint8_t>> wire;
  std::map<TTimerId, int64_t> timers;
  std::vector<std::string> seen;
  std::vector<std::string> pdus;
  std::vector<uint64_t> acks;
};

// --- binding ---------------------------------------------------------------

TEST_F(CoreTest, ConnectBindsEachLinkInItsOwnOrder) {
  core.Connect({"uid", "pw", ""}, false, now);
  Drain();
  EXPECT_EQ(seen, (std::vector<std::string>{"Rcx Connecting", "Rcx open",
                                            "Tcx Connecting", "Tcx open"}));
  seen.clear();
  core.Connected(TLinkId::Rcx, now);
  core.Connected(TLinkId::Tcx, now);
  // The receiver's bind leaves before its line; the transmitter's after.
  std::vector<std::string> order;
  TAction a;
  while (core.Poll(a))
    if (a.kind == TActionKind::Write || a.kind == TActionKind::Line)
      order.push_back(Name(a.link) +
                      (a.kind == TActionKind::Write ? " write" : " line"));
  core.Recycle();
  EXPECT_EQ(order, (std::vector<std::string>{"Rcx write", "Rcx line",
                                             "Tcx line", "Tcx write"}));
  EXPECT_EQ(core.State(TLinkId::Tcx), TLinkState::Binding);
}

// A bind answer decides the link whatever shape it comes in.
TEST_F(CoreTest, BindAnswers) {
  struct Row {
    const char* name;
    uint32_t command;  // of the answer
    uint32_t status;
    bool other_number;
    TLinkState state;
    bool retries;
  };
  const Row rows[] = {
      {"accepted", BIND_TRANSMITTER_RESP, 0, false, TLinkState::Bound, false},
      {"refused", BIND_TRANSMITTER_RESP, ESME_RINVPASWD, false,
       TLinkState::Closed, true},
      // An SMSC without the bind type answers with generic_nack.
      {"nacked", GENERIC_NACK, ESME_RINVCMDID, false, TLinkState::Closed, true},
      {"wrong response type", SUBMIT_SM_RESP, 0, false, TLinkState::Closed,
       true},
      // Answered under another number: still the answer.
      {"other number", BIND_TRANSMITTER_RESP, 0, true, TLinkState::Bound,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TSessionCore c{session, sending};
    c.Connect({"uid", "pw", ""}, false, now);
    c.Connected(TLinkId::Tcx, now);
    const auto out = c.Outbound(TLinkId::Tcx);
    const uint32_t seq = ReadBE32(out.data() + 12);
    c.Written(TLinkId::Tcx, out.size());
    const auto answer = Header(
        row.command, row.status, row.other_number ? seq + 77 : seq,
        row.command == GENERIC_NACK ? std::vector<uint8_t>{} : CString("S"));
    c.Received(TLinkId::Tcx, answer, now);
    EXPECT_EQ(c.State(TLinkId::Tcx), row.state);
    EXPECT_EQ(c.Outstanding(TLinkId::Tcx), 0u);
    EXPECT_EQ(c.TimerRunning(TTimerId::TcxRetry), row.retries);
    // Nothing of the bind is left to close a working link later.
    c.Tick(TTimerId::Supervision, now + session.RequestTimeoutMs + 1);
    EXPECT_EQ(c.State(TLinkId::Tcx), row.state);
  }
}

TEST_F(CoreTest, RetriesBackOffAndABindStartsOver) {
  core.Connect({"uid", "pw", ""}, false, now);
  Drain();
  std::vector<int64_t> delays;
  for (int i = 0; i < 6; ++i) {
    core.Failed(TLinkId::Tcx, "", now);
    Drain();
    delays.push_back(timers[TTimerId::TcxRetry]);
    Tick(TTimerId::TcxRetry);
    ASSERT_EQ(core.State(TLinkId::Tcx), TLinkState::Connecting);
  }
  EXPECT_EQ(delays,
            (std::vector<int64_t>{5000, 10000, 20000, 40000, 60000, 60000}));
  EXPECT_TRUE(Saw("Tcx try Connect in 60"));
  EXPECT_TRUE(Saw("Tcx Closed: connect failed"));
}

TEST_F(CoreTest, TlsFailureIsSaidAndRetried) {
  core.Connect({"uid", "pw", ""}, false, now);
  core.Failed(TLinkId::Rcx, "certificate required", now);
  Drain();
  EXPECT_TRUE(Saw("Rcx Closed: TLS: certificate required"));
  EXPECT_TRUE(Saw("Rcx TLS failed : certificate required"));
  EXPECT_TRUE(Saw("Rcx try Connect in 5"));
}

// --- keep-alive and deadlines ------------------------------------------------

TEST_F(CoreTest, SilentLinkIsProbedAfterIntervalPlusOneTicks) {
  Bind();
  core.Interval(TLinkId::Rcx) = 20;
  for (int i = 0; i < 20; ++i) {
    now += 1000;
    Tick(TTimerId::RcxKeepAlive);
  }
  EXPECT_EQ(LastSeq(TLinkId::Rcx, ENQUIRE_LINK), 0u);
  now += 1000;
  Tick(TTimerId::RcxKeepAlive);
  EXPECT_NE(LastSeq(TLinkId::Rcx, ENQUIRE_LINK), 0u);
  EXPECT_EQ(core.Idle(TLinkId::Rcx), 0);
}

// The clock may start near 0 (a monotonic clock on a machine just booted):
// a link never heard from is still silent on its first tick.
TEST_F(CoreTest, TickOnAClosedLinkSchedulesOneRetryAtAnyTime) {
  for (int64_t at : {int64_t{0}, int64_t{500}, int64_t{1} << 40}) {
    SCOPED_TRACE(at);
    TSessionCore c{session, sending};
    c.Tick(TTimerId::TcxKeepAlive, at);  // interval 0: acts on every tick
    EXPECT_TRUE(c.TimerRunning(TTimerId::TcxRetry));
    EXPECT_FALSE(c.TimerRunning(TTimerId::RcxRetry));
    c.Tick(TTimerId::TcxKeepAlive, at + 1000);  // a running retry stays
    c.Tick(TTimerId::TcxRetry, at + 5000);
    EXPECT_FALSE(c.TimerRunning(TTimerId::TcxRetry));
    EXPECT_EQ(c.State(TLinkId::Tcx), TLinkState::Connecting);
  }
}

TEST_F(CoreTest, UnansweredProbeClosesTheLinkAndSettlesEverythingExpired) {
  Bind();
  sending.Window = 1;
  ASSERT_TRUE(core.Queue({Part(1)}, true, now));
  Drain();
  const uint32_t submit = LastSeq(TLinkId::Tcx, SUBMIT_SM);
  ASSERT_NE(submit, 0u);
  // The probe and the submit fall due in the same tick.
  session.EnquireLinkTimeoutMs = session.RequestTimeoutMs - 1000;
  now += 1000;
  core.Interval(TLinkId::Tcx) = 0;
  Tick(TTimerId::TcxKeepAlive);
  now += session.RequestTimeoutMs + 1000;
  Tick(TTimerId::Supervision);
  // Told once, as the queued part it is.
  EXPECT_FALSE(Saw("submit " + std::to_string(submit) + " timed out"));
  EXPECT_TRUE(Saw("queued 1.1 timed out"));
  EXPECT_TRUE(Saw("message 1"));
  EXPECT_TRUE(Saw("Tcx Closed: no answer to enquire_link"));
  EXPECT_EQ(core.InFlightCount(), 0u);
  // The window is free: the next message leaves after the next bind.
  ASSERT_TRUE(core.Queue({Part(2)}, false, now));
  Tick(TTimerId::TcxRetry);
  core.Connected(TLinkId::Tcx, now);
  Drain();
  Feed(TLinkId::Tcx,
       Header(BIND_TRANSMITTER_RESP, 0, LastSeq(TLinkId::Tcx, BIND_TRANSMITTER),
              CString("S")));
  EXPECT_NE(LastSeq(TLinkId::Tcx, SUBMIT_SM), 0u);
}

// --- inbound
// -------------------------------------------------------------------

TEST_F(CoreTest, SmscRequestsAreAnsweredOnce) {
  Bind();
  Feed(TLinkId::Rcx, Header(ENQUIRE_LINK, 0, 5));
  Feed(TLinkId::Rcx, Deliver(6, "hi"));
  Feed(TLinkId::Rcx, Deliver(7, "id:1 stat:DELIVRD", 4));
  Feed(TLinkId::Rcx, Header(REPLACE_SM, 0, 8));
  Feed(TLinkId::Tcx, Deliver(9, "not here"));
  EXPECT_EQ(Sent(TLinkId::Rcx),
            (std::vector<std::pair<uint32_t, uint32_t>>{{ENQUIRE_LINK_RESP, 5},
                                                        {DELIVER_SM_RESP, 6},
                                                        {DELIVER_SM_RESP, 7},
                                                        {GENERIC_NACK, 8}}));
  EXPECT_EQ(Sent(TLinkId::Tcx),
            (std::vector<std::pair<uint32_t, uint32_t>>{{GENERIC_NACK, 9}}));
  EXPECT_TRUE(Saw("Rcx +DELIVER 6"));
  EXPECT_TRUE(Saw("Rcx +RECEIPT 7"));
}

// Each PDU keeps its own octets until the driver is done, whatever is read
// meanwhile (a TLS flush or a nested event loop may read on).
TEST_F(CoreTest, ReportedPdusOutliveLaterReads) {
  Bind();
  auto two = Deliver(1, "first");
  const auto second = Deliver(2, "second");
  two.insert(two.end(), second.begin(), second.end());
  core.Received(TLinkId::Rcx, two, now);
  for (int i = 3; i < 40; ++i)
    core.Received(TLinkId::Rcx, Deliver(i, std::string(100, 'x')), now);
  Drain();
  ASSERT_GE(pdus.size(), 2u);
  EXPECT_EQ(pdus[0], std::string(two.begin(), two.end() - second.size()));
  EXPECT_EQ(pdus[1], std::string(second.begin(), second.end()));
}

TEST_F(CoreTest, SmscUnbindGivesOneRetryLine) {
  Bind();
  Feed(TLinkId::Rcx, Header(UNBIND, 0, 3));
  EXPECT_EQ(Sent(TLinkId::Rcx),
            (std::vector<std::pair<uint32_t, uint32_t>>{{UNBIND_RESP, 3}}));
  EXPECT_EQ(Count("Rcx try Connect in 5"), 1);
  EXPECT_TRUE(Saw("Rcx link lost : unbind from the SMSC"));
  // The socket's own close notification changes nothing more.
  core.Closed(TLinkId::Rcx, now);
  Drain();
  EXPECT_EQ(Count("Rcx try Connect in 5"), 1);
}

TEST_F(CoreTest, ManualAcknowledgement) {
  Bind();
  core.Ack().Manual = true;
  core.Ack().TimeoutMs = 5000;
  Feed(TLinkId::Rcx, Deliver(11, "a"));
  Feed(TLinkId::Rcx, Deliver(12, "b"));
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_TRUE(Sent(TLinkId::Rcx).empty());  // nothing answered yet
  EXPECT_TRUE(core.Acknowledge(acks[0], 0, now));
  EXPECT_FALSE(core.Acknowledge(acks[0], 0, now));  // once only
  Drain();
  EXPECT_EQ(
      Sent(TLinkId::Rcx),
      (std::vector<std::pair<uint32_t, uint32_t>>{{DELIVER_SM_RESP, 11}}));
  // Never acknowledged: answered at its deadline with a status that makes
  // the SMSC try again.
  now += 6000;
  Tick(TTimerId::Supervision);
  const auto& w = wire[TLinkId::Rcx];
  ASSERT_EQ(w.size(), 17u);
  EXPECT_EQ(ReadBE32(w.data() + 8), 0x64u);
  EXPECT_EQ(ReadBE32(w.data() + 12), 12u);
  EXPECT_FALSE(core.Acknowledge(acks[1], 0, now));
}

// --- one request path
// --------------------------------------------------------------

TEST_F(CoreTest, WindowCountsEverySubmit) {
  Bind();
  sending.Window = 2;
  const auto pdu = SubmitPdu();
  const uint32_t a = core.SubmitNow(pdu, now);
  ASSERT_TRUE(core.Queue({Part(1), Part(2)}, false, now));
  const uint32_t b = core.SubmitNow(pdu, now);
  Drain();
  // One fixed send and one queued part are out; the rest wait.
  auto out = Sent(TLinkId::Tcx);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].second, a);
  EXPECT_EQ(core.InFlightCount(), 2u);
  EXPECT_EQ(core.QueuedCount(), 2u);
  Feed(TLinkId::Tcx, SubmitResp(a));
  out = Sent(TLinkId::Tcx);
  ASSERT_EQ(out.size(), 1u);
  // The fixed send that waited keeps the number it was given.
  Feed(TLinkId::Tcx, SubmitResp(out[0].second));
  out = Sent(TLinkId::Tcx);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].second, b);
}

// Stopping without sending half a message: a request whose first part has
// left keeps going, one that sent nothing is taken back whole.
// Under TLS 1.3 a refused client certificate comes as an alert after the
// handshake: the close it brings gives the alert as its reason.
TEST_F(CoreTest, CloseAfterATlsAlertGivesTheAlert) {
  Bind();
  core.Closed(TLinkId::Tcx, now, "tlsv13 alert certificate required");
  Drain();
  EXPECT_TRUE(Saw("Tcx Closed: TLS: tlsv13 alert certificate required"));
  EXPECT_TRUE(Saw("Tcx TLS failed : tlsv13 alert certificate required"));
  EXPECT_FALSE(Saw("Tcx link lost : peer closed"));
  EXPECT_TRUE(core.TimerRunning(TTimerId::TcxRetry));
}

// A socket that cannot hand its bytes on holds the sender back: the queue
// waits, a fixed-text send is refused, and both move on as it drains.
TEST_F(CoreTest, UnsentBytesPushBackOnEverySend) {
  Bind();
  sending.Window = 10;
  sending.MaxPendingBytes = 1000;
  core.Backlog(TLinkId::Tcx, 1000, now);
  ASSERT_TRUE(core.Queue({Part(1)}, false, now));
  Drain();
  EXPECT_EQ(LastSeq(TLinkId::Tcx, SUBMIT_SM), 0u);
  const uint32_t counter = core.SequenceCounter();
  EXPECT_EQ(core.SubmitNow(SubmitPdu(), now, true), 0u);
  EXPECT_EQ(core.SequenceCounter(), counter);  // no number used
  // A send that was promised its number waits in the queue instead.
  const uint32_t held = core.SubmitNow(SubmitPdu(), now);
  EXPECT_NE(held, 0u);
  Drain();
  EXPECT_TRUE(Sent(TLinkId::Tcx).empty());
  core.Backlog(TLinkId::Tcx, 10, now);
  Drain();
  const auto out = Sent(TLinkId::Tcx);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].second, held);
  // The queue itself stops at the bound: what it wrote counts too.
  sending.MaxPendingBytes = 1;
  ASSERT_TRUE(core.Queue({Part(2), Part(3)}, false, now));
  Drain();
  EXPECT_EQ(Sent(TLinkId::Tcx).size(), 0u);
  core.Backlog(TLinkId::Tcx, 0, now);
  Drain();
  EXPECT_EQ(Sent(TLinkId::Tcx).size(), 1u);  // one write at a time
}

TEST_F(CoreTest, CancelUnstartedKeepsStartedRequests) {
  Bind();
  sending.Window = 1;
  ASSERT_TRUE(core.Queue({Part(1, 1, 2), Part(1, 2, 2)}, true, now));
  ASSERT_TRUE(core.Queue({Part(2, 1, 2), Part(2, 2, 2)}, true, now));
  Drain();
  const uint32_t first = LastSeq(TLinkId::Tcx, SUBMIT_SM);
  EXPECT_EQ(core.ClearQueue(now, true), 2u);
  Drain();
  EXPECT_TRUE(Saw("queued 2.1 cancelled"));
  EXPECT_TRUE(Saw("queued 2.2 cancelled"));
  EXPECT_TRUE(Saw("message 2"));
  EXPECT_FALSE(Saw("queued 1.2 cancelled"));
  Feed(TLinkId::Tcx, SubmitResp(first));
  const uint32_t second = LastSeq(TLinkId::Tcx, SUBMIT_SM);
  ASSERT_NE(second, 0u);
  Feed(TLinkId::Tcx, SubmitResp(second));
  EXPECT_TRUE(Saw("queued 1.2 accepted"));
  EXPECT_TRUE(Saw("message 1"));
  EXPECT_EQ(core.QueuedCount(), 0u);
}

TEST_F(CoreTest, TraceTellsEveryPduReadBeforeItIsHandled) {
  Bind();
  core.SetTrace(true);
  core.Received(TLinkId::Rcx, Header(ENQUIRE_LINK, 0, 77), now);
  std::vector<TActionKind> kinds;
  TAction a;
  while (core.Poll(a)) {
    kinds.push_back(a.kind);
    if (a.kind == TActionKind::Read) {
      EXPECT_EQ(ReadBE32(core.Received(a.pdu).bytes.data() + 12), 77u);
    }
  }
  core.Recycle();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), TActionKind::Read);
}

TEST_F(CoreTest, BindCarriesTheBindAddress) {
  core.Connect({"uid", "pw", "", 1, 6, "^44"}, false, now);
  Drain();
  core.Connected(TLinkId::Tcx, now);
  Drain();
  const auto& w = wire[TLinkId::Tcx];
  // header, "uid", "pw", "", interface_version, ton, npi, range
  const std::vector<uint8_t> tail = {0x34, 1, 6, '^', '4', '4', 0};
  ASSERT_GE(w.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), w.end() - tail.size()));
}

TEST_F(CoreTest, ThrottlingPauseHoldsEverySubmit) {
  Bind();
  sending.Window = 10;
  sending.ThrottleDelayMs = 1000;
  ASSERT_TRUE(core.Queue({Part(1)}, false, now));
  Drain();
  const uint32_t first = LastSeq(TLinkId::Tcx, SUBMIT_SM);
  Feed(TLinkId::Tcx, SubmitResp(first, ESME_RTHROTTLED, ""));
  EXPECT_TRUE(Saw("queued 1.1 throttled"));
  // A fixed send during the pause waits for it, then both go.
  const uint32_t fixed = core.SubmitNow(SubmitPdu(), now);
  Drain();
  ASSERT_NE(fixed, 0u);
  EXPECT_TRUE(Sent(TLinkId::Tcx).empty());
  now += 1000;
  Tick(TTimerId::Send);
  const auto out = Sent(TLinkId::Tcx);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].second, fixed);
}

TEST_F(CoreTest, SubmitsNeedABoundTransmitter) {
  EXPECT_EQ(core.SubmitNow(SubmitPdu(), now), 0u);
  std::vector<uint8_t> query = Header(QUERY_SM, 0, 0);
  EXPECT_EQ(core.Request(TLinkId::Tcx, query, now), 0u);
}

TEST_F(CoreTest, LogoPartsLeaveOneAtATimeAndResumeAfterLoss) {
  Bind();
  std::vector<std::vector<uint8_t>> parts;
  for (uint32_t seq : {101u, 102u})
    parts.push_back(Header(DATA_SM, 0, seq, std::vector<uint8_t>(20, 0)));
  ASSERT_TRUE(core.QueueLogo(parts, now));
  Drain();
  Tick(TTimerId::Queue);
  EXPECT_EQ(Sent(TLinkId::Tcx),
            (std::vector<std::pair<uint32_t, uint32_t>>{{DATA_SM, 101}}));
  Tick(TTimerId::Queue);  // its answer has not come: nothing moves
  EXPECT_TRUE(Sent(TLinkId::Tcx).empty());
  // The link drops with the part out: it goes again after the bind.
  core.Closed(TLinkId::Tcx, now);
  Drain();
  Tick(TTimerId::TcxRetry);
  core.Connected(TLinkId::Tcx, now);
  Drain();
  const uint32_t bind = LastSeq(TLinkId::Tcx, BIND_TRANSMITTER);
  Feed(TLinkId::Tcx, Header(BIND_TRANSMITTER_RESP, 0, bind, CString("S")));
  EXPECT_EQ(Sent(TLinkId::Tcx),
            (std::vector<std::pair<uint32_t, uint32_t>>{{DATA_SM, 101}}));
  Feed(TLinkId::Tcx, Header(DATA_SM_RESP, 0, 101, CString("")));
  Tick(TTimerId::Queue);
  EXPECT_EQ(Sent(TLinkId::Tcx),
            (std::vector<std::pair<uint32_t, uint32_t>>{{DATA_SM, 102}}));
}

// --- disconnect in every state
// ------------------------------------------------------

TEST_F(CoreTest, DisconnectSettlesWhatArrivesBeforeTheUnbindResp) {
  Bind();
  const uint32_t seq = core.SubmitNow(SubmitPdu(), now);
  Drain();
  Sent(TLinkId::Tcx);
  core.Disconnect(now);
  Drain();
  EXPECT_TRUE(core.AwaitingUnbind());
  // The unbind goes behind what was written.
  auto w = Sent(TLinkId::Tcx);
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w.back().first, UNBIND);
  Feed(TLinkId::Tcx, SubmitResp(seq));
  Feed(TLinkId::Rcx, Deliver(4, "late"));
  EXPECT_EQ(Sent(TLinkId::Rcx).back(),
            (std::pair<uint32_t, uint32_t>{DELIVER_SM_RESP, 4}));
  for (TLinkId l : {TLinkId::Rcx, TLinkId::Tcx})
    Feed(l, Header(UNBIND_RESP, 0, 0x1D3));
  EXPECT_FALSE(core.AwaitingUnbind());
  core.FinishDisconnect(now);
  Drain();
  EXPECT_TRUE(Saw("submit " + std::to_string(seq) + " accepted"));
  EXPECT_FALSE(Saw("submit " + std::to_string(seq) + " link lost"));
  EXPECT_TRUE(Saw("Rcx Closed: disconnect"));
  EXPECT_TRUE(Saw("Tcx Closed: disconnect"));
  EXPECT_FALSE(Saw("Tcx try Connect in 5"));
  EXPECT_TRUE(timers.empty());
}

TEST_F(CoreTest, DisconnectInEveryState) {
  struct Row {
    const char* name;
    int steps;  // 0 closed, 1 connecting, 2 binding, 3 bound
  };
  for (const Row row : {Row{"closed", 0}, Row{"connecting", 1},
                        Row{"binding", 2}, Row{"bound", 3}}) {
    SCOPED_TRACE(row.name);
    TSessionCore c{session, sending};
    if (row.steps >= 1) c.Connect({"uid", "pw", ""}, false, now);
    if (row.steps >= 2) c.Connected(TLinkId::Tcx, now);
    uint32_t bind = 0;
    if (row.steps >= 2) {
      bind = ReadBE32(c.Outbound(TLinkId::Tcx).data() + 12);
      c.Written(TLinkId::Tcx, c.Outbound(TLinkId::Tcx).size());
    }
    if (row.steps >= 3)
      c.Received(TLinkId::Tcx,
                 Header(BIND_TRANSMITTER_RESP, 0, bind, CString("S")), now);
    // Everything a step before asked for is still to be performed: an
    // Open queued before the Disconnect must not open the link.
    c.Disconnect(now);
    c.FinishDisconnect(now);
    TAction a;
    int opens = 0;
    while (c.Poll(a))
      if (a.kind == TActionKind::Open && c.Current(a)) ++opens;
    c.Recycle();
    EXPECT_EQ(opens, 0);
    for (TLinkId l : {TLinkId::Rcx, TLinkId::Tcx}) {
      EXPECT_EQ(c.State(l), TLinkState::Closed);
      EXPECT_EQ(c.Outstanding(l), 0u);
      EXPECT_FALSE(c.Open(l));
    }
    for (int t = 0; t < kTimerCount; ++t)
      EXPECT_FALSE(c.TimerRunning(static_cast<TTimerId>(t))) << t;
    // A late connect of the dropped attempt is closed, not bound.
    c.Connected(TLinkId::Tcx, now);
    EXPECT_EQ(c.State(TLinkId::Tcx), TLinkState::Closed);
  }
}

// A bind that was on its way when Disconnect began is answered during the
// handshake: the link stays on its way out.
TEST_F(CoreTest, BindAnsweredWhileUnbindingDoesNotBind) {
  core.Connect({"uid", "pw", ""}, false, now);
  core.Connected(TLinkId::Tcx, now);
  Drain();
  const uint32_t bind = LastSeq(TLinkId::Tcx, BIND_TRANSMITTER);
  core.Disconnect(now);
  Drain();
  Feed(TLinkId::Tcx, Header(BIND_TRANSMITTER_RESP, 0, bind, CString("S")));
  EXPECT_EQ(core.State(TLinkId::Tcx), TLinkState::Unbinding);
  EXPECT_FALSE(Saw("Tcx Bound"));
  Feed(TLinkId::Tcx, Header(UNBIND_RESP, 0, 0x1D3));
  EXPECT_FALSE(core.AwaitingUnbind());
}

// The fixed unbind keeps the number 0x1D3; a query that drew the same
// number keeps its own answer, whatever arrives in between.
TEST_F(CoreTest, UnbindSharingANumberTakesOnlyItsOwnAnswer) {
  Bind();
  core.SetSequenceCounter(0x1D3 - 1);
  std::vector<uint8_t> query = Header(QUERY_SM, 0, 0, CString("ID1"));
  ASSERT_EQ(core.Request(TLinkId::Tcx, query, now), 0x1D3u);
  core.Disconnect(now);
  Drain();
  Feed(TLinkId::Tcx, Header(BIND_TRANSMITTER_RESP, 0, 0x1D3, CString("S")));
  Feed(TLinkId::Tcx, Header(QUERY_SM_RESP, 0, 0x1D3, CString("ID1")));
  EXPECT_TRUE(Saw("query 467 accepted"));
  EXPECT_TRUE(core.AwaitingUnbind(TLinkId::Tcx));
  Feed(TLinkId::Tcx, Header(UNBIND_RESP, 0, 0x1D3));
  EXPECT_FALSE(core.AwaitingUnbind(TLinkId::Tcx));
}

// A link that fails while Disconnect waits does not plan a retry.
TEST_F(CoreTest, FailureDuringDisconnectDoesNotRetry) {
  Bind();
  core.Disconnect(now);
  Drain();
  core.Failed(TLinkId::Tcx, "", now);
  core.Closed(TLinkId::Tcx, now);
  core.FinishDisconnect(now);
  Drain();
  EXPECT_FALSE(Saw("Tcx try Connect in 5"));
  for (int t = 0; t < kTimerCount; ++t)
    EXPECT_FALSE(core.TimerRunning(static_cast<TTimerId>(t))) << t;
}

TEST_F(CoreTest, LinkLossSettlesWhatWasOut) {
  Bind();
  const uint32_t fixed = core.SubmitNow(SubmitPdu(), now);
  std::vector<uint8_t> query = Header(QUERY_SM, 0, 0, CString("ID1"));
  const uint32_t q = core.Request(TLinkId::Tcx, query, now);
  Drain();
  core.Closed(TLinkId::Tcx, now);
  Drain();
  EXPECT_TRUE(Saw("submit " + std::to_string(fixed) + " link lost"));
  EXPECT_TRUE(Saw("query " + std::to_string(q) + " link lost"));
  EXPECT_TRUE(Saw("Tcx link lost : peer closed"));
  EXPECT_EQ(Count("Tcx try Connect in 5"), 1);
  EXPECT_EQ(core.InFlightCount(), 0u);
}

TEST_F(CoreTest, BadLengthClosesTheLink) {
  Bind();
  Feed(TLinkId::Tcx, Bytes("00000005 80000004 00000000 00000001"));
  EXPECT_TRUE(Saw("Tcx link lost : bad command_length 5"));
}

}  // namespace
}  // namespace smpp
