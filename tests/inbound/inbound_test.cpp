// Inbound traffic through the component, against a fake SMSC over loopback
// TCP: answers, report lines, framing of the byte stream.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <cstdio>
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
using test::Pdu;
using test::WaitUntil;

using test::Body;
using test::Deliver;

const QByteArray kReceipt =
    "id:AB12cd sub:001 dlvrd:001 submit date:2612162000 "
    "done date:2612162001 stat:DELIVRD err:000 text:hello";

// One captured event: the receiver or transmitter text line, the hex dump as they stood inside the
// handler, and the length ReadBinData gave for the raw copy.
struct Seen {
  std::string data, bin;
  int32_t raw_length = 0;
};

class InboundTest : public ::testing::Test {
 protected:
  // Connects both links to the fake SMSC and waits until it has a connection for each bind and
  // both client sockets are active. No bind response is sent here, so tests that need a bound link
  // send BIND_TRANSMITTER_RESP themselves.
  void SetUp() override {
    platform::SetTimeScale(1000);  // timers only run when a test ticks them
    ASSERT_TRUE(smsc.Listen());
    client = std::make_unique<TSmppClient>();
    client->ClientInfo().Host = "127.0.0.1";
    client->ClientInfo().Port = smsc.Port();
    // Copies the text and dump while the handler runs, since ExpectSettled shows they are empty
    // after the read. With mark_events set it writes "!" back on the socket, so the SMSC's byte
    // stream shows where each event fell among the client's answers.
    client->RcxOnData = [this](TSmppClient*) {
      int32_t len = 0;
      std::vector<uint8_t> raw(70000);
      client->Rcx().ReadBinData(len, raw.data(), 69999);
      rcx.push_back({client->Rcx().rcxData, client->Rcx().rcxBinData, len});
      if (mark_events) client->Rcx().ClientSocket().SendBuf("!", 1);
    };
    // The transmitter's twin of the handler above, without the marker byte.
    client->TcxOnData = [this](TSmppClient*) {
      int32_t len = 0;
      std::vector<uint8_t> raw(70000);
      client->Tcx().ReadBinData(len, raw.data(), 69999);
      tcx.push_back({client->Tcx().tcxData, client->Tcx().tcxBinData, len});
    };
    client->Connect();
    ASSERT_TRUE(WaitUntil([&] {
      return smsc.ByBind(BIND_RECEIVER) && smsc.ByBind(BIND_TRANSMITTER) &&
             client->Rcx().ClientSocket().Active() &&
             client->Tcx().ClientSocket().Active();
    }));
    // Kept for the test's lifetime; tests that reconnect look the receiver up again with ByBind
    // instead.
    r = smsc.ByBind(BIND_RECEIVER);
    t = smsc.ByBind(BIND_TRANSMITTER);
    // Connecting may already have raised events, and each test counts from zero.
    rcx.clear();
    tcx.clear();
    // Start each test from a read's clean slate, not the connect texts.
    client->Rcx().rcxData.clear();
    client->Tcx().tcxData.clear();
  }
  // Destroys the client before the time scale goes back to 1.0, so the next test starts unscaled.
  void TearDown() override {
    client.reset();
    platform::SetTimeScale(1.0);
  }

  // After every read both texts of the link are empty, its idle count is 0
  // and its keep-alive runs.
  void ExpectSettled() {
    EXPECT_TRUE(client->Rcx().rcxData.empty());
    EXPECT_TRUE(client->Rcx().rcxBinData.empty());
    EXPECT_TRUE(client->Tcx().tcxData.empty());
    EXPECT_TRUE(client->Tcx().tcxBinData.empty());
    EXPECT_EQ(client->Rcx().rcxIdle, 0);
    EXPECT_TRUE(client->RcxKeepAliveTimer().Running());
    EXPECT_TRUE(client->TcxKeepAliveTimer().Running());
  }
  // Uses >= so that an extra event does not make the wait run out.
  bool RcxEvents(std::size_t n) {
    return WaitUntil([&] { return rcx.size() >= n; });
  }
  // Every PDU the client wrote on the connection except the first, its bind, so index 0 is the
  // first answer. SetUp waited for the binds, so the first PDU exists.
  std::vector<QByteArray> Answers(FakeSmsc::Connection* c) {
    auto pdus = c->Pdus();
    pdus.erase(pdus.begin());  // the bind
    return pdus;
  }

  FakeSmsc smsc;
  std::unique_ptr<TSmppClient> client;
  FakeSmsc::Connection* r = nullptr;
  FakeSmsc::Connection* t = nullptr;
  std::vector<Seen> rcx, tcx;
  bool mark_events = false;
};

TEST_F(InboundTest, BindResponsesReportTheirOutcome) {
  // A refused bind says why and closes the link, which retries later; an
  // accepted one reads as it always has.
  smsc.Send(*r, Pdu(BIND_RECEIVER_RESP, 0x0E, 1));
  // "smsc\0" is the NUL-ended system id of an accepted bind response.
  smsc.Send(*t, Pdu(BIND_TRANSMITTER_RESP, 0, 2, QByteArray("smsc\0", 5)));
  // Two receiver events: the refusal line and the retry notice that follows it.
  ASSERT_TRUE(RcxEvents(2));
  ASSERT_TRUE(WaitUntil([&] { return tcx.size() == 1; }));
  EXPECT_EQ(rcx[0].data, "bind Rcx failed : ESME_RINVPASWD (0x0000000E)");
  // The dump spells the whole 16-octet response, two upper-case digits and a blank per octet, so
  // 48 characters.
  EXPECT_EQ(rcx[0].bin, "00 00 00 10 80 00 00 01 00 00 00 0E 00 00 00 01 ");
  EXPECT_EQ(rcx[1].data, "Rcx try Connect in 5 sec");
  EXPECT_EQ(tcx[0].data, "bind Tcx OK");
  EXPECT_EQ(client->TcxState(), TLinkState::Bound);
  EXPECT_EQ(client->RcxState(), TLinkState::Closed);
  ASSERT_TRUE(WaitUntil([&] { return r->closed; }));
  EXPECT_TRUE(client->RcxRetryTimer().Running());
}

TEST_F(InboundTest, DeliverSmIsAnsweredBeforeTheEventAndReported) {
  // Makes the handler write "!" after the event, so the last octet received (0x21) proves the
  // answer went out first.
  mark_events = true;
  smsc.Send(*r, Pdu(DELIVER_SM, 0, 7, Deliver(0, "Hello there").b));
  ASSERT_TRUE(RcxEvents(1));
  const qsizetype bind = r->Pdus().front().size();
  // The answer is the 16-octet header plus one NUL message_id (length 0x11 = 17), then the single
  // marker octet.
  ASSERT_TRUE(WaitUntil([&] { return r->received.size() == bind + 17 + 1; }));
  EXPECT_EQ(r->received.mid(bind).toHex(' '),
            Hex("00000011 80000005 00000000 00000007 00 21").toHex(' '));
  const QString line = QString::fromStdString(rcx[0].data);
  // The first field may be anything without '/', ':' or a blank; the rest are the two addresses
  // Deliver puts in and the text.
  EXPECT_TRUE(QRegularExpression("^\\+DELIVER [^/: ]+:123:456:Hello there\\n$")
                  .match(line)
                  .hasMatch())
      << rcx[0].data;
  ExpectSettled();
}

TEST_F(InboundTest, ReceiptsInBothLayoutsGiveTheSameLine) {
  // Receipt text in the short message, with the receipted id in TLV 0x001E and 0x0427 set to 2.
  Body usual = Deliver(4, kReceipt);
  usual.tlv(0x001E, QByteArray("AB12cd\0", 7)).tlv(0x0427, "\x02");
  // Same receipt with an empty short message and the text carried in TLV 0x0424.
  Body payload = Deliver(4, "");
  payload.tlv(0x001E, QByteArray("AB12cd\0", 7))
      .tlv(0x0427, "\x02")
      .tlv(0x0424, kReceipt);
  smsc.Send(*r, Pdu(DELIVER_SM, 0, 8, usual.b));
  ASSERT_TRUE(RcxEvents(1));
  smsc.Send(*r, Pdu(DELIVER_SM, 0, 9, payload.b));
  ASSERT_TRUE(RcxEvents(2));
  EXPECT_EQ(rcx[0].data, "+QUERY_RES AB12cd:2:000\n");
  EXPECT_EQ(rcx[1].data, rcx[0].data);
  ASSERT_TRUE(WaitUntil([&] { return Answers(r).size() == 2; }));
  // The second answer echoes the second deliver_sm's sequence number, 9.
  EXPECT_EQ(test::Sequence(Answers(r)[1]), 9u);
}

TEST_F(InboundTest, TwoPdusInOneWriteGetTwoAnswersAndTwoEvents) {
  // Both PDUs arrive in one TCP write, so the client has to split its read buffer by each PDU's
  // length field.
  smsc.Send(*r, Pdu(DELIVER_SM, 0, 21, Deliver(0, "one").b) +
                    Pdu(DELIVER_SM, 0, 22, Deliver(0, "two").b));
  ASSERT_TRUE(RcxEvents(2));
  ASSERT_TRUE(WaitUntil([&] { return Answers(r).size() == 2; }));
  EXPECT_EQ(test::Sequence(Answers(r)[0]), 21u);
  EXPECT_EQ(test::Sequence(Answers(r)[1]), 22u);
  EXPECT_TRUE(rcx[0].data.ends_with(":one\n"));
  EXPECT_TRUE(rcx[1].data.ends_with(":two\n"));
  // raw_length is the second PDU alone, 16 header octets plus its body, not the whole read.
  EXPECT_EQ(rcx[1].raw_length, 16 + Deliver(0, "two").b.size());
}

TEST_F(InboundTest, APduSplitOverTwoWritesIsHandledOnce) {
  const QByteArray pdu = Pdu(DELIVER_SM, 0, 5, Deliver(0, "split").b);
  // The first 20 octets are the header and 4 body octets; nothing may be reported until the rest
  // arrives.
  smsc.Send(*r, pdu.left(20));
  test::Pump(50);
  EXPECT_TRUE(rcx.empty());
  smsc.Send(*r, pdu.mid(20));
  ASSERT_TRUE(RcxEvents(1));
  // Extra pumping shows the joined PDU is not handled a second time.
  test::Pump(50);
  EXPECT_EQ(rcx.size(), 1u);
  EXPECT_EQ(Answers(r).size(), 1u);
  EXPECT_TRUE(rcx[0].data.ends_with(":split\n"));
}

TEST_F(InboundTest, SmscRequestsGetTheirOwnAnswers) {
  // Each row is a request, the link it goes on and the exact answer expected; every answer echoes
  // the request's sequence number (31 is 0x1F, 34 is 0x22).
  struct Row {
    const char* name;
    bool receiver;
    QByteArray request;
    QByteArray answer;
  } rows[] = {
      {"data_sm on the receiver link", true,
       Pdu(DATA_SM, 0, 31, Hex("00 0101 3100 0101 3200 00 00 00")),
       Hex("00000011 80000103 00000000 0000001F 00")},
      {"enquire_link on the receiver link", true, Pdu(ENQUIRE_LINK, 0, 32),
       Hex("00000010 80000015 00000000 00000020")},
      {"enquire_link on the transmitter link", false, Pdu(ENQUIRE_LINK, 0, 33),
       Hex("00000010 80000015 00000000 00000021")},
      {"unknown request", true, Pdu(0x00000003, 0, 34),  // query_sm
       Hex("00000010 80000000 00000003 00000022")},
      {"deliver_sm on the transmitter link", false, Pdu(DELIVER_SM, 0, 35),
       Hex("00000010 80000000 00000003 00000023")},
  };
  // Each request still raises one event on its link, with an empty text line.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto* c = row.receiver ? r : t;
    const std::size_t before = c->Pdus().size();
    const std::size_t events = row.receiver ? rcx.size() : tcx.size();
    smsc.Send(*c, row.request);
    ASSERT_TRUE(WaitUntil([&] { return c->Pdus().size() == before + 1; }));
    EXPECT_EQ(c->Pdus().back().toHex(' '), row.answer.toHex(' '));
    ASSERT_TRUE(WaitUntil([&] {
      return (row.receiver ? rcx.size() : tcx.size()) == events + 1;
    }));
    EXPECT_EQ(row.receiver ? rcx.back().data : tcx.back().data, "");
  }
  // The two binds took 1 and 2; the answers reuse the SMSC's numbers, so the counter stays at 2.
  EXPECT_EQ(client->SequenceCounter(), 2u);  // answers take no number
}

TEST_F(InboundTest, SubmitResponsesKeepTheIdWhole) {
  smsc.Send(*t, Pdu(BIND_TRANSMITTER_RESP, 0, 2, QByteArray("smsc\0", 5)));
  ASSERT_TRUE(WaitUntil([&] { return tcx.size() == 1; }));
  // The numbers follow the binds' 1 and 2.
  ASSERT_EQ(client->SendNumbered("1", "2", "", "a"), 3u);
  ASSERT_EQ(client->SendNumbered("1", "2", "", "b"), 4u);
  // A mixed-case id with a hyphen must come through unchanged.
  smsc.Send(*t, Pdu(SUBMIT_SM_RESP, 0, 3, QByteArray("1A2b-X\0", 7)));
  // Status 0x45 gives an error line naming sequence 4.
  smsc.Send(*t, Pdu(SUBMIT_SM_RESP, 0x45, 4, QByteArray("ff\0", 3)));
  ASSERT_TRUE(WaitUntil([&] { return tcx.size() == 3; }));
  EXPECT_EQ(tcx[1].data, "+SUBMIT OK ID : 1A2b-X");
  EXPECT_EQ(tcx[2].data, "-SUBMIT_SM ERROR 4 : ESME_RSUBMITFAIL (0x00000045)");
  ExpectSettled();
}

TEST_F(InboundTest, QueryMessageSendsQuerySmAndReportsEachKindOfAnswer) {
  std::vector<TQueryResult> got;
  client->OnQueryResult = [&](TSmppClient*, const TQueryResult& q) {
    got.push_back(q);
  };
  // QueryMessage gives an empty result here because the transmitter has no bind response yet.
  EXPECT_FALSE(client->QueryMessage("AB12", "1234"));  // not bound yet
  smsc.Send(*t, Pdu(BIND_TRANSMITTER_RESP, 0, 2, QByteArray("smsc\0", 5)));
  ASSERT_TRUE(WaitUntil([&] { return tcx.size() == 1; }));
  // Refused: an empty id, an id of 65 characters and a source of 21 characters.
  EXPECT_FALSE(client->QueryMessage("", "1234"));
  EXPECT_FALSE(client->QueryMessage(std::string(65, 'a'), "1234"));
  EXPECT_FALSE(client->QueryMessage("AB12", std::string(21, '1')));

  struct Row {
    const char* name;
    uint32_t command_id;  // of the answer
    uint32_t status;
    QByteArray body;
    std::string line;  // after the sequence number's place
    TSubmitOutcome outcome;
  } rows[] = {
      {"answered", QUERY_SM_RESP, 0,
       QByteArray("AB12\0"
                  "261217120000000+\0\x02\x05",
                  24),
       "+QUERY_RES AB12:2:005\n", TSubmitOutcome::Accepted},
      {"refused",
       QUERY_SM_RESP,
       ESME_RQUERYFAIL,
       {},
       "-QUERY_SM ERROR # : ESME_RQUERYFAIL (0x00000067)",
       TSubmitOutcome::Refused},
      {"nacked",
       GENERIC_NACK,
       ESME_RINVCMDID,
       {},
       "-GENERIC_NACK # : ESME_RINVCMDID (0x00000003)",
       TSubmitOutcome::Nacked},
  };
  // For each row, one query_sm goes out, one answer comes in, and both the text line and
  // OnQueryResult must report it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    got.clear();
    const std::size_t before = t->Pdus().size();
    const auto sequence = client->QueryMessage("AB12", "1234");
    ASSERT_TRUE(sequence);
    ASSERT_TRUE(WaitUntil([&] { return t->Pdus().size() == before + 1; }));
    // The query_sm body is the message id, source ton 0 and npi 0, then the source address.
    EXPECT_EQ(t->Pdus().back().toHex(' '),
              Pdu(QUERY_SM, 0, *sequence,
                  Body().cstr("AB12").u8(0).u8(0).cstr("1234").b)
                  .toHex(' '));
    const std::size_t lines = tcx.size();
    smsc.Send(*t, Pdu(row.command_id, row.status, *sequence, row.body));
    ASSERT_TRUE(WaitUntil([&] { return got.size() == 1; }));
    ASSERT_EQ(tcx.size(), lines + 1);
    std::string line = row.line;
    // '#' in the expected line stands for the sequence number QueryMessage returned.
    if (const auto hash = line.find('#'); hash != std::string::npos)
      line.replace(hash, 1, std::to_string(*sequence));
    EXPECT_EQ(tcx.back().data, line);
    EXPECT_EQ(got[0].sequence_number, *sequence);
    EXPECT_EQ(got[0].outcome, row.outcome);
    EXPECT_EQ(got[0].command_status, row.status);
    if (row.outcome == TSubmitOutcome::Accepted) {
      EXPECT_EQ(got[0].message_id, "AB12");
      EXPECT_EQ(got[0].final_date, "261217120000000+");
      EXPECT_EQ(got[0].message_state, 2);
      EXPECT_EQ(got[0].error_code, 5);
    }
  }
  // One still out when the link drops is settled with it.
  got.clear();
  // This query gets no answer; closing the transmitter must settle it as LinkLost.
  const auto sequence = client->QueryMessage("AB12", "1234");
  ASSERT_TRUE(sequence);
  smsc.Close(*t);
  ASSERT_TRUE(WaitUntil([&] { return got.size() == 1; }));
  EXPECT_EQ(got[0].sequence_number, *sequence);
  EXPECT_EQ(got[0].outcome, TSubmitOutcome::LinkLost);
}

TEST_F(InboundTest, HexDumpStopsAt150BytesAndTheRawCopyIsWhole) {
  // A 184-octet body makes the PDU 200 octets, more than the dump's 150-octet cap.
  QByteArray body(200 - 16, 'x');
  smsc.Send(*t, Pdu(0x80000021, 0, 3, body));  // submit_multi_resp
  ASSERT_TRUE(WaitUntil([&] { return tcx.size() == 1; }));
  // 150 octets at three characters each make 450; the last cells are body bytes 'x' (0x78).
  EXPECT_EQ(tcx[0].bin.size(), 450u);
  EXPECT_TRUE(tcx[0].bin.ends_with("78 78 "));
  // The raw copy still holds all 200 octets.
  EXPECT_EQ(tcx[0].raw_length, 200);
}

// What tcxBinData / rcxBinData hold for `pdu`: two digits and a blank per
// octet, the first 150 octets.
std::string HexDumpOf(const QByteArray& pdu) {
  // Reference dump for comparison: %02X gives upper-case digits, and the 4-byte cell fits "XX "
  // plus its NUL.
  std::string dump;
  for (const char c : pdu.left(150)) {
    char cell[4];
    std::snprintf(cell, sizeof cell, "%02X ", static_cast<uint8_t>(c));
    dump += cell;
  }
  return dump;
}

TEST_F(InboundTest, HexDumpSpellsEveryOctetAtEveryLength) {
  // Lengths around the dump's four-octet steps and its 150-octet cap; the
  // bodies run through every octet value.
  uint32_t seq = 10;
  int next_octet = 0;
  for (const int length : {16, 17, 18, 19, 20, 21, 23, 149, 150, 151, 255}) {
    SCOPED_TRACE(length);
    QByteArray body;
    for (int i = 16; i < length; ++i)
      body += static_cast<char>(next_octet++ * 7 % 256);
    const QByteArray pdu = Pdu(0x80000021, 0, seq++, body);
    const std::size_t before = tcx.size();
    smsc.Send(*t, pdu);
    ASSERT_TRUE(WaitUntil([&] { return tcx.size() == before + 1; }));
    EXPECT_EQ(tcx.back().bin, HexDumpOf(pdu));
    EXPECT_EQ(tcx.back().raw_length, length);
  }
  // Checks that enough octets were produced to cover every value.
  EXPECT_GE(next_octet, 256);
  ExpectSettled();
}

TEST_F(InboundTest, AnAcceptedSubmitReadsTheSameWithOrWithoutTypedListeners) {
  smsc.Send(*t, Pdu(BIND_TRANSMITTER_RESP, 0, 2, QByteArray("smsc\0", 5)));
  ASSERT_TRUE(WaitUntil([&] { return tcx.size() == 1; }));
  std::vector<std::string> order;
  // A 100-octet buffer is enough here: each submit_sm_resp is 21 octets (16 + "Id-7\0").
  client->TcxOnData = [&](TSmppClient*) {
    int32_t len = 0;
    std::vector<uint8_t> raw(100);
    client->Tcx().ReadBinData(len, raw.data(), 99);
    tcx.push_back({client->Tcx().tcxData, client->Tcx().tcxBinData, len});
    order.push_back("line");
  };
  // false, true, false shows that removing the listener again gives back the line-only behaviour.
  for (const bool listener : {false, true, false}) {
    SCOPED_TRACE(listener);
    order.clear();
    client->OnSubmitResult = nullptr;
    if (listener)
      client->OnSubmitResult = [&](TSmppClient*, const TSubmitResult& r) {
        order.push_back("result " + r.message_id);
      };
    const auto seq = client->SendNumbered("1", "2", "", "a");
    ASSERT_TRUE(seq);
    const QByteArray answer =
        Pdu(SUBMIT_SM_RESP, 0, *seq, QByteArray("Id-7\0", 5));
    const std::size_t before = tcx.size();
    smsc.Send(*t, answer);
    ASSERT_TRUE(WaitUntil([&] { return tcx.size() == before + 1; }));
    EXPECT_EQ(tcx.back().data, "+SUBMIT OK ID : Id-7");
    EXPECT_EQ(tcx.back().bin, HexDumpOf(answer));
    EXPECT_EQ(tcx.back().raw_length, answer.size());
    // The answer must clear the submit from the transmitter's outstanding count.
    EXPECT_EQ(client->Outstanding(TLinkId::Tcx), 0u);
    // When a listener is set, the line event comes before the typed result.
    const std::vector<std::string> want =
        listener ? std::vector<std::string>{"line", "result Id-7"}
                 : std::vector<std::string>{"line"};
    EXPECT_EQ(order, want);
  }
  ExpectSettled();
}

// A closed link comes back through keep-alive and retry, ticked by hand.
void Reconnect(TSmppClient& c, bool receiver) {
  // The test's time scale keeps timers from firing on their own, so both callbacks are called
  // directly.
  const TSimpleTimer& keep =
      receiver ? c.RcxKeepAliveTimer() : c.TcxKeepAliveTimer();
  const TSimpleTimer& retry = receiver ? c.RcxRetryTimer() : c.TcxRetryTimer();
  keep.Callback()(keep.UserData());  // interval 0: finds the link closed
  // The keep-alive tick must have started the retry timer; without it there is nothing to
  // reconnect.
  ASSERT_TRUE(retry.Running());
  retry.Callback()(retry.UserData());
}

TEST_F(InboundTest, UnbindFromTheSmscIsAnsweredAndTheLinkComesBack) {
  smsc.Send(*r, Pdu(UNBIND, 0, 40));
  ASSERT_TRUE(WaitUntil([&] { return r->closed; }));
  // The unbind_resp echoes sequence 40 (0x28) and is sent before the link closes.
  EXPECT_EQ(r->Pdus().back(), Hex("00000010 80000006 00000000 00000028"));
  EXPECT_FALSE(client->Rcx().ClientSocket().Active());
  // The keep-alive keeps running on a closed link, which lets Reconnect bring it back.
  EXPECT_TRUE(client->RcxKeepAliveTimer().Running());
  Reconnect(*client, true);
  // A second receiver bind proves the link reconnected.
  EXPECT_TRUE(WaitUntil([&] { return smsc.CountByBind(BIND_RECEIVER) == 2; }));
}

TEST_F(InboundTest, UnbindResponseClosesEitherLink) {
  smsc.Send(*t, Pdu(UNBIND_RESP, 0, 467));
  ASSERT_TRUE(WaitUntil([&] { return t->closed; }));
  EXPECT_FALSE(client->Tcx().ClientSocket().Active());
  // Only the link that got the unbind_resp closes.
  EXPECT_TRUE(client->Rcx().ClientSocket().Active());
}

TEST_F(InboundTest, AnUntrustworthyLengthClosesTheLinkUntilItBindsAgain) {
  // Lengths of 5, less than the 16-octet header, and 0x00A00000 (10485760 octets); each must close
  // the link unanswered.
  for (const char* bad : {"00000005 00000005", "00A00000 00000005"}) {
    SCOPED_TRACE(bad);
    // Looked up again on each pass, since the last pass reconnected.
    auto* c = smsc.ByBind(BIND_RECEIVER);
    const int binds = smsc.CountByBind(BIND_RECEIVER);
    smsc.Send(*c, Hex(bad));
    ASSERT_TRUE(WaitUntil([&] { return c->closed; }));
    EXPECT_EQ(c->Pdus().size(), 1u);  // nothing answered
    Reconnect(*client, true);
    ASSERT_TRUE(WaitUntil(
        [&] { return smsc.CountByBind(BIND_RECEIVER) == binds + 1; }));
    ASSERT_TRUE(
        WaitUntil([&] { return client->Rcx().ClientSocket().Active(); }));
  }
  // The new connection starts with a clean stream.
  smsc.Send(*smsc.ByBind(BIND_RECEIVER),
            Pdu(DELIVER_SM, 0, 9, Deliver(0, "ok").b));
  ASSERT_TRUE(WaitUntil(
      [&] { return !rcx.empty() && rcx.back().data.ends_with(":ok\n"); }));
}

TEST_F(InboundTest, RequestsThatTakeNoResponseAreNotAnswered) {
  // alert_notification and outbind have no response in SMPP 3.4; the event
  // still fires with the hex dump. The enquire_link after them shows that
  // nothing was sent for them.
  smsc.Send(*r, Pdu(ALERT_NOTIFICATION, 0, 50, Hex("00 00 3100 00 00 3200")) +
                    Pdu(OUTBIND, 0, 51, QByteArray("smsc\0pw\0", 8)) +
                    Pdu(ENQUIRE_LINK, 0, 52));
  ASSERT_TRUE(RcxEvents(3));
  // The alert_notification dump starts with its length, 0x18 = 16 header + 8 body octets.
  EXPECT_TRUE(rcx[0].bin.starts_with("00 00 00 18 00 00 01 02 "));
  ASSERT_TRUE(WaitUntil([&] { return Answers(r).size() == 1; }));
  // Extra pumping leaves time for any late answer to the first two requests.
  test::Pump(20);
  ASSERT_EQ(Answers(r).size(), 1u);
  // The only answer is the enquire_link_resp for sequence 52 (0x34).
  EXPECT_EQ(Answers(r)[0], Hex("00000010 80000015 00000000 00000034"));
}

TEST_F(InboundTest, AReceiptWhoseLengthCountsATrailingNulKeepsItsFields) {
  const QByteArray base =
      "id:77 sub:001 dlvrd:001 submit date:2612162000 done date:2612162001";
  struct Row {
    const char* name;
    QByteArray text;
    const char* line;
  } rows[] = {
      {"stat last", base + " err:004 stat:DELIVRD" + QByteArray(1, '\0'),
       "+QUERY_RES 77:2:004\n"},
      {"err last", base + " stat:UNDELIV err:011" + QByteArray(1, '\0'),
       "+QUERY_RES 77:5:011\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = rcx.size();
    smsc.Send(*r, Pdu(DELIVER_SM, 0, 60, Deliver(4, row.text).b));
    ASSERT_TRUE(RcxEvents(before + 1));
    EXPECT_EQ(rcx.back().data, row.line);
  }
}

// What a host may do from inside its own event handler.
TEST_F(InboundTest, AHandlerMayClearItsOwnEvent) {
  int calls = 0;
  client->RcxOnData = [&](TSmppClient*) {
    ++calls;
    // Two PDUs come in one write; the second is still answered but no longer calls the cleared
    // handler.
    client->RcxOnData = nullptr;  // a one-shot
  };
  smsc.Send(*r, Pdu(DELIVER_SM, 0, 70, Deliver(0, "a").b) +
                    Pdu(DELIVER_SM, 0, 71, Deliver(0, "b").b));
  ASSERT_TRUE(WaitUntil([&] { return Answers(r).size() == 2; }));
  EXPECT_EQ(calls, 1);
}

TEST_F(InboundTest, AHandlerThatThrowsAnythingDoesNotCutTheReadShort) {
  // static so that the captureless lambda handed to SetExceptionHook can reach it.
  static int reported = 0;
  reported = 0;
  const auto old =
      platform::SetExceptionHook([](const std::exception&) { ++reported; });
  // Throws an int, not a std::exception; the test still expects one hook report per throw, two in
  // all.
  client->RcxOnData = [](TSmppClient*) { throw 42; };
  smsc.Send(*r, Pdu(DELIVER_SM, 0, 72, Deliver(0, "a").b) +
                    Pdu(DELIVER_SM, 0, 73, Deliver(0, "b").b));
  ASSERT_TRUE(WaitUntil([&] { return Answers(r).size() == 2; }));
  platform::SetExceptionHook(old);
  EXPECT_EQ(reported, 2);
  // The second PDU is still answered after the first handler threw.
  EXPECT_EQ(test::Sequence(Answers(r)[1]), 73u);
  EXPECT_TRUE(client->RcxKeepAliveTimer().Running());
}

TEST_F(InboundTest, DisconnectFromInsideAnEventSticks) {
  client->RcxOnData = [&](TSmppClient*) {
    // The scale changes only around Disconnect and is put back to the fixture's value right after.
    platform::SetTimeScale(0.001);  // Disconnect's wait
    client->Disconnect();
    platform::SetTimeScale(1000);
  };
  smsc.Send(*r, Pdu(DELIVER_SM, 0, 74, Deliver(0, "bye").b));
  ASSERT_TRUE(WaitUntil([&] { return r->closed && t->closed; }));
  // Pumping afterwards shows no keep-alive or retry restarts after a Disconnect made inside the
  // event.
  test::Pump(20);
  EXPECT_FALSE(client->RcxKeepAliveTimer().Running());
  EXPECT_FALSE(client->TcxKeepAliveTimer().Running());
  EXPECT_FALSE(client->RcxRetryTimer().Running());
}

TEST_F(InboundTest, AHandlerMayDestroyTheComponentOnEitherLink) {
  // Destroys the component from its own transmitter handler on the first of two PDUs in one write.
  client->TcxOnData = [&](TSmppClient*) { client.reset(); };
  // Two PDUs in one write: nothing of the component may be touched for the
  // second one, nor after the handler returns.
  smsc.Send(*t, Pdu(SUBMIT_SM_RESP, 0, 3, QByteArray("a\0", 2)) +
                    Pdu(SUBMIT_SM_RESP, 0, 4, QByteArray("b\0", 2)));
  ASSERT_TRUE(WaitUntil([&] { return client == nullptr; }));
  ASSERT_TRUE(WaitUntil([&] { return t->closed && r->closed; }));
  // More pumping gives any leftover work on the destroyed client a chance to run.
  test::Pump(20);
}

// The typed events carry what the text lines leave out, after the line.
TEST_F(InboundTest, TypedEventsFollowTheirLineWithTheValues) {
  std::vector<std::string> order;
  std::vector<TDeliveredMessage> messages;
  std::vector<TDeliveryReceipt> receipts;
  std::vector<TSubmitResult> results;
  std::vector<std::string> lines;
  // Records order and text so the line can be checked against the typed event that follows it.
  client->RcxOnData = [&](TSmppClient*) {
    order.push_back("line");
    lines.push_back(client->Rcx().rcxData);
  };
  client->OnMessage = [&](TSmppClient*, const TDeliveredMessage& m) {
    order.push_back("message");
    messages.push_back(m);
  };
  // Receipts do not add to order, so its third entry is the receipt's line.
  client->OnReceipt = [&](TSmppClient*, const TDeliveryReceipt& r) {
    receipts.push_back(r);
  };
  client->OnSubmitResult = [&](TSmppClient*, const TSubmitResult& r) {
    results.push_back(r);
  };
  // UCS-2 with a user data header (esm_class 0x40, 8-bit port addressing):
  // the line shows the text without the header, the event has the octets
  // too.
  Body ucs2;
  // Ton and npi 1 on both addresses, esm_class 0x40 and data_coding 8; the 7 short-message octets
  // are a 5-octet header and one UCS-2 character.
  ucs2.cstr("").u8(1).u8(1).cstr("111").u8(1).u8(1).cstr("222").u8(0x40);
  ucs2.u8(0).u8(0).cstr("").cstr("").u8(0).u8(0).u8(8).u8(0);
  ucs2.u8(7).raw(Hex("0404020000 0041"));
  smsc.Send(*r, Pdu(DELIVER_SM, 0, 80, ucs2.b));
  Body receipt = Deliver(4, kReceipt, "555", "1234");
  receipt.tlv(0x001E, QByteArray("AB12cd\0", 7));
  smsc.Send(*r, Pdu(DELIVER_SM, 0, 81, receipt.b));
  ASSERT_TRUE(WaitUntil([&] { return receipts.size() == 1; }));
  // The message's typed event follows its own line and comes before the receipt's line.
  EXPECT_EQ(order, (std::vector<std::string>{"line", "message", "line"}));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].sequence_number, 80u);
  EXPECT_EQ(messages[0].source_addr, "111");
  EXPECT_EQ(messages[0].esm_class, 0x40);
  EXPECT_EQ(messages[0].data_coding, 8);
  // text keeps the octets with the header; unicode holds only the decoded "A".
  EXPECT_EQ(messages[0].text, Hex("0404020000 0041").toStdString());
  EXPECT_EQ(messages[0].unicode, u"A");
  EXPECT_TRUE(lines[0].ends_with(":111:222:A\n")) << lines[0];
  EXPECT_EQ(receipts[0].receipted_message_id, "AB12cd");
  // state is a single character, stat the word from the receipt text.
  EXPECT_EQ(receipts[0].state, '2');
  EXPECT_EQ(receipts[0].stat, "DELIVRD");
  EXPECT_EQ(receipts[0].submit_date, "2612162000");
  EXPECT_EQ(receipts[0].text, "hello");

  // A submit_multi's answer names the numbers that failed.
  smsc.Send(*t, Pdu(BIND_TRANSMITTER_RESP, 0, 2, QByteArray("smsc\0", 5)));
  ASSERT_TRUE(
      WaitUntil([&] { return client->TcxState() == TLinkState::Bound; }));
  // Two destinations make this a submit_multi, as command_id shows below.
  const auto seq = client->SendNumbered("1", "111,222", "", "x");
  ASSERT_TRUE(seq);
  smsc.Send(
      *t, Pdu(SUBMIT_MULTI_RESP, 0, *seq,
              Hex("4D3100 02 0101 31313100 0000000B 0101 32323200 00000045")));
  ASSERT_TRUE(WaitUntil([&] { return results.size() == 1; }));
  // The line lists each failed address with its status name and hex code.
  EXPECT_EQ(tcx.back().data,
            "+SUBMIT_MULTI OK ID : M1 UNSUCCESS : 111 ESME_RINVDSTADR "
            "(0x0000000B), 222 ESME_RSUBMITFAIL (0x00000045)");
  EXPECT_EQ(results[0].outcome, TSubmitOutcome::Accepted);
  EXPECT_EQ(results[0].command_id, SUBMIT_MULTI);
  EXPECT_EQ(results[0].message_id, "M1");
  ASSERT_EQ(results[0].unsuccessful.size(), 2u);
  EXPECT_EQ(results[0].unsuccessful[1].address, "222");
  EXPECT_EQ(results[0].unsuccessful[1].error, ESME_RSUBMITFAIL);
}

}  // namespace
}  // namespace smpp
