// What the session makes of an SMSC that refuses, nacks, drops or goes
// silent, and of a host that disconnects at awkward moments: one table, each
// row a scripted SMSC, an action and the lines and outcomes it must give.
// The table runs over plain TCP and again over TLS.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_smsc.h"
#include "smppclient/platform/platform.h"
#include "smppclient/smppclient.h"
#include "test_pki.h"
#include "wait.h"

namespace smpp {
namespace {

using test::FakeSmsc;
using test::Pdu;
using test::WaitUntil;

// One set of certificates for every case of this run.
const test::TestPki& Pki() {
  // Built on first use and kept for the whole run, so every row and both transport instantiations
  // share one CA and server certificate pair.
  static const test::TestPki pki;
  return pki;
}

// How the scripted SMSC answers. The defaults give a well-behaved SMSC, and a row changes only the
// fields it needs. close_after_refusal matters only when bind_status is nonzero.
struct Script {
  uint32_t bind_status = 0;  // answer to binds
  bool close_after_refusal = false;
  uint32_t submit_status = 0;  // answer to submits
  bool nack_submits = false;
  bool answer_enquire_link = true;
};

// A scripted SMSC and a component bound to talk to it.
struct Env {
  // Construction only stores the script and transport; nothing listens or connects until Start.
  Env(Script s, bool tls) : script(s), tls(tls) {}
  // Drops the component first, then restores the real clock, so the next row starts at scale 1.0
  // until its own Start.
  ~Env() {
    client.reset();
    platform::SetTimeScale(1.0);
  }
  // The ASSERTs here leave only Start, which is why the caller wraps it in ASSERT_NO_FATAL_FAILURE
  // to stop the row.
  void Start() {
    // A 5000 ms retry takes 50 ms; a 10 s enquire_link deadline 100 ms.
    platform::SetTimeScale(0.01);
    // Over TLS the fake SMSC serves the server pair, and the client is pointed at the CA file.
    // That file is also set for plain TCP, where it plays no part.
    if (tls) {
      ASSERT_TRUE(Pki().ok());
      ASSERT_TRUE(
          smsc.UseTls(Pki().Path("server.pem"), Pki().Path("server.key")));
    }
    ASSERT_TRUE(smsc.Listen());
    // Captures this, so an Env must stay where it is once started.
    smsc.OnPdu = [this](FakeSmsc::Connection& c, const QByteArray& pdu) {
      Answer(c, pdu);
    };
    client = std::make_unique<TSmppClient>();
    client->ClientInfo().Host = "127.0.0.1";
    client->ClientInfo().Port = smsc.Port();
    client->Transport().Tls = tls;
    client->Transport().CaFile = Pki().Pem("ca");
    client->Rcx().rcxTimerInterval = client->Tcx().tcxTimerInterval = 5;
    // The R: and T: prefixes keep one history for both links while still telling which link
    // reported each line.
    client->RcxOnData = [this](TSmppClient*) {
      lines.push_back("R:" + client->Rcx().rcxData);
    };
    client->TcxOnData = [this](TSmppClient*) {
      lines.push_back("T:" + client->Tcx().tcxData);
    };
    client->OnSubmitResult = [this](TSmppClient*, const TSubmitResult& r) {
      results.push_back(r);
    };
  }
  // Reads script on every PDU, so a row can change its answers midway, as the first row does to
  // let a later retry bind.
  void Answer(FakeSmsc::Connection& c, const QByteArray& pdu) {
    const uint32_t id = test::CommandId(pdu), seq = test::Sequence(pdu);
    switch (id) {
      case BIND_RECEIVER:
      case BIND_TRANSMITTER:
        // A refusal carries only its status and no body; an accepted bind carries the system_id
        // "sim".
        smsc.Send(c, script.bind_status == 0
                         ? Pdu(ResponseOf(id), 0, seq, QByteArray("sim\0", 4))
                         : Pdu(ResponseOf(id), script.bind_status, seq));
        // The refusal is sent before the close, so the client sees the status first.
        if (script.bind_status != 0 && script.close_after_refusal)
          smsc.Close(c);
        break;
      case ENQUIRE_LINK:
        // With answering off, probes go unanswered and the client's enquire_link deadline decides
        // the link's fate.
        if (script.answer_enquire_link)
          smsc.Send(c, Pdu(ENQUIRE_LINK_RESP, 0, seq));
        break;
      case SUBMIT_SM:
        // nack_submits wins over submit_status when both are set.
        if (script.nack_submits)
          smsc.Send(c, Pdu(GENERIC_NACK, ESME_RINVCMDID, seq));
        else if (script.submit_status != 0)
          smsc.Send(c, Pdu(SUBMIT_SM_RESP, script.submit_status, seq));
        else
          smsc.Send(c, Pdu(SUBMIT_SM_RESP, 0, seq, QByteArray("m1\0", 3)));
        break;
      // Answering unbind lets a graceful disconnect finish on the reply rather than on its
      // timeout.
      case UNBIND:
        smsc.Send(c, Pdu(UNBIND_RESP, 0, seq));
        break;
      // Everything else, deliver_sm_resp included, is read and ignored.
      default:
        break;
    }
  }

  // Both links must report Bound at once; one bound link is not enough.
  bool Bound() {
    return WaitUntil([&] {
      return client->RcxState() == TLinkState::Bound &&
             client->TcxState() == TLinkState::Bound;
    });
  }
  // Scans the whole history, so a line reported before the call still counts, and the order of
  // lines is not checked.
  bool Saw(const std::string& line) {
    return WaitUntil([&] {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }
  // Dereferences without a check: call these only after that kind of bind has reached the SMSC.
  FakeSmsc::Connection& Rcx() { return *smsc.ByBind(BIND_RECEIVER); }
  FakeSmsc::Connection& Tcx() { return *smsc.ByBind(BIND_TRANSMITTER); }

  FakeSmsc smsc;
  Script script;
  bool tls = false;
  std::unique_ptr<TSmppClient> client;
  std::vector<std::string> lines;
  std::vector<TSubmitResult> results;
};

// The parameter is true for TLS and false for plain TCP.
class SessionFaultTest : public testing::TestWithParam<bool> {};

TEST_P(SessionFaultTest, Matrix) {
  struct Row {
    const char* name;
    Script script;
    // ASSERTs inside run leave only the lambda; ASSERT_NO_FATAL_FAILURE at the loop then ends the
    // whole test.
    std::function<void(Env&)> run;  // asserts as it goes
  };
  const Row rows[] = {
      {"bind refused, the SMSC keeps the link",
       {.bind_status = ESME_RINVPASWD},
       [](Env& t) {
         // The SMSC keeps the link open after refusing, so the client must close it itself and
         // back off, from 5 to 10 seconds.
         t.client->Connect();
         ASSERT_TRUE(t.Saw("T:bind Tcx failed : ESME_RINVPASWD (0x0000000E)"));
         // We close it ourselves and back off.
         ASSERT_TRUE(t.Saw("T:Tcx try Connect in 5 sec"));
         ASSERT_TRUE(t.Saw("T:Tcx try Connect in 10 sec"));
         // Sending is refused while no transmitter is bound.
         EXPECT_FALSE(t.client->Send("1", "2", "", "x"));
         // The next retry is then accepted.
         t.script.bind_status = 0;
         ASSERT_TRUE(t.Bound());
       }},
      {"bind refused and the SMSC closes",
       {.bind_status = ESME_RBINDFAIL, .close_after_refusal = true},
       [](Env& t) {
         t.client->Connect();
         ASSERT_TRUE(t.Saw("R:bind Rcx failed : ESME_RBINDFAIL (0x0000000D)"));
         // Waiting for the second back-off gives time for any link-lost line, yet none with that
         // reason may appear: the refusal, not the peer's close, ends the link.
         ASSERT_TRUE(t.Saw("R:Rcx try Connect in 10 sec"));
         EXPECT_EQ(std::count(t.lines.begin(), t.lines.end(),
                              "R:Rcx link lost : bind refused"),
                   0);
       }},
      {"submit refused",
       {.submit_status = ESME_RTHROTTLED},
       [](Env& t) {
         t.client->Connect();
         ASSERT_TRUE(t.Bound());
         // SendNumbered yields the sequence number, which must appear in both the reported line
         // and the submit result.
         const auto seq = t.client->SendNumbered("1", "2", "", "x");
         ASSERT_TRUE(seq);
         ASSERT_TRUE(t.Saw("T:-SUBMIT_SM ERROR " + std::to_string(*seq) +
                           " : ESME_RTHROTTLED (0x00000058)"));
         ASSERT_EQ(t.results.size(), 1u);
         EXPECT_EQ(t.results[0].sequence_number, *seq);
         EXPECT_EQ(t.results[0].outcome, TSubmitOutcome::Refused);
         EXPECT_EQ(t.results[0].command_status, ESME_RTHROTTLED);
       }},
      {"generic_nack to a submit",
       {.nack_submits = true},
       [](Env& t) {
         t.client->Connect();
         ASSERT_TRUE(t.Bound());
         const auto seq = t.client->SendNumbered("1", "2", "", "x");
         ASSERT_TRUE(seq);
         // A generic_nack is reported with its own status and the submit's sequence, and the
         // result is Nacked rather than Refused.
         ASSERT_TRUE(t.Saw("T:-GENERIC_NACK " + std::to_string(*seq) +
                           " : ESME_RINVCMDID (0x00000003)"));
         ASSERT_EQ(t.results.size(), 1u);
         EXPECT_EQ(t.results[0].outcome, TSubmitOutcome::Nacked);
       }},
      {"a link dropped in the middle of a PDU",
       {},
       [](Env& t) {
         t.client->Connect();
         ASSERT_TRUE(t.Bound());
         const QByteArray pdu =
             Pdu(DELIVER_SM, 0, 9, test::Deliver(0, "half").b);
         // Half a PDU and then a close: the partial bytes must be dropped, and a second receiver
         // connection, counted at the SMSC, proves the reconnect.
         t.smsc.Send(t.Rcx(), pdu.left(pdu.size() / 2));
         t.smsc.Close(t.Rcx());
         ASSERT_TRUE(t.Saw("R:Rcx link lost : peer closed"));
         ASSERT_TRUE(t.Saw("R:Rcx try Connect in 5 sec"));
         ASSERT_TRUE(
             WaitUntil([&] { return t.smsc.CountByBind(BIND_RECEIVER) == 2; }));
         ASSERT_TRUE(t.Bound());
       }},
      {"the SMSC stops answering enquire_link",
       {.answer_enquire_link = false},
       [](Env& t) {
         t.client->Connect();
         ASSERT_TRUE(t.Bound());
         // Silence on the transmitter yields both a timeout line for the probe and a link-lost
         // line, and then a second transmitter bind.
         ASSERT_TRUE(t.Saw("T:Tcx link lost : no answer to enquire_link"));
         EXPECT_TRUE(std::any_of(t.lines.begin(), t.lines.end(), [](auto& l) {
           return l.starts_with("T:-TIMEOUT ENQUIRE_LINK ");
         }));
         ASSERT_TRUE(WaitUntil(
             [&] { return t.smsc.CountByBind(BIND_TRANSMITTER) >= 2; }));
       }},
      {"a command_length that cannot be trusted",
       {},
       [](Env& t) {
         t.client->Connect();
         ASSERT_TRUE(t.Bound());
         // command_length 0x00A00000 is 10485760, the number the report must name.
         t.smsc.Send(t.Rcx(), test::Hex("00A00000 00000005 00000000 00000001"));
         ASSERT_TRUE(t.Saw("R:Rcx link lost : bad command_length 10485760"));
         ASSERT_TRUE(
             WaitUntil([&] { return t.smsc.CountByBind(BIND_RECEIVER) == 2; }));
         ASSERT_TRUE(t.Bound());
       }},
      {"PDUs that come a byte at a time",
       {},
       [](Env& t) {
         t.client->Connect();
         ASSERT_TRUE(t.Bound());
         const QByteArray two =
             Pdu(DELIVER_SM, 0, 21, test::Deliver(4, "id:7 stat:DELIVRD").b) +
             Pdu(ENQUIRE_LINK, 0, 22);
         // Pump(1) after each byte lets every byte arrive in its own read.
         for (const char byte : two) {
           t.smsc.Send(t.Rcx(), QByteArray(1, byte));
           test::Pump(1);
         }
         // The receiver link has sent its bind, then deliver_sm_resp, then enquire_link_resp with
         // sequence 22, so at least three PDUs, the last answering 22.
         ASSERT_TRUE(WaitUntil([&] {
           const auto pdus = t.Rcx().Pdus();
           return pdus.size() >= 3 &&
                  test::CommandId(pdus.back()) == ENQUIRE_LINK_RESP &&
                  test::Sequence(pdus.back()) == 22;
         }));
         const auto pdus = t.Rcx().Pdus();
         EXPECT_EQ(test::CommandId(pdus[pdus.size() - 2]), DELIVER_SM_RESP);
         EXPECT_EQ(t.client->RcxState(), TLinkState::Bound);
       }},
      {"a response that matches nothing",
       {},
       [](Env& t) {
         t.client->Connect();
         ASSERT_TRUE(t.Bound());
         // Sequence 999 matches no submit the client made.
         t.smsc.Send(t.Tcx(), Pdu(SUBMIT_SM_RESP, 0, 999, "x\0"));
         ASSERT_TRUE(t.Saw("T:-UNEXPECTED SUBMIT_SM_RESP 999"));
         // An unmatched response is reported as a line only and produces no submit result.
         EXPECT_TRUE(t.results.empty());
       }},
      {"unbind_resp on the receiver link",
       {},
       [](Env& t) {
         t.client->Connect();
         ASSERT_TRUE(t.Bound());
         // unbind_resp with no unbind pending ends the receiver link, which then reconnects.
         t.smsc.Send(t.Rcx(), Pdu(UNBIND_RESP, 0, 5));
         ASSERT_TRUE(t.Saw("R:Rcx link lost : unbind_resp"));
         ASSERT_TRUE(
             WaitUntil([&] { return t.smsc.CountByBind(BIND_RECEIVER) == 2; }));
       }},
      {"a submit outstanding when the link drops",
       {.answer_enquire_link = true},
       [](Env& t) {
         t.client->Connect();
         ASSERT_TRUE(t.Bound());
         // From here the SMSC answers nothing, enquire_link included.
         t.smsc.OnPdu = nullptr;  // the submit goes unanswered
         const auto seq = t.client->SendNumbered("1", "2", "", "x");
         ASSERT_TRUE(seq);
         // Two PDUs on the transmitter are its bind and the unanswered submit.
         ASSERT_TRUE(WaitUntil([&] { return t.Tcx().Pdus().size() == 2; }));
         t.smsc.Close(t.Tcx());
         // Losing the link with the submit outstanding must give a LinkLost result for that
         // sequence.
         ASSERT_TRUE(WaitUntil([&] { return !t.results.empty(); }));
         EXPECT_EQ(t.results[0].sequence_number, *seq);
         EXPECT_EQ(t.results[0].outcome, TSubmitOutcome::LinkLost);
       }},
      {"Disconnect while retrying",
       {},
       [](Env& t) {
         // Disconnect comes while a 5-second retry is pending. Listening again and pumping 30
         // seconds shows whether that retry was cancelled: no connection may arrive.
         t.smsc.Refuse();
         t.client->Connect();
         ASSERT_TRUE(t.Saw("T:Tcx try Connect in 5 sec"));
         t.client->Disconnect();
         ASSERT_TRUE(t.smsc.Listen(t.smsc.Port()));
         test::Pump(300);  // 30 s on the component's clock
         EXPECT_EQ(t.smsc.Count(), 0);
         EXPECT_EQ(t.client->TcxState(), TLinkState::Closed);
       }},
      {"Disconnect while connecting",
       {},
       [](Env& t) {
         t.client->Connect();
         // Connect returns before the connection completes, leaving the link in Connecting.
         EXPECT_EQ(t.client->RcxState(), TLinkState::Connecting);
         t.client->Disconnect();
         test::Pump(300);
         EXPECT_EQ(t.smsc.CountByBind(BIND_RECEIVER), 0);
         EXPECT_EQ(t.smsc.CountByBind(BIND_TRANSMITTER), 0);
         EXPECT_EQ(t.client->RcxState(), TLinkState::Closed);
       }},
      {"ports outside 1..65535",
       {},
       [](Env& t) {
         // Neither port is refused on the spot; each link instead schedules a retry. lines is
         // cleared so Saw only finds this port's reports.
         for (int port : {0, 70000}) {
           t.lines.clear();
           t.client->ClientInfo().Port = port;
           t.client->Connect();
           ASSERT_TRUE(t.Saw("R:Rcx try Connect in 5 sec"));
           ASSERT_TRUE(t.Saw("T:Tcx try Connect in 5 sec"));
           t.client->Disconnect();
         }
       }},
      {"a host handler that throws",
       {},
       [](Env& t) {
         // Static so the captureless hook can count; reset because the value outlives the row and
         // carries over into the second transport run.
         static int reported = 0;
         reported = 0;
         // SetExceptionHook returns the former hook, which is put back once both throws are
         // counted.
         const auto old = platform::SetExceptionHook(
             [](const std::exception&) { ++reported; });
         t.client->OnSubmitResult = [](TSmppClient*, const TSubmitResult&) {
           throw std::runtime_error("host bug");
         };
         t.client->Connect();
         ASSERT_TRUE(t.Bound());
         ASSERT_TRUE(t.client->Send("1", "2", "", "a"));
         ASSERT_TRUE(t.client->Send("1", "2", "", "b"));
         // Each of the two results throws, and both must reach the hook rather than escape the
         // event loop.
         ASSERT_TRUE(WaitUntil([&] { return reported == 2; }));
         platform::SetExceptionHook(old);
         EXPECT_EQ(t.client->TcxState(), TLinkState::Bound);
       }},
  };
  // Rows run in order within one test, each in a fresh Env and under a trace naming the row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Env env(row.script, GetParam());
    ASSERT_NO_FATAL_FAILURE(env.Start());
    ASSERT_NO_FATAL_FAILURE(row.run(env));
  }
}

// A graceful Disconnect reads each unbind_resp and returns long before its
// 2000 ms allowance. Disconnect does not run the event loop, so the SMSC
// must be another process: the bundled simulator.
TEST_P(SessionFaultTest, DisconnectWaitsForTheAnswersNotTheClock) {
  const bool tls = GetParam();
  ASSERT_TRUE(Pki().ok());
  // Port 0 lets the simulator pick a free port, which its first output line announces.
  QStringList args{"--port", "0", "--quiet", "--receipt-delay", "0"};
  if (tls)
    args << "--tls-cert" << Pki().Path("server.pem") << "--tls-key"
         << Pki().Path("server.key");
  QProcess sim;
  sim.start(SMSCSIM_EXE, args);
  ASSERT_TRUE(sim.waitForStarted(5000));
  ASSERT_TRUE(WaitUntil([&] { return sim.canReadLine(); }, 10000));
  const QString first = QString::fromLatin1(sim.readLine()).trimmed();
  ASSERT_TRUE(first.startsWith("listening on 127.0.0.1:"))
      << first.toStdString();
  const int port = first.section(':', -1).section(' ', 0, 0).toInt();

  TSmppClient client;
  client.ClientInfo().Host = "127.0.0.1";
  client.ClientInfo().Port = port;
  client.ClientInfo().UserID = "u";
  client.Transport().Tls = tls;
  client.Transport().CaFile = Pki().Pem("ca");
  std::vector<TLinkStateEvent> states;
  int reports = 0;
  client.RcxOnData = client.TcxOnData = [&](TSmppClient*) { ++reports; };
  client.Connect();
  ASSERT_TRUE(WaitUntil([&] {
    return client.RcxState() == TLinkState::Bound &&
           client.TcxState() == TLinkState::Bound;
  }));
  // Attached only once both links are bound, so states holds just the transitions Disconnect
  // causes.
  client.OnLinkState = [&](TSmppClient*, const TLinkStateEvent& e) {
    states.push_back(e);
  };
  // Reset so that only lines reported during Disconnect are counted.
  reports = 0;
  QElapsedTimer clock;
  clock.start();
  client.Disconnect();
  EXPECT_LT(clock.elapsed(), 1000);  // generous: the answers come at once
  EXPECT_EQ(client.RcxState(), TLinkState::Closed);
  EXPECT_EQ(client.TcxState(), TLinkState::Closed);
  // Both links go through Unbinding and then reach Closed, the last event naming "disconnect" as
  // its reason.
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[0].state, TLinkState::Unbinding);
  EXPECT_EQ(states[1].state, TLinkState::Unbinding);
  EXPECT_EQ(states[3].state, TLinkState::Closed);
  EXPECT_EQ(states[3].reason, "disconnect");
  EXPECT_EQ(reports, 0);  // Disconnect reports no line
  sim.terminate();
  sim.waitForFinished(5000);
}

// Names the instantiations Tls and PlainTcp from the boolean parameter.
INSTANTIATE_TEST_SUITE_P(Transport, SessionFaultTest, testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "Tls" : "PlainTcp";
                         });

}  // namespace
}  // namespace smpp
