// Putting concatenated parts back together: order, duplicates, parts that
// never come, and the cap on sets held.
#include "smppclient/pdu/reassembly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smppclient/pdu/pdu.h"
#include "text_vectors.h"

namespace smpp {
namespace {

using R = TReassembler::TResult;

class Reassembly : public ::testing::Test {
 protected:
  static TTextPart Part(uint8_t seq, std::u16string text,
                        uint16_t reference = 7, uint8_t total = 3,
                        std::string source = "111") {
    TTextPart p;
    p.source_addr = std::move(source);
    p.destination_addr = "222";
    p.concat = {reference, total, seq};
    p.data_coding = 8;
    p.octets.assign(text.size(), static_cast<char>('0' + seq));
    p.text = std::move(text);
    return p;
  }
  R Add(TTextPart part, uint64_t now = 0) {
    return r_.Add(std::move(part), now, whole_, evicted_);
  }
  // The seqs of `parts`, in the order given.
  static std::vector<int> Seqs(const std::vector<TTextPart>& parts) {
    std::vector<int> out;
    for (const auto& p : parts) out.push_back(p.concat.seq);
    return out;
  }

  TReassembler r_{4};
  TTextPart whole_;
  std::vector<TTextPart> evicted_;
};

TEST_F(Reassembly, CompleteInAnyOrder) {
  const std::vector<std::vector<uint8_t>> orders = {
      {1, 2, 3}, {3, 1, 2}, {2, 3, 1}};
  for (const auto& order : orders) {
    for (std::size_t i = 0; i < order.size(); ++i) {
      const uint8_t seq = order[i];
      const std::u16string text(1, static_cast<char16_t>(u'a' + seq - 1));
      EXPECT_EQ(Add(Part(seq, text), 10 + i),
                i + 1 < order.size() ? R::Held : R::Complete);
    }
    EXPECT_EQ(whole_.text, u"abc");
    EXPECT_EQ(whole_.octets, "123");
    EXPECT_EQ(whole_.concat.total, 3);
    EXPECT_EQ(whole_.concat.seq, 0);
    EXPECT_EQ(whole_.source_addr, "111");
    EXPECT_EQ(whole_.data_coding, 8);
    EXPECT_EQ(whole_.received_ms, 12u);
    EXPECT_EQ(r_.sets(), 0u);
  }
}

TEST_F(Reassembly, DuplicateIsDroppedOnce) {
  EXPECT_EQ(Add(Part(2, u"b")), R::Held);
  EXPECT_EQ(Add(Part(2, u"B")), R::Duplicate);
  EXPECT_EQ(Add(Part(1, u"a")), R::Held);
  EXPECT_EQ(Add(Part(3, u"c")), R::Complete);
  EXPECT_EQ(whole_.text, u"abc");
  // After completion the same part starts a new set.
  EXPECT_EQ(Add(Part(2, u"b")), R::Held);
}

TEST_F(Reassembly, SetsKeptApartBySourceReferenceAndTotal) {
  EXPECT_EQ(Add(Part(1, u"a")), R::Held);
  EXPECT_EQ(Add(Part(2, u"x", 8)), R::Held);            // other reference
  EXPECT_EQ(Add(Part(2, u"x", 7, 4)), R::Held);         // other total
  EXPECT_EQ(Add(Part(2, u"x", 7, 3, "999")), R::Held);  // other source
  EXPECT_EQ(r_.sets(), 4u);
  EXPECT_EQ(Add(Part(2, u"b")), R::Held);
  EXPECT_EQ(Add(Part(3, u"c")), R::Complete);
  EXPECT_EQ(whole_.text, u"abc");
}

TEST_F(Reassembly, NotAPart) {
  EXPECT_EQ(Add(Part(0, u"a")), R::NotAPart);
  EXPECT_EQ(Add(Part(4, u"a")), R::NotAPart);
  EXPECT_EQ(Add(Part(1, u"a", 7, 0)), R::NotAPart);
  EXPECT_EQ(r_.sets(), 0u);
}

TEST_F(Reassembly, MissingPartExpiresAsTheParts) {
  EXPECT_EQ(Add(Part(3, u"c"), 1000), R::Held);
  EXPECT_EQ(Add(Part(1, u"a"), 5000), R::Held);
  EXPECT_EQ(Add(Part(1, u"z", 9), 2000), R::Held);
  EXPECT_TRUE(r_.Expire(30999, 30000).empty());
  const std::vector<TTextPart> out = r_.Expire(31000, 30000);
  EXPECT_EQ(Seqs(out), (std::vector<int>{1, 3}));
  EXPECT_EQ(out[0].text, u"a");
  EXPECT_EQ(out[0].received_ms, 5000u);
  EXPECT_EQ(r_.sets(), 1u);
  EXPECT_EQ(Seqs(r_.Expire(32000, 30000)), (std::vector<int>{1}));
  EXPECT_EQ(r_.sets(), 0u);
  // The late part now starts a set of its own.
  EXPECT_EQ(Add(Part(2, u"b"), 40000), R::Held);
}

TEST_F(Reassembly, CapPushesOutTheOldestSet) {
  for (uint16_t ref = 1; ref <= 4; ++ref)
    EXPECT_EQ(Add(Part(1, u"a", ref), ref), R::Held);
  EXPECT_EQ(Add(Part(2, u"b", 1), 5), R::Held);
  EXPECT_TRUE(evicted_.empty());
  EXPECT_EQ(Add(Part(1, u"a", 5), 6), R::Held);
  EXPECT_EQ(r_.sets(), 4u);
  ASSERT_EQ(Seqs(evicted_), (std::vector<int>{1, 2}));
  EXPECT_EQ(evicted_[0].concat.reference, 1);
}

// The parts of the hand-written 8-bit header vectors, decoded and put
// back together out of order.
TEST_F(Reassembly, FromDecodedDeliverSm) {
  const char* part =
      "00000000 00000005 00000000 00000001 00 0101 '1' 00 0101 '2' 00 "
      "40 00 00 00 00 00 00 00 00 ";
  const std::vector<std::string> ud = {"08 05 00 03 2A 02 02 'lo'",
                                       "09 05 00 03 2A 02 01 'Hel'"};
  for (std::size_t i = 0; i < ud.size(); ++i) {
    std::vector<uint8_t> pdu = test::Bytes(part + ud[i]);
    WriteBE32(pdu.data(), static_cast<uint32_t>(pdu.size()));
    TMessageFields m;
    ASSERT_TRUE(ReadMessageFields(pdu, m));
    TIncomingText in;
    DecodeMessageText(m, TDefaultAlphabet::Latin1, in);
    EXPECT_EQ(Add(MakeTextPart(m, in, 0)), i == 0 ? R::Held : R::Complete);
  }
  EXPECT_EQ(whole_.text, u"Hello");
  EXPECT_EQ(whole_.octets, "Hello");
  EXPECT_EQ(whole_.source_addr, "1");
}

}  // namespace
}  // namespace smpp
