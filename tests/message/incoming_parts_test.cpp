// Incoming parts through the component against a scripted SMSC over
// loopback: a part of a set that never completes is reported as its PDU is
// when it comes alone, the byte bound reports the oldest sets at once, and
// flash text follows the setting for data_coding 0.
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

using test::Body;
using test::FakeSmsc;
using test::Hex;
using test::Pdu;
using test::WaitUntil;

constexpr int TAG_PAYLOAD = 0x0424;

QByteArray DeliverSm(uint32_t sequence, int esm_class, int data_coding,
                     const QByteArray& user_data, const QByteArray& tlvs = {}) {
  Body d;
  d.cstr("").u8(1).u8(1).cstr("111").u8(1).u8(1).cstr("222").u8(esm_class);
  d.u8(0).u8(0).cstr("").cstr("").u8(0).u8(0).u8(data_coding).u8(0);
  d.u8(user_data.size()).raw(user_data).raw(tlvs);
  return Pdu(DELIVER_SM, 0, sequence, d.b);
}

QByteArray DataSm(uint32_t sequence, int esm_class, int data_coding,
                  const QByteArray& payload, const QByteArray& tlvs = {}) {
  Body d;
  d.cstr("").u8(1).u8(1).cstr("111").u8(1).u8(1).cstr("222").u8(esm_class);
  d.u8(0).u8(data_coding).tlv(TAG_PAYLOAD, payload).raw(tlvs);
  return Pdu(DATA_SM, 0, sequence, d.b);
}

// The line without "+DELIVER <time>:", which may change between reports.
std::string Untimed(const std::string& line) {
  const std::size_t colon = line.find(':');
  return colon == std::string::npos ? line : line.substr(colon + 1);
}

class IncomingPartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetTimeScale(0.1);  // a supervision tick every 100 ms
    SetAnsiCodePage("1251");
    smsc.OnPdu = [this](FakeSmsc::Connection& c, const QByteArray& pdu) {
      const uint32_t id = test::CommandId(pdu);
      const uint32_t seq = test::Sequence(pdu);
      if (id == BIND_RECEIVER || id == BIND_TRANSMITTER)
        smsc.Send(c, Pdu(id | 0x80000000u, 0, seq, QByteArray("sim\0", 4)));
      else if (id == ENQUIRE_LINK)
        smsc.Send(c, Pdu(ENQUIRE_LINK_RESP, 0, seq));
    };
    ASSERT_TRUE(smsc.Listen());
    client = std::make_unique<TSmppClient>();
    client->ClientInfo().Host = "127.0.0.1";
    client->ClientInfo().Port = smsc.Port();
    client->RcxOnData = [this](TSmppClient*) {
      if (!client->Rcx().rcxData.empty())
        lines.push_back(client->Rcx().rcxData);
    };
    client->OnMessage = [this](TSmppClient*, const TDeliveredMessage& m) {
      messages.push_back(m);
    };
    client->Connect();
    ASSERT_TRUE(WaitUntil([&] {
      return client->RcxState() == TLinkState::Bound &&
             client->TcxState() == TLinkState::Bound;
    }));
    rcx = smsc.ByBind(BIND_RECEIVER);
    lines.clear();
  }
  void TearDown() override {
    client.reset();
    SetAnsiCodePage("1252");
    platform::SetTimeScale(1.0);
  }

  FakeSmsc smsc;
  std::unique_ptr<TSmppClient> client;
  FakeSmsc::Connection* rcx = nullptr;
  std::vector<std::string> lines;
  std::vector<TDeliveredMessage> messages;
};

// First part of a pair that never completes. Reported at once as a lone PDU
// (nothing can be held under a bound of 0), then held and reported at the
// time-out: both reports are the same, and each has the part's own fields.
TEST_F(IncomingPartsTest, APartThatNeverCompletesIsReportedAsItsPduAlone) {
  // Latin-1 octets, which data_coding 0 shows as they stand: a cp1251 host
  // would see "Ideaao" if they went through the code page.
  const QByteArray latin = "Id\xE9\x61\xE7\xE3o \x80";
  struct Row {
    const char* name;
    QByteArray pdu;
    uint32_t command_id;
    uint8_t esm_class;
    const char* line;  // untimed; "" for none
  };
  const Row rows[] = {
      {"data_coding 0, 8-bit reference",
       DeliverSm(501, 0x40, 0, Hex("05 00 03 01 02 01") + latin), DELIVER_SM,
       0x40, "111:222:Id\xE9\x61\xE7\xE3o \x80\n"},
      {"ucs-2, 16-bit reference",
       DeliverSm(502, 0x40, 8, Hex("06 08 04 01 02 02 01 041F 0440 0438")),
       DELIVER_SM, 0x40, "111:222:\xCF\xF0\xE8\n"},
      {"8-bit data", DeliverSm(503, 0x40, 4, Hex("05 00 03 04 02 01 C0 C1")),
       DELIVER_SM, 0x40, "111:222:\xC0\xC1\n"},
      {"data_sm with sar: no line",
       DataSm(504, 0, 0, "hello",
              Hex("020C 0002 0003 020E 0001 02 020F 0001 01")),
       DATA_SM, 0, ""},
  };
  const std::size_t n = std::size(rows);

  std::vector<std::string> alone_lines;
  std::vector<TDeliveredMessage> alone;
  for (const int bound : {0, 4 * 1024 * 1024}) {
    SCOPED_TRACE(bound == 0 ? "alone" : "at the time-out");
    lines.clear();
    messages.clear();
    client->Text().ReassemblyMaxBytes = bound;
    client->Text().ReassemblyTimeoutMs = 1000;
    for (const Row& r : rows) smsc.Send(*rcx, r.pdu);
    ASSERT_TRUE(WaitUntil([&] { return messages.size() == n; }));
    test::Pump(50);
    ASSERT_EQ(messages.size(), n);
    ASSERT_EQ(lines.size(), n - 1);
    for (std::size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(rows[i].name);
      const TDeliveredMessage& m = messages[i];
      EXPECT_EQ(m.command_id, rows[i].command_id);
      EXPECT_EQ(m.sequence_number, 501 + i);
      EXPECT_EQ(m.esm_class, rows[i].esm_class);
      EXPECT_EQ(m.concat.seq, 1);
      EXPECT_EQ(m.parts, 1);
      if (i + 1 < n) {
        EXPECT_EQ(Untimed(lines[i]), rows[i].line);
      }
    }
    if (bound == 0) {
      alone_lines = lines;
      alone = messages;
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(rows[i].name);
      const TDeliveredMessage& a = alone[i];
      const TDeliveredMessage& m = messages[i];
      EXPECT_EQ(m.source_addr, a.source_addr);
      EXPECT_EQ(m.destination_addr, a.destination_addr);
      EXPECT_EQ(m.data_coding, a.data_coding);
      EXPECT_EQ(m.text, a.text);  // the user data, header included
      EXPECT_TRUE(m.unicode == a.unicode);
      EXPECT_EQ(m.binary, a.binary);
      EXPECT_EQ(m.concat.reference, a.concat.reference);
      EXPECT_EQ(m.concat.total, a.concat.total);
      EXPECT_EQ(m.concat.kind, a.concat.kind);
      if (i + 1 < n) {
        EXPECT_EQ(Untimed(lines[i]), Untimed(alone_lines[i]));
      }
    }
  }
}

// Sets of one large part each, never completed: past the bound the oldest
// are reported at once, as the time-out would report them.
TEST_F(IncomingPartsTest, TheByteBoundReportsTheOldestSetsAtOnce) {
  client->Text().ReassemblyTimeoutMs = 3600 * 1000;
  client->Text().ReassemblyMaxBytes = 25000;  // two parts of 10 000 octets
  for (uint32_t ref = 10; ref < 15; ++ref) {
    const QByteArray payload =
        Hex("05 00 03") + QByteArray(1, static_cast<char>(ref)) + Hex("02 01") +
        QByteArray(10000, static_cast<char>('a' + ref - 10));
    smsc.Send(*rcx, DeliverSm(600 + ref, 0x40, 0, {},
                              test::Body().tlv(TAG_PAYLOAD, payload).b));
  }
  ASSERT_TRUE(WaitUntil([&] { return messages.size() == 3; }));
  test::Pump(100);
  ASSERT_EQ(messages.size(), 3u);
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(messages[i].concat.reference, 10 + i);
    EXPECT_EQ(messages[i].sequence_number, 610 + i);
    EXPECT_EQ(messages[i].text.size(), 10006u);
    EXPECT_EQ(
        Untimed(lines[i]),
        "111:222:" + std::string(10000, static_cast<char>('a' + i)) + "\n");
  }
}

// An SMSC that sends data_coding 0 as ASCII sends flash text so too.
TEST_F(IncomingPartsTest, FlashTextIsReadAsDataCodingZeroIs) {
  smsc.Send(*rcx, DeliverSm(700, 0, 0xF0, "user@host $5"));
  ASSERT_TRUE(WaitUntil([&] { return messages.size() == 1; }));
  EXPECT_TRUE(messages[0].unicode == u"user@host $5");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Untimed(lines[0]), "111:222:user@host $5\n");
}

}  // namespace
}  // namespace smpp
