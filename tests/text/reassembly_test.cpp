// Putting concatenated parts back together: order, duplicates, parts that
// never come, references of different kinds or used again, and the caps on
// sets and bytes held.
#include "smppclient/pdu/reassembly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smppclient/pdu/pdu.h"
#include "text_vectors.h"

namespace smpp {
namespace {

using K = TConcatKind;
using R = TReassembler::TResult;

class Reassembly : public ::testing::Test {
 protected:
  // Latin-1, so the octets read back as the text.
  static TTextPart Part(uint8_t seq, std::string text, uint16_t reference = 7,
                        uint8_t total = 3, std::string source = "111",
                        K kind = K::Udh8) {
    TTextPart p;
    p.command_id = DELIVER_SM;
    p.sequence_number = 100u + seq;
    p.source_addr = std::move(source);
    p.destination_addr = "222";
    p.concat = {reference, total, seq, kind};
    p.data_coding = 3;
    p.octets = std::move(text);
    return p;
  }
  R Add(TTextPart part, uint64_t now = 0) {
    complete_.clear();
    return r_.Add(std::move(part), now, complete_, evicted_);
  }
  // The text of the set just completed.
  std::u16string Whole() const {
    std::u16string text;
    std::string octets;
    JoinParts(complete_, TDefaultAlphabet::Latin1, text, octets);
    return text;
  }
  // The seqs of `parts`, in the order given.
  static std::vector<int> Seqs(const std::vector<TTextPart>& parts) {
    std::vector<int> out;
    for (const auto& p : parts) out.push_back(p.concat.seq);
    return out;
  }
  static std::vector<std::string> Octets(const std::vector<TTextPart>& parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.push_back(p.octets);
    return out;
  }

  TReassembler r_{4};
  std::vector<TTextPart> complete_;
  std::vector<TTextPart> evicted_;
};

TEST_F(Reassembly, CompleteInAnyOrder) {
  const std::vector<std::vector<uint8_t>> orders = {
      {1, 2, 3}, {3, 1, 2}, {2, 3, 1}};
  for (const auto& order : orders) {
    for (std::size_t i = 0; i < order.size(); ++i) {
      const uint8_t seq = order[i];
      const std::string text(1, static_cast<char>('a' + seq - 1));
      EXPECT_EQ(Add(Part(seq, text), 10 + i),
                i + 1 < order.size() ? R::Held : R::Complete);
    }
    EXPECT_EQ(Whole(), u"abc");
    ASSERT_EQ(Seqs(complete_), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(complete_[0].source_addr, "111");
    EXPECT_EQ(complete_[0].data_coding, 3);
    EXPECT_EQ(complete_[order.back() - 1].received_ms, 12u);
    EXPECT_EQ(r_.sets(), 0u);
    EXPECT_EQ(r_.bytes(), 0u);
  }
}

TEST_F(Reassembly, DuplicateIsDroppedOnce) {
  EXPECT_EQ(Add(Part(2, "b")), R::Held);
  EXPECT_EQ(Add(Part(2, "b")), R::Duplicate);
  EXPECT_EQ(Add(Part(1, "a")), R::Held);
  EXPECT_EQ(Add(Part(3, "c")), R::Complete);
  EXPECT_EQ(Whole(), u"abc");
  EXPECT_TRUE(evicted_.empty());
  // After completion the same part starts a new set.
  EXPECT_EQ(Add(Part(2, "b")), R::Held);
}

TEST_F(Reassembly, SetsKeptApartBySourceKindReferenceAndTotal) {
  EXPECT_EQ(Add(Part(1, "a")), R::Held);
  EXPECT_EQ(Add(Part(2, "x", 8)), R::Held);            // other reference
  EXPECT_EQ(Add(Part(2, "x", 7, 4)), R::Held);         // other total
  EXPECT_EQ(Add(Part(2, "x", 7, 3, "999")), R::Held);  // other source
  EXPECT_EQ(r_.sets(), 4u);
  EXPECT_EQ(Add(Part(2, "b")), R::Held);
  EXPECT_EQ(Add(Part(3, "c")), R::Complete);
  EXPECT_EQ(Whole(), u"abc");
}

// 8-bit reference 5, 16-bit reference 5 and sar_msg_ref_num 5 are three
// messages; no set mixes parts of two kinds.
TEST_F(Reassembly, KindsOfConcatenationAreDifferentMessages) {
  const K kinds[] = {K::Udh8, K::Udh16, K::Sar};
  for (const K first : kinds) {
    for (const K second : kinds) {
      if (first == second) continue;
      SCOPED_TRACE(testing::Message() << int(first) << " then " << int(second));
      TReassembler r(8);
      std::vector<TTextPart> complete;
      EXPECT_EQ(r.Add(Part(1, "A1", 5, 2, "111", first), 0, complete, evicted_),
                R::Held);
      EXPECT_EQ(
          r.Add(Part(2, "B2", 5, 2, "111", second), 0, complete, evicted_),
          R::Held);
      EXPECT_EQ(r.sets(), 2u);
      EXPECT_EQ(r.Add(Part(2, "A2", 5, 2, "111", first), 0, complete, evicted_),
                R::Complete);
      EXPECT_EQ(Octets(complete), (std::vector<std::string>{"A1", "A2"}));
      for (const TTextPart& p : complete) EXPECT_EQ(p.concat.kind, first);
    }
  }
  EXPECT_TRUE(evicted_.empty());
}

// An SMSC reuses a reference while an older set with it is incomplete: a
// part whose seq is held already with other octets starts the new message,
// and the old set goes as it stands.
TEST_F(Reassembly, AReferenceUsedAgainStartsANewSet) {
  struct Row {
    const char* name;
    std::vector<std::pair<uint8_t, std::string>> parts;  // seq, octets
    std::vector<R> results;
    std::vector<std::string> evicted;
    std::vector<std::string> complete;
  };
  const Row rows[] = {
      {"A1, then B1 B2: B completes alone",
       {{1, "A1"}, {1, "B1"}, {2, "B2"}},
       {R::Held, R::Held, R::Complete},
       {"A1"},
       {"B1", "B2"}},
      {"A2, then B2 B1",
       {{2, "A2"}, {2, "B2"}, {1, "B1"}},
       {R::Held, R::Held, R::Complete},
       {"A2"},
       {"B1", "B2"}},
      {"A1 again: a duplicate, not a new message",
       {{1, "A1"}, {1, "A1"}, {2, "A2"}},
       {R::Held, R::Duplicate, R::Complete},
       {},
       {"A1", "A2"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TReassembler r(4);
    std::vector<TTextPart> complete;
    std::vector<TTextPart> evicted;
    for (std::size_t i = 0; i < row.parts.size(); ++i)
      EXPECT_EQ(r.Add(Part(row.parts[i].first, row.parts[i].second, 5, 2), i,
                      complete, evicted),
                row.results[i]);
    EXPECT_EQ(Octets(evicted), row.evicted);
    EXPECT_EQ(Octets(complete), row.complete);
    EXPECT_EQ(r.sets(), 0u);
  }
}

TEST_F(Reassembly, NotAPart) {
  EXPECT_EQ(Add(Part(0, "a")), R::NotAPart);
  EXPECT_EQ(Add(Part(4, "a")), R::NotAPart);
  EXPECT_EQ(Add(Part(1, "a", 7, 0)), R::NotAPart);
  EXPECT_EQ(r_.sets(), 0u);
}

TEST_F(Reassembly, MissingPartExpiresAsTheParts) {
  EXPECT_EQ(Add(Part(3, "c"), 1000), R::Held);
  EXPECT_EQ(Add(Part(1, "a"), 5000), R::Held);
  EXPECT_EQ(Add(Part(1, "z", 9), 2000), R::Held);
  EXPECT_TRUE(r_.Expire(30999, 30000).empty());
  const std::vector<TTextPart> out = r_.Expire(31000, 30000);
  EXPECT_EQ(Seqs(out), (std::vector<int>{1, 3}));
  EXPECT_EQ(out[0].octets, "a");
  EXPECT_EQ(out[0].received_ms, 5000u);
  EXPECT_EQ(r_.sets(), 1u);
  EXPECT_EQ(Seqs(r_.Expire(32000, 30000)), (std::vector<int>{1}));
  EXPECT_EQ(r_.sets(), 0u);
  EXPECT_EQ(r_.bytes(), 0u);
  // The late part now starts a set of its own.
  EXPECT_EQ(Add(Part(2, "b"), 40000), R::Held);
}

TEST_F(Reassembly, CapPushesOutTheOldestSet) {
  for (uint16_t ref = 1; ref <= 4; ++ref)
    EXPECT_EQ(Add(Part(1, "a", ref), ref), R::Held);
  EXPECT_EQ(Add(Part(2, "b", 1), 5), R::Held);
  EXPECT_TRUE(evicted_.empty());
  EXPECT_EQ(Add(Part(1, "a", 5), 6), R::Held);
  EXPECT_EQ(r_.sets(), 4u);
  ASSERT_EQ(Seqs(evicted_), (std::vector<int>{1, 2}));
  EXPECT_EQ(evicted_[0].concat.reference, 1);
}

// Parts of 64 KB in sets that never complete: what is held stays within
// the bound, the oldest sets going out whole as they stand; each part is
// held once, as its octets.
TEST_F(Reassembly, BytesHeldStayWithinTheBound) {
  const std::size_t part_octets = 65536;
  const std::size_t bound = 1u << 20;
  TReassembler r(64, bound);
  std::vector<TTextPart> complete;
  std::vector<TTextPart> evicted;
  std::size_t max_held = 0;
  for (uint16_t ref = 0; ref < 200; ++ref) {
    for (uint8_t seq = 1; seq <= 2; ++seq) {
      const R result = r.Add(
          Part(seq, std::string(part_octets, static_cast<char>(ref)), ref, 254),
          ref, complete, evicted);
      ASSERT_EQ(result, R::Held);
      ASSERT_LE(r.bytes(), bound);
      max_held = std::max(max_held, r.bytes());
    }
  }
  // The octets once, not with a UTF-16 copy beside them.
  EXPECT_GT(r.sets() * 2 * part_octets, bound * 3 / 4);
  EXPECT_LE(PartBytes(Part(1, std::string(part_octets, 'x'))),
            part_octets + 256);
  // Whole sets went, oldest first, each in seq order.
  ASSERT_EQ(evicted.size(), 2 * (200 - r.sets()));
  for (std::size_t i = 0; i < evicted.size(); ++i) {
    EXPECT_EQ(evicted[i].concat.reference, i / 2);
    EXPECT_EQ(evicted[i].concat.seq, i % 2 + 1);
  }
  EXPECT_GT(max_held, bound / 2);
}

TEST_F(Reassembly, WhatTheBoundCannotHoldGoesAtOnce) {
  const std::size_t part = PartBytes(Part(1, std::string(1000, 'x')));
  TReassembler r(64, part * 3 / 2);
  std::vector<TTextPart> complete;
  std::vector<TTextPart> evicted;
  // Larger than the bound on its own: not held at all.
  EXPECT_EQ(r.Add(Part(1, std::string(4 * part, 'x')), 0, complete, evicted),
            R::TooLarge);
  EXPECT_EQ(r.sets(), 0u);
  // One set that outgrows the bound goes with its newest part.
  EXPECT_EQ(r.Add(Part(1, std::string(1000, 'a')), 0, complete, evicted),
            R::Held);
  EXPECT_EQ(r.Add(Part(2, std::string(1000, 'b')), 0, complete, evicted),
            R::PushedOut);
  EXPECT_EQ(Seqs(evicted), (std::vector<int>{1, 2}));
  EXPECT_EQ(r.sets(), 0u);
  EXPECT_EQ(r.bytes(), 0u);
  EXPECT_TRUE(complete.empty());
}

// The parts of the hand-written 8-bit header vectors, decoded and put
// back together out of order; a part that expires keeps what its PDU
// said.
TEST_F(Reassembly, FromDecodedDeliverSm) {
  const char* part =
      "00000000 00000005 00000000 00000000 00 0101 '1' 00 0101 '2' 00 "
      "40 00 00 00 00 00 00 00 00 ";
  const std::vector<std::string> ud = {"08 05 00 03 2A 02 02 'lo'",
                                       "09 05 00 03 2A 02 01 'Hel'"};
  for (std::size_t i = 0; i < ud.size(); ++i) {
    std::vector<uint8_t> pdu = test::Bytes(part + ud[i]);
    WriteBE32(pdu.data(), static_cast<uint32_t>(pdu.size()));
    WriteBE32(pdu.data() + 12, static_cast<uint32_t>(i + 1));
    TMessageFields m;
    ASSERT_TRUE(ReadMessageFields(pdu, m));
    TIncomingText in;
    DecodeMessageText(m, TDefaultAlphabet::Latin1, in);
    EXPECT_EQ(Add(MakeTextPart(m, in, 0)), i == 0 ? R::Held : R::Complete);
    if (i == 0) {
      // As it would stand were it reported now.
      TReassembler probe;
      std::vector<TTextPart> none;
      ASSERT_EQ(probe.Add(MakeTextPart(m, in, 0), 0, none, none), R::Held);
      const std::vector<TTextPart> out = probe.Expire(1, 0);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].command_id, DELIVER_SM);
      EXPECT_EQ(out[0].sequence_number, 1u);
      EXPECT_EQ(out[0].esm_class, 0x40);
      EXPECT_EQ(out[0].octets, std::string(in.octets));
      TIncomingText alone;
      DecodePart(out[0], TDefaultAlphabet::Latin1, alone);
      EXPECT_EQ(alone.text, u"lo");
      EXPECT_EQ(alone.udh_length, 6u);
      EXPECT_EQ(alone.concat.kind, K::Udh8);
    }
  }
  EXPECT_EQ(Whole(), u"Hello");
  std::u16string text;
  std::string octets;
  JoinParts(complete_, TDefaultAlphabet::Latin1, text, octets);
  EXPECT_EQ(octets, "Hello");
  EXPECT_EQ(complete_[0].source_addr, "1");
}

}  // namespace
}  // namespace smpp
