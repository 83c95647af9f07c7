// Text sent and read back: every encoding and split, packed and not, over
// generated texts with CRs at every part end and in runs. Each part is
// written as a submit_sm, read as the deliver_sm it becomes (the two bodies
// are laid out alike), decoded and put back together: the text must come
// back as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "smppclient/pdu/gsm7.h"
#include "smppclient/pdu/pdu.h"
#include "smppclient/pdu/reassembly.h"
#include "smppclient/pdu/text.h"
#include "smppclient/pdu/wire.h"

namespace smpp {
namespace {

using E = TTextEncoding;
using S = TSplit;

// Characters the texts are drawn from, one string each (a surrogate pair
// is one); CR several times, so runs of CRs come often.
using Alphabet = std::vector<std::u16string>;

struct Config {
  const char* name;
  TTextOptions options;
  const Alphabet* alphabet;
};

const Alphabet kGsm = {u"a",      u"Z",      u"0",      u" ", u"@",
                       u"\u00E9", u"\u0394", u"\u20AC", u"{", u"\n",
                       u"\r",     u"\r",     u"\r"};
const Alphabet kLatin1 = {
    u"a",  u"\u00E9", u"\u00FF", u"\u00DF", std::u16string(1, u'\0'),
    u"\r", u"\r",     u"\r"};
const Alphabet kUcs2 = {u"a", u"\u0416", u"\U0001F600", u"\r", u"\r", u"\r"};
const Alphabet kOctets = {u"\x01", u"\x80", u"\xFF", u"\r", u"\r", u"\r"};

std::string Hex(const std::u16string& text) {
  std::string out;
  char unit[8];
  for (char16_t c : text) {
    std::snprintf(unit, sizeof unit, "%04X ", unsigned{c});
    out += unit;
  }
  return out;
}

class RoundTrip : public ::testing::Test {
 protected:
  // The text the parts of `text` decode to, put back together; counts the
  // parts that end in CR, and those that took an added CR.
  std::u16string SendAndRead(const std::u16string& text,
                             const TTextOptions& options, TTextPlan& plan) {
    EXPECT_EQ(PlanText(text, options, plan), TTextError::None);
    const TDefaultAlphabet alphabet = options.gsm7_packed
                                          ? TDefaultAlphabet::Gsm7Packed
                                          : TDefaultAlphabet::Gsm7;
    const TSubmitText fields = {.source_addr = "1", .destination_addr = "2"};
    TReassembler reassembler;
    std::vector<TTextPart> complete;
    std::vector<TTextPart> evicted;
    for (int part = 0; part < plan.parts; ++part) {
      std::vector<uint8_t> pdu(SubmitSmPartLength(fields, plan, part));
      if (EncodeSubmitSmPart(pdu, fields, text, plan, part, 0x1234,
                             static_cast<uint32_t>(part + 1)) != pdu.size()) {
        ADD_FAILURE() << "part " << part << " not written";
        return {};
      }
      WriteBE32(pdu.data() + 4, DELIVER_SM);
      TMessageFields m;
      EXPECT_TRUE(ReadMessageFields(pdu, m));
      TIncomingText in;
      DecodeMessageText(m, alphabet, in);
      const auto p = static_cast<std::size_t>(part);
      if (plan.start[p + 1] > plan.start[p] &&
          text[plan.start[p + 1] - 1] == u'\r') {
        ++parts_ending_in_cr;
        if (plan.packed) {
          std::size_t septets = 0;
          for (std::size_t i = plan.start[p]; i < plan.start[p + 1]; ++i)
            septets += static_cast<std::size_t>(Gsm7Septets(text[i]));
          crs_added += plan.units[p] - septets;
        }
      }
      if (!in.concat.present()) return in.text;
      if (reassembler.Add(MakeTextPart(m, in, 0), 0, complete, evicted) ==
          TReassembler::TResult::Complete) {
        std::u16string joined;
        std::string octets;
        JoinParts(complete, alphabet, joined, octets);
        return joined;
      }
    }
    ADD_FAILURE() << "the parts did not complete";
    return {};
  }

  std::size_t parts_ending_in_cr = 0;
  std::size_t crs_added = 0;
};

TEST_F(RoundTrip, EveryEncodingAndSplitGivesTheTextBack) {
  const Config configs[] = {
      {"gsm", {.encoding = E::Gsm7}, &kGsm},
      {"gsm packed", {.encoding = E::Gsm7, .gsm7_packed = true}, &kGsm},
      {"gsm packed flash",
       {.encoding = E::Gsm7, .gsm7_packed = true, .flash = true},
       &kGsm},
      {"auto, gsm text, packed", {.gsm7_packed = true}, &kGsm},
      {"latin-1", {.encoding = E::Latin1}, &kLatin1},
      {"ucs-2", {.encoding = E::Ucs2}, &kUcs2},
      {"auto, ucs-2 text", {}, &kUcs2},
      {"octets", {.encoding = E::Octets}, &kOctets},
  };
  const S splits[] = {S::Udh8, S::Udh16, S::Sar, S::Payload};
  std::mt19937 random(20240611);
  for (const Config& config : configs) {
    for (const S split : splits) {
      SCOPED_TRACE(testing::Message()
                   << config.name << ", split " << int(split));
      TTextOptions options = config.options;
      options.split = split;
      for (int n = 0; n < 60; ++n) {
        // Up to four parts' worth, lengths near every cut.
        const std::size_t length = random() % 620;
        std::u16string text;
        while (text.size() < length)
          text += (*config.alphabet)[random() % config.alphabet->size()];
        // CRs at every part end, now and then a run of them; planned
        // again, since a CR can move a cut.
        TTextPlan plan;
        for (int round = 0; round < 3 && !text.empty(); ++round) {
          ASSERT_EQ(PlanText(text, options, plan), TTextError::None);
          for (int part = 0; part < plan.parts; ++part) {
            const std::size_t end = plan.start[part + 1];
            const std::size_t run = 1 + random() % (n % 4 == 0 ? 9 : 2);
            for (std::size_t k = 1; k <= run && k <= end; ++k) {
              const char16_t before = text[end - k];
              text[end - k] = u'\r';
              // Half a surrogate pair left alone would be refused.
              if (before >= 0xDC00 && before <= 0xDFFF && end - k > 0)
                text[end - k - 1] = u'\r';
              if (before >= 0xD800 && before <= 0xDBFF)
                text[end - k + 1] = u'\r';
            }
          }
        }
        SCOPED_TRACE(testing::Message()
                     << config.name << ", split " << int(split) << ", text "
                     << n << ": " << Hex(text));
        TTextPlan sent;
        ASSERT_EQ(SendAndRead(text, options, sent), text);
      }
    }
  }
  // The texts did what they are for.
  EXPECT_GT(parts_ending_in_cr, 3000u);
  EXPECT_GT(crs_added, 200u);
}

}  // namespace
}  // namespace smpp
