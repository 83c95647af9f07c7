// Session PDUs on the wire: binds, enquire_link, deliver_sm_resp, unbind and
// the sequence numbering, checked octet for octet.
#include <gtest/gtest.h>

#include <array>

#include "fake_smsc.h"
#include "smppclient/pdu/encode.h"
#include "smppclient/smppclient.h"

namespace smpp {
namespace {

using test::Hex;

// Encodes a bare PDU of `command_id` through the client, so the account fields come from its
// ClientInfo, into a zeroed buffer. Only the `len` octets reported as written are returned, so
// comparisons see exactly the wire bytes. A failed encode is recorded as a test failure and yields
// an empty array, since `len` stays 0.
QByteArray Encode(TSmppClient& c, uint32_t command_id, uint32_t seq = 0) {
  TPDU pdu;
  pdu.command_id = command_id;
  pdu.sequence_number = seq;
  std::array<uint8_t, 10001> buf{};
  std::size_t len = 0;
  EXPECT_TRUE(c.EncodePDU(buf, 0, pdu, len));
  return QByteArray(reinterpret_cast<const char*>(buf.data()),
                    static_cast<qsizetype>(len));
}

// Each row fixes the three account strings and expects the whole PDU. Lengths follow from the
// body: the empty bind is 16 header octets + 3 terminators + 4 fixed octets = 23 = 0x17. In the
// third row, over-long values are cut to 15, 8 and 12 octets before their terminators, giving 16 +
// 16 + 9 + 13 + 4 = 58 = 0x3A.
TEST(SessionPdu, WireVectors) {
  struct Row {
    const char* name;
    std::string user, password, system_type;
    uint32_t command_id;
    const char* hex;
  } rows[] = {
      {"empty bind_receiver", "", "", "", BIND_RECEIVER,
       "00000017 00000001 00000000 00000001 00 00 00 34 00 00 00"},
      {"bind_transmitter with account", "myuid", "pw", "tcp", BIND_TRANSMITTER,
       "00000021 00000002 00000000 00000001 6D79756964 00 7077 00 746370 00"
       " 34 00 00 00"},
      {"caps 15 / 8 / 12", "ABCDEFGHIJKLMNOPQRST", "123456789", "SYSTEMTYPE123",
       BIND_RECEIVER,
       "0000003A 00000001 00000000 00000001"
       " 4142434445464748494A4B4C4D4E4F 00 3132333435363738 00"
       " 53595354454D5459504531 32 00 34 00 00 00"},
      {"enquire_link", "", "", "", ENQUIRE_LINK,
       "00000010 00000015 00000000 00000001"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh client per row, so every row's request takes sequence number 1.
    TSmppClient c;
    c.ClientInfo().UserID = r.user;
    c.ClientInfo().Password = r.password;
    c.ClientInfo().SystemType = r.system_type;
    // Both sides go through toHex(' ') so that a mismatch prints as readable spaced hex.
    EXPECT_EQ(Encode(c, r.command_id).toHex(' '), Hex(r.hex).toHex(' '));
  }
}

TEST(SessionPdu, OneCounterForEveryRequestAndTheWrap) {
  TSmppClient c;
  // Requests of any command draw from one counter, numbered in the order they are encoded.
  EXPECT_EQ(test::Sequence(Encode(c, BIND_RECEIVER)), 1u);
  EXPECT_EQ(test::Sequence(Encode(c, BIND_TRANSMITTER)), 2u);
  EXPECT_EQ(test::Sequence(Encode(c, ENQUIRE_LINK)), 3u);
  // deliver_sm_resp answers with the request's number and uses none.
  EXPECT_EQ(Encode(c, DELIVER_SM_RESP, 0xDEADBEEF).toHex(' '),
            Hex("00000011 80000005 00000000 DEADBEEF 00").toHex(' '));
  // After the response the counter still reads 3, the last number a request took.
  EXPECT_EQ(c.SequenceCounter(), 3u);

  // `counter` is updated in place, as the successive results show: from 0xFFFFFFF9 it steps to
  // 0xFFFFFFFA, and the step after that comes back to 3, not on to 0xFFFFFFFB.
  uint32_t counter = 0xFFFFFFF9u;
  EXPECT_EQ(NextSequenceNumber(counter), 0xFFFFFFFAu);
  EXPECT_EQ(NextSequenceNumber(counter), 3u);
  EXPECT_EQ(NextSequenceNumber(counter), 4u);
}

TEST(SessionPdu, UnbindIsAlwaysTheSameSixteenOctets) {
  // Only the first 16 octets of UNBIND_PDU are compared: a header with no body and a fixed
  // sequence number.
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(UNBIND_PDU.data()), 16)
                .toHex(' '),
            Hex("00000010 00000006 00000000 000001D3").toHex(' '));
}

TEST(SessionPdu, APduThatDoesNotFitIsRefused) {
  TSmppClient c;
  // This bind needs 16 + 21 + 1 + 1 + 4 = 43 octets, more than the 30 offered.
  c.ClientInfo().UserID = "longer_than_the_room";
  TPDU pdu;
  pdu.command_id = BIND_RECEIVER;
  std::array<uint8_t, 40> buf;
  buf.fill(0xEE);
  // `len` starts at 99 so the test can see the failed encode reset it to 0.
  std::size_t len = 99;
  // Only the first 30 octets are offered; octets 30 to 39 must keep 0xEE, showing that nothing is
  // written past the span.
  EXPECT_FALSE(c.EncodePDU(std::span(buf).first(30), 0, pdu, len));
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(c.SequenceCounter(), 0u);  // no number used up
  for (std::size_t i = 30; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE);
}

TEST(SessionPdu, NewComponentHoldsZeroesAndNoData) {
  TSmppClient c;
  const auto& info = c.ClientInfo();
  EXPECT_EQ(info.submit_source_addr_ton, 0);
  EXPECT_EQ(info.submit_source_addr_npi, 0);
  EXPECT_EQ(info.submit_dest_addr_ton, 0);
  EXPECT_EQ(info.submit_dest_addr_npi, 0);
  EXPECT_EQ(info.Port, 0);
  EXPECT_TRUE(info.Host.empty());
  EXPECT_EQ(c.Rcx().rcxTimerInterval, 0);
  int32_t len = -1;
  uint8_t dest[4] = {7, 7, 7, 7};
  // Reading from an empty store reports length 0 and leaves `dest` as it was.
  c.Rcx().ReadBinData(len, dest, 3);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(dest[0], 7);
  // The five, supervision and the windowed sender's.
  EXPECT_EQ(TimerHandler->RefCount, 7u);
  EXPECT_FALSE(c.RcxKeepAliveTimer().Running());
}

TEST(SessionPdu, RawCopyNeverOverrunsTheCaller) {
  TSmppClient c;
  std::array<uint8_t, 200> chunk;
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t(i);
  // Stores 200 octets; the read below reports all 200.
  c.Tcx().WriteBinData(200, chunk.data(), 199);
  std::array<uint8_t, 101> small;
  small.fill(0xEE);
  int32_t len = 0;
  // The last argument acts as the highest index written: small[99] gets octet 99 and small[100] is
  // untouched, so 100 octets are copied.
  c.Tcx().ReadBinData(len, small.data(), 99);
  EXPECT_EQ(len, 200);  // the whole length is reported
  EXPECT_EQ(small[99], 99);
  EXPECT_EQ(small[100], 0xEE);  // but only what fits is copied
}

}  // namespace
}  // namespace smpp
