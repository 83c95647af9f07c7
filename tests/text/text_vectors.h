// Whole PDUs written by hand from SMPP 3.4 (4.4.1 submit_sm, 4.6.1
// deliver_sm, 4.7.1 data_sm), GSM 03.38 and 23.040 9.2.3.24 (the
// concatenation headers). Shared by the codec tests and the tshark check.
//
// Octets in the notation of Bytes() in hex.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hex.h"
#include "smppclient/pdu/incoming.h"
#include "smppclient/pdu/smpp.h"
#include "smppclient/pdu/text.h"

namespace smpp::test {

// Concatenates unit the given number of times. A unit may be a surrogate pair or a character that
// GSM escapes, and 0 times gives an empty string.
inline std::u16string Repeat(std::u16string_view unit, std::size_t times) {
  std::u16string s;
  for (std::size_t k = 0; k < times; ++k) s += unit;
  return s;
}

// Sequence 7 and these fields unless a row says otherwise.
inline constexpr TSubmitText kFields = {.source_addr_ton = 1,
                                        .source_addr_npi = 1,
                                        .source_addr = "1234",
                                        .dest_addr_ton = 1,
                                        .dest_addr_npi = 1,
                                        .destination_addr = "5678",
                                        .registered_delivery = 1};

// Fields for the last submit row only: a service type, an alphanumeric source with TON 5, a
// relative validity and registered_delivery 0x11.
inline constexpr TSubmitText kOtherFields = {
    .service_type = "CMT",
    .source_addr_ton = 5,
    .source_addr_npi = 0,
    .source_addr = "Shop",
    .dest_addr_ton = 1,
    .dest_addr_npi = 1,
    .destination_addr = "46701234567",
    .validity_period = "000001000000000R",
    .registered_delivery = 0x11};

// One part of a message as the encoder should write it.
struct TSubmitVector {
  const char* name;
  std::u16string text;
  // Options handed to PlanText, including the encoding and the split.
  TTextOptions options;
  // Concatenation reference written into the header or the SAR TLVs; 0 on single-part rows.
  uint16_t reference = 0;
  int part = 0;   // 0-based
  int parts = 1;  // the plan's count
  // The expected PDU, header included, in the notation Bytes() reads.
  const char* octets;
  // Fields to submit; every row except the last keeps kFields.
  const TSubmitText* fields = &kFields;
};

// The fields the rows share, after the header: service_type,
// source ton npi addr, destination ton npi addr.
#define HEAD(length) \
  length " 00000004 00000000 00000007 | 00 01 01 '1234' 00 01 01 '5678' 00 | "
// esm_class protocol_id priority schedule validity registered_delivery
// replace data_coding sm_default_msg_id.
#define FLAGS(esm, dc) esm " 00 00 00 00 01 00 " dc " 00 | "

// Built once on the first call and returned by reference. With HEAD and FLAGS, a row's length is
// 16 header octets, 15 octets of shared fields and 9 of flags, 40 in all. The sm_length octet and
// the short message come on top: "Hi" gives 40 + 1 + 2 = 43, which is 0x2B.
inline const std::vector<TSubmitVector>& SubmitVectors() {
  using E = TTextEncoding;
  using S = TSplit;
  // Split rows carry esm_class 0x40 and a header holding the reference, the count and the 1-based
  // part number, taken from their own reference, parts and part fields. The udh8 parts of 153
  // septets have sm_length 0x9F, 6 + 153. The first udh16 UCS-2 part holds 66 units, 7 + 132 =
  // 139, 0x8B. The payload row puts sm_length 0 and all 200 octets in one message_payload TLV: 40
  // + 1 + 4 + 200 = 245, 0xF5.
  static const std::vector<TSubmitVector> rows = {
      {"gsm default table",
       u"A@\u00A3$_",
       {.encoding = E::Gsm7},
       0,
       0,
       1,
       HEAD("0000002E") FLAGS("00", "00") "05 41 00 01 02 11"},
      {"gsm extension table",
       u"^{}\\[~]|\u20AC\f",
       {.encoding = E::Gsm7},
       0,
       0,
       1,
       HEAD("0000003D") FLAGS(
           "00", "00") "14 1B14 1B28 1B29 1B2F 1B3C 1B3D 1B3E 1B40 1B65 1B0A"},
      {"gsm packed",
       u"hellohello",
       {.encoding = E::Gsm7, .gsm7_packed = true},
       0,
       0,
       1,
       HEAD("00000032") FLAGS("00", "00") "09 E8 32 9B FD 46 97 D9 EC 37"},
      {"gsm packed, 7 spare bits hold CR",
       u"1234567",
       {.encoding = E::Gsm7, .gsm7_packed = true},
       0,
       0,
       1,
       HEAD("00000030") FLAGS("00", "00") "07 31 D9 8C 56 B3 DD 1A"},
      {"latin-1",
       u"Gr\u00F6\u00DFe",
       {.encoding = E::Latin1},
       0,
       0,
       1,
       HEAD("0000002E") FLAGS("00", "03") "05 47 72 F6 DF 65"},
      {"ucs-2 with a surrogate pair",
       u"\u65E5\u672C\U0001F600",
       {.encoding = E::Ucs2},
       0,
       0,
       1,
       HEAD("00000031") FLAGS("00", "08") "08 65E5 672C D83D DE00"},
      {"octets",
       std::u16string(u"\0\u00FF\x7F", 3),
       {.encoding = E::Octets},
       0,
       0,
       1,
       HEAD("0000002C") FLAGS("00", "04") "03 00 FF 7F"},
      {"auto picks gsm",
       u"Hi",
       {},
       0,
       0,
       1,
       HEAD("0000002B") FLAGS("00", "00") "02 48 69"},
      {"auto picks ucs-2 for c cedilla",
       u"Hi \u00E7",
       {},
       0,
       0,
       1,
       HEAD("00000031") FLAGS("00", "08") "08 0048 0069 0020 00E7"},
      {"flash gsm",
       u"Hi",
       {.flash = true},
       0,
       0,
       1,
       HEAD("0000002B") FLAGS("00", "10") "02 48 69"},
      {"flash ucs-2",
       u"\u0416",
       {.encoding = E::Ucs2, .flash = true},
       0,
       0,
       1,
       HEAD("0000002B") FLAGS("00", "18") "02 0416"},
      {"flash octets",
       u"\x01",
       {.encoding = E::Octets, .flash = true},
       0,
       0,
       1,
       HEAD("0000002A") FLAGS("00", "14") "01 01"},
      {"udh8 part 1 of 3",
       Repeat(u"a", 153) + Repeat(u"b", 153) + u"ccc",
       {},
       0x2A,
       0,
       3,
       HEAD("000000C8") FLAGS("40", "00") "9F 05 00 03 2A 03 01 61*153"},
      {"udh8 part 2 of 3",
       Repeat(u"a", 153) + Repeat(u"b", 153) + u"ccc",
       {},
       0x2A,
       1,
       3,
       HEAD("000000C8") FLAGS("40", "00") "9F 05 00 03 2A 03 02 62*153"},
      {"udh8 part 3 of 3",
       Repeat(u"a", 153) + Repeat(u"b", 153) + u"ccc",
       {},
       0x2A,
       2,
       3,
       HEAD("00000032") FLAGS("40", "00") "09 05 00 03 2A 03 03 636363"},
      {"udh16 part 1 of 2",
       Repeat(u"\u0416", 71),
       {.encoding = E::Ucs2, .split = S::Udh16},
       0x1234,
       0,
       2,
       HEAD("000000B4") FLAGS("40", "08") "8B 06 08 04 12 34 02 01 0416*66"},
      {"udh16 part 2 of 2",
       Repeat(u"\u0416", 71),
       {.encoding = E::Ucs2, .split = S::Udh16},
       0x1234,
       1,
       2,
       HEAD("0000003A") FLAGS("40", "08") "11 06 08 04 12 34 02 02 0416*5"},
      {"sar part 1 of 2",
       Repeat(u"x", 133) + Repeat(u"y", 10),
       {.encoding = E::Latin1, .split = S::Sar},
       0x1234,
       0,
       2,
       HEAD("000000BE") FLAGS(
           "00",
           "03") "85 78*133 | 020C 0002 1234 | 020E 0001 02 | 020F 0001 01"},
      {"sar part 2 of 2",
       Repeat(u"x", 133) + Repeat(u"y", 10),
       {.encoding = E::Latin1, .split = S::Sar},
       0x1234,
       1,
       2,
       HEAD("00000043") FLAGS(
           "00",
           "03") "0A 79*10 | 020C 0002 1234 | 020E 0001 02 | 020F 0001 02"},
      {"message_payload, not split",
       Repeat(u"a", 200),
       {.split = S::Payload},
       0,
       0,
       1,
       HEAD("000000F5") FLAGS("00", "00") "00 | 0424 00C8 61*200"},
      {"surrogate pair moves whole to part 2, part 1",
       Repeat(u"\u0416", 66) + u"\U0001F600" + Repeat(u"\u0416", 4),
       {.encoding = E::Ucs2},
       1,
       0,
       2,
       HEAD("000000B3") FLAGS("40", "08") "8A 05 00 03 01 02 01 0416*66"},
      {"surrogate pair moves whole to part 2, part 2",
       Repeat(u"\u0416", 66) + u"\U0001F600" + Repeat(u"\u0416", 4),
       {.encoding = E::Ucs2},
       1,
       1,
       2,
       HEAD("0000003B")
           FLAGS("40", "08") "12 05 00 03 01 02 02 D83D DE00 0416*4"},
      {"escape pair moves whole to part 2, part 1",
       Repeat(u"a", 152) + u"\u20AC" + Repeat(u"b", 10),
       {},
       5,
       0,
       2,
       HEAD("000000C7") FLAGS("40", "00") "9E 05 00 03 05 02 01 61*152"},
      {"escape pair moves whole to part 2, part 2",
       Repeat(u"a", 152) + u"\u20AC" + Repeat(u"b", 10),
       {},
       5,
       1,
       2,
       HEAD("0000003B") FLAGS("40", "00") "12 05 00 03 05 02 02 1B65 62*10"},
      // One fill bit after the 6-octet header (23.040 9.2.3.24), six a, h,
      // i, and CR in the 7 bits left (23.038 6.1.2.3.1).
      {"packed part after a header",
       Repeat(u"a", 159) + u"hi",
       {.gsm7_packed = true},
       9,
       1,
       2,
       HEAD("00000037")
           FLAGS("40", "00") "0E 05 00 03 09 02 02 C2 E1 70 38 1C 46 A7 1B"},
      {"service type, alphanumeric source, validity, receipts",
       u"Hi",
       {},
       0,
       0,
       1,
       "00000045 00000004 00000000 00000007 | 'CMT' 00 05 00 'Shop' 00 "
       "01 01 '46701234567' 00 | 00 00 00 00 '000001000000000R' 00 "
       "11 00 00 00 | 02 48 69",
       &kOtherFields},
  };
  // The same vector object is returned on every call, so callers may keep references into it.
  return rows;
}

#undef HEAD
#undef FLAGS

// Incoming PDUs, with what the decoder should find in them.
struct TIncomingVector {
  const char* name;
  const char* octets;
  // DELIVER_SM or DATA_SM, matching the command_id written in octets.
  uint32_t command_id;
  // esm_class and data_coding as the decoder should report them from the body.
  uint8_t esm_class;
  uint8_t data_coding;
  std::u16string text;  // data_coding 0 read as GSM 7-bit
  // Reference, total and part number of the concatenation, and its kind; default-built for rows
  // that have none.
  TConcat concat;
};

// After the header: service_type, source 447700900123, destination 1234.
#define HEAD(length, id) \
  length " " id          \
         " 00000000 00000008 | 00 01 01 '447700900123' 00 01 01 '1234' 00 | "
// esm_class protocol_id priority schedule validity registered_delivery
// replace data_coding sm_default_msg_id.
#define FLAGS(esm, dc) esm " 00 00 00 00 00 00 " dc " 00 | "

// Each row's length is 16 header octets and 23 octets of the shared address fields. A deliver_sm
// adds 9 octets of flags, then sm_length and text: two UCS-2 units give 48 + 1 + 4 = 53, which is
// 0x35. The data_sm row has only esm_class, registered_delivery and data_coding after the
// addresses, so its text and concatenation header come in message_payload alone: 39 + 3 + 13 = 55.
inline const std::vector<TIncomingVector>& IncomingVectors() {
  static const std::vector<TIncomingVector> rows = {
      {"deliver_sm ucs-2",
       HEAD("00000035", "00000005") FLAGS("00", "08") "04 0416 0436",
       DELIVER_SM,
       0x00,
       0x08,
       u"\u0416\u0436",
       {}},
      {"deliver_sm gsm, udh8 part 2 of 3",
       HEAD("0000003B", "00000005")
           FLAGS("40", "00") "0A 05 00 03 2A 03 02 48 69 1B 65",
       DELIVER_SM,
       0x40,
       0x00,
       u"Hi\u20AC",
       {0x2A, 3, 2, TConcatKind::Udh8}},
      {"deliver_sm latin-1 with sar tlvs",
       HEAD("00000045", "00000005") FLAGS(
           "00",
           "03") "04 'caf' E9 | 020C 0002 0102 | 020E 0001 02 | 020F 0001 01",
       DELIVER_SM,
       0x00,
       0x03,
       u"caf\u00E9",
       {0x0102, 2, 1, TConcatKind::Sar}},
      {"data_sm payload, udh16 ucs-2",
       HEAD("00000037",
            "00000103") "40 00 08 | 0424 0009 06 08 04 BE EF 02 02 0041",
       DATA_SM,
       0x40,
       0x08,
       u"A",
       {0xBEEF, 2, 2, TConcatKind::Udh16}},
      {"deliver_sm sm_length 0, message_payload",
       HEAD("0000003A", "00000005") FLAGS("00", "00") "00 | 0424 0005 'Hello'",
       DELIVER_SM,
       0x00,
       0x00,
       u"Hello",
       {}},
      {"deliver_sm ia5",
       HEAD("00000033", "00000005") FLAGS("00", "01") "02 'Hi'",
       DELIVER_SM,
       0x00,
       0x01,
       u"Hi",
       {}},
  };
  return rows;
}

#undef HEAD
#undef FLAGS

}  // namespace smpp::test
