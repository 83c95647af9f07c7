// Text messages through the component to a fake SMSC over loopback TCP.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_smsc.h"
#include "smppclient/platform/codepage.h"
#include "smppclient/platform/platform.h"
#include "smppclient/smppclient.h"
#include "wait.h"

namespace smpp {
namespace {

using test::FakeSmsc;
using test::Hex;
using test::WaitUntil;

using SendFn = bool (TSmppClient::*)(std::string_view, std::string_view,
                                     std::string_view, std::string_view);

// Each test has its own fake SMSC and a client aimed at its loopback port, with fixed TON and NPI
// values that show up in the expected PDUs.
class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetTimeScale(1000);  // no keep-alive traffic in the way
    ASSERT_TRUE(smsc.Listen());
    // The fake answers binds, so the client can reach the Bound state.
    smsc.answer_binds = true;
    client = std::make_unique<TSmppClient>();
    auto& info = client->ClientInfo();
    info.Host = "127.0.0.1";
    info.Port = smsc.Port();
    info.submit_source_addr_ton = 0;
    info.submit_source_addr_npi = 1;
    info.submit_dest_addr_ton = 1;
    info.submit_dest_addr_npi = 1;
    // Collects each text line the transmitter link reports, in order.
    client->TcxOnData = [this](TSmppClient*) {
      texts.push_back(client->Tcx().tcxData);
    };
  }
  // The client goes first, before the fake it is connected to; the code page and time scale are
  // then restored for the next test.
  void TearDown() override {
    client.reset();
    SetAnsiCodePage("1252");
    platform::SetTimeScale(1.0);
  }
  void Bind() {
    client->Connect();
    ASSERT_TRUE(WaitUntil([&] {
      return smsc.ByBind(BIND_TRANSMITTER) &&
             client->TcxState() == TLinkState::Bound;
    }));
    // The connection that carried BIND_TRANSMITTER is the transmitter link whose PDUs Sent()
    // reads.
    tcx = smsc.ByBind(BIND_TRANSMITTER);
    texts.clear();
  }
  // The PDUs the transmitter link sent after its bind.
  std::vector<QByteArray> Sent() {
    auto pdus = tcx->Pdus();
    // The first PDU on that link is its bind.
    pdus.erase(pdus.begin());
    return pdus;
  }

  FakeSmsc smsc;
  std::unique_ptr<TSmppClient> client;
  FakeSmsc::Connection* tcx = nullptr;
  std::vector<std::string> texts;
};

TEST_F(SendTest, NothingLeavesWhileTheTransmitterLinkIsDown) {
  for (SendFn fn : {&TSmppClient::Send, &TSmppClient::SendFlash,
                    &TSmppClient::SendUnicode}) {
    // Each call returns false, and the counter at 0 shows that no sequence number was used.
    EXPECT_FALSE((client.get()->*fn)("1234", "555", "", "text"));
  }
  EXPECT_EQ(client->SequenceCounter(), 0u);
  Bind();  // the binds still take 1 and 2
  ASSERT_TRUE(client->Send("1234", "555", "", "x"));
  ASSERT_TRUE(WaitUntil([&] { return Sent().size() == 1; }));
  EXPECT_EQ(test::Sequence(Sent()[0]), 3u);
}

TEST_F(SendTest, EachCallIsOnePduOnTheWire) {
  Bind();
  struct Row {
    const char* name;
    SendFn fn;
    std::string dest, validity, text;
    const char* hex;  // sequence numbers start at 3 after the two binds
  } rows[] = {
      {"plain", &TSmppClient::Send, "620000001111", "", "Hello world !",
       "0000003E 00000004 00000000 00000003 00 00 01 3132333400 01 01"
       " 36323030303030303131313100 00 00 00 00 00 11 00 00 00 0D"
       " 48656C6C6F20776F726C642021"},
      {"flash with validity", &TSmppClient::SendFlash, "555", "10000", "hi",
       "0000003A 00000004 00000000 00000004 00 00 01 3132333400 01 01 35353500"
       " 00 00 00 00 30303030303130303030303030303052 00 11 00 F0 00 02 6869"},
      {"unicode euro under 1252", &TSmppClient::SendUnicode, "555", "", "a\x80",
       "0000002C 00000004 00000000 00000005 00 00 01 3132333400 01 01 35353500"
       " 00 00 00 00 00 11 00 08 00 04 0061 20AC"},
      {"flash takes a list as one address", &TSmppClient::SendFlash, "111,222",
       "", "",
       "0000002C 00000004 00000000 00000006 00 00 01 3132333400 01 01"
       " 3131312C32323200 00 00 00 00 00 11 00 F0 00 00"},
      {"send makes a list a submit_multi", &TSmppClient::Send, "111, 222", "",
       "m",
       "00000032 00000021 00000000 00000007 00 00 01 3132333400 02"
       " 01 01 01 31313100 01 01 01 32323200 00 00 00 00 00 11 00 00 00 01 6D"},
  };
  // Counts the PDUs expected so far, so each row waits for exactly its own PDU.
  std::size_t n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Flash uses data_coding 0xF0 and Unicode 0x08, with byte 0x80 under code page 1252 sent as
    // U+20AC. A list sent through Send becomes submit_sm, command 0x21, with 2 destinations and
    // spaces dropped; SendFlash keeps "111,222" as one address.
    ASSERT_TRUE((client.get()->*r.fn)("1234", r.dest, r.validity, r.text));
    ++n;
    ASSERT_TRUE(WaitUntil([&] { return Sent().size() == n; }));
    EXPECT_EQ(Sent().back().toHex(' ').toStdString(),
              Hex(r.hex).toHex(' ').toStdString());
  }
}

TEST_F(SendTest, TheAnswerComesBackAsASubmitLine) {
  Bind();
  // The fake answers each submit_sm with a submit_sm_resp of the same sequence, carrying the
  // NUL-terminated id "Msg-42".
  smsc.OnPdu = [this](FakeSmsc::Connection& c, const QByteArray& pdu) {
    if (test::CommandId(pdu) == SUBMIT_SM)
      smsc.Send(c, test::Pdu(SUBMIT_SM_RESP, 0, test::Sequence(pdu),
                             QByteArray("Msg-42\0", 7)));
  };
  ASSERT_TRUE(client->Send("1234", "555", "", "hello"));
  ASSERT_TRUE(WaitUntil([&] {
    return !texts.empty() && texts.back() == "+SUBMIT OK ID : Msg-42";
  }));
}

// The destinations are 300 numbers (2400 characters), 256 numbers (one more than a count byte
// holds), and one 2000-digit address.
TEST_F(SendTest, MessagesThatCannotBeEncodedAreNotSent) {
  Bind();
  std::string long_list;
  for (int i = 0; i < 300; ++i) long_list += "1234567,";
  std::string too_many;
  for (int i = 0; i < 256; ++i) too_many += "1,";
  for (const std::string& dest :
       {long_list, too_many, std::string(2000, '5')}) {
    EXPECT_FALSE(client->Send("1234", dest, "", "x"));
  }
  // The counter is still at 2, the two binds, so refused messages take no sequence number.
  EXPECT_EQ(client->SequenceCounter(), 2u);
  test::Pump(50);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(SendTest, LongTextsAreCut) {
  Bind();
  ASSERT_TRUE(
      client->Send(std::string(30, 'S'), "5", "", std::string(200, 'x')));
  ASSERT_TRUE(client->SendUnicode("1", "5", "", std::string(200, 'u')));
  ASSERT_TRUE(WaitUntil([&] { return Sent().size() == 2; }));
  const QByteArray plain = Sent()[0];
  // Offset 19 is the 16-byte header plus the empty service_type NUL and the source TON and NPI;
  // the 30-character source is cut to 21 characters plus a NUL.
  EXPECT_EQ(plain.mid(19, 22), QByteArray(21, 'S') + '\0');
  // The 200-character text is cut to 160: the length byte sits just before the last 160 bytes.
  EXPECT_EQ(static_cast<uint8_t>(plain[plain.size() - 161]), 160);
  const QByteArray ucs2 = Sent()[1];
  EXPECT_EQ(static_cast<uint8_t>(ucs2[ucs2.size() - 255]), 254);  // 127 units
}

}  // namespace
}  // namespace smpp
