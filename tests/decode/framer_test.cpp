// TPduFramer: a TCP stream cut anywhere still yields the same PDUs in order.
#include "smppclient/pdu/framer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "hex.h"

namespace smpp {
namespace {

using test::Bytes;

using TBytes = std::vector<uint8_t>;

// enquire_link_resp, submit_sm_resp, a plain deliver_sm.
const std::vector<TBytes>& Pdus() {
  static const std::vector<TBytes> pdus = {
      Bytes("00 00 00 10 80 00 00 15 00 00 00 00 00 00 00 01"),
      Bytes("00 00 00 19 80 00 00 04 00 00 00 00 00 00 00 02 '4f1A2b9C' 00"),
      Bytes("00 00 00 3F 00 00 00 05 00 00 00 00 00 00 00 03"
            "'CMT' 00 01 01 '447700900123' 00 00 00 '1234' 00"
            "00 00 00 00 00 00 00 00 00 0B 'Hello world'"),
  };
  return pdus;
}

TBytes Stream() {
  TBytes all;
  for (const TBytes& p : Pdus()) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Takes every whole PDU the framer holds; bounded by what was fed.
void Drain(TPduFramer& framer, std::vector<TBytes>& out) {
  std::span<const uint8_t> pdu;
  for (int i = 0; i < 1000 && framer.Next(pdu); ++i)
    out.emplace_back(pdu.begin(), pdu.end());
}

TEST(TPduFramer, SplitAtEveryOffset) {
  const TBytes all = Stream();
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    SCOPED_TRACE(cut);
    TPduFramer framer;
    std::vector<TBytes> got;
    framer.Append({all.data(), cut});
    Drain(framer, got);
    framer.Append({all.data() + cut, all.size() - cut});
    Drain(framer, got);
    EXPECT_EQ(got, Pdus());
    EXPECT_FALSE(framer.Broken());
    EXPECT_EQ(framer.Pending(), 0u);
  }
}

// Read straight into the framer's room: a room larger than what came, or a
// read that brought nothing, leaves exactly the bytes committed, wherever
// the stream is cut and whatever the room held before.
TEST(TPduFramer, BytesReadIntoItsRoom) {
  const TBytes all = Stream();
  for (std::size_t chunk : {1u, 7u, 25u, 200u}) {
    SCOPED_TRACE(chunk);
    TPduFramer framer;
    std::vector<TBytes> got;
    for (std::size_t at = 0; at < all.size(); at += chunk) {
      const std::size_t n = std::min(chunk, all.size() - at);
      std::span<uint8_t> room = framer.Space(n + 64);
      ASSERT_EQ(room.size(), n + 64);
      std::fill(room.begin(), room.end(), 0xEE);
      std::copy_n(all.data() + at, n, room.begin());
      framer.Commit(n);
      framer.Space(32);
      framer.Commit(0);
      Drain(framer, got);
    }
    EXPECT_EQ(got, Pdus());
    EXPECT_EQ(framer.Pending(), 0u);
  }
  // Once out of step, what is read is dropped.
  TPduFramer framer;
  framer.Append(Bytes("00 00 00 05 00"));
  std::span<const uint8_t> pdu;
  EXPECT_FALSE(framer.Next(pdu));
  const std::size_t pending = framer.Pending();
  std::span<uint8_t> room = framer.Space(16);
  std::copy_n(Pdus()[0].data(), 16, room.begin());
  framer.Commit(16);
  EXPECT_EQ(framer.Pending(), pending);
  EXPECT_FALSE(framer.Next(pdu));
}

TEST(TPduFramer, OneByteAtATime) {
  const TBytes all = Stream();
  TPduFramer framer;
  std::vector<TBytes> got;
  for (uint8_t b : all) {
    framer.Append({&b, 1});
    Drain(framer, got);
  }
  EXPECT_EQ(got, Pdus());
  EXPECT_EQ(framer.Pending(), 0u);
}

// Spans from one Append stay valid until the next Append, so a caller may
// take them all before decoding any.
TEST(TPduFramer, SeveralPdusInOneChunk) {
  const TBytes all = Stream();
  TPduFramer framer;
  framer.Append(all);
  std::vector<std::span<const uint8_t>> spans;
  std::span<const uint8_t> pdu;
  while (spans.size() < 10 && framer.Next(pdu)) spans.push_back(pdu);
  ASSERT_EQ(spans.size(), Pdus().size());
  for (std::size_t i = 0; i < spans.size(); ++i)
    EXPECT_EQ(TBytes(spans[i].begin(), spans[i].end()), Pdus()[i]);
}

TEST(TPduFramer, IncompletePduWaits) {
  const TBytes& deliver = Pdus()[2];
  TPduFramer framer;
  framer.Append({deliver.data(), deliver.size() - 1});
  std::span<const uint8_t> pdu;
  EXPECT_FALSE(framer.Next(pdu));
  EXPECT_FALSE(framer.Broken());
  EXPECT_EQ(framer.Pending(), deliver.size() - 1);
  framer.Append({&deliver.back(), 1});
  ASSERT_TRUE(framer.Next(pdu));
  EXPECT_EQ(TBytes(pdu.begin(), pdu.end()), deliver);
}

TEST(TPduFramer, LengthLimits) {
  struct {
    const char* name;
    const char* length;
    bool broken;
  } const cases[] = {
      {"zero", "00 00 00 00", true},   {"5", "00 00 00 05", true},
      {"15", "00 00 00 0F", true},     {"16", "00 00 00 10", false},
      {"65536", "00 01 00 00", false}, {"65537", "00 01 00 01", true},
      {"10 MB", "00 A0 00 00", true},  {"top bit set", "80 00 00 10", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TPduFramer framer;
    // A good PDU first: it still comes out before the stream breaks.
    framer.Append(Pdus()[0]);
    // The length alone must be enough to judge: nothing waits for a body.
    framer.Append(Bytes(c.length));
    std::vector<TBytes> got;
    Drain(framer, got);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(framer.Broken(), c.broken);
    if (c.broken) {
      // Nothing more comes out, whatever arrives.
      framer.Append(Stream());
      Drain(framer, got);
      EXPECT_EQ(got.size(), 1u);
    }
  }
}

TEST(TPduFramer, LargestPduComesWhole) {
  TBytes big(65536, 0x41);
  const TBytes header =
      Bytes("00 01 00 00 00 00 01 03 00 00 00 00 00 00 00 01");
  std::copy(header.begin(), header.end(), big.begin());
  TPduFramer framer;
  std::vector<TBytes> got;
  // In socket-sized pieces, as a burst would arrive.
  for (std::size_t at = 0; at < big.size(); at += 1460) {
    framer.Append(std::span<const uint8_t>(big).subspan(
        at, std::min<std::size_t>(1460, big.size() - at)));
    Drain(framer, got);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], big);
}

TEST(TPduFramer, ResetStartsAfresh) {
  TPduFramer framer;
  framer.Append(Bytes("00 00 00 05 00"));
  std::span<const uint8_t> pdu;
  EXPECT_FALSE(framer.Next(pdu));
  ASSERT_TRUE(framer.Broken());
  EXPECT_EQ(framer.BadLength(), 5u);

  framer.Reset();
  EXPECT_FALSE(framer.Broken());
  EXPECT_EQ(framer.Pending(), 0u);
  // A half PDU left from the old link must not prefix the new one.
  framer.Append({Pdus()[1].data(), 10});
  framer.Reset();
  framer.Append(Pdus()[0]);
  ASSERT_TRUE(framer.Next(pdu));
  EXPECT_EQ(TBytes(pdu.begin(), pdu.end()), Pdus()[0]);
}

}  // namespace
}  // namespace smpp
