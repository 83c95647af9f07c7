// The simulator's server-side codec on hand-written SMPP 3.4 bytes.
#include "smsc_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hex.h"

namespace smscsim {
namespace {

using smpp::test::Bytes;
using smpp::test::ToHex;

// ---------------------------------------------------------------- decoding

TEST(SmscDecode, Binds) {
  // Each row pairs raw bytes with the status ParseBind must return; the three strings are checked
  // only for rows that parse with ESME_ROK.
  struct Row {
    const char* name;
    const char* bytes;
    uint32_t status;
    const char* system_id;
    const char* password;
    const char* system_type;
  } rows[] = {
      {"client bind_transmitter",
       "00000029 00000002 00000000 00000001 7573657200 70617373776f726400"
       "4f54415000 34 00 00 00",
       smpp::ESME_ROK, "user", "password", "OTAP"},
      {"all empty, 23 octets",
       "00000017 00000001 00000000 00000001 00 00 00 "
       "34 00 00 00",
       smpp::ESME_ROK, "", "", ""},
      {"system_id without NUL", "00000014 00000009 00000000 00000001 75736572",
       smpp::ESME_RINVCMDLEN, "", "", ""},
      {"cut after system_type",
       "00000017 00000002 00000000 00000001 7500 7000 7300 34",
       smpp::ESME_RINVCMDLEN, "", "", ""},
      {"no body", "00000010 00000002 00000000 00000001", smpp::ESME_RINVCMDLEN,
       "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The hex text is parsed into octets here; the first four give command_length, so "00000017"
    // is 23 octets: a 16-octet header, three lone NULs, interface_version and three more octets.
    const auto pdu = Bytes(row.bytes);
    TBind b;
    ASSERT_EQ(ParseBind(pdu, b), row.status);
    // A failed parse leaves nothing to compare, so only the status is checked for the truncated
    // rows.
    if (row.status != smpp::ESME_ROK) continue;
    EXPECT_EQ(b.system_id, row.system_id);
    EXPECT_EQ(b.password, row.password);
    EXPECT_EQ(b.system_type, row.system_type);
    // Both successful rows carry interface_version 0x34 right after system_type, so one fixed
    // expectation covers them.
    EXPECT_EQ(b.interface_version, 0x34);
    // Each successful row ends with addr_ton, addr_npi and a lone NUL, which is why address_range
    // comes back empty.
    EXPECT_EQ(b.address_range, "");
  }
}

// The body lists the submit_sm fields in wire order: service_type, source ton/npi/addr,
// destination ton/npi/addr, then the fixed octets up to sm_length 6 and six message octets.
TEST(SmscDecode, SubmitSmFieldByField) {
  const auto pdu = Bytes(
      "0000003c 00000004 00000000 00000002"
      "00 01 02 3132333400 03 04 35353500 00 00 00 00"
      "3236303130313030303030303030305200"  // validity 260101000000000R
      "11 00 08 00 06 006100620063");
  TSubmitSm s;
  ASSERT_EQ(ParseSubmitSm(pdu, s), smpp::ESME_ROK);
  EXPECT_EQ(s.service_type, "");
  EXPECT_EQ(s.source.ton, 1);
  EXPECT_EQ(s.source.npi, 2);
  EXPECT_EQ(s.source.addr, "1234");
  EXPECT_EQ(s.destination.ton, 3);
  EXPECT_EQ(s.destination.npi, 4);
  EXPECT_EQ(s.destination.addr, "555");
  EXPECT_EQ(s.validity_period, "260101000000000R");
  EXPECT_EQ(s.registered_delivery, 0x11);
  // 0x11 sets the low bit that requests a delivery receipt, so WantsReceipt must say yes.
  EXPECT_TRUE(WantsReceipt(s.registered_delivery));
  EXPECT_EQ(s.data_coding, 8);
  // An explicit length of 6 keeps the embedded NULs, which a plain literal comparison would cut at
  // the first zero.
  EXPECT_EQ(s.short_message, std::string_view("\0a\0b\0c", 6));
  // Nothing follows the six message octets, so no optional parameters are stored.
  EXPECT_TRUE(s.tlvs.bytes.empty());
}

TEST(SmscDecode, SubmitSmOptionalParametersAndFaults) {
  // sm_length 0, message_payload "Hi there", then one more parameter.
  const auto payload = Bytes(
      "00000035 00000004 00000000 00000003"
      "00 00 00 3100 00 00 3200 00 00 00 00 00 01 00 00 00 00"
      "0424 0008 4869207468657265 000d 0001 02");
  TSubmitSm s;
  ASSERT_EQ(ParseSubmitSm(payload, s), smpp::ESME_ROK);
  EXPECT_EQ(s.short_message, "");
  std::string_view v;
  // With sm_length 0 the text travels in the 0x0424 parameter, whose 8-octet value Find returns as
  // a view.
  ASSERT_TRUE(s.tlvs.Find(smpp::TAG_MESSAGE_PAYLOAD, v));
  EXPECT_EQ(v, "Hi there");
  // An unnamed tag is still stored and found, so Find works for any tag present in the stream.
  ASSERT_TRUE(s.tlvs.Find(0x000D, v));
  EXPECT_EQ(v, "\x02");
  // Find reports false for a tag that never appears.
  EXPECT_FALSE(s.tlvs.Find(smpp::TAG_MESSAGE_STATE, v));

  struct Row {
    const char* name;
    const char* bytes;
    uint32_t status;
  } rows[] = {
      {"sm_length past the end",
       "00000023 00000004 00000000 00000003 00 00 00 3100 00 00 3200"
       "00 00 00 00 00 01 00 00 00 05 4142",
       smpp::ESME_RINVMSGLEN},
      {"no sm_length",
       "00000020 00000004 00000000 00000003 00 00 00 3100 00 00 3200"
       "00 00 00 00 00 01 00 00 00",
       smpp::ESME_RINVCMDLEN},
      {"destination without NUL",
       "00000017 00000004 00000000 00000003 00 00 00 3100 00 00 32",
       smpp::ESME_RINVCMDLEN},
      {"three stray octets after the message",
       "00000025 00000004 00000000 00000003 00 00 00 3100 00 00 3200"
       "00 00 00 00 00 01 00 00 00 00 0424 00",
       smpp::ESME_RINVOPTPARSTREAM},
      {"parameter longer than the PDU",
       "00000027 00000004 00000000 00000003 00 00 00 3100 00 00 3200"
       "00 00 00 00 00 01 00 00 00 00 0424 0009 41",
       smpp::ESME_RINVOPTPARSTREAM},
  };
  // A length running past the end is ESME_RINVMSGLEN only for sm_length; truncated mandatory
  // fields give ESME_RINVCMDLEN, and fewer than four leftover octets or a value longer than what
  // remains give ESME_RINVOPTPARSTREAM.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TSubmitSm bad;
    EXPECT_EQ(ParseSubmitSm(Bytes(row.bytes), bad), row.status);
  }
}

TEST(SmscDecode, SubmitMulti) {
  // From 1234 to 111, 222 and the list "friends", text "Hi".
  const auto pdu = Bytes(
      "0000003c 00000021 00000000 00000004"
      "00 00 00 3132333400 03"
      "01 01 01 31313100  01 00 00 32323200  02 667269656e647300"
      "00 00 00 00 00 11 00 00 00 02 4869");
  auto m = std::make_unique<TSubmitMulti>();
  ASSERT_EQ(ParseSubmitMulti(pdu, *m), smpp::ESME_ROK);
  EXPECT_EQ(m->source.addr, "1234");
  // dest_flag 1 entries carry ton, npi and a NUL-ended address, while the dest_flag 2 entry
  // carries only the list name, so three entries are read from unequal lengths.
  ASSERT_EQ(m->number_of_dests, 3);
  EXPECT_EQ(m->dests[0].dest_flag, 1);
  EXPECT_EQ(m->dests[0].address.ton, 1);
  EXPECT_EQ(m->dests[0].address.npi, 1);
  EXPECT_EQ(m->dests[0].address.addr, "111");
  EXPECT_EQ(m->dests[1].address.addr, "222");
  EXPECT_EQ(m->dests[2].dest_flag, 2);
  EXPECT_EQ(m->dests[2].address.addr, "friends");
  EXPECT_EQ(m->registered_delivery, 0x11);
  EXPECT_EQ(m->short_message, "Hi");

  // A count of zero and a dest_flag other than 1 or 2 both yield ESME_RINVNUMDESTS, while a count
  // larger than the entries present is a length fault.
  struct Row {
    const char* name;
    const char* bytes;
    uint32_t status;
  } rows[] = {
      {"no destinations",
       "0000001f 00000021 00000000 00000004 00 00 00 3100 00"
       "00 00 00 00 00 11 00 00 00 00",
       smpp::ESME_RINVNUMDESTS},
      {"dest_flag 3",
       "00000024 00000021 00000000 00000004 00 00 00 3100 01 03 00 00 3200"
       "00 00 00 00 00 11",
       smpp::ESME_RINVNUMDESTS},
      {"two announced, the PDU ends after one",
       "0000001b 00000021 00000000 00000004 00 00 00 3100 02 01 00 00 3200",
       smpp::ESME_RINVCMDLEN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto bad = std::make_unique<TSubmitMulti>();
    EXPECT_EQ(ParseSubmitMulti(Bytes(row.bytes), *bad), row.status);
  }
}

TEST(SmscDecode, DataSmPictureFirstPart) {
  // Part 1 of 1 of an empty operator logo from 1234 to 555.
  const auto pdu = Bytes(
      "0000003f 00000103 00000000 00000005"
      "00 00 00 3132333400 00 00 35353500 40 11 04"
      "0424 0015 0b 050415820000 0003010101 3015f0120a 00000001"
      "000d 0001 02");
  TDataSm d;
  ASSERT_EQ(ParseDataSm(pdu, d), smpp::ESME_ROK);
  EXPECT_EQ(d.source.addr, "1234");
  EXPECT_EQ(d.destination.addr, "555");
  EXPECT_EQ(d.esm_class, 0x40);
  EXPECT_EQ(d.registered_delivery, 0x11);
  EXPECT_EQ(d.data_coding, 4);
  std::string_view v;
  ASSERT_TRUE(d.tlvs.Find(smpp::TAG_MESSAGE_PAYLOAD, v));
  // The payload is 0x15 = 21 octets; its first octet, 0x0b, equals the number of header octets
  // that follow it (6 + 5 = 11).
  EXPECT_EQ(v.size(), 0x15u);
  EXPECT_EQ(static_cast<uint8_t>(v[0]), 0x0b);

  // Here the PDU stops after the destination address (16 + 6 = 22 = 0x16 octets), before
  // esm_class, so the parse reports a length fault.
  TDataSm bad;
  EXPECT_EQ(ParseDataSm(Bytes("00000016 00000103 00000000 00000005 00 00 00 "
                              "3100 00 00"),
                        bad),
            smpp::ESME_RINVCMDLEN);
}

// ---------------------------------------------------------------- encoding

TEST(SmscEncode, PdusMatchHandWrittenBytes) {
  TDeliverSmOut receipt;
  receipt.source = {0, 0, "555"};
  receipt.destination = {0, 0, "1234"};
  receipt.esm_class = ESM_CLASS_RECEIPT;
  receipt.receipted_message_id = "1a";
  receipt.message_state = MESSAGE_STATE_DELIVERED;
  // The copy is taken before the text is set, so the two receipts differ only in whether "T" goes
  // in short_message or in message_payload.
  TDeliverSmOut in_payload = receipt;
  receipt.short_message = "T";
  in_payload.message_payload = "T";
  TDeliverSmOut mo;
  mo.source = {1, 1, "12345"};
  mo.destination = {0, 0, "1234"};
  mo.short_message = "MO";

  struct Row {
    const char* name;
    // Each encoder returns the number of octets written, or 0 when the span cannot hold the whole
    // PDU.
    std::function<std::size_t(std::span<uint8_t>)> encode;
    const char* bytes;
  } rows[] = {
      {"bind_transmitter_resp",
       [](auto out) {
         // The response carries system_id with its NUL, then a parameter with tag 0x0210, length 1
         // and value 0x34.
         return EncodeBindResp(out, smpp::BIND_TRANSMITTER_RESP, 7, "smscsim");
       },
       "0000001d 80000002 00000000 00000007 736d736373696d00 0210 0001 34"},
      {"submit_sm_resp",
       [](auto out) {
         return EncodeMessageIdResp(out, smpp::SUBMIT_SM_RESP, 8, "1a");
       },
       "00000013 80000004 00000000 00000008 316100"},
      {"submit_multi_resp",
       [](auto out) { return EncodeSubmitMultiResp(out, 0x7fffffff, "ff"); },
       "00000014 80000021 00000000 7fffffff 666600 00"},
      {"data_sm_resp",
       [](auto out) {
         return EncodeMessageIdResp(out, smpp::DATA_SM_RESP, 9, "2b");
       },
       "00000013 80000103 00000000 00000009 326200"},
      {"generic_nack",
       [](auto out) {
         // generic_nack has no body, so command_length is the bare 16-octet header and the status
         // goes in the third header word.
         return EncodeHeaderOnly(out, smpp::GENERIC_NACK, smpp::ESME_RINVCMDID,
                                 10);
       },
       "00000010 80000000 00000003 0000000a"},
      {"receipt, text in short_message",
       [&](auto out) { return EncodeDeliverSm(out, 3, receipt); },
       "00000035 00000005 00000000 00000003"
       "00 00 00 35353500 00 00 3132333400 04 00 00 00 00 00 00 00 00"
       "01 54 001e 0003 316100 0427 0001 02"},
      // From esm_class, the next NUL (protocol_id) lies 13 octets before
      // the receipted_message_id value: the client's fixed-offset reader
      // depends on it.
      {"receipt, text in message_payload",
       [&](auto out) { return EncodeDeliverSm(out, 3, in_payload); },
       "00000039 00000005 00000000 00000003"
       "00 00 00 35353500 00 00 3132333400 04 00 00 00 00 00 00 00 00"
       "00 001e 0003 316100 0427 0001 02 0424 0001 54"},
      {"MO message",
       [&](auto out) { return EncodeDeliverSm(out, 0x7fffffff, mo); },
       "0000002c 00000005 00000000 7fffffff"
       "00 01 01 313233343500 00 00 3132333400 00 00 00 00 00 00 00 00 00"
       "02 4d4f"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Prefilling with 0xEE makes any octet the encoder skips stand out in the hex comparison.
    std::vector<uint8_t> out(512, 0xEE);
    const std::size_t n = row.encode(out);
    EXPECT_EQ(ToHex(std::span(out).first(n)), ToHex(Bytes(row.bytes)));
    // Too small by one octet: refused, nothing written past the span.
    std::vector<uint8_t> small(n + 1, 0xEE);
    // The vector has one spare octet beyond n, but the span stops at n - 1; small[n - 1] is the
    // first octet outside it and must keep its fill. Every PDU is at least 16 octets, so n - 1
    // never wraps.
    EXPECT_EQ(row.encode(std::span(small).first(n - 1)), 0u);
    EXPECT_EQ(small[n - 1], 0xEE);
  }
}

TEST(SmscEncode, ReceiptTextAndMessageIds) {
  // A receipt date is ten characters, YYMMDDhhmm, with no terminator.
  const TReceiptDate submitted = {'2', '6', '1', '2', '1',
                                  '6', '2', '0', '4', '1'};
  const TReceiptDate done = {'2', '6', '1', '2', '1', '6', '2', '0', '4', '2'};
  char text[256];
  // Only the first 20 characters of the text are kept: "Hello world, this is" is exactly 20 long.
  const std::size_t n = FormatReceiptText(
      text, "1a", submitted, done, "Hello world, this is longer than twenty");
  EXPECT_EQ(std::string_view(text, n),
            "id:1a sub:001 dlvrd:001 submit date:2612162041 done "
            "date:2612162042 stat:DELIVRD err:000 text:Hello world, this is");
  // A short buffer is filled and never overrun.
  char small[10];
  // The return value is the number of characters written, here the whole 10-character buffer, cut
  // off in the middle of a field.
  EXPECT_EQ(FormatReceiptText(small, "1a", submitted, done, "x"), 10u);
  EXPECT_EQ(std::string_view(small, 10), "id:1a sub:");

  std::array<char, MAX_MESSAGE_ID> id;
  // Ids are lowercase hex without leading zeros; the all-ones value gives 16 digits, the longest
  // id, and MAX_MESSAGE_ID holds them.
  EXPECT_EQ(std::string_view(id.data(), FormatMessageId(0x1f, id)), "1f");
  EXPECT_EQ(std::string_view(id.data(), FormatMessageId(~0ull, id)),
            "ffffffffffffffff");
}

}  // namespace
}  // namespace smscsim
