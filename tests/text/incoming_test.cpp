// Incoming text: message fields of deliver_sm / data_sm PDUs written by hand
// (text_vectors.h), user data decoded by data_coding, and the user data
// header stripped with its concatenation read (23.040 9.2.3.24).
#include "smppclient/pdu/incoming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smppclient/pdu/pdu.h"
#include "text_vectors.h"

namespace smpp {
namespace {

using test::Bytes;
using A = TDefaultAlphabet;
using K = TConcatKind;

// Compares field by field, so a failure names the field that differs.
void ExpectConcat(const TConcat& got, const TConcat& want) {
  EXPECT_EQ(got.reference, want.reference);
  EXPECT_EQ(got.total, want.total);
  EXPECT_EQ(got.seq, want.seq);
  EXPECT_EQ(got.kind, want.kind);
}

// Each hand-written vector must parse, keep the shared addresses, and decode, under the Gsm7
// setting for data_coding 0, to its expected text and concatenation.
TEST(IncomingText, HandWrittenPdus) {
  for (const test::TIncomingVector& v : test::IncomingVectors()) {
    SCOPED_TRACE(v.name);
    const std::vector<uint8_t> pdu = Bytes(v.octets);
    // The first four octets, read big-endian, must equal the vector's size; this catches a
    // mistyped vector before the reader is blamed.
    ASSERT_EQ(ReadBE32(pdu.data()), pdu.size());
    TMessageFields m;
    ASSERT_TRUE(ReadMessageFields(pdu, m));
    EXPECT_EQ(m.command_id, v.command_id);
    EXPECT_EQ(m.source_addr, "447700900123");
    EXPECT_EQ(m.source_addr_ton, 1);
    EXPECT_EQ(m.destination_addr, "1234");
    EXPECT_EQ(m.esm_class, v.esm_class);
    EXPECT_EQ(m.data_coding, v.data_coding);
    TIncomingText in;
    DecodeMessageText(m, A::Gsm7, in);
    EXPECT_TRUE(in.text == v.text);
    ExpectConcat(in.concat, v.concat);
  }
}

// The 35 octets up to sm_length are shared by the rows. With command_length 0x25 = 37, only 2
// octets of short_message fall inside, so 'ab' is returned even though sm_length says 3. When
// sm_length or a TLV length runs past the end, user_data is the octets that are actually there.
TEST(IncomingText, FieldsRefusedOrCut) {
  struct Row {
    const char* name;
    const char* octets;
    bool ok;
    const char* user_data = "";
  };
  const Row rows[] = {
      {"submit_sm is not a message in", "00000010 00000004 00000000 00000001",
       false},
      {"header only", "00000010 00000005 00000000 00000001", false},
      {"cut before data_coding",
       "0000001C 00000005 00000000 00000001 00 0101 '1' 00 0101 '2' 00 00 00 "
       "00",
       false},
      {"short_message cut by the end",
       "00000027 00000005 00000000 00000001 00 0101 '1' 00 0101 '2' 00 "
       "00 00 00 00 00 00 00 00 00 09 'abc'",
       true, "'abc'"},
      {"command_length ends the short_message",
       "00000025 00000005 00000000 00000001 00 0101 '1' 00 0101 '2' 00 "
       "00 00 00 00 00 00 00 00 00 03 'abc'",
       true, "'ab'"},
      {"payload ignored beside a short_message",
       "0000002B 00000005 00000000 00000001 00 0101 '1' 00 0101 '2' 00 "
       "00 00 00 00 00 00 00 00 00 01 'a' 0424 0003 'xyz'",
       true, "'a'"},
      // Read as the rest of the client reads it: what came of the value.
      {"payload cut by the end gives the octets there",
       "0000002A 00000005 00000000 00000001 00 0101 '1' 00 0101 '2' 00 "
       "00 00 00 00 00 00 00 00 00 00 0424 0009 'xyz'",
       true, "'xyz'"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::vector<uint8_t> pdu = Bytes(r.octets);  // user_data points in
    TMessageFields m;
    // m.user_data points into pdu, so pdu must stay alive until the comparison below.
    ASSERT_EQ(ReadMessageFields(pdu, m), r.ok);
    // user_data is checked only when the read succeeds; a refused read promises nothing about m.
    if (r.ok) {
      EXPECT_EQ(std::vector<uint8_t>(m.user_data.begin(), m.user_data.end()),
                Bytes(r.user_data));
    }
  }
}

// m.sar is filled only when all three SAR TLVs are present, the reference is two octets long and
// the seqnum lies in 1..total; otherwise it stays a default TConcat.
TEST(IncomingText, SarNeedsAllThreeInRange) {
  const char* head =
      "00000000 00000005 00000000 00000001 00 0101 '1' 00 0101 '2' 00 "
      "00 00 00 00 00 00 00 00 00 01 'a' ";
  struct Row {
    const char* name;
    const char* tlvs;
    TConcat sar;
  };
  const Row rows[] = {
      {"all three",
       "020C 0002 0007 020E 0001 03 020F 0001 03",
       {7, 3, 3, K::Sar}},
      {"seqnum missing", "020C 0002 0007 020E 0001 03", {}},
      {"seqnum over total", "020C 0002 0007 020E 0001 03 020F 0001 04", {}},
      {"seqnum 0", "020C 0002 0007 020E 0001 03 020F 0001 00", {}},
      {"ref of the wrong length", "020C 0001 07 020E 0001 03 020F 0001 01", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> pdu = Bytes(std::string(head) + r.tlvs);
    // command_length is written from the built size because each row appends a TLV list of a
    // different length.
    WriteBE32(pdu.data(), static_cast<uint32_t>(pdu.size()));
    TMessageFields m;
    ASSERT_TRUE(ReadMessageFields(pdu, m));
    ExpectConcat(m.sar, r.sar);
  }
}

// Defaults describe user data with no header: no header state, length 0 and an empty
// concatenation.
struct DecodeRow {
  const char* name;
  uint8_t data_coding;
  uint8_t esm_class;
  TDefaultAlphabet alphabet;
  const char* user_data;
  std::u16string text;
  bool binary = false;
  TUdhState udh = TUdhState::None;
  std::size_t udh_length = 0;
  TConcat concat = {};
};

// Header length is UDHL + 1: "05 ..." strips 6 octets, and in "0B 05 04 ..." the port element
// comes first, then "00 03 07 02 01" gives reference 7, total 2, seq 1. Packed text after a
// 6-octet header (48 bits) needs one fill bit to reach the septet boundary at 49; after a 7-octet
// header, 56 bits is already a boundary.
const DecodeRow kDecodeRows[] = {
    // data_coding 0, by setting.
    {"0 as octets", 0x00, 0, A::Latin1, "40 A3 E9", u"@\u00A3\u00E9"},
    {"0 as gsm", 0x00, 0, A::Gsm7, "00 01 02 1B 65 11", u"@\u00A3$\u20AC_"},
    {"0 as packed gsm", 0x00, 0, A::Gsm7Packed, "E8 32 9B FD 46 97 D9 EC 37",
     u"hellohello"},
    {"0 packed, CR padding dropped", 0x00, 0, A::Gsm7Packed,
     "31 D9 8C 56 B3 DD 1A", u"1234567"},
    // SMPP's other values.
    {"1 ia5", 0x01, 0, A::Latin1, "48 69 80", u"Hi\uFFFD"},
    {"3 latin-1", 0x03, 0, A::Gsm7, "47 72 F6 DF 65", u"Gr\u00F6\u00DFe"},
    {"8 ucs-2 with a surrogate pair", 0x08, 0, A::Latin1, "04 16 D8 3D DE 00",
     u"\u0416\U0001F600"},
    {"8 ucs-2, odd last octet", 0x08, 0, A::Latin1, "00 41 00", u"A\uFFFD"},
    {"4 binary", 0x04, 0, A::Gsm7, "00 FF", std::u16string(u"\0\u00FF", 2),
     true},
    {"2 binary", 0x02, 0, A::Gsm7, "41", u"A", true},
    {"6 cyrillic is not known here", 0x06, 0, A::Gsm7, "C0", u"\u00C0", true},
    // GSM 03.38 coding groups.
    {"0x10 gsm class 0", 0x10, 0, A::Gsm7, "48 69 1B 3C", u"Hi["},
    {"0x10 gsm class 0, packed setting", 0x10, 0, A::Gsm7Packed, "C8 34",
     u"Hi"},
    {"0x18 ucs-2 class 0", 0x18, 0, A::Latin1, "04 16", u"\u0416"},
    {"0x14 8-bit class 0", 0x14, 0, A::Latin1, "41", u"A", true},
    {"0x30 compressed", 0x30, 0, A::Latin1, "41", u"A", true},
    {"0xF0 gsm", 0xF0, 0, A::Latin1, "48 69", u"Hi"},
    {"0xF4 8-bit", 0xF4, 0, A::Latin1, "48", u"H", true},
    {"0xE0 message waiting ucs-2", 0xE0, 0, A::Latin1, "00 41", u"A"},
    {"0xC8 message waiting gsm", 0xC8, 0, A::Latin1, "00", u"@"},
    // User data headers.
    {"udh8 stripped",
     0x00,
     0x40,
     A::Latin1,
     "05 00 03 2A 03 02 'Hi'",
     u"Hi",
     false,
     TUdhState::Stripped,
     6,
     {0x2A, 3, 2, K::Udh8}},
    {"udh16 ucs-2",
     0x08,
     0x40,
     A::Latin1,
     "06 08 04 12 34 02 01 00 41",
     u"A",
     false,
     TUdhState::Stripped,
     7,
     {0x1234, 2, 1, K::Udh16}},
    {"udhi among other esm bits",
     0x00,
     0x43,
     A::Latin1,
     "05 00 03 01 02 01 'x'",
     u"x",
     false,
     TUdhState::Stripped,
     6,
     {1, 2, 1, K::Udh8}},
    {"port addressing before concatenation",
     0x04,
     0x40,
     A::Latin1,
     "0B 05 04 15 82 00 00 00 03 07 02 01 'x'",
     u"x",
     true,
     TUdhState::Stripped,
     12,
     {7, 2, 1, K::Udh8}},
    {"later concatenation element wins",
     0x00,
     0x40,
     A::Latin1,
     "0A 00 03 01 02 01 00 03 09 04 03 'x'",
     u"x",
     false,
     TUdhState::Stripped,
     11,
     {9, 4, 3, K::Udh8}},
    {"seq 0 ignored", 0x00, 0x40, A::Latin1, "05 00 03 01 02 00 'x'", u"x",
     false, TUdhState::Stripped, 6},
    {"seq over total ignored", 0x00, 0x40, A::Latin1, "05 00 03 01 02 03 'x'",
     u"x", false, TUdhState::Stripped, 6},
    {"element cut short inside the header", 0x00, 0x40, A::Latin1,
     "04 00 03 01 02 'x'", u"x", false, TUdhState::Stripped, 5},
    {"header only",
     0x00,
     0x40,
     A::Latin1,
     "05 00 03 01 02 01",
     u"",
     false,
     TUdhState::Stripped,
     6,
     {1, 2, 1, K::Udh8}},
    {"header past the data: nothing stripped", 0x00, 0x40, A::Latin1,
     "09 00 03", std::u16string(u"\x09\0\x03", 3), false, TUdhState::Malformed},
    {"udhi with no octets", 0x00, 0x40, A::Latin1, "", u"", false,
     TUdhState::Malformed},
    {"packed gsm after a header and a fill bit",
     0x00,
     0x40,
     A::Gsm7Packed,
     "05 00 03 09 02 02 C2 E1 70 38 1C 46 A7 1B",
     u"aaaaaahi",
     false,
     TUdhState::Stripped,
     6,
     {9, 2, 2, K::Udh8}},
    {"packed gsm after a 7-octet header, no fill",
     0x00,
     0x40,
     A::Gsm7Packed,
     "06 08 04 00 09 02 02 E8 34",
     u"hi",
     false,
     TUdhState::Stripped,
     7,
     {9, 2, 2, K::Udh16}},
};

TEST(IncomingText, DecodeByDataCodingAndHeader) {
  for (const DecodeRow& r : kDecodeRows) {
    SCOPED_TRACE(r.name);
    const std::vector<uint8_t> ud = Bytes(r.user_data);
    TIncomingText in;
    // Seeding stale text shows that DecodeUserData replaces the text rather than appending to it.
    in.text = u"stale";
    DecodeUserData(ud, r.data_coding, r.esm_class, r.alphabet, in);
    EXPECT_TRUE(in.text == r.text);
    // octets always holds the whole user data as received, header included, whatever was decoded
    // or stripped.
    EXPECT_EQ(in.octets, std::string(ud.begin(), ud.end()));
    EXPECT_EQ(in.binary, r.binary);
    EXPECT_EQ(in.udh, r.udh);
    EXPECT_EQ(in.udh_length, r.udh_length);
    ExpectConcat(in.concat, r.concat);
  }
}

// A group naming the GSM default alphabet is read as data_coding 0 is: an
// SMSC that sends 0 as ASCII sends flash text so too.
TEST(IncomingText, DefaultAlphabetOfEveryGroupFollowsTheSettingForZero) {
  struct Row {
    uint8_t data_coding;
    TDefaultAlphabet alphabet;
    const char* user_data;
    std::u16string text;
    bool verbatim;
  };
  // Read as GSM septets, 0x40 '@' is the inverted exclamation mark and 0x24 '$' is the currency
  // sign, which makes as_gsm differ from ascii.
  const std::u16string ascii = u"user@host $5";
  const std::u16string as_gsm = u"user\u00A1host \u00A45";
  const char* sent = "'user@host $5'";
  const Row rows[] = {
      {0x00, A::Latin1, sent, ascii, true},
      {0xF0, A::Latin1, sent, ascii, true},  // flash
      {0xF3, A::Latin1, sent, ascii, true},  // class 3
      {0x10, A::Latin1, sent, ascii, true},  // general, class 0
      {0x00, A::Latin1, "E9 80", u"\u00E9\u0080", true},
      {0xF0, A::Latin1, "E9 80", u"\u00E9\u0080", true},
      {0x11, A::Latin1, sent, ascii, true},  // general, class 1
      {0x40, A::Latin1, sent, ascii, true},  // marked for deletion
      {0xF0, A::Gsm7, sent, as_gsm, false},
      {0x11, A::Gsm7, sent, as_gsm, false},
      {0xF0, A::Gsm7Packed, "C8 34", u"Hi", false},
      {0x10, A::Gsm7Packed, "C8 34", u"Hi", false},
      // Not the setting's: Latin-1 itself, message waiting, 8-bit data.
      {0x03, A::Latin1, sent, ascii, false},
      {0xC0, A::Latin1, sent, as_gsm, false},
      {0xF4, A::Latin1, sent, ascii, false},
  };
  // verbatim is true only in the Latin1-setting rows of groups that name the default alphabet;
  // data_coding 3, message waiting and 8-bit data give false even where the text matches.
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "data_coding " << int{r.data_coding}
                                    << " setting " << int(r.alphabet));
    TIncomingText in;
    DecodeUserData(Bytes(r.user_data), r.data_coding, 0, r.alphabet, in);
    EXPECT_TRUE(in.text == r.text);
    EXPECT_EQ(in.verbatim, r.verbatim);
  }
}

// With UDHI set, the header's concatenation is used in place of the SAR TLVs; with esm_class 0, no
// header is read and the SAR values are used.
TEST(IncomingText, HeaderConcatenationBeforeSar) {
  TMessageFields m;
  const std::vector<uint8_t> ud = Bytes("05 00 03 2A 03 02 'x'");
  m.user_data = ud;
  m.esm_class = 0x40;
  m.sar = {0x0102, 2, 1, K::Sar};
  TIncomingText in;
  DecodeMessageText(m, A::Latin1, in);
  ExpectConcat(in.concat, {0x2A, 3, 2, K::Udh8});
  m.esm_class = 0;
  // The same TIncomingText is reused, so this also shows that the second decode overwrites the
  // earlier concatenation.
  DecodeMessageText(m, A::Latin1, in);
  ExpectConcat(in.concat, {0x0102, 2, 1, K::Sar});
}

}  // namespace
}  // namespace smpp
