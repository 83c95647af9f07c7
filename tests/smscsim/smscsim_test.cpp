// The in-process simulator over real loopback TCP, driven by a raw socket
// and hand-written SMPP 3.4 requests.
#include "smscsim.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "fake_smsc.h"
#include "smppclient/pdu/pdu.h"
#include "smppclient/pdu/wire.h"
#include "test_pki.h"
#include "wait.h"

namespace smscsim {
namespace {

using smpp::test::Hex;
using smpp::test::Pump;
using smpp::test::WaitUntil;

// Default bound for every wait that takes no explicit time: TRawClient's Connect, ConnectTls, Read
// and WaitClosed, and the counter polls in the tests.
constexpr int kWaitMs = 3000;  // the bound of a wait that names none

// ------------------------------------------------------------ requests
// Account "acct" / "secret" unless the name says otherwise.
const char* kBindTransmitter =
    "00000021 00000002 00000000 00000001 6163637400 73656372657400 00 34 00 "
    "00 00";
// Receiver bind for the same account as kBindTransmitter; tests bind it so receipts and MO for
// that account have a session to land on.
const char* kBindReceiver =
    "00000021 00000001 00000000 00000001 6163637400 73656372657400 00 34 00 "
    "00 00";
const char* kBindTransceiver =
    "00000021 00000009 00000000 00000001 6163637400 73656372657400 00 34 00 "
    "00 00";
// Receiver bind for a second account; tests use it to show that receipts for "acct" never reach
// it.
const char* kBindReceiverOther =  // "other" / "secret"
    "00000022 00000001 00000000 00000001 6f7468657200 73656372657400 00 34 "
    "00 00 00";
// The refused-account test expects sequence number 2 back from this request.
const char* kBindTransmitterOther =  // "other" / "secret"
    "00000022 00000002 00000000 00000002 6f7468657200 73656372657400 00 34 "
    "00 00 00";
// The refused-account test expects sequence number 3 back, which tells its response apart from the
// one for kBindTransmitterOther.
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
// Tests that send this expect sequence number 9 in the enquire_link_resp, which shows the response
// belongs to this request and not to an earlier one.
const char* kEnquireLink = "00000010 00000015 00000000 00000009";
// UnbindAnswersThenCloses expects the unbind_resp to carry this request's sequence number.
const char* kUnbind = "00000010 00000006 00000000 000001d3";
// command_id 0x99 with a 4-octet body, seq 10.
const char* kUnknown = "00000014 00000099 00000000 0000000a deadbeef";

// Requests with varying fields, written field by field as sections 4.4.1,
// 4.5.1 and 4.7.1 lay them out; the source is always 1234.
QByteArray Finish(std::vector<uint8_t>& buffer, const smpp::TWireWriter& w) {
  // Overwrites the zero placeholder that Header wrote at the front, so command_length always
  // equals the octets written; for example, a writer that stopped at 40 octets yields a 40 in the
  // first four octets.
  smpp::WriteBE32(buffer.data(), static_cast<uint32_t>(w.size()));
  // Only the written part of the 1024-octet scratch vector is copied out; the unused tail is
  // dropped.
  return QByteArray(reinterpret_cast<const char*>(buffer.data()),
                    static_cast<qsizetype>(w.size()));
}

// A request's header; Finish patches its length in.
void Header(smpp::TWireWriter& w, uint32_t id, uint32_t seq) {
  // command_length placeholder; it must be the first field because Finish patches octets 0 to 3.
  w.u32(0);
  w.u32(id);
  // command_status is 0 for every request these builders make.
  w.u32(0);
  w.u32(seq);
}

// Parameter block for SubmitSm and DataSm: each field starts at a default, and the chainable
// setters return *this, so TSubmit().To("556").Esm(0x40) changes just those two fields.
struct TSubmit {
  uint32_t seq = 2;  // the fields are set through the chainable setters
  std::string destination = "555";
  uint8_t esm_class = 0;
  // Defaults to 1, so a submit built from it asks for a receipt; tests that must not see
  // deliver_sm call Rd(0).
  uint8_t registered_delivery = 1;
  uint8_t data_coding = 0;
  QByteArray message = "Hi";  // short_message
  // Raw TLV octets, tag, length and value already encoded by the caller, appended after the
  // mandatory fields.
  QByteArray tlvs;
  TSubmit& To(std::string v) { return Set(&TSubmit::destination, v); }
  TSubmit& Esm(uint8_t v) { return Set(&TSubmit::esm_class, v); }
  TSubmit& Rd(uint8_t v) { return Set(&TSubmit::registered_delivery, v); }
  TSubmit& Dc(uint8_t v) { return Set(&TSubmit::data_coding, v); }
  TSubmit& Sm(QByteArray v) { return Set(&TSubmit::message, v); }
  TSubmit& Tlvs(QByteArray v) { return Set(&TSubmit::tlvs, v); }

 private:
  // Shared body of the setters: it moves the value into the member named by the pointer-to-member
  // and returns *this for chaining.
  template <typename T, typename V>
  TSubmit& Set(T TSubmit::*field, V value) {
    this->*field = std::move(value);
    return *this;
  }
};

// Writes the submit_sm body in its field order; any change in order or count shifts every later
// field on the wire and the simulator would parse a different PDU.
QByteArray SubmitSm(const TSubmit& m) {
  std::vector<uint8_t> b(1024);
  smpp::TWireWriter w(b);
  Header(w, smpp::SUBMIT_SM, m.seq);
  // service_type is empty.
  w.cstring("");
  // The source is always "1234" with TON and NPI 0; receipts therefore come back addressed to
  // "1234".
  w.address(0, 0, "1234");
  w.address(1, 1, m.destination);
  w.u8(m.esm_class);
  w.u8(0);  // protocol_id
  w.u8(0);  // priority_flag
  // schedule_delivery_time and, on the next line, validity_period are both empty C-octet strings.
  w.cstring("");
  w.cstring("");
  w.u8(m.registered_delivery);
  w.u8(0);  // replace_if_present_flag
  w.u8(m.data_coding);
  w.u8(0);  // sm_default_msg_id
  // sm_length is a single octet counting the bytes of `message`; an empty message gives 0, which
  // the tests pair with a message_payload TLV in `tlvs`.
  w.u8(static_cast<uint32_t>(m.message.size()));
  w.bytes(m.message.constData(), static_cast<std::size_t>(m.message.size()));
  // Extra TLVs go last, after short_message, where optional parameters belong.
  w.bytes(m.tlvs.constData(), static_cast<std::size_t>(m.tlvs.size()));
  return Finish(b, w);
}

// The text goes in message_payload; registered_delivery is 0.
QByteArray DataSm(const TSubmit& m) {
  std::vector<uint8_t> b(1024);
  smpp::TWireWriter w(b);
  Header(w, smpp::DATA_SM, m.seq);
  w.cstring("");
  w.address(0, 0, "1234");
  w.address(1, 1, m.destination);
  w.u8(m.esm_class);
  // registered_delivery is fixed at 0 here, so a data_sm built by this function never triggers a
  // receipt.
  w.u8(0);
  w.u8(m.data_coding);
  // The text always travels in message_payload, since data_sm has no short_message field; caller
  // TLVs follow it.
  w.tlv(smpp::TAG_MESSAGE_PAYLOAD, m.message.constData(),
        static_cast<std::size_t>(m.message.size()));
  // Appended after message_payload, so for example the SAR TLVs of the long-message test come
  // after the text.
  w.bytes(m.tlvs.constData(), static_cast<std::size_t>(m.tlvs.size()));
  return Finish(b, w);
}

// To SME addresses (ton 1, npi 1), registered_delivery 1, "Hi".
QByteArray SubmitMulti(uint32_t seq, const std::vector<std::string>& dests) {
  std::vector<uint8_t> b(1024);
  smpp::TWireWriter w(b);
  Header(w, smpp::SUBMIT_MULTI, seq);
  w.cstring("");
  w.address(0, 0, "1234");
  // number_of_dests is one octet taken from the vector's size.
  w.u8(static_cast<uint32_t>(dests.size()));
  for (const std::string& d : dests) {
    // Each destination entry is a dest_flag followed by a TON 1, NPI 1 address.
    w.u8(1);  // dest_flag: SME address
    w.address(1, 1, d);
  }
  // Three zero octets in a row for the fields named in the trailing comment.
  for (int i = 0; i < 3; ++i) w.u8(0);  // esm_class, protocol_id, priority
  w.cstring("");
  w.cstring("");
  // registered_delivery 1 first, so every submit_multi built here asks for a receipt per
  // destination.
  for (const uint32_t v : {1, 0, 0, 0}) w.u8(v);  // rd, replace, dc, default
  // sm_length matches the two octets of "Hi" written next.
  w.u8(2);
  w.bytes("Hi");
  return Finish(b, w);
}

// ------------------------------------------------------------ responses

struct TPdu {
  uint32_t command_length = 0;
  uint32_t command_id = 0;
  uint32_t command_status = 0;
  uint32_t sequence_number = 0;
  // The whole PDU, header included, so the offsets used by readers (16 for the body) count from
  // the start of the PDU.
  QByteArray bytes;
  // A view into `bytes`; it is only usable while this TPdu, and its QByteArray, lives.
  std::span<const uint8_t> span() const {
    return {reinterpret_cast<const uint8_t*>(bytes.constData()),
            static_cast<std::size_t>(bytes.size())};
  }
};

// The body's message_id (a C-octet string at octet 16), or "?".
std::string MessageId(const TPdu& p) {
  // The reader starts at octet 16, just past the header, where bind_resp, submit_sm_resp,
  // submit_multi_resp and data_sm_resp all put their first C-octet string.
  smpp::TWireReader r(p.span(), 16);
  std::string id;
  // "?" comes back when no terminated string fits in the body, for example on a 16-octet error
  // response; it is not lower hex, so IsLowerHexId rejects it.
  return r.cstring(id) ? id : "?";
}

// Parsed deliver_sm body; it holds just the fields the tests check.
struct TDeliverSm {
  std::string source_addr;
  std::string destination_addr;
  // Starts at 0xFF so that a field never filled in cannot match the 0 or 0x04 the tests expect;
  // data_coding below does the same.
  uint8_t esm_class = 0xFF;
  uint8_t data_coding = 0xFF;
  std::string short_message;
  // Keeps duplicates and arrival order, which the receipt tests compare against a fixed sequence
  // of tags.
  std::vector<uint16_t> tags;  // in the order they came
  // Per tag, the value of its last occurrence.
  std::map<uint16_t, std::string> tlvs;
};

// Field by field, as section 4.6.1 lays them out.
bool ParseDeliverSm(const TPdu& p, TDeliverSm& d) {
  // The reader starts at octet 16, the first body field; each step advances it, so one short field
  // makes the chain fail.
  smpp::TWireReader r(p.span(), 16);
  std::string_view service_type, sched, validity, sm;
  // ton and npi are read twice, once per address, and the values are thrown away.
  uint8_t ton, npi, protocol_id, priority, rd, replace, default_id, sm_length;
  // The whole chain is one expression; && stops at the first field that does not fit, and the
  // function returns false.
  if (!(r.cstring(service_type) && r.u8(ton) && r.u8(npi) &&
        r.cstring(d.source_addr) && r.u8(ton) && r.u8(npi) &&
        r.cstring(d.destination_addr) && r.u8(d.esm_class) &&
        r.u8(protocol_id) && r.u8(priority) && r.cstring(sched) &&
        r.cstring(validity) && r.u8(rd) && r.u8(replace) &&
        r.u8(d.data_coding) && r.u8(default_id) && r.u8(sm_length) &&
        r.bytes(sm_length, sm)))
    return false;
  // Copies the octets, because `sm` is a view into the PDU's buffer.
  d.short_message.assign(sm);
  // Everything after short_message is read as TLVs: a 2-octet tag, a 2-octet length and that many
  // value octets, until no octet is left.
  while (r.remaining() > 0) {
    uint16_t tag, length;
    std::string_view value;
    // A TLV whose length runs past the end fails the whole parse instead of being skipped.
    if (!(r.u16(tag) && r.u16(length) && r.bytes(length, value))) return false;
    d.tags.push_back(tag);
    d.tlvs[tag].assign(value);
  }
  return true;
}

// A raw SMPP peer on a QTcpSocket, or a QSslSocket for TLS.
class TRawClient {
 public:
  // Returns true once the socket reports ConnectedState, false if that does not happen within
  // kWaitMs.
  bool Connect(quint16 port,
               const QHostAddress& host = QHostAddress::LocalHost) {
    socket_.connectToHost(host, port);
    return WaitUntil(
        [&] { return socket_.state() == QAbstractSocket::ConnectedState; },
        kWaitMs);
  }
  // TLS trusting only `ca`, the server's name checked against "localhost".
  bool ConnectTls(quint16 port, const QHostAddress& host,
                  const QList<QSslCertificate>& ca) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // Replaces the CA list rather than adding to it, so passing an empty list trusts no
    // certificate and the handshake must fail.
    config.setCaCertificates(ca);
    socket_.setSslConfiguration(config);
    // The peer name checked is "localhost" whatever `host` is, so both the IPv4 and the IPv6 TLS
    // rows verify against the same name.
    socket_.connectToHostEncrypted(host.toString(), port, "localhost");
    // Stops waiting as soon as the socket is either encrypted or back to unconnected, so a refused
    // handshake returns false without waiting out the full time.
    return WaitUntil(
               [&] {
                 return socket_.isEncrypted() ||
                        socket_.state() == QAbstractSocket::UnconnectedState;
               },
               kWaitMs) &&
           socket_.isEncrypted();
  }
  // flush() pushes the bytes to the OS now rather than at the next event-loop turn, which the
  // one-octet-per-write framing test depends on.
  void Send(const QByteArray& bytes) {
    socket_.write(bytes);
    socket_.flush();
  }
  void Send(const char* hex) { Send(Hex(hex)); }

  // The next whole PDU; command_id 0xFFFFFFFF on timeout.
  TPdu Read(int ms = kWaitMs) {
    TPdu p;
    // Sentinel returned on timeout; no SMPP command_id equals it, so assertions on the id fail
    // visibly.
    p.command_id = 0xFFFFFFFF;
    const bool whole = WaitUntil(
        [&] {
          // Reading inside the predicate lets each poll append whatever has arrived since the last
          // one.
          buffer_ += socket_.readAll();
          // The size check comes first so Length() is only read once four octets exist; with 20
          // octets buffered and a length of 16, the PDU is whole and 4 octets stay behind.
          return buffer_.size() >= 4 &&
                 buffer_.size() >= static_cast<qsizetype>(Length());
        },
        ms);
    // A timeout or a length below the 16-octet header returns the sentinel and leaves buffer_ as
    // it is.
    if (!whole || Length() < 16) return p;
    p.bytes = buffer_.left(Length());
    // Only this PDU's octets are removed; anything after it stays buffered for the next Read,
    // which is how two responses from one write are read one at a time.
    buffer_.remove(0, p.bytes.size());
    const auto* b = reinterpret_cast<const uint8_t*>(p.bytes.constData());
    // The four header fields, each big-endian, at octets 0, 4, 8 and 12.
    p.command_length = smpp::ReadBE32(b);
    p.command_id = smpp::ReadBE32(b + 4);
    p.command_status = smpp::ReadBE32(b + 8);
    p.sequence_number = smpp::ReadBE32(b + 12);
    return p;
  }
  // Sends `request` and expects one response; returns it.
  TPdu Call(const char* hex) { return Call(Hex(hex)); }
  // Send and Read: fits only where the next PDU to arrive is this request's response, since a
  // deliver_sm that arrives first would be returned in its place.
  TPdu Call(const QByteArray& request) {
    Send(request);
    return Read();
  }
  // Keeps draining the socket while waiting, so octets that arrived just before the close stay in
  // buffer_ for Pending().
  bool WaitClosed(int ms = kWaitMs) {
    return WaitUntil(
        [&] {
          buffer_ += socket_.readAll();
          return socket_.state() == QAbstractSocket::UnconnectedState;
        },
        ms);
  }
  // True when nothing at all arrives within `ms`.
  bool Silent(int ms) {
    // Runs the event loop for `ms` so the simulator in this process can act, then collects
    // whatever came.
    Pump(ms);
    buffer_ += socket_.readAll();
    // Octets already buffered but never read also count, so Silent(0) checks that nothing at all
    // is left over.
    return buffer_.isEmpty();
  }
  // What arrived and was not read as a whole PDU.
  const QByteArray& Pending() const { return buffer_; }

 private:
  // Big-endian command_length at the front of buffer_; callers make sure at least four octets are
  // there.
  uint32_t Length() const {
    return smpp::ReadBE32(
        reinterpret_cast<const uint8_t*>(buffer_.constData()));
  }
  // Plain TCP unless connectToHostEncrypted is used.
  QSslSocket socket_;
  // Octets received but not yet returned by Read as a whole PDU.
  QByteArray buffer_;
};

// Starts a simulator on a free port, quiet unless SIM_LOG is set.
std::unique_ptr<TSmscSimulator> Start(TSmscOptions options = {}) {
  // Overrides any `quiet` the caller set, so logging depends only on the SIM_LOG environment
  // variable.
  options.quiet = std::getenv("SIM_LOG") == nullptr;
  auto sim = std::make_unique<TSmscSimulator>(options);
  // Port 0 lets the OS choose a free port; EXPECT rather than ASSERT, so a failed listen still
  // returns the simulator and the test fails at the following connect.
  EXPECT_TRUE(sim->listen(0));
  EXPECT_NE(sim->serverPort(), 0);
  return sim;
}

// One to 64 lowercase hex digits; MessageId's "?" fails it.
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
    // The response must echo the sequence number at octets 12 to 15 of its request.
    EXPECT_EQ(
        p.sequence_number,
        smpp::ReadBE32(
            reinterpret_cast<const uint8_t*>(Hex(row.request).data()) + 12));
    // bind_resp's first body field is system_id, which MessageId reads the same way as a
    // message_id.
    EXPECT_EQ(MessageId(p), "smscsim");  // the system_id field
    // A second bind on a bound session is refused.
    EXPECT_EQ(c.Call(row.request).command_status, smpp::ESME_RALYBND);
  }
  // Four rows each send two binds, yet only the four accepted ones are counted; the refused second
  // binds do not add to `binds`.
  EXPECT_EQ(sim->counters().binds, 4u);
}

// With both systemId and password set, the simulator checks them, and a refused bind leaves the
// session unbound but open.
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
  // A refused bind_resp has no body, just the 16-octet header.
  EXPECT_EQ(p.command_length, 16u);

  p = c.Call(kBindTransmitterWrongPassword);
  EXPECT_EQ(p.command_status, smpp::ESME_RINVPASWD);
  EXPECT_EQ(p.sequence_number, 3u);

  // Still unbound: a submit is refused, the link stays open.
  p = c.Call(kSubmitSm);
  EXPECT_EQ(p.command_id, smpp::SUBMIT_SM_RESP);
  EXPECT_EQ(p.command_status, smpp::ESME_RINVBNDSTS);
  EXPECT_EQ(p.sequence_number, 2u);

  // The right account on the same connection binds, which shows the earlier refusals left no
  // lasting state.
  EXPECT_EQ(c.Call(kBindTransmitter).command_status, smpp::ESME_ROK);
  EXPECT_EQ(c.Call(kSubmitSm).command_status, smpp::ESME_ROK);
  // Only the two refused binds count here; the refused submit does not.
  EXPECT_EQ(sim->counters().bindsRejected, 2u);
}

// Each row opens a fresh connection, binds as its `bind` says or stays unbound, sends one request
// and checks the status it gets back.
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
      {"query_sm on a receiver", kBindReceiver,
       "00000016 00000003 00000000 00000002 6100 00 00 3100",
       smpp::QUERY_SM_RESP, smpp::ESME_RINVBNDSTS},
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
    // Kept to read the request's sequence number for the echo check below.
    const QByteArray request = Hex(row.request);
    TPdu p = c.Call(row.request);
    EXPECT_EQ(p.command_id, row.response);
    EXPECT_EQ(p.command_status, row.status);
    EXPECT_EQ(
        p.sequence_number,
        smpp::ReadBE32(reinterpret_cast<const uint8_t*>(request.data()) + 12));
    // Every refusal in these rows is header only, 16 octets.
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
  // A receipt travels back the other way: its source is the original destination and its
  // destination the original source.
  EXPECT_EQ(d.source_addr, source);
  EXPECT_EQ(d.destination_addr, destination);
  EXPECT_EQ(d.esm_class, 0x04);
  // The TLV value includes the terminating NUL, so the expected value is the id plus '\0'.
  EXPECT_EQ(d.tlvs[smpp::TAG_RECEIPTED_MESSAGE_ID], id + '\0');
  EXPECT_EQ(d.tlvs[smpp::TAG_MESSAGE_STATE], std::string(1, '\x02'));
  std::string body;
  // Which of the two layouts the simulator was started with decides where the receipt text sits
  // and which TLVs come.
  if (layout == TReceiptLayout::Payload) {
    EXPECT_EQ(d.short_message, "");
    // The client walks them by fixed offsets, in exactly this order.
    EXPECT_EQ(d.tags, (std::vector<uint16_t>{0x001E, 0x0427, 0x0424}));
    body = d.tlvs[smpp::TAG_MESSAGE_PAYLOAD];
  } else {
    EXPECT_EQ(d.tags, (std::vector<uint16_t>{0x001E, 0x0427}));
    body = d.short_message;
  }
  // Both dates must be ten digits; `text` goes into the pattern unescaped, so callers pass texts
  // without regex metacharacters.
  const std::regex appendix_b("id:" + id +
                              " sub:001 dlvrd:001 submit date:[0-9]{10} done "
                              "date:[0-9]{10} stat:DELIVRD err:000 text:" +
                              text);
  EXPECT_TRUE(std::regex_match(body, appendix_b)) << body;
}

class SmscSimReceipts : public testing::TestWithParam<TReceiptLayout> {};

// Runs once per receipt layout; a receiver for the same account, a receiver for another account
// and a transmitter are all bound before anything is submitted.
TEST_P(SmscSimReceipts, SubmitSmGetsAnIdAndAReceiptOnTheSameAccount) {
  TSmscOptions options;
  // 150 ms lets the test check that the receipt does not come before the delay has run.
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

  // Started before the submit, so elapsed time covers the whole delay.
  QElapsedTimer clock;
  clock.start();
  TPdu resp = tx.Call(kSubmitSm);
  ASSERT_EQ(resp.command_id, smpp::SUBMIT_SM_RESP);
  EXPECT_EQ(resp.command_status, smpp::ESME_ROK);
  EXPECT_EQ(resp.sequence_number, 2u);
  const std::string id = MessageId(resp);
  EXPECT_TRUE(IsLowerHexId(id)) << id;

  const TPdu receipt = rx.Read();
  // 10 ms under the 150 ms delay leaves room for timer granularity.
  EXPECT_GE(clock.elapsed(), 140);
  ExpectReceipt(receipt, GetParam(), id, "555", "1234", "Hello world !");
  EXPECT_GT(receipt.sequence_number, 0u);
  // Acknowledges the receipt with a deliver_sm_resp: the fixed header start, then the receipt's
  // own sequence number from octets 12 to 15, then one NUL for an empty message_id, which is what
  // the length field counts.
  rx.Send(Hex("00000011 80000005 00000000") + receipt.bytes.mid(12, 4) +
          QByteArray(1, '\0'));

  // No receipt asked for: none comes. The text may also come in
  // message_payload.
  const std::string id2 = MessageId(tx.Call(kSubmitSmNoReceipt));
  const std::string id3 = MessageId(tx.Call(kSubmitSmPayload));
  EXPECT_NE(id2, id);
  EXPECT_NE(id3, id2);
  ExpectReceipt(rx.Read(), GetParam(), id3, "555", "1234", "Payload text");
  // The simulator handles the resp from rx asynchronously, so the counter is polled rather than
  // read once.
  EXPECT_TRUE(WaitUntil(
      [&] { return sim->counters().deliverSmRespReceived == 1; }, kWaitMs));
  // 300 ms is well past the 150 ms delay, so any receipt misrouted to the other account would have
  // arrived.
  EXPECT_TRUE(other.Silent(300));
  EXPECT_TRUE(tx.Silent(0));
  // Three submits, two of them asking for receipts: the first and the message_payload one.
  EXPECT_EQ(sim->counters().submitSmReceived, 3u);
  EXPECT_EQ(sim->counters().receiptsSent, 2u);
}

// Test names get the layout's name instead of a number, so a failure shows which layout broke.
INSTANTIATE_TEST_SUITE_P(Layouts, SmscSimReceipts,
                         testing::Values(TReceiptLayout::ShortMessage,
                                         TReceiptLayout::Payload),
                         [](const auto& info) {
                           return info.param == TReceiptLayout::Payload
                                      ? std::string("MessagePayload")
                                      : std::string("ShortMessage");
                         });

// Receipts go to a receiving session of the submitter's own account, and are dropped when that
// account has none.
TEST(SmscSim, ReceiptRouting) {
  TSmscOptions options;
  // A short delay keeps the test quick.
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
  // This transmitter is bound as "other"; the trx session is "acct", so it must not get this
  // receipt.
  ASSERT_EQ(tx.Call(kBindTransmitterOther).command_status, smpp::ESME_ROK);
  EXPECT_EQ(tx.Call(kSubmitSm).command_status, smpp::ESME_ROK);
  // The drop happens only after the receipt delay, so the counter is polled.
  EXPECT_TRUE(
      WaitUntil([&] { return sim->counters().receiptsDropped == 1; }, kWaitMs));
  EXPECT_TRUE(trx.Silent(50));
}

// One submit_multi_resp id for the whole request, and a receipt for each destination carrying its
// own id.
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
  // The last octet is no_unsuccess, which must be 0 since no destination was refused.
  EXPECT_EQ(resp.bytes.back(), '\0');

  std::vector<std::string> ids;
  // The loop expects the receipts in destination order, "111" first.
  for (const char* destination : {"111", "222"}) {
    const TPdu receipt = rx.Read();
    TDeliverSm d;
    ASSERT_TRUE(ParseDeliverSm(receipt, d));
    std::string rid = d.tlvs[smpp::TAG_RECEIPTED_MESSAGE_ID];
    ASSERT_FALSE(rid.empty());
    // receipted_message_id ends in NUL; removing it leaves the bare id for the comparisons.
    rid.pop_back();  // its NUL
    ExpectReceipt(receipt, TReceiptLayout::ShortMessage, rid, destination,
                  "1234", "Hi");
    ids.push_back(rid);
  }
  // Each destination gets its own id, and neither is the id in the response.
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
  // Echoes the sequence number of kDataSm.
  EXPECT_EQ(p.sequence_number, 6u);
  EXPECT_TRUE(IsLowerHexId(MessageId(p)));
  EXPECT_EQ(sim->counters().dataSmReceived, 1u);
}

// query_sm answers only for ids given to the same account, and its state changes from en route to
// delivered when the receipt falls due.
TEST(SmscSim, QuerySmKnowsTheIdsItGaveTheSameAccount) {
  TSmscOptions options;
  // A delay long enough that the first query comes clearly before the receipt's due time.
  options.receiptDelayMs = 200;
  auto sim = Start(options);
  TRawClient tx;
  ASSERT_TRUE(tx.Connect(sim->serverPort()));
  ASSERT_EQ(tx.Call(kBindTransmitter).command_status, smpp::ESME_ROK);
  // Submitted without a receipt so no deliver_sm reaches this transmitter and gets in the way of
  // the Call responses.
  const std::string id = MessageId(tx.Call(kSubmitSmNoReceipt));
  ASSERT_TRUE(IsLowerHexId(id));
  // query_sm seq 7 for `message_id` from 1234.
  auto Query = [](const std::string& message_id) {
    smpp::test::Body b;
    b.cstr(QByteArray::fromStdString(message_id)).u8(1).u8(1).cstr("1234");
    return smpp::test::Pdu(smpp::QUERY_SM, 0, 7, b.b);
  };
  struct TAnswer {
    uint32_t status = 0;
    std::string id, final_date;
    uint8_t state = 0, error = 0;
  };
  // Sends the query and, only for status 0, reads the four response fields, which must fill the
  // body exactly.
  auto Ask = [&](TRawClient& c, const std::string& message_id) {
    const TPdu p = c.Call(Query(message_id));
    EXPECT_EQ(p.command_id, smpp::QUERY_SM_RESP);
    EXPECT_EQ(p.sequence_number, 7u);
    TAnswer a;
    a.status = p.command_status;
    smpp::TWireReader r(p.span(), 16);
    if (a.status == 0) {
      EXPECT_TRUE(r.cstring(a.id) && r.cstring(a.final_date) && r.u8(a.state) &&
                  r.u8(a.error) && r.remaining() == 0);
    }
    return a;
  };
  TAnswer a = Ask(tx, id);
  EXPECT_EQ(a.status, smpp::ESME_ROK);
  EXPECT_EQ(a.id, id);
  EXPECT_EQ(a.state, MESSAGE_STATE_ENROUTE);
  EXPECT_EQ(a.final_date, "");
  // 300 ms is past the 200 ms delay; the state changes even though the submit asked for no
  // receipt.
  Pump(300);  // past the receipt's due time, asked for or not
  a = Ask(tx, id);
  EXPECT_EQ(a.state, MESSAGE_STATE_DELIVERED);
  EXPECT_EQ(a.final_date.size(), 16u);
  EXPECT_EQ(a.error, 0);
  // An id never handed out and a string that is not hex both get ESME_RQUERYFAIL.
  EXPECT_EQ(Ask(tx, "ffffff").status, smpp::ESME_RQUERYFAIL);
  EXPECT_EQ(Ask(tx, "not-hex").status, smpp::ESME_RQUERYFAIL);
  // Another account does not see it.
  TRawClient other;
  ASSERT_TRUE(other.Connect(sim->serverPort()));
  ASSERT_EQ(other.Call(kBindTransmitterOther).command_status, smpp::ESME_ROK);
  EXPECT_EQ(Ask(other, id).status, smpp::ESME_RQUERYFAIL);
  // Five queries in all, four from tx and one from other; refused queries count too.
  EXPECT_EQ(sim->counters().querySmReceived, 5u);
}

// The simulator answers unbind, then closes the connection and removes the session.
TEST(SmscSim, UnbindAnswersThenCloses) {
  auto sim = Start();
  TRawClient c;
  ASSERT_TRUE(c.Connect(sim->serverPort()));
  ASSERT_EQ(c.Call(kBindTransmitter).command_status, smpp::ESME_ROK);
  const TPdu p = c.Call(kUnbind);
  EXPECT_EQ(p.command_id, smpp::UNBIND_RESP);
  EXPECT_EQ(p.command_status, smpp::ESME_ROK);
  // The unbind_resp echoes kUnbind's sequence number.
  EXPECT_EQ(p.sequence_number, 467u);
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return sim->sessionCount() == 0; }, kWaitMs));
}

TEST(SmscSim, FramesPdusHoweverTheyArrive) {
  auto sim = Start();
  std::vector<QByteArray> seen;
  // pduReceived hands over each PDU as the simulator framed it, so the test can compare the
  // framing with what was sent.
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
  // One octet per write, pumping in between so the simulator handles each fragment on its own.
  for (qsizetype i = 0; i < submit.size(); ++i) {
    c.Send(submit.mid(i, 1));
    Pump(1);
  }
  const TPdu p = c.Read();
  EXPECT_EQ(p.command_id, smpp::SUBMIT_SM_RESP);
  EXPECT_EQ(p.sequence_number, 2u);

  // Three PDUs: the bind, then the same submit_sm twice, once arriving whole with the bind and
  // once octet by octet.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], Hex(kBindTransmitter));
  EXPECT_EQ(seen[1], submit);
  EXPECT_EQ(seen[2], submit);
}

// A command_length below the 16-octet header, zero, or over 65536 closes that session only.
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
    // The bystander connects before the bad octets are sent, so it shows a live session outlives
    // another's closing.
    TRawClient c, bystander;
    ASSERT_TRUE(c.Connect(sim->serverPort()));
    ASSERT_TRUE(bystander.Connect(sim->serverPort()));
    c.Send(row.bytes);
    EXPECT_TRUE(c.WaitClosed());
    // Other sessions carry on.
    EXPECT_EQ(bystander.Call(kEnquireLink).command_id, smpp::ENQUIRE_LINK_RESP);
  }
  // One close per row.
  EXPECT_EQ(sim->counters().badLengthClosed, 3u);
}

// With moEveryMs set, the simulator sends MO deliver_sm on its own to every receiver and
// transceiver, never to a transmitter.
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
    // An MO here has esm_class 0, data_coding 0, short_message text and no TLVs.
    EXPECT_EQ(d.esm_class, 0);
    EXPECT_EQ(d.data_coding, 0);
    EXPECT_TRUE(std::regex_match(d.short_message, std::regex("MO test [0-9]+")))
        << d.short_message;
    EXPECT_TRUE(d.tags.empty());
    sequences.push_back(p.sequence_number);
    // Answers each MO with a deliver_sm_resp that echoes its sequence number.
    rx.Send(Hex("00000011 80000005 00000000") + p.bytes.mid(12, 4) +
            QByteArray(1, '\0'));
  }
  EXPECT_NE(sequences[0], sequences[1]);
  EXPECT_EQ(trx.Read().command_id, smpp::DELIVER_SM);
  // Only rx acknowledged its two MOs; the one trx gets is left unanswered, so the count is 2.
  EXPECT_TRUE(WaitUntil(
      [&] { return sim->counters().deliverSmRespReceived == 2; }, kWaitMs));
  EXPECT_TRUE(tx.Silent(100));
}

// sendMoNow returns how many sessions it sent to; only rx is a receiver here, so 1.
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
  // MO from sendMoNow comes from "12345" and goes to "1234".
  EXPECT_EQ(d.source_addr, "12345");
  EXPECT_EQ(d.destination_addr, "1234");
  EXPECT_TRUE(tx.Silent(50));
  EXPECT_EQ(sim->counters().deliverSmSent, 1u);
}

// ------------------------------------------------------------ faults

TEST(SmscSimFaults, RefusesBinds) {
  struct Row {
    const char* name;
    uint32_t refuse;  // 0: the account check refuses
    bool close;
    uint32_t status;
  } rows[] = {
      {"refused, link kept", smpp::ESME_RINVPASWD, false, smpp::ESME_RINVPASWD},
      {"refused and closed", smpp::ESME_RBINDFAIL, true, smpp::ESME_RBINDFAIL},
      {"wrong password, closed", 0, true, smpp::ESME_RINVPASWD},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TSmscOptions options;
    // The password is set for every row; the first two rows send kBindTransceiver with it, so
    // their refusals come from refuseBindStatus, not the account check.
    options.password = "secret";
    options.refuseBindStatus = row.refuse;
    options.refuseBindClose = row.close;
    auto sim = Start(options);
    TRawClient c;
    ASSERT_TRUE(c.Connect(sim->serverPort()));
    const TPdu p =
        c.Call(row.refuse ? kBindTransceiver : kBindTransmitterWrongPassword);
    EXPECT_EQ(p.command_status, row.status);
    // Refused bind responses are header only in each row.
    EXPECT_EQ(p.command_length, 16u);
    if (row.close) {
      EXPECT_TRUE(c.WaitClosed());
    } else {
      // Still there and still unbound.
      EXPECT_EQ(c.Call(kEnquireLink).command_id, smpp::ENQUIRE_LINK_RESP);
      EXPECT_EQ(c.Call(kSubmitSm).command_status, smpp::ESME_RINVBNDSTS);
    }
    // No row ever completes a bind, including the one whose link stays open.
    EXPECT_EQ(sim->counters().binds, 0u);
  }
}

// Reads the response to each of `requests`, in order; their statuses.
std::vector<uint32_t> Statuses(TRawClient& c,
                               const std::vector<QByteArray>& requests) {
  std::vector<uint32_t> statuses;
  for (const QByteArray& r : requests) {
    c.Send(r);
    const TPdu p = c.Read();
    // The response's command_id must be the response form of the request's command_id at octets 4
    // to 7.
    EXPECT_EQ(p.command_id,
              smpp::ResponseOf(smpp::ReadBE32(
                  reinterpret_cast<const uint8_t*>(r.data()) + 4)));
    if (p.command_status != smpp::ESME_ROK) {
      EXPECT_EQ(p.command_length, 16u);
    }
    statuses.push_back(p.command_status);
  }
  return statuses;
}

// Every third accepted submit of any kind (submit_sm, data_sm, submit_multi) is refused; a
// malformed one does not move the count.
TEST(SmscSimFaults, RefusesEveryNthSubmitOfAnyKind) {
  TSmscOptions options;
  options.refuseSubmitEvery = 3;
  options.refuseSubmitStatus = smpp::ESME_RTHROTTLED;
  options.receiptDelayMs = 20;
  auto sim = Start(options);
  TRawClient trx;
  ASSERT_TRUE(trx.Connect(sim->serverPort()));
  ASSERT_EQ(trx.Call(kBindTransceiver).command_status, smpp::ESME_ROK);
  // Rd(0), so these submits trigger no receipts that could get in the way of Statuses.
  const QByteArray submit = SubmitSm(TSubmit().Rd(0));
  // A malformed one (sm_length past the end) is not counted.
  QByteArray cut = submit;
  // With the default "Hi" message and no TLVs, the last three octets are sm_length, 'H' and 'i';
  // setting sm_length to 0x7F claims 127 octets where two remain.
  cut[cut.size() - 3] = '\x7F';
  const auto ok = smpp::ESME_ROK, no = smpp::ESME_RTHROTTLED;
  // Counting only well-formed submits: submit 1, data_sm 2, the cut one skipped, submit_multi 3
  // refused, then 4 and 5 accepted and 6 refused.
  EXPECT_EQ(
      Statuses(trx, {submit, Hex(kDataSm), cut, SubmitMulti(7, {"1"}), submit,
                     submit, submit}),
      (std::vector<uint32_t>{ok, ok, smpp::ESME_RINVMSGLEN, no, ok, ok, no}));
  EXPECT_EQ(sim->counters().submitsRefused, 2u);
  // The refused submit_multi asked for a receipt: none comes.
  EXPECT_TRUE(trx.Silent(100));
}

// submit_multi_resp's unsuccessful destinations: address and status.
std::vector<std::pair<std::string, uint32_t>> Unsuccess(const TPdu& p) {
  smpp::TWireReader r(p.span(), 16);
  std::string id, addr;
  uint8_t count = 0, ton, npi;
  uint32_t status;
  std::vector<std::pair<std::string, uint32_t>> out;
  EXPECT_TRUE(r.cstring(id) && r.u8(count));
  for (int i = 0; i < count; ++i) {
    if (!(r.u8(ton) && r.u8(npi) && r.cstring(addr) && r.u32(status)))
      return {{"?", 0}};
    out.emplace_back(addr, status);
  }
  EXPECT_EQ(r.remaining(), 0u);
  return out;
}

// Destinations matching refuseDestPattern are refused with ESME_RINVDSTADR, per request or per
// destination in submit_multi.
TEST(SmscSimFaults, RefusesDestinationsByPattern) {
  TSmscOptions options;
  options.refuseDestPattern = "999|44[0-9]{2}$";
  options.receiptDelayMs = 20;
  auto sim = Start(options);
  TRawClient trx;
  ASSERT_TRUE(trx.Connect(sim->serverPort()));
  ASSERT_EQ(trx.Call(kBindTransceiver).command_status, smpp::ESME_ROK);

  const auto ok = smpp::ESME_ROK, no = smpp::ESME_RINVDSTADR;
  std::vector<QByteArray> requests;
  // A prefix, not a substring; the regex holds to the end where it says so.
  for (const char* d : {"9991", "1999", "4412", "44123", "555"})
    requests.push_back(SubmitSm(TSubmit().To(d).Rd(0)));
  requests.push_back(DataSm(TSubmit().To("99900")));
  EXPECT_EQ(Statuses(trx, requests),
            (std::vector<uint32_t>{no, ok, no, ok, ok, no}));

  // submit_multi: the refused destinations are listed, the others served.
  TPdu p = trx.Call(SubmitMulti(8, {"111", "4455", "222", "9990"}));
  ASSERT_EQ(p.command_status, smpp::ESME_ROK);
  EXPECT_EQ(Unsuccess(p), (std::vector<std::pair<std::string, uint32_t>>{
                              {"4455", no}, {"9990", no}}));
  std::set<std::string> receipted;
  // A set, so the order of the two receipts does not matter.
  for (int i = 0; i < 2; ++i) {
    TDeliverSm d;
    ASSERT_TRUE(ParseDeliverSm(trx.Read(), d));
    receipted.insert(d.source_addr);
  }
  EXPECT_EQ(receipted, (std::set<std::string>{"111", "222"}));
  // All of them refused: the whole submit is.
  p = trx.Call(SubmitMulti(9, {"4455", "999"}));
  EXPECT_EQ(p.command_status, no);
  EXPECT_EQ(p.command_length, 16u);
  EXPECT_TRUE(trx.Silent(100));
  // Three single refusals (9991, 4412 and the data_sm to 99900) plus the fully refused
  // submit_multi; the partly refused one does not count.
  EXPECT_EQ(sim->counters().submitsRefused, 4u);
}

TEST(SmscSimFaults, StopsAnsweringEnquireLink) {
  TSmscOptions options;
  options.noEnquireLinkResp = true;
  auto sim = Start(options);
  TRawClient c;
  ASSERT_TRUE(c.Connect(sim->serverPort()));
  ASSERT_EQ(c.Call(kBindTransmitter).command_status, smpp::ESME_ROK);
  // Send, not Call, since no response is expected.
  c.Send(kEnquireLink);
  EXPECT_TRUE(c.Silent(150));
  // Everything else is still answered.
  EXPECT_EQ(c.Call(kSubmitSm).command_status, smpp::ESME_ROK);
  EXPECT_EQ(sim->counters().enquireLinkUnanswered, 1u);
}

// dropMidPdu 2 lets a session's first two PDUs out whole and cuts the third in half, then closes
// the link.
TEST(SmscSimFaults, DropsTheLinkInTheMiddleOfAPdu) {
  TSmscOptions options;
  options.dropMidPdu = 2;
  options.receiptDelayMs = 20;
  auto sim = Start(options);
  TRawClient c, bystander;
  ASSERT_TRUE(c.Connect(sim->serverPort()));
  ASSERT_TRUE(bystander.Connect(sim->serverPort()));
  ASSERT_EQ(c.Call(kBindTransceiver).command_status, smpp::ESME_ROK);
  // The second PDU is whole; the third (the receipt) is cut.
  const TPdu resp = c.Call(kSubmitSm);
  ASSERT_EQ(resp.command_status, smpp::ESME_ROK);
  EXPECT_TRUE(c.WaitClosed());
  // What arrived of the cut PDU before the close, kept by WaitClosed.
  const QByteArray half = c.Pending();
  // At least eight octets are needed to read both its length and its command_id.
  ASSERT_GE(half.size(), 8);
  const uint32_t length =
      smpp::ReadBE32(reinterpret_cast<const uint8_t*>(half.constData()));
  // Half the length, rounded down: a 101-octet receipt would leave 50 octets.
  EXPECT_EQ(half.size(), static_cast<qsizetype>(length / 2));
  EXPECT_EQ(
      smpp::ReadBE32(reinterpret_cast<const uint8_t*>(half.constData()) + 4),
      smpp::DELIVER_SM);
  // The count is per session.
  ASSERT_EQ(bystander.Call(kBindTransmitter).command_status, smpp::ESME_ROK);
  EXPECT_EQ(bystander.Call(kEnquireLink).command_id, smpp::ENQUIRE_LINK_RESP);
  EXPECT_EQ(sim->counters().droppedMidPdu, 1u);
}

// Each bound session gets its own budget of three submits a second, counting submit_sm and data_sm
// alike.
TEST(SmscSimFaults, CapsTheSubmitRatePerBind) {
  TSmscOptions options;
  options.maxRatePerBind = 3;
  auto sim = Start(options);
  TRawClient a, b;
  ASSERT_TRUE(a.Connect(sim->serverPort()));
  ASSERT_TRUE(b.Connect(sim->serverPort()));
  ASSERT_EQ(a.Call(kBindTransmitter).command_status, smpp::ESME_ROK);
  ASSERT_EQ(b.Call(kBindTransmitter).command_status, smpp::ESME_ROK);
  const QByteArray submit = SubmitSm(TSubmit().Rd(0));
  const auto ok = smpp::ESME_ROK, no = smpp::ESME_RTHROTTLED;
  QElapsedTimer clock;
  clock.start();
  // The data_sm takes one of the three slots, so the fourth and fifth requests are throttled.
  EXPECT_EQ(Statuses(a, {submit, Hex(kDataSm), submit, submit, submit}),
            (std::vector<uint32_t>{ok, ok, ok, no, no}));
  // Session b has its own budget, untouched by a's.
  EXPECT_EQ(Statuses(b, {submit, submit, submit, submit}),
            (std::vector<uint32_t>{ok, ok, ok, no}));
  // A second after the first ones, the bind may send again.
  Pump(static_cast<int>(std::max<qint64>(0, 1050 - clock.elapsed())));
  EXPECT_EQ(Statuses(a, {submit, submit, submit, submit}),
            (std::vector<uint32_t>{ok, ok, ok, no}));
  // Two refusals on a in the first second, one on b, one on a after the wait.
  EXPECT_EQ(sim->counters().submitsThrottled, 4u);
}

// ------------------------------------------------------------ long messages

TEST(SmscSimText, ReassemblesConcatenatedSubmitsForItsLog) {
  // The SAR TLVs up to the last one's value, which each data_sm below appends as its part number.
  const QByteArray sar = Hex("020C 0002 0102 020E 0001 03 020F 0001");
  struct Row {
    const char* name;
    std::vector<QByteArray> pdus;  // the set completes with the last one
    QString text;
  } rows[] = {
      {"8-bit UDH, GSM 03.38, out of order, a stray part of another set",
       {SubmitSm(
            TSubmit().Esm(0x40).Sm(Hex("050003210303 656e64201b286f6b1b29"))),
        SubmitSm(TSubmit().Esm(0x40).Sm(Hex("050003210301 48656c6c6f20"))),
        SubmitSm(TSubmit().To("556").Esm(0x40).Sm(Hex("050003210302 585858"))),
        SubmitSm(TSubmit().Esm(0x40).Sm(Hex("050003210302 002074686520")))},
       QString::fromUtf8("Hello @ the end {ok}")},
      {"16-bit UDH, UCS-2, in message_payload",
       {SubmitSm(TSubmit().Esm(0x40).Dc(8).Sm("").Tlvs(
            Hex("0424 000b 060804abcd0201 04160443"))),
        SubmitSm(TSubmit().Esm(0x40).Dc(8).Sm(
            Hex("060804abcd0202 0440043d0430043b")))},
       QString::fromUtf8("Журнал")},
      {"SAR TLVs on data_sm, Latin-1",
       {DataSm(TSubmit().Dc(3).Sm("e").Tlvs(sar + Hex("03"))),
        DataSm(TSubmit().Dc(3).Sm("Gr").Tlvs(sar + Hex("01"))),
        DataSm(TSubmit().Dc(3).Sm(Hex("fcdf")).Tlvs(sar + Hex("02")))},
       QString::fromUtf8("Grüße")},
  };
  // Each row gets a fresh simulator, so reassembly state and counters never carry over between
  // rows.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TSmscOptions options;
    options.receiptDelayMs = 50;
    auto sim = Start(options);
    std::vector<QString> whole;
    // reassembled fires once per completed set, with the decoded text and its part count.
    QObject::connect(sim.get(), &TSmscSimulator::reassembled,
                     [&](int, const QString& text, int parts) {
                       whole.push_back(text);
                       // The UCS-2 row has two parts; the other two rows have three.
                       EXPECT_EQ(parts, row.text == "Журнал" ? 2 : 3);
                     });
    TRawClient trx;
    ASSERT_TRUE(trx.Connect(sim->serverPort()));
    ASSERT_EQ(trx.Call(kBindTransceiver).command_status, smpp::ESME_ROK);
    std::set<std::string> ids;
    int receipts = 0;
    for (const QByteArray& pdu : row.pdus) {
      // Must stay empty until the last PDU of the row, proving the set is not treated as whole
      // early.
      EXPECT_TRUE(whole.empty());
      const TPdu p = trx.Call(pdu);
      EXPECT_EQ(p.command_status, smpp::ESME_ROK);
      ids.insert(MessageId(p));
      // Only submit_sm responses count, since DataSm always sends registered_delivery 0 and
      // data_sm gets no receipt.
      receipts += p.command_id == smpp::SUBMIT_SM_RESP;
    }
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0], row.text);
    // Every part, the stray one too, gets its own message id.
    EXPECT_EQ(ids.size(), row.pdus.size());
    // Each submitted part has its own receipt, its text without the UDH.
    for (int i = 0; i < receipts; ++i) {
      TDeliverSm d;
      ASSERT_TRUE(ParseDeliverSm(trx.Read(), d));
      std::string id = d.tlvs[smpp::TAG_RECEIPTED_MESSAGE_ID];
      // Removes the NUL that ends the TLV value.
      id.pop_back();
      EXPECT_EQ(ids.count(id), 1u) << id;
      // If the UDH were kept in the receipt text, its first octet would follow "text:" directly.
      EXPECT_EQ(d.short_message.find("text:\x05"), std::string::npos);
      EXPECT_EQ(d.short_message.find("text:\x06"), std::string::npos);
    }
    // Only one set completes per row; the stray part of another set never does.
    EXPECT_EQ(sim->counters().concatenatedReassembled, 1u);
  }
}

// sendMoNow encodes the text in the given data_coding and returns -1 when it cannot be encoded or
// the coding is not supported.
TEST(SmscSimText, SendsMoInEachDataCoding) {
  auto sim = Start();
  TRawClient rx;
  ASSERT_TRUE(rx.Connect(sim->serverPort()));
  ASSERT_EQ(rx.Call(kBindReceiver).command_status, smpp::ESME_ROK);
  struct Row {
    uint8_t dc;
    const char* utf8;
    const char* octets;  // nullptr: refused
  } rows[] = {
      // GSM 03.38: @ is 0x00, £ 0x01, $ 0x02, and the extension table.
      {0, "@£$ {€}^", "000102 20 1b28 1b65 1b29 1b14"},
      {0, "Ж", nullptr},
      {1, "Hi!", "486921"},
      {1, "é", nullptr},
      {3, "Grüße", "4772fcdf65"},
      {3, "€", nullptr},
      {8, "Ж€😀", "0416 20ac d83dde00"},
      {2, "Hi", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.utf8);
    const int sent = sim->sendMoNow(QString::fromUtf8(row.utf8), row.dc);
    if (!row.octets) {
      // A refusal sends nothing, so the loop skips reading a deliver_sm.
      EXPECT_EQ(sent, -1);
      continue;
    }
    EXPECT_EQ(sent, 1);
    TDeliverSm d;
    ASSERT_TRUE(ParseDeliverSm(rx.Read(), d));
    EXPECT_EQ(d.data_coding, row.dc);
    EXPECT_EQ(d.esm_class, 0);
    // Compared as raw octets against the expected encoding.
    EXPECT_EQ(QByteArray::fromStdString(d.short_message), Hex(row.octets));
  }
  EXPECT_TRUE(rx.Silent(50));
}

// sendMoConcatenated sends the chosen parts of a split text, in the order asked, and returns how
// many PDUs went out.
TEST(SmscSimText, SendsMoAsConcatenatedParts) {
  auto sim = Start();
  TRawClient rx;
  ASSERT_TRUE(rx.Connect(sim->serverPort()));
  ASSERT_EQ(rx.Call(kBindReceiver).command_status, smpp::ESME_ROK);
  struct Row {
    const char* name;
    TMoParts how;
    const char* utf8;
    // Per PDU sent: esm_class, short_message, and the SAR TLVs' values.
    std::vector<std::tuple<uint8_t, const char*, const char*>> want;
  } rows[] = {
      {"8-bit UDH, part 3 then 1, 2 left out",
       {TConcatKind::Udh8, 1, 0x1234, 3, {3, 1}},
       "ABCDEFGHI",
       {{0x40, "050003340303 474849", nullptr},
        {0x40, "050003340301 414243", nullptr}}},
      {"16-bit UDH, UCS-2: the surrogate pair stays whole",
       {TConcatKind::Udh16, 8, 0x1234, 2, {}},
       "a😀b",
       {{0x40, "060804123402 01 0061", nullptr},
        {0x40, "060804123402 02 d83dde000062", nullptr}}},
      {"SAR TLVs, GSM: the escape stays with its character",
       {TConcatKind::Sar, 0, 0x0102, 2, {2, 1}},
       "{a",
       {{0x00, "61", "0102 02 02"}, {0x00, "1b28", "0102 02 01"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Returns the number of PDUs sent, one per expected entry.
    EXPECT_EQ(sim->sendMoConcatenated(QString::fromUtf8(row.utf8), row.how),
              static_cast<int>(row.want.size()));
    // The PDUs arrive in the order listed in `want`.
    for (const auto& [esm, sm, sarValues] : row.want) {
      TDeliverSm d;
      ASSERT_TRUE(ParseDeliverSm(rx.Read(), d));
      EXPECT_EQ(d.esm_class, esm);
      EXPECT_EQ(d.data_coding, row.how.dataCoding);
      EXPECT_EQ(QByteArray::fromStdString(d.short_message), Hex(sm));
      if (sarValues) {
        // SAR TLVs come in this order, and their three values joined must match the expected
        // octets.
        EXPECT_EQ(d.tags, (std::vector<uint16_t>{0x020C, 0x020E, 0x020F}));
        EXPECT_EQ(QByteArray::fromStdString(d.tlvs[0x020C] + d.tlvs[0x020E] +
                                            d.tlvs[0x020F]),
                  Hex(sarValues));
      } else {
        EXPECT_TRUE(d.tags.empty());
      }
    }
  }
  // What cannot be done is refused, nothing sent.
  EXPECT_EQ(sim->sendMoConcatenated("Ж", {TConcatKind::Udh8, 0, 1, 2, {}}), -1);
  EXPECT_EQ(sim->sendMoConcatenated("ab", {TConcatKind::Udh8, 0, 1, 3, {}}),
            -1);
  EXPECT_EQ(sim->sendMoConcatenated(QString(300, 'x'),
                                    {TConcatKind::Udh8, 1, 1, 1, {}}),
            -1);
  EXPECT_EQ(sim->sendMoConcatenated("abc", {TConcatKind::Udh8, 1, 1, 2, {3}}),
            -1);
  EXPECT_TRUE(rx.Silent(50));
}

// Timed MO with data_coding 8 split into two UDH parts; joined, the parts must form the full text.
TEST(SmscSimText, TimedMoUsesItsCodingAndParts) {
  TSmscOptions options;
  options.moEveryMs = 30;
  options.moDataCoding = 8;
  options.moParts = 2;
  auto sim = Start(options);
  TRawClient rx;
  ASSERT_TRUE(rx.Connect(sim->serverPort()));
  ASSERT_EQ(rx.Call(kBindReceiver).command_status, smpp::ESME_ROK);
  QByteArray text;
  int reference = -1;
  for (uint8_t part = 1; part <= 2; ++part) {
    TDeliverSm d;
    ASSERT_TRUE(ParseDeliverSm(rx.Read(), d));
    EXPECT_EQ(d.data_coding, 8);
    EXPECT_EQ(d.esm_class, 0x40);
    // The 6-octet UDH plus at least one octet of text.
    ASSERT_GT(d.short_message.size(), 6u);
    const QByteArray udh =
        QByteArray::fromStdString(d.short_message.substr(0, 6));
    EXPECT_EQ(udh.left(3), Hex("050003"));
    // The reference is taken from the first part, and the second must carry the same.
    if (reference < 0) reference = static_cast<uint8_t>(udh[3]);
    EXPECT_EQ(static_cast<uint8_t>(udh[3]), reference);
    // The last two UDH octets: total parts 2, then this part's number.
    EXPECT_EQ(udh.mid(4), QByteArray("\x02", 1) + static_cast<char>(part));
    text += QByteArray::fromStdString(d.short_message.substr(6));
  }
  QString decoded;
  // Decodes big-endian UCS-2 pairs; an odd trailing octet is ignored.
  for (qsizetype i = 0; i + 1 < text.size(); i += 2)
    decoded += QChar(static_cast<char16_t>(static_cast<uint8_t>(text[i]) << 8 |
                                           static_cast<uint8_t>(text[i + 1])));
  // The backreference requires the same number twice, so both parts come from one MO text.
  EXPECT_TRUE(QRegularExpression("^MO test (\\d+)\\. MO test \\1\\.$")
                  .match(decoded)
                  .hasMatch())
      << decoded.toStdString();
}

// ------------------------------------------------------------ transport

struct TTransport {
  const char* name;
  const char* address;
  bool tls;
};

// Parameterised by transport: plain IPv6, TLS over IPv4 and TLS over IPv6.
class SmscSimTransport : public testing::TestWithParam<TTransport> {};

// A transceiver gets its responses, its receipts and MO on one session,
// whatever carries it.
TEST_P(SmscSimTransport, ServesATransceiver) {
  // Checked for every row, the plain IPv6 row included.
  ASSERT_TRUE(QSslSocket::supportsSsl()) << "Qt's OpenSSL backend is missing";
  const TTransport& t = GetParam();
  smpp::test::TestPki pki;
  // Provides the server certificate and key and the CA certificate under pki.Path.
  ASSERT_TRUE(pki.ok());
  TSmscOptions options;
  options.listenAddress = t.address;
  options.receiptDelayMs = 20;
  // Giving both a certificate and a key makes the simulator serve TLS on its port.
  if (t.tls) {
    options.tlsCertFile = pki.Path("server.pem");
    options.tlsKeyFile = pki.Path("server.key");
  }
  auto sim = Start(options);
  const QHostAddress host(t.address);
  TRawClient trx;
  ASSERT_TRUE(
      t.tls ? trx.ConnectTls(sim->serverPort(), host,
                             QSslCertificate::fromPath(pki.Path("ca.pem")))
            : trx.Connect(sim->serverPort(), host));
  ASSERT_EQ(trx.Call(kBindTransceiver).command_status, smpp::ESME_ROK);
  const TPdu resp = trx.Call(kSubmitSm);
  ASSERT_EQ(resp.command_status, smpp::ESME_ROK);
  ExpectReceipt(trx.Read(), TReceiptLayout::ShortMessage, MessageId(resp),
                "555", "1234", "Hello world !");
  // The transceiver is the only receiving session, so exactly one MO goes out.
  EXPECT_EQ(sim->sendMoNow("ping"), 1);
  TDeliverSm d;
  ASSERT_TRUE(ParseDeliverSm(trx.Read(), d));
  EXPECT_EQ(d.short_message, "ping");
  EXPECT_EQ(trx.Call(kUnbind).command_id, smpp::UNBIND_RESP);
  EXPECT_TRUE(trx.WaitClosed());

  // Extra checks that only make sense on a TLS port.
  if (t.tls) {
    // Plain SMPP at a TLS port gets nothing back and the link closes.
    TRawClient plain;
    ASSERT_TRUE(plain.Connect(sim->serverPort(), host));
    plain.Send(kBindTransceiver);
    EXPECT_TRUE(plain.WaitClosed());
    // Not one octet comes back; the hex dump appears in the failure message otherwise.
    EXPECT_TRUE(plain.Pending().isEmpty())
        << plain.Pending().toHex().constData();
    // A client that does not trust the certificate ends the handshake.
    TRawClient untrusting;
    // An empty CA list makes the client refuse the server's certificate.
    EXPECT_FALSE(untrusting.ConnectTls(sim->serverPort(), host, {}));
    EXPECT_TRUE(WaitUntil(
        [&] { return sim->counters().tlsHandshakesFailed == 1; }, kWaitMs));
    // Only the first transceiver bound; neither the plain client nor the untrusting one got that
    // far.
    EXPECT_EQ(sim->counters().binds, 1u);
  }
}

// Test names are taken from the `name` field.
INSTANTIATE_TEST_SUITE_P(Loopback, SmscSimTransport,
                         testing::Values(TTransport{"Ipv6", "::1", false},
                                         TTransport{"Tls", "127.0.0.1", true},
                                         TTransport{"TlsIpv6", "::1", true}),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// listen fails, with a message naming the cause, for a non-loopback or non-numeric address, a
// mismatched certificate and key pair, or a bad refuse pattern.
TEST(SmscSim, ListenRefusesWhatItCannotServe) {
  smpp::test::TestPki pki;
  ASSERT_TRUE(pki.ok());
  struct Row {
    const char* address;
    const char* cert;  // file names in the PKI folder
    const char* key;
    const char* refuse;  // nullptr: pattern OK
    const char* error;
  } rows[] = {
      {"192.0.2.1", nullptr, nullptr, nullptr, "not a loopback address"},
      {"0.0.0.0", nullptr, nullptr, nullptr, "not a loopback address"},
      {"::", nullptr, nullptr, nullptr, "not a loopback address"},
      {"localhost", nullptr, nullptr, nullptr, "not a loopback address"},
      {"127.0.0.1", "server.pem", nullptr, nullptr, "both a certificate"},
      {"127.0.0.1", "server.key", "server.key", nullptr, "no PEM certificate"},
      {"127.0.0.1", "server.pem", "server.pem", nullptr, "no unencrypted PEM"},
      {"127.0.0.1", nullptr, nullptr, "55(", "not a regular expression"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    TSmscOptions options;
    // Built directly rather than through Start, so quiet is set here.
    options.quiet = true;
    options.listenAddress = row.address;
    if (row.cert) options.tlsCertFile = pki.Path(row.cert);
    if (row.key) options.tlsKeyFile = pki.Path(row.key);
    if (row.refuse) options.refuseDestPattern = row.refuse;
    TSmscSimulator sim(options);
    // Port 0, as in Start, so only the options decide the outcome.
    EXPECT_FALSE(sim.listen(0));
    EXPECT_TRUE(sim.errorString().contains(row.error))
        << sim.errorString().toStdString();
    // After a failed listen, serverPort stays 0.
    EXPECT_EQ(sim.serverPort(), 0);
  }
}

// Starts the program with `args`; its port from the first line, 0 if none.
quint16 StartProgram(QProcess& process, const QStringList& args,
                     const QString& where = "127\\.0\\.0\\.1") {
  process.setProgram(QStringLiteral(SMSCSIM_EXE));
  process.setArguments(args);
  process.start();
  // Up to ten seconds for the process to start, then up to 20 for its first full line.
  if (!process.waitForStarted(10000)) return 0;
  QByteArray line;
  QDeadlineTimer deadline(20000);
  // Reads in 100 ms steps until a newline arrives or the deadline passes.
  while (!line.contains('\n') && !deadline.hasExpired()) {
    process.waitForReadyRead(100);
    line += process.readAllStandardOutput();
  }
  // Anchored at the start, so the port must come in the very first line.
  const auto match = QRegularExpression("^listening on " + where + ":(\\d+)\n")
                         .match(QString::fromLatin1(line));
  EXPECT_TRUE(match.hasMatch()) << line.constData();
  // With no match the capture is empty and toUInt gives 0, which callers take as failure.
  return static_cast<quint16>(match.captured(1).toUInt());
}

// By default, and with a 127.x address written short: the line names the
// address as a client connects to it.
TEST(SmscSimProgram, PrintsItsPortAndServes) {
  for (const QStringList& listen : {QStringList{}, {"--listen", "127.1"}}) {
    SCOPED_TRACE(listen.join(' ').toStdString());
    QProcess process;
    const quint16 port =
        StartProgram(process, QStringList{"--port", "0", "--quiet"} + listen);
    ASSERT_NE(port, 0);
    TRawClient c;
    // Connect's default host is the IPv4 loopback, matching the printed address.
    ASSERT_TRUE(c.Connect(port));
    const TPdu p = c.Call(kEnquireLink);
    EXPECT_EQ(p.command_id, smpp::ENQUIRE_LINK_RESP);
    EXPECT_EQ(p.sequence_number, 9u);
    // The program does not exit on its own, so it is killed and then reaped.
    process.kill();
    EXPECT_TRUE(process.waitForFinished(10000));
  }
}

// The refuse-bind switches must reach the simulator: the test expects ESME_RINVPASWD for 0x0E,
// then the close.
TEST(SmscSimProgram, FaultSwitchesReachTheSimulator) {
  QProcess process;
  const quint16 port =
      StartProgram(process,
                   {"--port", "0", "--quiet", "--listen", "::1",
                    "--refuse-bind", "0x0E", "--refuse-bind-close"},
                   "\\[::1\\]");
  ASSERT_NE(port, 0);
  TRawClient c;
  // Connects over IPv6 loopback, matching --listen ::1.
  ASSERT_TRUE(c.Connect(port, QHostAddress::LocalHostIPv6));
  EXPECT_EQ(c.Call(kBindTransmitter).command_status, smpp::ESME_RINVPASWD);
  EXPECT_TRUE(c.WaitClosed());
  process.kill();
  EXPECT_TRUE(process.waitForFinished(10000));
}

// Rows with exit code 1 carry the same messages listen gives in ListenRefusesWhatItCannotServe;
// the rest exit with 2.
TEST(SmscSimProgram, RefusesBadSwitches) {
  struct Row {
    QStringList args;
    int exitCode;
    const char* says;
  } rows[] = {
      {{"--listen", "198.51.100.1"}, 1, "not a loopback address"},
      {{"--tls-cert", "x.pem"}, 2, "go together"},
      {{"--tls-cert", "missing.pem", "--tls-key", "missing.key"},
       1,
       "no PEM certificate"},
      {{"--mo-coding", "2"}, 2, "0, 1, 3 or 8"},
      {{"--refuse-bind", "0x"}, 2, "wants a status"},
      {{"--refuse-bind", "0"}, 2, "non-zero"},
      {{"--max-rate", "0"}, 2, "from 1"},
      {{"--refuse-dest", "("}, 1, "not a regular expression"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.says);
    QProcess process;
    process.start(QStringLiteral(SMSCSIM_EXE),
                  QStringList{"--port", "0"} + row.args);
    // Each row must make the program exit by itself within ten seconds.
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitCode(), row.exitCode);
    EXPECT_TRUE(process.readAllStandardError().contains(row.says));
    // No "listening on" line may appear, since no row gets as far as serving.
    EXPECT_TRUE(process.readAllStandardOutput().isEmpty());
  }
}

}  // namespace
}  // namespace smscsim
