// The component against a fake SMSC over loopback TCP: connect and bind,
// disconnect, keep-alive and retry.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_smsc.h"
#include "smppclient/platform/platform.h"
#include "smppclient/smppclient.h"
#include "wait.h"

namespace smpp {
namespace {

using test::FakeSmsc;
using test::Hex;
using test::WaitUntil;

const QByteArray kUnbind = Hex("00000010 00000006 00000000 000001D3");

// Runs one tick of a component timer by hand.
void Tick(const TSimpleTimer& t, int times = 1) {
  for (int i = 0; i < times; ++i) t.Callback()(t.UserData());
}

class SessionTest : public ::testing::Test {
 protected:
  // Real timers run `scale` times slower than written: 1000 keeps them out
  // of the way of hand-driven ticks, 0.01 runs a 5000 ms retry in 50 ms.
  void Start(double scale, bool with_handlers = true) {
    platform::SetTimeScale(scale);
    ASSERT_TRUE(smsc.Listen());
    client = std::make_unique<TSmppClient>();
    auto& info = client->ClientInfo();
    info.Host = "127.0.0.1";
    info.Port = smsc.Port();
    info.UserID = "myuid";
    info.Password = "secret";
    info.SystemType = "tcp";
    if (!with_handlers) return;
    client->RcxOnData = [this](TSmppClient* sender) {
      EXPECT_EQ(sender, client.get());
      events.push_back("R:" + client->Rcx().rcxData);
      if (mark_connect && client->Rcx().rcxData == "Rcx Connected.")
        client->Rcx().ClientSocket().SendBuf("R!", 2);
    };
    client->TcxOnData = [this](TSmppClient* sender) {
      EXPECT_EQ(sender, client.get());
      events.push_back("T:" + client->Tcx().tcxData);
      if (mark_connect && client->Tcx().tcxData == "Tcx Connected.")
        client->Tcx().ClientSocket().SendBuf("T!", 2);
    };
  }
  void TearDown() override {
    client.reset();
    platform::SetTimeScale(1.0);
  }

  bool WaitBinds(int each = 1) {
    return WaitUntil([&] {
      return smsc.CountByBind(BIND_RECEIVER) >= each &&
             smsc.CountByBind(BIND_TRANSMITTER) >= each &&
             smsc.ByBind(BIND_RECEIVER)->Pdus().size() >= 1 &&
             smsc.ByBind(BIND_TRANSMITTER)->Pdus().size() >= 1 &&
             client->Rcx().ClientSocket().Active() &&
             client->Tcx().ClientSocket().Active();
    });
  }
  int CountEvents(const std::string& e) const {
    return static_cast<int>(std::count(events.begin(), events.end(), e));
  }

  FakeSmsc smsc;
  std::unique_ptr<TSmppClient> client;
  std::vector<std::string> events;
  bool mark_connect = false;
};

TEST_F(SessionTest, ConnectBindsBothLinksWithTheAccountInTheirOwnOrder) {
  Start(1000);
  mark_connect = true;
  client->Connect();
  // Each link sends its bind (37 octets) and the handler's 2-octet marker.
  ASSERT_TRUE(WaitUntil([&] {
    return smsc.Count() == 2 && smsc.At(0).received.size() == 39 &&
           smsc.At(1).received.size() == 39;
  }));
  const bool first_is_tcx = smsc.At(0).received.startsWith("T!");
  auto* tcx = &smsc.At(first_is_tcx ? 0 : 1);
  auto* rcx = &smsc.At(first_is_tcx ? 1 : 0);
  const QByteArray body =
      Hex("6D79756964 00 736563726574 00 746370 00 34 00 00 00");
  // The receiver link binds, then reports; the transmitter link reports,
  // then binds.
  EXPECT_EQ(rcx->received.left(16).mid(4, 8), Hex("00000001 00000000"));
  EXPECT_EQ(rcx->received.mid(16, body.size()), body);
  EXPECT_EQ(rcx->received.right(2), "R!");
  EXPECT_EQ(tcx->received.left(2), "T!");
  EXPECT_EQ(tcx->received.mid(2 + 4, 8), Hex("00000002 00000000"));
  EXPECT_EQ(tcx->received.mid(2 + 16), body);
  // One counter numbers both binds.
  std::vector<uint32_t> seqs = {test::Sequence(rcx->received),
                                test::Sequence(tcx->received.mid(2))};
  std::sort(seqs.begin(), seqs.end());
  EXPECT_EQ(seqs, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(CountEvents("R:Rcx Connected."), 1);
  EXPECT_EQ(CountEvents("T:Tcx Connected."), 1);
  EXPECT_EQ(events.size(), 2u);
  // The texts stay until something else writes them.
  EXPECT_EQ(client->Tcx().tcxData, "Tcx Connected.");
  EXPECT_TRUE(client->RcxKeepAliveTimer().Running());
  EXPECT_TRUE(client->TcxKeepAliveTimer().Running());
}

TEST_F(SessionTest, ConnectTwiceBindsEachLinkOnce) {
  Start(1000);
  client->Connect();
  client->Connect();  // while connecting
  ASSERT_TRUE(WaitBinds());
  client->Connect();  // while open
  test::Pump(100);
  EXPECT_EQ(smsc.Count(), 2);
  EXPECT_EQ(smsc.ByBind(BIND_RECEIVER)->Pdus().size(), 1u);
  EXPECT_EQ(smsc.ByBind(BIND_TRANSMITTER)->Pdus().size(), 1u);
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(SessionTest, ConnectToAnotherPortWhileOpenRaisesToTheCaller) {
  Start(1000);
  client->Connect();
  ASSERT_TRUE(WaitBinds());
  client->ClientInfo().Port = smsc.Port() + 1;
  EXPECT_THROW(client->Connect(), ESocketError);
  EXPECT_TRUE(client->Rcx().ClientSocket().Active());
}

TEST_F(SessionTest, DisconnectUnbindsBothLinksAndTheyStayClosed) {
  Start(0.01);
  client->Connect();
  ASSERT_TRUE(WaitBinds());
  events.clear();
  client->Disconnect();
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(client->Rcx().ClientSocket().Active());
  EXPECT_FALSE(client->Tcx().ClientSocket().Active());
  EXPECT_FALSE(client->RcxKeepAliveTimer().Running());
  EXPECT_FALSE(client->TcxKeepAliveTimer().Running());
  for (uint32_t bind : {BIND_RECEIVER, BIND_TRANSMITTER}) {
    auto* c = smsc.ByBind(bind);
    ASSERT_TRUE(WaitUntil([&] { return c->closed; }));
    EXPECT_EQ(c->Pdus().back(), kUnbind);
  }
  const uint32_t counter = client->SequenceCounter();
  test::Pump(400);  // retries and keep-alives would have come by now
  EXPECT_EQ(smsc.Count(), 2);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(client->SequenceCounter(), counter);
}

TEST_F(SessionTest, DisconnectWithoutConnectDoesNothing) {
  Start(0.01);
  client->Disconnect();
  test::Pump(50);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(smsc.Count(), 0);
}

TEST_F(SessionTest, RefusedLinksBackOffThenConnect) {
  Start(0.01);
  client->Rcx().rcxTimerInterval = client->Tcx().tcxTimerInterval = 20;
  smsc.Refuse();
  client->Connect();
  // 5 s, then doubling to the 60 s cap: one text per failure.
  const std::vector<std::string> expected = {
      "T:Tcx try Connect in 5 sec",  "T:Tcx try Connect in 10 sec",
      "T:Tcx try Connect in 20 sec", "T:Tcx try Connect in 40 sec",
      "T:Tcx try Connect in 60 sec", "T:Tcx try Connect in 60 sec"};
  std::vector<std::string> tcx;
  ASSERT_TRUE(WaitUntil(
      [&] {
        tcx.clear();
        for (const auto& e : events)
          if (e.starts_with("T:")) tcx.push_back(e);
        return tcx.size() >= expected.size();
      },
      15000));
  tcx.resize(expected.size());
  EXPECT_EQ(tcx, expected);
  EXPECT_EQ(CountEvents("R:Rcx try Connect in 5 sec"), 1);
  EXPECT_EQ(client->RcxState(), TLinkState::Closed);

  ASSERT_TRUE(smsc.Listen(smsc.Port()));
  ASSERT_TRUE(WaitBinds());
  events.clear();
  test::Pump(200);
  EXPECT_EQ(CountEvents("T:Tcx try Connect in 5 sec"), 0);
  EXPECT_EQ(smsc.CountByBind(BIND_RECEIVER), 1);
}

class DroppedLinkTest : public SessionTest,
                        public ::testing::WithParamInterface<int> {};

// An interval of 3 or less once kept a dead link down for good: every
// acting keep-alive tick pushed its retry back.
TEST_P(DroppedLinkTest, LinkClosedBySmscComesBackAndBindsAgain) {
  Start(0.01, /*with_handlers=*/false);
  client->Rcx().rcxTimerInterval = client->Tcx().tcxTimerInterval = GetParam();
  client->Connect();
  ASSERT_TRUE(WaitBinds());
  smsc.Close(*smsc.ByBind(BIND_RECEIVER));
  smsc.Close(*smsc.ByBind(BIND_TRANSMITTER));
  EXPECT_TRUE(WaitBinds(2));
}

INSTANTIATE_TEST_SUITE_P(Intervals, DroppedLinkTest,
                         ::testing::Values(0, 2, 3, 20));

TEST_F(SessionTest, SilentLinkIsProbedAfterIntervalPlusOneTicks) {
  Start(1000);
  client->Connect();
  ASSERT_TRUE(WaitBinds());
  auto* rcx = smsc.ByBind(BIND_RECEIVER);
  client->Rcx().rcxTimerInterval = 20;
  client->Rcx().rcxIdle = 0;
  for (uint32_t expected_seq : {3u, 4u}) {
    Tick(client->RcxKeepAliveTimer(), 20);
    test::Pump(30);
    EXPECT_EQ(client->Rcx().rcxIdle, 20);
    const auto before = rcx->Pdus().size();
    Tick(client->RcxKeepAliveTimer());
    EXPECT_EQ(client->Rcx().rcxIdle, 0);
    ASSERT_TRUE(WaitUntil([&] { return rcx->Pdus().size() == before + 1; }));
    EXPECT_EQ(rcx->Pdus().back(), test::Pdu(ENQUIRE_LINK, 0, expected_seq));
  }
  EXPECT_FALSE(client->RcxRetryTimer().Running());
  EXPECT_TRUE(events.size() == 2u);  // probes report nothing
}

// Reads do not restart the keep-alive timer; each tick asks whether the
// link was heard from since. A link that hears from the SMSC more often
// than it ticks is never probed; once it falls silent it is.
TEST_F(SessionTest, TrafficKeepsTheLinkFromBeingProbedAndSilenceDoesNot) {
  Start(0.1);  // a tick every 100 ms
  smsc.answer_binds = true;
  client->Connect();
  ASSERT_TRUE(WaitBinds());
  ASSERT_TRUE(
      WaitUntil([&] { return client->RcxState() == TLinkState::Bound; }));
  client->Rcx().rcxTimerInterval = 2;  // probe after 3 silent ticks
  auto* rcx = smsc.ByBind(BIND_RECEIVER);
  const auto probes = [&] {
    int n = 0;
    for (const QByteArray& p : rcx->Pdus())
      n += test::CommandId(p) == ENQUIRE_LINK;
    return n;
  };
  // 15 ticks of traffic, an enquire_link from the SMSC every 20 ms.
  uint32_t seq = 100;
  for (int i = 0; i < 75; ++i) {
    smsc.Send(*rcx, test::Pdu(ENQUIRE_LINK, 0, seq++));
    test::Pump(20);
  }
  EXPECT_EQ(probes(), 0);
  EXPECT_TRUE(client->RcxKeepAliveTimer().Running());
  EXPECT_TRUE(WaitUntil([&] { return probes() == 1; }, 3000));
}

TEST_F(SessionTest, TickOnAClosedLinkSchedulesOneRetry) {
  Start(1000);
  Tick(client->TcxKeepAliveTimer());  // interval 0: acts on every tick
  EXPECT_TRUE(client->TcxRetryTimer().Running());
  EXPECT_FALSE(client->RcxRetryTimer().Running());
  Tick(client->TcxRetryTimer());  // the retry stops itself and connects
  EXPECT_FALSE(client->TcxRetryTimer().Running());
}

TEST_F(SessionTest, DestroyingTheComponentClosesWithoutUnbindOrEvents) {
  Start(1000);
  client->Connect();
  ASSERT_TRUE(WaitBinds());
  events.clear();
  auto* rcx = smsc.ByBind(BIND_RECEIVER);
  auto* tcx = smsc.ByBind(BIND_TRANSMITTER);
  client.reset();
  ASSERT_TRUE(WaitUntil([&] { return rcx->closed && tcx->closed; }));
  EXPECT_EQ(rcx->Pdus().size(), 1u);
  EXPECT_EQ(tcx->Pdus().size(), 1u);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(TimerHandler, nullptr);
}

// A host may destroy the component from inside any of its events: the
// connect report of either link, and the retry report of a refused link.
TEST_F(SessionTest, AHandlerMayDestroyTheComponentOnConnectOrError) {
  struct Row {
    const char* name;
    bool refuse;
    bool receiver;
  } rows[] = {
      {"Rcx Connected.", false, true},
      {"Tcx Connected.", false, false},
      {"Rcx try Connect in 5 sec", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Start(1000, false);
    if (row.refuse) smsc.Refuse();
    auto destroy = [this](TSmppClient*) { client.reset(); };
    (row.receiver ? client->RcxOnData : client->TcxOnData) = destroy;
    client->Connect();
    ASSERT_TRUE(WaitUntil([&] { return client == nullptr; }));
    test::Pump(20);
    smsc.Refuse();
  }
}

}  // namespace
}  // namespace smpp
