// The in-process simulator over real loopback TCP, driven by a raw socket
// and hand-written SMPP 3.4 requests.
#include "smscsim.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "smppclient/pdu/pdu.h"
#include "smppclient/pdu/wire.h"

namespace smscsim {
namespace {

QByteArray Hex(const char* text) { return QByteArray::fromHex(text); }

// Runs the event loop until `done` holds or `ms` have passed.
bool WaitFor(const std::function<bool()>& done, int ms = 3000) {
  QDeadlineTimer deadline(ms);
  QTimer tick;  // wakes the loop even when nothing else happens
  tick.start(5);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Lets the event loop run for `ms` (to show that nothing arrives).
void Settle(int ms) {
  WaitFor([] { return false; }, ms);
}

// ------------------------------------------------------------ requests
// Account "acct" / "secret" unless the name says otherwise.
const char* kBindTransmitter =
    "00000021 00000002 00000000 00000001 6163637400 73656372657400 00 34 00 "
    "00 00";
const char* kBindReceiver =
    "00000021 00000001 00000000 00000001 6163637400 73656372657400 00 34 00 "
    "00 00";
const char* kBindTransceiver =
    "00000021 00000009 00000000 00000001 6163637400 73656372657400 00 34 00 "
    "00 00";
const char* kBindReceiverOther =  // "other" / "secret"
    "00000022 00000001 00000000 00000001 6f7468657200 73656372657400 00 34 "
    "00 00 00";
const char* kBindTransmitterOther =  // "other" / "secret"
    "00000022 00000002 00000000 00000002 6f7468657200 73656372657400 00 34 "
    "00 00 00";
const char* kBindTransmitterWrongPassword =  // "acct" / "wrong"
    "00000020 00000002 00000000 00000003 6163637400 77726f6e6700 00 34 00 00 "
    "00";
// submit_sm seq 2 from 1234 to 555, registered_delivery 0x11,
// "Hello world !".
const char* kSubmitSm =
    "00000035 00000004 00000000 00000002"
    "00 00 00 3132333400 01 01 35353500 00 00 00 00 00 11 00 00 00"
    "0d 48656c6c6f20776f726c642021";
// The same, seq 3, registered_delivery 0.
const char* kSubmitSmNoReceipt =
    "00000035 00000004 00000000 00000003"
    "00 00 00 3132333400 01 01 35353500 00 00 00 00 00 00 00 00 00"
    "0d 48656c6c6f20776f726c642021";
// submit_sm seq 5, sm_length 0 and the text "Payload text" in
// message_payload.
const char* kSubmitSmPayload =
    "00000038 00000004 00000000 00000005"
    "00 00 00 3132333400 01 01 35353500 00 00 00 00 00 01 00 00 00"
    "00 0424 000c 5061796c6f61642074657874";
// submit_multi seq 4 from 1234 to 111 and 222, registered_delivery 0x11,
// "Hi".
const char* kSubmitMulti =
    "00000033 00000021 00000000 00000004"
    "00 00 00 3132333400 02 01 00 00 31313100 01 00 00 32323200"
    "00 00 00 00 00 11 00 00 00 02 4869";
// data_sm seq 6: the only part of an empty operator logo.
const char* kDataSm =
    "0000003f 00000103 00000000 00000006"
    "00 00 00 3132333400 00 00 35353500 40 11 04"
    "0424 0015 0b 050415820000 0003010101 3015f0120a 00000001"
    "000d 0001 02";
const char* kEnquireLink = "00000010 00000015 00000000 00000009";
const char* kUnbind = "00000010 00000006 00000000 000001d3";
// command_id 0x99 with a 4-octet body, seq 10.
const char* kUnknown = "00000014 00000099 00000000 0000000a deadbeef";

// ------------------------------------------------------------ responses

struct TPdu {
  uint32_t command_length = 0;
  uint32_t command_id = 0;
  uint32_t command_status = 0;
  uint32_t sequence_number = 0;
  QByteArray bytes;
  std::span<const uint8_t> span() const {
    return {reinterpret_cast<const uint8_t*>(bytes.constData()),
            static_cast<std::size_t>(bytes.size())};
  }
};

// The body's message_id (a C-octet string at octet 16), or "?".
std::string MessageId(const TPdu& p) {
  smpp::TWireReader r(p.span(), 16);
  std::string id;
  return r.cstring(id) ? id : "?";
}

struct TDeliverSm {
  std::string source_addr;
  std::string destination_addr;
  uint8_t esm_class = 0xFF;
  uint8_t data_coding = 0xFF;
  std::string short_message;
  std::vector<uint16_t> tags;  // in the order they came
  std::map<uint16_t, std::string> tlvs;
};

// Field by field, as section 4.6.1 lays them out.
bool ParseDeliverSm(const TPdu& p, TDeliverSm& d) {
  smpp::TWireReader r(p.span(), 16);
  std::string_view service_type, sched, validity, sm;
  uint8_t ton, npi, protocol_id, priority, rd, replace, default_id, sm_length;
  if (!(r.cstring(service_type) && r.u8(ton) && r.u8(npi) &&
        r.cstring(d.source_addr) && r.u8(ton) && r.u8(npi) &&
        r.cstring(d.destination_addr) && r.u8(d.esm_class) &&
        r.u8(protocol_id) && r.u8(priority) && r.cstring(sched) &&
        r.cstring(validity) && r.u8(rd) && r.u8(replace) &&
        r.u8(d.data_coding) && r.u8(default_id) && r.u8(sm_length) &&
        r.bytes(sm_length, sm)))
    return false;
  d.short_message.assign(sm);
  while (r.remaining() > 0) {
    uint16_t tag, length;
    std::string_view value;
    if (!(r.u16(tag) && r.u16(length) && r.bytes(length, value))) return false;
    d.tags.push_back(tag);
    d.tlvs[tag].assign(value);
  }
  return true;
}

// A raw SMPP peer on a QTcpSocket.
class TRawClient {
 public:
  bool Connect(quint16 port) {
    socket_.connectToHost(QHostAddress::LocalHost, port);
    return WaitFor(
        [&] { return socket_.state() == QAbstractSocket::ConnectedState; });
  }
  void Send(const QByteArray& bytes) {
    socket_.write(bytes);
    socket_.flush();
  }
  void Send(const char* hex) { Send(Hex(hex)); }

  // The next whole PDU; command_id 0xFFFFFFFF on timeout.
  TPdu Read(int ms = 3000) {
    TPdu p;
    p.command_id = 0xFFFFFFFF;
    const bool whole = WaitFor(
        [&] {
          buffer_ += socket_.readAll();
          return buffer_.size() >= 4 &&
                 buffer_.size() >= static_cast<qsizetype>(Length());
        },
        ms);
    if (!whole || Length() < 16) return p;
    p.bytes = buffer_.left(Length());
    buffer_.remove(0, p.bytes.size());
    const auto* b = reinterpret_cast<const uint8_t*>(p.bytes.constData());
    p.command_length = smpp::ReadBE32(b);
    p.command_id = smpp::ReadBE32(b + 4);
    p.command_status = smpp::ReadBE32(b + 8);
    p.sequence_number = smpp::ReadBE32(b + 12);
    return p;
  }
  // Sends `request` and expects one response; returns it.
  TPdu Call(const char* request) {
    Send(request);
    return Read();
  }
  bool WaitClosed(int ms = 3000) {
    return WaitFor(
        [&] {
          buffer_ += socket_.readAll();
          return socket_.state() == QAbstractSocket::UnconnectedState;
        },
        ms);
  }
  // True when nothing at all arrives within `ms`.
  bool Silent(int ms) {
    Settle(ms);
    buffer_ += socket_.readAll();
    return buffer_.isEmpty();
  }

 private:
  uint32_t Length() const {
    return smpp::ReadBE32(
        reinterpret_cast<const uint8_t*>(buffer_.constData()));
  }
  QTcpSocket socket_;
  QByteArray buffer_;
};

// Starts a quiet simulator on a free port.
std::unique_ptr<TSmscSimulator> Start(TSmscOptions options = {}) {
  options.quiet = true;
  auto sim = std::make_unique<TSmscSimulator>(options);
  EXPECT_TRUE(sim->listen(0));
  EXPECT_NE(sim->serverPort(), 0);
  return sim;
}

bool IsLowerHexId(const std::string& id) {
  return std::regex_match(id, std::regex("[0-9a-f]{1,64}"));
}

// ------------------------------------------------------------ tests

TEST(SmscSim, AnswersEachKindOfBind) {
  auto sim = Start();
  struct Row {
    const char* name;
    const char* request;
    uint32_t response;
  } rows[] = {
      {"bind_receiver", kBindReceiver, smpp::BIND_RECEIVER_RESP},
      {"bind_transmitter", kBindTransmitter, smpp::BIND_TRANSMITTER_RESP},
      {"bind_transceiver", kBindTransceiver, smpp::BIND_TRANSCEIVER_RESP},
      {"everything empty, as the client may send",
       "00000017 00000002 00000000 0000002a 00 00 00 34 00 00 00",
       smpp::BIND_TRANSMITTER_RESP},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TRawClient c;
    ASSERT_TRUE(c.Connect(sim->serverPort()));
    const TPdu p = c.Call(row.request);
    EXPECT_EQ(p.command_id, row.response);
    EXPECT_EQ(p.command_status, smpp::ESME_ROK);
    EXPECT_EQ(
        p.sequence_number,
        smpp::ReadBE32(
            reinterpret_cast<const uint8_t*>(Hex(row.request).data()) + 12));
    EXPECT_EQ(MessageId(p), "smscsim");  // the system_id field
    // A second bind on a bound session is refused.
    EXPECT_EQ(c.Call(row.request).command_status, smpp::ESME_RALYBND);
  }
  EXPECT_EQ(sim->counters().binds, 4u);
}

TEST(SmscSim, ChecksTheAccountWhenOneIsSet) {
  TSmscOptions options;
  options.systemId = "acct";
  options.password = "secret";
  auto sim = Start(options);
  TRawClient c;
  ASSERT_TRUE(c.Connect(sim->serverPort()));

  TPdu p = c.Call(kBindTransmitterOther);
  EXPECT_EQ(p.command_id, smpp::BIND_TRANSMITTER_RESP);
  EXPECT_EQ(p.command_status, smpp::ESME_RINVSYSID);
  EXPECT_EQ(p.sequence_number, 2u);
  EXPECT_EQ(p.command_length, 16u);

  p = c.Call(kBindTransmitterWrongPassword);
  EXPECT_EQ(p.command_status, smpp::ESME_RINVPASWD);
  EXPECT_EQ(p.sequence_number, 3u);

  // Still unbound: a submit is refused, the link stays open.
  p = c.Call(kSubmitSm);
  EXPECT_EQ(p.command_id, smpp::SUBMIT_SM_RESP);
  EXPECT_EQ(p.command_status, smpp::ESME_RINVBNDSTS);
  EXPECT_EQ(p.sequence_number, 2u);

  EXPECT_EQ(c.Call(kBindTransmitter).command_status, smpp::ESME_ROK);
  EXPECT_EQ(c.Call(kSubmitSm).command_status, smpp::ESME_ROK);
  EXPECT_EQ(sim->counters().bindsRejected, 2u);
}

TEST(SmscSim, RequestsNeedTheRightBind) {
  auto sim = Start();
  struct Row {
    const char* name;
    const char* bind;  // nullptr: unbound
    const char* request;
    uint32_t response;
    uint32_t status;
  } rows[] = {
      {"submit_sm unbound", nullptr, kSubmitSm, smpp::SUBMIT_SM_RESP,
       smpp::ESME_RINVBNDSTS},
      {"submit_multi unbound", nullptr, kSubmitMulti, smpp::SUBMIT_MULTI_RESP,
       smpp::ESME_RINVBNDSTS},
      {"data_sm unbound", nullptr, kDataSm, smpp::DATA_SM_RESP,
       smpp::ESME_RINVBNDSTS},
      {"submit_sm on a receiver", kBindReceiver, kSubmitSm,
       smpp::SUBMIT_SM_RESP, smpp::ESME_RINVBNDSTS},
      {"enquire_link unbound", nullptr, kEnquireLink, smpp::ENQUIRE_LINK_RESP,
       smpp::ESME_ROK},
      {"unknown command unbound", nullptr, kUnknown, smpp::GENERIC_NACK,
       smpp::ESME_RINVCMDID},
      {"unknown command bound", kBindTransceiver, kUnknown, smpp::GENERIC_NACK,
       smpp::ESME_RINVCMDID},
      {"deliver_sm from the ESME", kBindTransceiver,
       "00000023 00000005 00000000 0000000b 00 00 00 3100 00 00 3200 00 00 00 "
       "00 00 00 00 00 00 00",
       smpp::GENERIC_NACK, smpp::ESME_RINVCMDID},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TRawClient c;
    ASSERT_TRUE(c.Connect(sim->serverPort()));
    if (row.bind) {
      ASSERT_EQ(c.Call(row.bind).command_status, smpp::ESME_ROK);
    }
    const QByteArray request = Hex(row.request);
    TPdu p = c.Call(row.request);
    EXPECT_EQ(p.command_id, row.response);
    EXPECT_EQ(p.command_status, row.status);
    EXPECT_EQ(
        p.sequence_number,
        smpp::ReadBE32(reinterpret_cast<const uint8_t*>(request.data()) + 12));
    if (row.status != smpp::ESME_ROK) {
      EXPECT_EQ(p.command_length, 16u);
    }
    // The stream stays in step after any of them.
    p = c.Call(kEnquireLink);
    EXPECT_EQ(p.command_id, smpp::ENQUIRE_LINK_RESP);
    EXPECT_EQ(p.sequence_number, 9u);
    EXPECT_EQ(p.command_length, 16u);
  }
}

// Checks a receipt for `id` from `source` to `destination` carrying `text`.
void ExpectReceipt(const TPdu& p, TReceiptLayout layout, const std::string& id,
                   const std::string& source, const std::string& destination,
                   const std::string& text) {
  ASSERT_EQ(p.command_id, smpp::DELIVER_SM);
  TDeliverSm d;
  ASSERT_TRUE(ParseDeliverSm(p, d));
  EXPECT_EQ(d.source_addr, source);
  EXPECT_EQ(d.destination_addr, destination);
  EXPECT_EQ(d.esm_class, 0x04);
  EXPECT_EQ(d.tlvs[smpp::TAG_RECEIPTED_MESSAGE_ID], id + '\0');
  EXPECT_EQ(d.tlvs[smpp::TAG_MESSAGE_STATE], std::string(1, '\x02'));
  std::string body;
  if (layout == TReceiptLayout::Payload) {
    EXPECT_EQ(d.short_message, "");
    // The client walks them by fixed offsets, in exactly this order.
    EXPECT_EQ(d.tags, (std::vector<uint16_t>{0x001E, 0x0427, 0x0424}));
    body = d.tlvs[smpp::TAG_MESSAGE_PAYLOAD];
  } else {
    EXPECT_EQ(d.tags, (std::vector<uint16_t>{0x001E, 0x0427}));
    body = d.short_message;
  }
  const std::regex appendix_b("id:" + id +
                              " sub:001 dlvrd:001 submit date:[0-9]{10} done "
                              "date:[0-9]{10} stat:DELIVRD err:000 text:" +
                              text);
  EXPECT_TRUE(std::regex_match(body, appendix_b)) << body;
}

class SmscSimReceipts : public testing::TestWithParam<TReceiptLayout> {};

TEST_P(SmscSimReceipts, SubmitSmGetsAnIdAndAReceiptOnTheSameAccount) {
  TSmscOptions options;
  options.receiptDelayMs = 150;
  options.receiptLayout = GetParam();
  auto sim = Start(options);
  TRawClient rx, other, tx;
  ASSERT_TRUE(rx.Connect(sim->serverPort()));
  ASSERT_TRUE(other.Connect(sim->serverPort()));
  ASSERT_TRUE(tx.Connect(sim->serverPort()));
  ASSERT_EQ(rx.Call(kBindReceiver).command_status, smpp::ESME_ROK);
  ASSERT_EQ(other.Call(kBindReceiverOther).command_status, smpp::ESME_ROK);
  ASSERT_EQ(tx.Call(kBindTransmitter).command_status, smpp::ESME_ROK);

  QElapsedTimer clock;
  clock.start();
  TPdu resp = tx.Call(kSubmitSm);
  ASSERT_EQ(resp.command_id, smpp::SUBMIT_SM_RESP);
  EXPECT_EQ(resp.command_status, smpp::ESME_ROK);
  EXPECT_EQ(resp.sequence_number, 2u);
  const std::string id = MessageId(resp);
  EXPECT_TRUE(IsLowerHexId(id)) << id;

  const TPdu receipt = rx.Read();
  EXPECT_GE(clock.elapsed(), 140);
  ExpectReceipt(receipt, GetParam(), id, "555", "1234", "Hello world !");
  EXPECT_GT(receipt.sequence_number, 0u);
  rx.Send(QByteArray::fromHex("00000011 80000005 00000000") +
          receipt.bytes.mid(12, 4) + QByteArray(1, '\0'));

  // No receipt asked for: none comes. The text may also come in
  // message_payload.
  const std::string id2 = MessageId(tx.Call(kSubmitSmNoReceipt));
  const std::string id3 = MessageId(tx.Call(kSubmitSmPayload));
  EXPECT_NE(id2, id);
  EXPECT_NE(id3, id2);
  ExpectReceipt(rx.Read(), GetParam(), id3, "555", "1234", "Payload text");
  EXPECT_TRUE(
      WaitFor([&] { return sim->counters().deliverSmRespReceived == 1; }));
  EXPECT_TRUE(other.Silent(300));
  EXPECT_TRUE(tx.Silent(0));
  EXPECT_EQ(sim->counters().submitSmReceived, 3u);
  EXPECT_EQ(sim->counters().receiptsSent, 2u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SmscSimReceipts,
                         testing::Values(TReceiptLayout::ShortMessage,
                                         TReceiptLayout::Payload),
                         [](const auto& info) {
                           return info.param == TReceiptLayout::Payload
                                      ? std::string("MessagePayload")
                                      : std::string("ShortMessage");
                         });

TEST(SmscSim, ReceiptRouting) {
  TSmscOptions options;
  options.receiptDelayMs = 20;
  auto sim = Start(options);

  // A transceiver gets the receipts of its own submits.
  TRawClient trx;
  ASSERT_TRUE(trx.Connect(sim->serverPort()));
  ASSERT_EQ(trx.Call(kBindTransceiver).command_status, smpp::ESME_ROK);
  const std::string id = MessageId(trx.Call(kSubmitSm));
  ExpectReceipt(trx.Read(), TReceiptLayout::ShortMessage, id, "555", "1234",
                "Hello world !");

  // Nobody bound as "other" to receive: the receipt is dropped.
  TRawClient tx;
  ASSERT_TRUE(tx.Connect(sim->serverPort()));
  ASSERT_EQ(tx.Call(kBindTransmitterOther).command_status, smpp::ESME_ROK);
  EXPECT_EQ(tx.Call(kSubmitSm).command_status, smpp::ESME_ROK);
  EXPECT_TRUE(WaitFor([&] { return sim->counters().receiptsDropped == 1; }));
  EXPECT_TRUE(trx.Silent(50));
}

TEST(SmscSim, SubmitMultiGetsOneIdAndAReceiptPerDestination) {
  TSmscOptions options;
  options.receiptDelayMs = 20;
  auto sim = Start(options);
  TRawClient rx, tx;
  ASSERT_TRUE(rx.Connect(sim->serverPort()));
  ASSERT_TRUE(tx.Connect(sim->serverPort()));
  ASSERT_EQ(rx.Call(kBindReceiver).command_status, smpp::ESME_ROK);
  ASSERT_EQ(tx.Call(kBindTransmitter).command_status, smpp::ESME_ROK);

  const TPdu resp = tx.Call(kSubmitMulti);
  ASSERT_EQ(resp.command_id, smpp::SUBMIT_MULTI_RESP);
  EXPECT_EQ(resp.command_status, smpp::ESME_ROK);
  EXPECT_EQ(resp.sequence_number, 4u);
  const std::string id = MessageId(resp);
  EXPECT_TRUE(IsLowerHexId(id));
  // message_id, then no_unsuccess 0 and nothing more.
  EXPECT_EQ(resp.command_length, 16 + id.size() + 1 + 1);
  EXPECT_EQ(resp.bytes.back(), '\0');

  std::vector<std::string> ids;
  for (const char* destination : {"111", "222"}) {
    const TPdu receipt = rx.Read();
    TDeliverSm d;
    ASSERT_TRUE(ParseDeliverSm(receipt, d));
    std::string rid = d.tlvs[smpp::TAG_RECEIPTED_MESSAGE_ID];
    ASSERT_FALSE(rid.empty());
    rid.pop_back();  // its NUL
    ExpectReceipt(receipt, TReceiptLayout::ShortMessage, rid, destination,
                  "1234", "Hi");
    ids.push_back(rid);
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[0], id);
  EXPECT_EQ(sim->counters().submitMultiReceived, 1u);
}

TEST(SmscSim, DataSmGetsAMessageId) {
  auto sim = Start();
  TRawClient tx;
  ASSERT_TRUE(tx.Connect(sim->serverPort()));
  ASSERT_EQ(tx.Call(kBindTransmitter).command_status, smpp::ESME_ROK);
  const TPdu p = tx.Call(kDataSm);
  EXPECT_EQ(p.command_id, smpp::DATA_SM_RESP);
  EXPECT_EQ(p.command_status, smpp::ESME_ROK);
  EXPECT_EQ(p.sequence_number, 6u);
  EXPECT_TRUE(IsLowerHexId(MessageId(p)));
  EXPECT_EQ(sim->counters().dataSmReceived, 1u);
}

TEST(SmscSim, UnbindAnswersThenCloses) {
  auto sim = Start();
  TRawClient c;
  ASSERT_TRUE(c.Connect(sim->serverPort()));
  ASSERT_EQ(c.Call(kBindTransmitter).command_status, smpp::ESME_ROK);
  const TPdu p = c.Call(kUnbind);
  EXPECT_EQ(p.command_id, smpp::UNBIND_RESP);
  EXPECT_EQ(p.command_status, smpp::ESME_ROK);
  EXPECT_EQ(p.sequence_number, 467u);
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(WaitFor([&] { return sim->sessionCount() == 0; }));
}

TEST(SmscSim, FramesPdusHoweverTheyArrive) {
  auto sim = Start();
  std::vector<QByteArray> seen;
  QObject::connect(
      sim.get(), &TSmscSimulator::pduReceived,
      [&](int, quint32, const QByteArray& pdu) { seen.push_back(pdu); });
  TRawClient c;
  ASSERT_TRUE(c.Connect(sim->serverPort()));

  // Bind and submit in one write: two responses, in order.
  c.Send(Hex(kBindTransmitter) + Hex(kSubmitSm));
  EXPECT_EQ(c.Read().command_id, smpp::BIND_TRANSMITTER_RESP);
  EXPECT_EQ(c.Read().command_id, smpp::SUBMIT_SM_RESP);

  // A submit_sm one octet per write.
  const QByteArray submit = Hex(kSubmitSm);
  for (qsizetype i = 0; i < submit.size(); ++i) {
    c.Send(submit.mid(i, 1));
    Settle(1);
  }
  const TPdu p = c.Read();
  EXPECT_EQ(p.command_id, smpp::SUBMIT_SM_RESP);
  EXPECT_EQ(p.sequence_number, 2u);

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], Hex(kBindTransmitter));
  EXPECT_EQ(seen[1], submit);
  EXPECT_EQ(seen[2], submit);
}

TEST(SmscSim, OutOfRangeCommandLengthClosesTheSession) {
  auto sim = Start();
  struct Row {
    const char* name;
    const char* bytes;
  } rows[] = {
      {"length 15", "0000000f 00000015 00000000 00000001"},
      {"length 0", "00000000 00000015 00000000 00000001"},
      {"length 65537", "00010001 00000004 00000000 00000001"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TRawClient c, bystander;
    ASSERT_TRUE(c.Connect(sim->serverPort()));
    ASSERT_TRUE(bystander.Connect(sim->serverPort()));
    c.Send(row.bytes);
    EXPECT_TRUE(c.WaitClosed());
    // Other sessions carry on.
    EXPECT_EQ(bystander.Call(kEnquireLink).command_id, smpp::ENQUIRE_LINK_RESP);
  }
  EXPECT_EQ(sim->counters().badLengthClosed, 3u);
}

TEST(SmscSim, MoMessagesGoToEveryReceiver) {
  TSmscOptions options;
  options.moEveryMs = 40;
  auto sim = Start(options);
  TRawClient rx, trx, tx;
  ASSERT_TRUE(rx.Connect(sim->serverPort()));
  ASSERT_TRUE(trx.Connect(sim->serverPort()));
  ASSERT_TRUE(tx.Connect(sim->serverPort()));
  ASSERT_EQ(rx.Call(kBindReceiver).command_status, smpp::ESME_ROK);
  ASSERT_EQ(trx.Call(kBindTransceiver).command_status, smpp::ESME_ROK);
  ASSERT_EQ(tx.Call(kBindTransmitter).command_status, smpp::ESME_ROK);

  std::vector<uint32_t> sequences;
  for (int i = 0; i < 2; ++i) {
    const TPdu p = rx.Read();
    ASSERT_EQ(p.command_id, smpp::DELIVER_SM);
    TDeliverSm d;
    ASSERT_TRUE(ParseDeliverSm(p, d));
    EXPECT_EQ(d.esm_class, 0);
    EXPECT_EQ(d.data_coding, 0);
    EXPECT_TRUE(std::regex_match(d.short_message, std::regex("MO test [0-9]+")))
        << d.short_message;
    EXPECT_TRUE(d.tags.empty());
    sequences.push_back(p.sequence_number);
    rx.Send(QByteArray::fromHex("00000011 80000005 00000000") +
            p.bytes.mid(12, 4) + QByteArray(1, '\0'));
  }
  EXPECT_NE(sequences[0], sequences[1]);
  EXPECT_EQ(trx.Read().command_id, smpp::DELIVER_SM);
  EXPECT_TRUE(
      WaitFor([&] { return sim->counters().deliverSmRespReceived == 2; }));
  EXPECT_TRUE(tx.Silent(100));
}

TEST(SmscSim, SendMoNowReachesOnlyReceivers) {
  auto sim = Start();
  TRawClient rx, tx;
  ASSERT_TRUE(rx.Connect(sim->serverPort()));
  ASSERT_TRUE(tx.Connect(sim->serverPort()));
  ASSERT_EQ(rx.Call(kBindReceiver).command_status, smpp::ESME_ROK);
  ASSERT_EQ(tx.Call(kBindTransmitter).command_status, smpp::ESME_ROK);
  EXPECT_EQ(sim->sendMoNow("ping"), 1);
  TDeliverSm d;
  ASSERT_TRUE(ParseDeliverSm(rx.Read(), d));
  EXPECT_EQ(d.short_message, "ping");
  EXPECT_EQ(d.source_addr, "12345");
  EXPECT_EQ(d.destination_addr, "1234");
  EXPECT_TRUE(tx.Silent(50));
  EXPECT_EQ(sim->counters().deliverSmSent, 1u);
}

TEST(SmscSimProgram, PrintsItsPortAndServes) {
  QProcess process;
  process.setProgram(QStringLiteral(SMSCSIM_EXE));
  process.setArguments({"--port", "0", "--quiet"});
  process.start();
  ASSERT_TRUE(process.waitForStarted(10000));
  QByteArray line;
  QDeadlineTimer deadline(20000);
  while (!line.contains('\n') && !deadline.hasExpired()) {
    process.waitForReadyRead(100);
    line += process.readAllStandardOutput();
  }
  const auto match =
      QRegularExpression("^listening on 127\\.0\\.0\\.1:(\\d+)\n")
          .match(QString::fromLatin1(line));
  ASSERT_TRUE(match.hasMatch()) << line.constData();
  const quint16 port = static_cast<quint16>(match.captured(1).toUInt());
  EXPECT_NE(port, 0);

  TRawClient c;
  ASSERT_TRUE(c.Connect(port));
  const TPdu p = c.Call(kEnquireLink);
  EXPECT_EQ(p.command_id, smpp::ENQUIRE_LINK_RESP);
  EXPECT_EQ(p.sequence_number, 9u);
  process.kill();
  EXPECT_TRUE(process.waitForFinished(10000));
}

}  // namespace
}  // namespace smscsim

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
