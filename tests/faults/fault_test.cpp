// What the SMSC may do wrong, and what the component makes of it: each case
// ends with both links bound again and every request of the SMSC answered.
#include <gtest/gtest.h>

#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fake_smsc.h"
#include "smppclient/platform/platform.h"
#include "smppclient/smppclient.h"
#include "wait.h"

#if defined(__SANITIZE_ADDRESS__)
#define SMPP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SMPP_ASAN 1
#endif
#endif

namespace smpp {
namespace {

using test::FakeSmsc;
using test::Hex;
using test::Pdu;
using test::WaitUntil;

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 5000 ms retries take 50 ms, keep-alive ticks 10 ms.
    platform::SetTimeScale(0.01);
    ASSERT_TRUE(smsc.Listen());
    smsc.OnPdu = [this](FakeSmsc::Connection& c, const QByteArray& pdu) {
      Answer(c, pdu);
    };
    client = std::make_unique<TSmppClient>();
    auto& info = client->ClientInfo();
    info.Host = "127.0.0.1";
    info.Port = smsc.Port();
    client->Rcx().rcxTimerInterval = client->Tcx().tcxTimerInterval = 20;
    client->RcxOnData = [this](TSmppClient*) {
      if (client->Rcx().rcxData == "bind Rcx OK") ++rcx_binds;
    };
    client->TcxOnData = [this](TSmppClient*) {
      if (client->Tcx().tcxData == "bind Tcx OK") ++tcx_binds;
      if (on_tcx) on_tcx();
    };
  }
  void TearDown() override {
    client.reset();
    platform::SetTimeScale(1.0);
  }

  // A well-behaved SMSC, unless a test says otherwise.
  virtual void Answer(FakeSmsc::Connection& c, const QByteArray& pdu) {
    const uint32_t id = test::CommandId(pdu), seq = test::Sequence(pdu);
    switch (id) {
      case BIND_RECEIVER:
      case BIND_TRANSMITTER:
        smsc.Send(c, Pdu(id | 0x80000000u, 0, seq, QByteArray("sim\0", 4)));
        break;
      case ENQUIRE_LINK:
        smsc.Send(c, Pdu(ENQUIRE_LINK_RESP, 0, seq));
        break;
      case SUBMIT_SM:
        if (slow_submits) {
          QTimer::singleShot(slow_submits, c.socket, [this, &c, seq] {
            smsc.Send(c, Pdu(SUBMIT_SM_RESP, 0, seq, QByteArray("1\0", 2)));
          });
        } else {
          smsc.Send(c, Pdu(SUBMIT_SM_RESP, 0, seq, QByteArray("1\0", 2)));
        }
        ++submits;
        break;
      case DELIVER_SM_RESP:
        ++answered[seq];
        break;
      case DATA_SM:
        ++data_sm;  // never answered
        break;
      default:
        break;
    }
  }

  void Connect() {
    client->Connect();
    ASSERT_TRUE(BoundAgain(1));
  }
  // Both links have bound `n` times over.
  bool BoundAgain(int n) {
    return WaitUntil([&] { return rcx_binds >= n && tcx_binds >= n; }, 20000);
  }
  FakeSmsc::Connection& Rcx() { return *smsc.ByBind(BIND_RECEIVER); }
  FakeSmsc::Connection& Tcx() { return *smsc.ByBind(BIND_TRANSMITTER); }
  // Sends deliver_sm numbered from `first` and waits for every answer.
  bool DeliverAndWait(uint32_t first, int count, int chunk = 0) {
    QByteArray all;
    for (int i = 0; i < count; ++i)
      all += Pdu(DELIVER_SM, 0, first + i,
                 test::Deliver(0, "m" + QByteArray::number(i)).b);
    if (chunk == 0) {
      smsc.Send(Rcx(), all);
    } else {
      for (qsizetype at = 0; at < all.size(); at += chunk) {
        smsc.Send(Rcx(), all.mid(at, chunk));
        QCoreApplication::processEvents();
      }
    }
    return WaitUntil(
        [&] {
          for (int i = 0; i < count; ++i)
            if (answered[first + i] == 0) return false;
          return true;
        },
        60000);
  }

  FakeSmsc smsc;
  std::unique_ptr<TSmppClient> client;
  int rcx_binds = 0, tcx_binds = 0, submits = 0, data_sm = 0;
  int slow_submits = 0;              // ms before each submit_sm_resp
  std::map<uint32_t, int> answered;  // sequence -> answers
  std::function<void()> on_tcx;
};

TEST_F(FaultTest, RefusesConnectionsForAWhileThenAccepts) {
  smsc.Refuse();
  client->Connect();
  test::Pump(150);  // 15 s on the component's clock
  EXPECT_EQ(rcx_binds, 0);
  ASSERT_TRUE(smsc.Listen(smsc.Port()));
  EXPECT_TRUE(BoundAgain(1));
}

TEST_F(FaultTest, ClosesABoundLink) {
  Connect();
  smsc.Close(Rcx());
  smsc.Close(Tcx());
  EXPECT_TRUE(BoundAgain(2));
}

TEST_F(FaultTest, SendsUnbind) {
  Connect();
  smsc.Send(Rcx(), Pdu(UNBIND, 0, 77));
  smsc.Send(Tcx(), Pdu(UNBIND, 0, 78));
  EXPECT_TRUE(BoundAgain(2));
}

TEST_F(FaultTest, SendsLengthsThatCannotBeTrusted) {
  Connect();
  int round = 1;
  for (const char* header : {"00000005 00000005 00000000 00000001",
                             "00A00000 00000005 00000000 00000001"}) {
    SCOPED_TRACE(header);
    smsc.Send(Rcx(), Hex(header));
    smsc.Send(Tcx(), Hex(header) + QByteArray(4096, 'z'));
    ASSERT_TRUE(BoundAgain(++round));
  }
  EXPECT_TRUE(DeliverAndWait(1000, 3));
}

TEST_F(FaultTest, SendsRandomBytes) {
  Connect();
  QRandomGenerator random(7);
  QByteArray junk(3000, '\0');
  for (auto& b : junk) b = static_cast<char>(random.bounded(256));
  junk[0] = 0x7F;  // a length no PDU has
  smsc.Send(Rcx(), junk);
  smsc.Send(Tcx(), junk);
  ASSERT_TRUE(BoundAgain(2));
  EXPECT_TRUE(DeliverAndWait(2000, 3));
}

TEST_F(FaultTest, SplitsEveryPduIntoSingleBytes) {
  Connect();
  EXPECT_TRUE(DeliverAndWait(3000, 5, /*chunk=*/1));
}

TEST_F(FaultTest, CoalescesFiftyDeliveriesIntoOneWrite) {
  Connect();
  EXPECT_TRUE(DeliverAndWait(4000, 50));
}

TEST_F(FaultTest, AnswersSlowlyDuringALoadTest) {
  platform::SetTimeScale(0.1);  // keep-alive probes every ~2 s of silence
  slow_submits = 1000;
  Connect();
  int sent = 0;
  on_tcx = [&] {
    if (client->Tcx().tcxData.rfind("+SUBMIT OK", 0) == 0 && sent < 3) {
      client->Send("1234", "6200000002222", "", "load");
      ++sent;
    }
  };
  client->Send("1234", "6200000002222", "", "load");
  ASSERT_TRUE(WaitUntil([&] { return sent == 3; }, 15000));
  EXPECT_EQ(tcx_binds, 1);  // no link was given up on
  EXPECT_EQ(smsc.CountByBind(BIND_TRANSMITTER), 1);
}

TEST_F(FaultTest, NeverAnswersADataSm) {
  Connect();
  QTemporaryDir dir;
  QImage image(96, 24, QImage::Format_RGB32);  // three parts
  image.fill(Qt::black);
  const QString path = dir.filePath("logo.png");
  ASSERT_TRUE(image.save(path));
  ASSERT_TRUE(client->SendNokiaLogo("1234", "555", path.toStdString()));
  std::vector<std::string> lines;
  on_tcx = [&] { lines.push_back(client->Tcx().tcxData); };
  ASSERT_TRUE(WaitUntil([&] { return data_sm == 1; }));
  test::Pump(150);  // 15 s: keep-alive probes come and are answered meanwhile
  EXPECT_EQ(data_sm, 1);
  EXPECT_EQ(client->OutQueue().Waiting(), 2);  // the rest waits its turn
  // Past its deadline the part is reported and the next one goes.
  ASSERT_TRUE(WaitUntil([&] { return data_sm == 2; }));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "-TIMEOUT DATA_SM 3"),
            lines.end());
  EXPECT_EQ(rcx_binds, 1);
  EXPECT_EQ(tcx_binds, 1);
  EXPECT_TRUE(client->Tcx().ClientSocket().Active());
}

// 100 000 mobile-originated messages in bursts: each answered exactly once,
// with its own sequence number, and memory does not grow with them.
TEST_F(FaultTest, SoakOfMobileOriginatedMessages) {
  smsc.keep_history = false;
  Connect();
  constexpr int kBursts = 100, kBurst = 1000;
  long rss_after_warmup = 0;
  for (int b = 0; b < kBursts; ++b) {
    ASSERT_TRUE(DeliverAndWait(1 + b * kBurst, kBurst)) << "burst " << b;
    if (b == 9) rss_after_warmup = ResidentKb();
  }
  ASSERT_EQ(answered.size(), std::size_t{kBursts * kBurst});
  for (const auto& [seq, times] : answered) ASSERT_EQ(times, 1) << seq;
#ifndef SMPP_ASAN
  // Flat: 90 000 more messages may grow the process only by the test's own
  // bookkeeping (the map of answers, about 5 MB), not per message in the
  // component. Sanitizer builds keep freed memory in quarantine, so only
  // the plain build measures.
  EXPECT_LT(ResidentKb() - rss_after_warmup, 12 * 1024);
#else
  (void)rss_after_warmup;
#endif
  EXPECT_EQ(rcx_binds, 1);
}

}  // namespace
}  // namespace smpp
