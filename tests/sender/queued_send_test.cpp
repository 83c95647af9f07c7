// QueueMessage through the component over loopback TCP: against the fake
// SMSC for what the peer sees of the window, losses, deadlines and the
// queue's cap; against the bundled simulator for throttling, where every
// message must end accepted or reported failed, none lost and none taken
// twice, as both sides count it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QRegularExpression>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_smsc.h"
#include "smppclient/platform/platform.h"
#include "smppclient/smppclient.h"
#include "smscsim.h"
#include "wait.h"

namespace smpp {
namespace {

using test::FakeSmsc;
using test::Pdu;
using test::Sequence;
using test::WaitUntil;
using O = TQueuedOutcome;

// "msg-017;" -> 17, from a PDU that carries it; -1 when there is none.
int MessageNumber(const QByteArray& pdu) {
  static const QRegularExpression re("msg-(\\d+);");
  const auto m = re.match(QString::fromLatin1(pdu));
  return m.hasMatch() ? m.captured(1).toInt() : -1;
}

std::string MessageText(int i) {
  return "msg-" + std::to_string(1000 + i).substr(1) + ";";
}

// The component with a recorder of its queued results.
struct Host {
  std::unique_ptr<TSmppClient> client = std::make_unique<TSmppClient>();
  std::vector<TQueuedResult> results;
  std::map<uint64_t, int> number_of;  // request -> message number

  explicit Host(uint16_t port) {
    auto& info = client->ClientInfo();
    info.Host = "127.0.0.1";
    info.Port = port;
    info.UserID = "u";
    // No enquire_link in the way.
    client->Rcx().rcxTimerInterval = client->Tcx().tcxTimerInterval = 1000;
    client->Session().RetryDelayMs = 100;
    client->OnQueuedResult = [this](TSmppClient*, const TQueuedResult& r) {
      results.push_back(r);
    };
  }
  bool Bind() {
    client->Connect();
    return WaitUntil([&] { return client->TcxState() == TLinkState::Bound; });
  }
  uint64_t Queue(int i) {
    const uint64_t id = client->QueueMessage("1234", "555", MessageText(i));
    if (id != 0) number_of[id] = i;
    return id;
  }
  std::vector<const TQueuedResult*> Finals() const {
    std::vector<const TQueuedResult*> out;
    for (const auto& r : results)
      if (r.Final()) out.push_back(&r);
    return out;
  }
};

class QueuedFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(smsc.Listen());
    smsc.answer_binds = true;
    smsc.OnPdu = [this](FakeSmsc::Connection& c, const QByteArray& pdu) {
      if (test::CommandId(pdu) != SUBMIT_SM) return;
      submits.push_back({&c, pdu});
      if (answer_all) Answer(submits.size() - 1, 0);
    };
    host = std::make_unique<Host>(smsc.Port());
  }
  void TearDown() override {
    host.reset();
    platform::SetTimeScale(1.0);
  }
  void Answer(std::size_t i, uint32_t status) {
    smsc.Send(*submits[i].conn,
              Pdu(SUBMIT_SM_RESP, status, Sequence(submits[i].pdu),
                  QByteArray("id", 3)));
  }
  struct Seen {
    FakeSmsc::Connection* conn;
    QByteArray pdu;
  };
  FakeSmsc smsc;
  std::unique_ptr<Host> host;
  std::vector<Seen> submits;
  bool answer_all = false;
};

TEST_F(QueuedFakeTest, ThePeerNeverSeesMoreThanTheWindowUnanswered) {
  for (int window : {1, 3}) {
    SCOPED_TRACE(window);
    submits.clear();
    host->results.clear();
    answer_all = false;
    host->client->Sending().Window = window;
    if (host->client->TcxState() != TLinkState::Bound) {
      ASSERT_TRUE(host->Bind());
    }
    for (int i = 0; i < 6; ++i) ASSERT_NE(host->Queue(i), 0u);
    ASSERT_TRUE(WaitUntil(
        [&] { return submits.size() == static_cast<std::size_t>(window); }));
    test::Pump(100);
    EXPECT_EQ(submits.size(), static_cast<std::size_t>(window));
    EXPECT_EQ(host->client->InFlightCount(), static_cast<std::size_t>(window));
    // One answer lets exactly one more go.
    Answer(0, 0);
    ASSERT_TRUE(WaitUntil([&] {
      return submits.size() == static_cast<std::size_t>(window) + 1;
    }));
    test::Pump(100);
    EXPECT_EQ(submits.size(), static_cast<std::size_t>(window) + 1);
    // The rest as they come.
    answer_all = true;
    for (std::size_t i = 1; i < submits.size(); ++i) Answer(i, 0);
    ASSERT_TRUE(WaitUntil([&] { return host->Finals().size() == 6; }));
    std::set<uint32_t> sequences;
    for (std::size_t i = 0; i < submits.size(); ++i) {
      EXPECT_EQ(MessageNumber(submits[i].pdu),
                static_cast<int>(i));  // in order
      sequences.insert(Sequence(submits[i].pdu));
    }
    EXPECT_EQ(submits.size(), 6u);
    EXPECT_EQ(sequences.size(), 6u);
    for (const auto& r : host->results) {
      EXPECT_EQ(r.outcome, O::Accepted);
      EXPECT_EQ(r.message_id, "id");
      EXPECT_TRUE(sequences.count(r.sequence_number));
    }
    EXPECT_EQ(host->client->InFlightCount() + host->client->QueuedCount(), 0u);
  }
}

TEST_F(QueuedFakeTest, ALostLinkSettlesWhatWasOutAndTheRestLeavesAfterRebind) {
  host->client->Sending().Window = 2;
  ASSERT_TRUE(host->Bind());
  FakeSmsc::Connection* first = smsc.ByBind(BIND_TRANSMITTER);
  for (int i = 0; i < 5; ++i) ASSERT_NE(host->Queue(i), 0u);
  ASSERT_TRUE(WaitUntil([&] { return submits.size() == 2; }));
  answer_all = true;
  smsc.Close(*first);
  ASSERT_TRUE(WaitUntil([&] { return host->Finals().size() == 5; }, 10000));
  // Messages 0 and 1 were out: lost, never sent again; 2..4 waited.
  std::map<int, O> outcome;
  for (const auto* r : host->Finals())
    outcome[host->number_of[r->request]] = r->outcome;
  EXPECT_EQ(outcome, (std::map<int, O>{{0, O::LinkLost},
                                       {1, O::LinkLost},
                                       {2, O::Accepted},
                                       {3, O::Accepted},
                                       {4, O::Accepted}}));
  ASSERT_EQ(submits.size(), 5u);
  for (std::size_t i = 0; i < submits.size(); ++i) {
    EXPECT_EQ(MessageNumber(submits[i].pdu), static_cast<int>(i));
    EXPECT_EQ(submits[i].conn == first, i < 2);
  }
}

TEST_F(QueuedFakeTest, NoAnswerTimesOutAndTheQueueMovesOn) {
  host->client->Session().RequestTimeoutMs = 200;
  ASSERT_TRUE(host->Bind());
  for (int i = 0; i < 2; ++i) ASSERT_NE(host->Queue(i), 0u);
  ASSERT_TRUE(WaitUntil([&] { return submits.size() == 1; }));
  answer_all = true;  // from the second on
  ASSERT_TRUE(WaitUntil([&] { return host->Finals().size() == 2; }, 5000));
  EXPECT_EQ(host->results[0].outcome, O::TimedOut);
  EXPECT_EQ(host->results[1].outcome, O::Accepted);
  EXPECT_EQ(submits.size(), 2u);  // nothing sent again
}

TEST_F(QueuedFakeTest, TheCapRefusesAtOnceAndWhatIsQueuedWaitsForTheBind) {
  host->client->Sending().QueueLimit = 3;
  host->client->Sending().Window = 10;
  answer_all = true;
  for (int i = 0; i < 3; ++i) EXPECT_NE(host->Queue(i), 0u);
  const uint32_t counter = host->client->SequenceCounter();
  EXPECT_EQ(host->Queue(3), 0u);
  EXPECT_EQ(host->client->LastSendError(), "the send queue is full");
  // What cannot be carried says so, full queue or not.
  EXPECT_EQ(host->client->QueueMessage("1", "", "x"), 0u);
  EXPECT_EQ(host->client->LastSendError(), "no destination");
  EXPECT_EQ(host->client->SequenceCounter(), counter);
  EXPECT_EQ(host->client->QueuedCount(), 3u);
  EXPECT_TRUE(host->results.empty());
  ASSERT_TRUE(host->Bind());
  ASSERT_TRUE(WaitUntil([&] { return host->Finals().size() == 3; }));
  EXPECT_EQ(submits.size(), 3u);
  EXPECT_NE(host->Queue(4), 0u);  // room again
}

TEST_F(QueuedFakeTest, ClearQueueCancelsWhatWaitsButNotWhatIsOut) {
  ASSERT_TRUE(host->Bind());
  // A long text: three parts to one destination, plus one more message.
  const std::string text(400, 'a');
  const uint64_t id = host->client->QueueMessage("1", "555", text);
  ASSERT_NE(id, 0u);
  ASSERT_NE(host->Queue(9), 0u);
  ASSERT_TRUE(WaitUntil([&] { return submits.size() == 1; }));
  EXPECT_EQ(host->client->ClearQueue(), 3u);
  ASSERT_EQ(host->results.size(), 3u);
  for (const auto& r : host->results) {
    EXPECT_EQ(r.outcome, O::Cancelled);
    EXPECT_EQ(r.sequence_number, 0u);
    EXPECT_EQ(r.attempt, 0);
  }
  EXPECT_EQ(host->results[0].request, id);
  EXPECT_EQ(host->results[0].part, 2);
  EXPECT_EQ(host->results[0].parts, 3);
  Answer(0, 0);
  ASSERT_TRUE(WaitUntil([&] { return host->results.size() == 4; }));
  EXPECT_EQ(host->results[3].outcome, O::Accepted);
  EXPECT_EQ(host->results[3].part, 1);
  test::Pump(100);
  EXPECT_EQ(submits.size(), 1u);
}

TEST_F(QueuedFakeTest, AQueuedPartCarriesTheOctetsSendMessageWouldSend) {
  answer_all = true;
  ASSERT_TRUE(host->Bind());
  TMessageOptions options;
  options.encoding = TTextEncoding::Ucs2;
  options.registered_delivery = 0;
  const auto sent = host->client->SendMessage("1234", "555", "Ü 1", options);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_NE(host->client->QueueMessage("1234", "555", "Ü 1", options), 0u);
  ASSERT_TRUE(WaitUntil([&] { return host->Finals().size() == 1; }));
  ASSERT_EQ(submits.size(), 2u);
  EXPECT_EQ(Sequence(submits[0].pdu), sent[0]);
  EXPECT_EQ(Sequence(submits[1].pdu), host->results[0].sequence_number);
  EXPECT_NE(sent[0], host->results[0].sequence_number);
  // Equal but for the sequence number.
  QByteArray a = submits[0].pdu, b = submits[1].pdu;
  a.replace(12, 4, "....");
  b.replace(12, 4, "....");
  EXPECT_EQ(a.toHex(' '), b.toHex(' '));
}

// Per-message addressing and coding reach the wire; OnWire tells every PDU
// as it goes, both ways, and the queued answer fires no OnSubmitResult.
TEST_F(QueuedFakeTest, SubmitOptionsReachTheWireAndOnWireTracesBothWays) {
  answer_all = true;
  std::vector<std::pair<bool, uint32_t>> wire;  // outgoing, command
  host->client->OnWire = [&](TSmppClient*, const TWireEvent& e) {
    ASSERT_GE(e.pdu.size(), 16u);
    EXPECT_EQ(ReadBE32(e.pdu.data()), e.pdu.size());
    wire.emplace_back(e.outgoing, ReadBE32(e.pdu.data() + 4));
  };
  int submit_results = 0;
  host->client->OnSubmitResult = [&](TSmppClient*, const TSubmitResult&) {
    ++submit_results;
  };
  ASSERT_TRUE(host->Bind());
  TMessageOptions options;
  options.encoding = TTextEncoding::Octets;
  options.data_coding = 0xF5;
  options.source_ton = 5;
  options.source_npi = 0;
  options.dest_ton = 1;
  options.dest_npi = 1;
  options.service_type = "WAP";
  options.registered_delivery = 0;
  ASSERT_NE(host->client->Submit("Shop", "447700900123", "ab", options), 0u);
  ASSERT_TRUE(WaitUntil([&] { return host->Finals().size() == 1; }));
  ASSERT_EQ(submits.size(), 1u);
  const QByteArray& pdu = submits[0].pdu;
  // service_type, then source ton/npi/addr, dest ton/npi/addr.
  const QByteArray body = pdu.mid(16);
  EXPECT_TRUE(
      body.startsWith(QByteArray("WAP\0\x05\x00Shop\0\x01\x01"
                                 "447700900123\0",
                                 26)));
  // esm_class, protocol_id, priority, schedule, validity, registered,
  // replace, data_coding.
  EXPECT_EQ(static_cast<uint8_t>(body[26 + 7]), 0xF5);
  EXPECT_EQ(submit_results, 0);
  const auto saw = [&](bool out, uint32_t command) {
    return std::count(wire.begin(), wire.end(), std::pair{out, command});
  };
  EXPECT_EQ(saw(true, BIND_TRANSMITTER), 1);
  EXPECT_EQ(saw(false, BIND_TRANSMITTER_RESP), 1);
  EXPECT_EQ(saw(true, SUBMIT_SM), 1);
  EXPECT_EQ(saw(false, SUBMIT_SM_RESP), 1);
  // Wrong values are refused before anything is numbered.
  options.data_coding = 0x100;
  EXPECT_EQ(host->client->Submit("Shop", "1", "ab", options), 0u);
  EXPECT_EQ(host->client->LastSendError(), "data_coding is not one octet");
  options.data_coding = -1;
  options.service_type = "TOOLONG";
  EXPECT_EQ(host->client->Submit("Shop", "1", "ab", options), 0u);
  host->client->OnWire = nullptr;
}

// One OnMessageResult per request, after the final OnQueuedResult of its
// last part, with every part's result in the order the parts were queued.
TEST_F(QueuedFakeTest, OneMessageResultAfterTheLastPartOfEachRequest) {
  const auto answer = [this](std::size_t i, uint32_t status) {
    const QByteArray id = "m" + QByteArray::number(static_cast<int>(i));
    smsc.Send(*submits[i].conn,
              Pdu(SUBMIT_SM_RESP, status, Sequence(submits[i].pdu), id + '\0'));
  };
  struct Row {
    const char* name;
    const char* destinations;
    std::size_t length;  // 200 GSM characters are two parts, 400 three
    int window;
    std::function<void()> peer;
    std::vector<O> want;  // per part, in queue order
  } const rows[] = {
      {"two destinations, answered last first",
       "555,556",
       200,
       4,
       [&] {
         ASSERT_TRUE(WaitUntil([&] { return submits.size() == 4; }));
         for (std::size_t i = 4; i-- > 0;) answer(i, 0);
       },
       {O::Accepted, O::Accepted, O::Accepted, O::Accepted}},
      {"the second part refused",
       "555",
       400,
       3,
       [&] {
         ASSERT_TRUE(WaitUntil([&] { return submits.size() == 3; }));
         answer(0, 0);
         answer(1, ESME_RSUBMITFAIL);
         answer(2, 0);
       },
       {O::Accepted, O::Refused, O::Accepted}},
      {"the link lost with two parts out",
       "555",
       400,
       2,
       [&] {
         ASSERT_TRUE(WaitUntil([&] { return submits.size() == 2; }));
         answer_all = true;
         smsc.Close(*submits[0].conn);
       },
       {O::LinkLost, O::LinkLost, O::Accepted}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    submits.clear();
    answer_all = false;
    host = std::make_unique<Host>(smsc.Port());
    TSmppClient& c = *host->client;
    c.Sending().Window = row.window;
    std::vector<std::string> order;  // "part" per final result, "message"
    std::vector<TMessageResult> messages;
    c.OnQueuedResult = [&](TSmppClient*, const TQueuedResult& r) {
      if (r.Final()) order.push_back("part");
    };
    c.OnMessageResult = [&](TSmppClient*, const TMessageResult& m) {
      order.push_back("message");
      messages.push_back(m);
    };
    ASSERT_TRUE(host->Bind());
    const uint64_t id =
        c.QueueMessage("1", row.destinations, std::string(row.length, 'a'));
    ASSERT_NE(id, 0u);
    row.peer();
    ASSERT_TRUE(WaitUntil([&] { return !messages.empty(); }, 10000));
    test::Pump(100);
    ASSERT_EQ(messages.size(), 1u);
    std::vector<std::string> want_order(row.want.size(), "part");
    want_order.push_back("message");
    EXPECT_EQ(order, want_order);
    const TMessageResult& m = messages[0];
    EXPECT_EQ(m.request, id);
    std::vector<O> got;
    for (const TQueuedResult& r : m.parts) got.push_back(r.outcome);
    EXPECT_EQ(got, row.want);
    const std::size_t per = row.length == 200 ? 2 : 3;
    for (std::size_t i = 0; i < m.parts.size(); ++i) {
      const TQueuedResult& r = m.parts[i];
      EXPECT_EQ(r.request, id);
      EXPECT_EQ(r.destination, i < per ? "555" : "556");
      EXPECT_EQ(r.part, static_cast<int>(i % per) + 1);
      EXPECT_EQ(r.parts, static_cast<int>(per));
      // Ids are "m<n>" for the n-th submit the peer saw, in queue order
      // unless the link was lost.
      if (r.outcome == O::Accepted && row.want[0] != O::LinkLost) {
        EXPECT_EQ(r.message_id, "m" + std::to_string(i));
      }
    }
    const TQueuedResult* failed = m.Failed();
    const auto first_bad = std::find_if(row.want.begin(), row.want.end(),
                                        [](O o) { return o != O::Accepted; });
    EXPECT_EQ(m.Accepted(), first_bad == row.want.end());
    if (first_bad != row.want.end()) {
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed, &m.parts[first_bad - row.want.begin()]);
      EXPECT_EQ(failed->command_status,
                *first_bad == O::Refused ? ESME_RSUBMITFAIL : 0u);
    }
  }
}

// The host may destroy the component from inside OnQueuedResult, whatever
// settled the part; nothing of it may be touched after (ASan watches).
TEST_F(QueuedFakeTest, TheHostMayDestroyTheComponentFromAnyResult) {
  struct Row {
    const char* name;
    O outcome;
  } rows[] = {{"answers in one read", O::Accepted},
              {"deadlines", O::TimedOut},
              {"a lost link", O::LinkLost},
              {"ClearQueue", O::Cancelled}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    submits.clear();
    answer_all = false;
    host = std::make_unique<Host>(smsc.Port());
    TSmppClient& c = *host->client;
    c.Sending().Window = 3;
    c.Session().RequestTimeoutMs = 100;
    int results = 0;
    c.OnQueuedResult = [&](TSmppClient*, const TQueuedResult& r) {
      ++results;
      if (r.outcome == row.outcome) host->client.reset();
    };
    ASSERT_TRUE(host->Bind());
    for (int i = 0; i < 5; ++i) ASSERT_NE(host->Queue(i), 0u);
    ASSERT_TRUE(WaitUntil([&] { return submits.size() == 3; }));
    FakeSmsc::Connection* tcx = submits[0].conn;
    if (row.outcome == O::Accepted) {
      QByteArray all;
      for (const Seen& s : submits)
        all += Pdu(SUBMIT_SM_RESP, 0, Sequence(s.pdu), QByteArray("id", 3));
      smsc.Send(*tcx, all);
    } else if (row.outcome == O::LinkLost) {
      smsc.Close(*tcx);
    } else if (row.outcome == O::Cancelled) {
      EXPECT_EQ(c.ClearQueue(), 2u);
    }
    ASSERT_TRUE(WaitUntil([&] { return !host->client; }, 5000));
    test::Pump(200);
    EXPECT_EQ(results, 1);
  }
}

// Against the simulator: each row is a way of being throttled.

// What a handler is given stays put whatever it calls meanwhile: a result
// while the handler cancels the rest of the queue (which reports more), and
// a traced write while the handler sends enough to move the unwritten
// bytes. Each of the handler's submits reaches the SMSC once, in order.
TEST_F(QueuedFakeTest, WhatAHandlerIsGivenOutlivesItsOwnCalls) {
  TSmppClient& c = *host->client;
  c.Sending().Window = 1;
  answer_all = true;
  ASSERT_TRUE(host->Bind());
  uint64_t request_seen = 0;
  std::string destination_seen;
  c.OnQueuedResult = [&](TSmppClient* client, const TQueuedResult& r) {
    host->results.push_back(r);
    if (!r.Final() || request_seen != 0) return;
    client->ClearQueue();
    request_seen = r.request;
    destination_seen = r.destination;
  };
  const uint64_t first = host->Queue(0);
  for (int i = 1; i < 40; ++i) ASSERT_NE(host->Queue(i), 0u);
  ASSERT_TRUE(WaitUntil([&] { return host->results.size() == 40; }));
  EXPECT_EQ(request_seen, first);
  EXPECT_EQ(destination_seen, "555");

  submits.clear();
  int traced = 0;
  bool sent_more = false;
  c.OnWire = [&](TSmppClient* client, const TWireEvent& e) {
    if (!e.outgoing || ReadBE32(e.pdu.data() + 4) != SUBMIT_SM) return;
    ++traced;
    if (sent_more) return;
    sent_more = true;
    for (int i = 100; i < 150; ++i)
      EXPECT_TRUE(client->Send("1", "555", "", MessageText(i)));
  };
  ASSERT_TRUE(c.Send("1", "555", "", MessageText(99)));
  ASSERT_TRUE(WaitUntil([&] { return submits.size() >= 51; }));
  test::Pump(100);
  ASSERT_EQ(submits.size(), 51u);
  for (int i = 0; i < 51; ++i)
    EXPECT_EQ(MessageNumber(submits[i].pdu), 99 + i) << i;
  EXPECT_EQ(traced, 51);
  c.OnWire = nullptr;
}
// An SMSC that binds, then stops reading until told, then reads everything
// and answers only the unbind: on its own thread, so it reads while the
// component's Disconnect blocks.
class SlowReader {
 public:
  SlowReader() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 16384;  // little room on our side: the client fills up
    ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), n) != 0 ||
        ::listen(listen_, 1) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SlowReader() {
    reading = true;
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  uint16_t port = 0;
  std::atomic<bool> reading{false};
  std::atomic<int> submits{0};
  std::atomic<bool> unbound{false};

 private:
  // The next whole PDU from `fd` into `pdu`; false at the end or deadline.
  bool Next(int fd, std::vector<uint8_t>& buf, std::vector<uint8_t>& pdu,
            std::chrono::steady_clock::time_point until) {
    for (;;) {
      if (buf.size() >= 16) {
        const uint32_t len = ReadBE32(buf.data());
        if (len < 16) return false;
        if (buf.size() >= len) {
          pdu.assign(buf.begin(), buf.begin() + len);
          buf.erase(buf.begin(), buf.begin() + len);
          return true;
        }
      }
      if (stop_ || std::chrono::steady_clock::now() > until) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t chunk[65536];
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buf.insert(buf.end(), chunk, chunk + got);
    }
  }
  void Serve() {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return;
    const int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    std::vector<uint8_t> buf, pdu;
    const auto answer = [&](uint32_t command, uint32_t seq) {
      const QByteArray out = Pdu(command, 0, seq, QByteArray("slow", 5));
      (void)!::send(fd, out.constData(), out.size(), MSG_NOSIGNAL);
    };
    if (Next(fd, buf, pdu, until))
      answer(ReadBE32(pdu.data() + 4) | RESPONSE_BIT,
             ReadBE32(pdu.data() + 12));
    while (!reading && !stop_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    while (Next(fd, buf, pdu, until)) {
      const uint32_t id = ReadBE32(pdu.data() + 4);
      if (id == SUBMIT_SM) ++submits;
      if (id == UNBIND) {
        unbound = true;
        answer(UNBIND_RESP, ReadBE32(pdu.data() + 12));
        break;
      }
    }
    ::close(fd);
  }
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A burst to an SMSC that does not read: the socket holds at most the bound
// (the queue waits), and Disconnect still gets its unbind through behind
// what was written, which all reaches the SMSC.
TEST(QueuedSlowReaderTest, TheBoundHoldsAndTheUnbindGetsThrough) {
  SlowReader smsc;
  ASSERT_NE(smsc.port, 0);
  TSmppClient client;
  client.ClientInfo().Host = "127.0.0.1";
  client.ClientInfo().Port = smsc.port;
  client.ClientInfo().UserID = "u";
  client.Transport().BindMode = TBindMode::Transceiver;
  client.Tcx().tcxTimerInterval = 1000;  // no enquire_link in the way
  client.Session().UnbindTimeoutMs = 20000;
  client.Sending().Window = 1000000;
  client.Sending().QueueLimit = 1000000;
  constexpr int kBound = 65536;
  client.Sending().MaxPendingBytes = kBound;
  std::size_t lost = 0;
  client.OnQueuedResult = [&](TSmppClient*, const TQueuedResult& r) {
    if (r.outcome == O::LinkLost) ++lost;
  };
  client.Connect();
  ASSERT_TRUE(
      WaitUntil([&] { return client.TcxState() == TLinkState::Bound; }, 10000));
  // Far more than the kernel's buffers hold.
  for (int i = 0; i < 150000; ++i)
    ASSERT_NE(
        client.Submit("1234", "5550001", "slow reader " + std::to_string(i)),
        0u);
  std::size_t most = 0;
  const TClientSocket& socket = client.Tcx().ClientSocket();
  WaitUntil(
      [&] {
        most = std::max(most, socket.PendingBytes());
        return false;
      },
      2000);
  EXPECT_GT(most, 0u);  // the network pushed back
  EXPECT_LE(most, static_cast<std::size_t>(kBound) + 1024);
  EXPECT_GT(client.QueuedCount(), 0u);  // and the queue waited
  const std::size_t out = client.InFlightCount();
  smsc.reading = true;
  const auto started = std::chrono::steady_clock::now();
  client.Disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::seconds(15));
  ASSERT_TRUE(WaitUntil([&] { return smsc.unbound.load(); }, 5000));
  // Every submit that left reached the SMSC before the unbind.
  EXPECT_EQ(static_cast<std::size_t>(smsc.submits.load()), out);
  EXPECT_EQ(lost, out);
}

TEST(QueuedSimulatorTest,
     ThrottledMessagesEndAcceptedOrFailedNoneLostNoneTwice) {
  struct Row {
    const char* name;
    int refuse_every;
    uint32_t refuse_status;
    int max_rate;  // the simulator's, per bind and second
    int window;
    double client_rate;
    int retries;
    int delay_ms;
    int messages;
    int accepted;  // -1: any, as long as the rest is reported failed
  } rows[] = {
      {"every 3rd throttled, window 10", 3, ESME_RTHROTTLED, 0, 10, 0, 3, 30,
       60, -1},
      // One at a time, so each message is refused once at most.
      {"every 2nd queue full, window 1", 2, ESME_RMSGQFUL, 0, 1, 0, 3, 20, 30,
       30},
      {"every submit throttled: retries run out", 1, ESME_RTHROTTLED, 0, 4, 0,
       2, 10, 8, 0},
      {"rate 50/s without a cap, window 20", 0, 0, 50, 20, 0, 8, 400, 80, 80},
      {"rate 50/s under a 40/s cap, window 20", 0, 0, 50, 20, 40, 3, 300, 80,
       80},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    smscsim::TSmscOptions options;
    options.quiet = true;
    options.receiptDelayMs = 60000;  // no receipts in the way
    options.refuseSubmitEvery = row.refuse_every;
    if (row.refuse_every) options.refuseSubmitStatus = row.refuse_status;
    options.maxRatePerBind = row.max_rate;
    smscsim::TSmscSimulator sim(options);
    ASSERT_TRUE(sim.listen(0));
    // The simulator's view, in arrival order.
    std::vector<std::pair<uint32_t, int>> seen;  // sequence, message
    QObject::connect(&sim, &smscsim::TSmscSimulator::pduReceived,
                     [&](int, quint32 command, const QByteArray& pdu) {
                       if (command == SUBMIT_SM)
                         seen.push_back({Sequence(pdu), MessageNumber(pdu)});
                     });
    Host host(sim.serverPort());
    auto& s = host.client->Sending();
    s.Window = row.window;
    s.MaxPerSecond = row.client_rate;
    s.ThrottleRetries = row.retries;
    s.ThrottleDelayMs = row.delay_ms;
    ASSERT_TRUE(host.Bind());
    for (int i = 0; i < row.messages; ++i) ASSERT_NE(host.Queue(i), 0u);
    ASSERT_TRUE(WaitUntil(
        [&] {
          return host.Finals().size() == static_cast<std::size_t>(row.messages);
        },
        30000));
    test::Pump(50);  // nothing more may come

    // Every request settled once; attempts 1, 2, ... under new numbers.
    std::map<int, std::vector<const TQueuedResult*>> by_message;
    for (const auto& r : host.results)
      by_message[host.number_of.at(r.request)].push_back(&r);
    ASSERT_EQ(by_message.size(), static_cast<std::size_t>(row.messages));
    int accepted = 0, failed = 0;
    for (const auto& [number, list] : by_message) {
      SCOPED_TRACE(number);
      for (std::size_t k = 0; k < list.size(); ++k) {
        EXPECT_EQ(list[k]->attempt, static_cast<int>(k + 1));
        EXPECT_EQ(list[k]->Final(), k + 1 == list.size());
      }
      ASSERT_LE(list.size(), static_cast<std::size_t>(row.retries + 1));
      const auto* last = list.back();
      if (last->outcome == O::Accepted) {
        ++accepted;
      } else {
        ++failed;
        EXPECT_EQ(last->outcome, O::Refused);
        EXPECT_TRUE(TSendQueue::IsThrottling(last->command_status));
        EXPECT_EQ(list.size(), static_cast<std::size_t>(row.retries + 1));
      }
    }
    EXPECT_EQ(accepted + failed, row.messages);

    // The simulator saw each attempt once, each under its own number, and
    // nothing else.
    ASSERT_EQ(seen.size(), host.results.size());
    std::set<uint32_t> numbers;
    std::map<int, int> arrivals;
    for (const auto& [sequence, message] : seen) {
      numbers.insert(sequence);
      ++arrivals[message];
    }
    EXPECT_EQ(numbers.size(), seen.size());
    for (const auto& r : host.results)
      EXPECT_TRUE(numbers.count(r.sequence_number)) << r.sequence_number;
    for (const auto& [number, list] : by_message)
      EXPECT_EQ(arrivals[number], static_cast<int>(list.size())) << number;
    const smscsim::TSmscCounters& c = sim.counters();
    EXPECT_EQ(c.submitSmReceived, seen.size());
    EXPECT_EQ(c.submitSmReceived - c.submitsRefused,
              static_cast<uint64_t>(accepted));
    if (row.refuse_every > 0) {
      // The simulator refuses by arrival: each message it took, it took once.
      std::map<int, int> taken;
      for (std::size_t k = 0; k < seen.size(); ++k)
        if ((k + 1) % row.refuse_every != 0) ++taken[seen[k].second];
      for (const auto& [number, list] : by_message)
        EXPECT_EQ(taken[number], list.back()->outcome == O::Accepted ? 1 : 0)
            << number;
    }
    if (row.accepted >= 0) {
      EXPECT_EQ(accepted, row.accepted);
    }
    // The cap kept under the SMSC's.
    if (row.client_rate > 0) {
      EXPECT_EQ(c.submitsThrottled, 0u);
    } else if (row.max_rate > 0) {
      EXPECT_GT(c.submitsThrottled, 0u);
    }
  }
}

}  // namespace
}  // namespace smpp
