// DecodePDU and DecodePduView against PDUs written by hand from the SMPP
// 3.4 tables.
#include "smppclient/pdu/decode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hex.h"

// Rows name only the fields they expect to be set; the rest stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace smpp {
namespace {

using test::Bytes;

// Expected values for one decoded PDU, compared field by field in ExpectFields; a member left at
// its default states that the decoder must leave the matching output empty or zero, not merely
// that it is unchecked.
struct TWant {
  uint32_t command_length = 0;
  uint32_t command_id = 0;
  uint32_t command_status = 0;
  uint32_t sequence_number = 0;
  // Read from the octets after the header only for the commands whose rows set it (submit_sm_resp
  // here); other rows expect it empty.
  std::string message_id;
  std::string service_type;
  std::string source_addr;
  std::string destination_addr;
  // The receipt rows expect the value of the 0x001E TLV when one is present, and otherwise the
  // text's id (the "short_message, no TLVs" row still expects "4f1a2b9c").
  std::string receipted_message_id;
  uint8_t esm_class = 0;
  // From here to err: the values after the receipt labels id:, sub:, dlvrd:, submit date:, done
  // date:, stat: and err: in the receipt text.
  std::string id;
  std::string sub;
  std::string dlvrd;
  std::string submit_date;
  std::string done_date;
  std::string stat;
  std::string err;
  // For plain rows the whole short_message or message_payload; for receipt rows only what follows
  // the text: label.
  std::string short_message;
};

// One table case: a label for SCOPED_TRACE, the PDU as text for Bytes, and what decoding all of it
// must give.
struct TRow {
  const char* name;
  const char* bytes;
  std::size_t after_end = 0;  // bytes given beyond command_length
  TWant want;
};

// The Appendix B receipt text most rows carry.
#define RECEIPT_TEXT                                                  \
  "'id:4f1a2b9c sub:001 dlvrd:001 submit date:2401011200 done date:'" \
  "'2401011201 stat:DELIVRD err:000 text:Hello world'"

// Shared by the four layouts of the same receipt, which differ only in where the text and id sit,
// so their expectations can only differ in command_length.
const TWant kReceipt = {
    .command_length = 0,  // set per row
    .command_id = DELIVER_SM,
    .sequence_number = 8,
    .source_addr = "447700900123",
    .destination_addr = "1234",
    .receipted_message_id = "4f1a2b9c",
    .esm_class = 4,
    .id = "4f1a2b9c",
    .sub = "001",
    .dlvrd = "001",
    .submit_date = "2401011200",
    .done_date = "2401011201",
    .stat = "DELIVRD",
    .err = "000",
    .short_message = "Hello world",
};

// Copies kReceipt and sets only the length, e.g. Receipt(182) for the message_payload layout whose
// first four octets are 00 00 00 B6.
TWant Receipt(uint32_t length) {
  TWant w = kReceipt;
  w.command_length = length;
  return w;
}

// Plain deliver_sm expectations with sequence number 7; the service type defaults to "CMT", and
// the row that sends a bare NUL for it passes "".
TWant Plain(uint32_t length, std::string text, std::string service = "CMT") {
  return {.command_length = length,
          .command_id = DELIVER_SM,
          .sequence_number = 7,
          .service_type = std::move(service),
          .source_addr = "447700900123",
          .destination_addr = "1234",
          .short_message = std::move(text)};
}

// Built once on first call as a function-local static and shared by every test below, so the rows
// and the TWant values they hold stay alive for the whole run.
const std::vector<TRow>& Rows() {
  // Rows in the sections below follow SMPP field order; the 0x0424, 0x001E and 0x0427 octets in
  // the receipt layouts are TLV tags followed by a two-octet length.
  static const std::vector<TRow> rows = {
      // Header-only and session responses.
      {"generic_nack",
       "00 00 00 10 80 00 00 00 00 00 00 03 00 00 00 2A",
       0,
       {.command_length = 16,
        .command_id = GENERIC_NACK,
        .command_status = 3,
        .sequence_number = 42}},
      {"enquire_link_resp",
       "00 00 00 10 80 00 00 15 00 00 00 00 FF FF FF FA",
       0,
       {.command_length = 16,
        .command_id = ENQUIRE_LINK_RESP,
        .sequence_number = 0xFFFFFFFA}},
      {"bind_receiver_resp with system_id",
       "00 00 00 15 80 00 00 01 00 00 00 00 00 00 00 01 'SMSC' 00",
       0,
       {.command_length = 21,
        .command_id = BIND_RECEIVER_RESP,
        .sequence_number = 1}},
      {"bind_transmitter_resp refused",
       "00 00 00 10 80 00 00 02 00 00 00 0E 00 00 00 02",
       0,
       {.command_length = 16,
        .command_id = BIND_TRANSMITTER_RESP,
        .command_status = ESME_RINVPASWD,
        .sequence_number = 2}},

      // submit_sm_resp ids are kept byte for byte.
      {"submit_sm_resp mixed case id",
       "00 00 00 19 80 00 00 04 00 00 00 00 00 00 00 05 '4f1A2b9C' 00",
       0,
       {.command_length = 25,
        .command_id = SUBMIT_SM_RESP,
        .sequence_number = 5,
        .message_id = "4f1A2b9C"}},
      {"submit_sm_resp upper-case id",
       "00 00 00 17 80 00 00 04 00 00 00 00 00 00 00 05 'ABCDEF' 00",
       0,
       {.command_length = 23,
        .command_id = SUBMIT_SM_RESP,
        .sequence_number = 5,
        .message_id = "ABCDEF"}},
      {"submit_sm_resp id without NUL",
       "00 00 00 14 80 00 00 04 00 00 00 00 00 00 00 05 'ab12'",
       0,
       {.command_length = 20,
        .command_id = SUBMIT_SM_RESP,
        .sequence_number = 5,
        .message_id = "ab12"}},
      {"submit_sm_resp without body",
       "00 00 00 10 80 00 00 04 00 00 00 00 00 00 00 05",
       0,
       {.command_length = 16,
        .command_id = SUBMIT_SM_RESP,
        .sequence_number = 5}},
      {"submit_sm_resp id cut by command_length",
       "00 00 00 12 80 00 00 04 00 00 00 00 00 00 00 05 'ab' 'cd' 00",
       3,
       {.command_length = 18,
        .command_id = SUBMIT_SM_RESP,
        .sequence_number = 5,
        .message_id = "ab"}},
      {"submit_sm_resp error with empty id",
       "00 00 00 11 80 00 00 04 00 00 00 58 00 00 00 05 00",
       0,
       {.command_length = 17,
        .command_id = SUBMIT_SM_RESP,
        .command_status = 0x58,
        .sequence_number = 5}},

      // Plain deliver_sm (esm_class 0).
      {"plain message",
       "00 00 00 3F 00 00 00 05 00 00 00 00 00 00 00 07"
       "'CMT' 00 01 01 '447700900123' 00 00 00 '1234' 00"
       "00 00 00 00 00 00 00 00 00"
       "0B 'Hello world'",
       0, Plain(63, "Hello world")},
      {"plain message then TLVs",
       "00 00 00 4C 00 00 00 05 00 00 00 00 00 00 00 07"
       "'CMT' 00 01 01 '447700900123' 00 00 00 '1234' 00"
       "00 00 00 00 00 00 00 00 00"
       "0B 'Hello world'"
       "02 04 00 02 00 01"
       "04 24 00 03 'xyz'",
       0, Plain(76, "Hello world")},
      {"plain UCS-2 text keeps its NULs",
       "00 00 00 38 00 00 00 05 00 00 00 00 00 00 00 07"
       "'CMT' 00 01 01 '447700900123' 00 00 00 '1234' 00"
       "00 00 00 00 00 00 00 08 00"
       "04 00 'H' 00 'i'",
       0, Plain(56, std::string("\0H\0i", 4))},
      {"plain text starting with byte 4",
       "00 00 00 3A 00 00 00 05 00 00 00 00 00 00 00 07"
       "'CMT' 00 01 01 '447700900123' 00 00 00 '1234' 00"
       "00 00 00 00 00 00 00 00 00"
       "06 04 'abcde'",
       0,
       Plain(58,
             "\x04"
             "abcde")},
      {"plain text in message_payload, empty service_type",
       "00 00 00 40 00 00 00 05 00 00 00 00 00 00 00 07"
       "00 01 01 '447700900123' 00 00 00 '1234' 00"
       "00 00 00 00 00 00 00 00 00"
       "00 04 24 00 0B 'Hello world'",
       0, Plain(64, "Hello world", "")},
      {"plain with schedule and validity times",
       "00 00 00 5F 00 00 00 05 00 00 00 00 00 00 00 07"
       "'CMT' 00 01 01 '447700900123' 00 00 00 '1234' 00"
       "00 00 01 '240101120000000+' 00 '000001000000000R' 00 00 00 00 00"
       "0B 'Hello world'",
       0, Plain(95, "Hello world")},
      {"plain message_payload ignored behind command_length",
       "00 00 00 34 00 00 00 05 00 00 00 00 00 00 00 07"
       "'CMT' 00 01 01 '447700900123' 00 00 00 '1234' 00"
       "00 00 00 00 00 00 00 00 00"
       "00 04 24 00 03 'abc'",
       7, Plain(52, "")},
      {"esm_class 0x40 stops after esm_class",
       "00 00 00 3E 00 00 00 05 00 00 00 00 00 00 00 07"
       "'CMT' 00 01 01 '447700900123' 00 00 00 '1234' 00"
       "40 00 00 00 00 00 00 00 00"
       "0A 05 00 03 01 02 01 'abcd'",
       0,
       {.command_length = 62,
        .command_id = DELIVER_SM,
        .sequence_number = 7,
        .service_type = "CMT",
        .source_addr = "447700900123",
        .destination_addr = "1234",
        .esm_class = 0x40}},
      {"deliver_sm with command_length below 16",
       "00 00 00 05 00 00 00 05 00 00 00 00 00 00 00 07"
       "'CMT' 00 01 01 '4477' 00",
       11,
       {.command_length = 5, .command_id = DELIVER_SM, .sequence_number = 7}},

      // Delivery receipts: every layout gives the same fields.
      {"receipt text in message_payload after 0x001E and 0x0427",
       "00 00 00 B6 00 00 00 05 00 00 00 00 00 00 00 08"
       "00 01 01 '447700900123' 00 00 00 '1234' 00"
       "04 00 00 00 00 00 00 00 00"
       "00"
       "00 1E 00 09 '4f1a2b9c' 00"
       "04 27 00 01 02"
       "04 24 00 6F" RECEIPT_TEXT,
       0, Receipt(182)},
      {"receipt text in short_message, no TLVs",
       "00 00 00 A0 00 00 00 05 00 00 00 00 00 00 00 08"
       "00 01 01 '447700900123' 00 00 00 '1234' 00"
       "04 00 00 00 00 00 00 00 00"
       "6F" RECEIPT_TEXT,
       0, Receipt(160)},
      {"receipt esm_class 0x20, capitalised labels, upper-case 0x001E id",
       "00 00 00 AA 00 00 00 05 00 00 00 00 00 00 00 09"
       "'CMT' 00 01 01 '447700900123' 00 00 00 '1234' 00"
       "20 00 00 00 00 00 00 00 00"
       "64 'id:0A1B2C3D sub:001 dlvrd:001 Submit date:2401011200 Done date:'"
       "'2401011201 Stat:EXPIRED err:000 Text:'"
       "00 1E 00 09 '0A1B2C3D' 00"
       "04 27 00 01 03",
       0,
       {.command_length = 170,
        .command_id = DELIVER_SM,
        .sequence_number = 9,
        .service_type = "CMT",
        .source_addr = "447700900123",
        .destination_addr = "1234",
        .receipted_message_id = "0A1B2C3D",
        .esm_class = 0x20,
        .id = "0A1B2C3D",
        .sub = "001",
        .dlvrd = "001",
        .submit_date = "2401011200",
        .done_date = "2401011201",
        .stat = "EXPIRED",
        .err = "000"}},
      {"receipt with fields missing; 0x001E without NUL wins over text id",
       "00 00 00 55 00 00 00 05 00 00 00 00 00 00 00 0A"
       "'CMT' 00 01 01 '447700900123' 00 00 00 '1234' 00"
       "04 00 00 00 00 00 00 00 00"
       "1A 'id:77 stat:UNDELIV err:001'"
       "00 1E 00 03 'abc'",
       0,
       {.command_length = 85,
        .command_id = DELIVER_SM,
        .sequence_number = 10,
        .service_type = "CMT",
        .source_addr = "447700900123",
        .destination_addr = "1234",
        .receipted_message_id = "abc",
        .esm_class = 4,
        .id = "77",
        .stat = "UNDELIV",
        .err = "001"}},
      {"receipt message_payload before other TLVs",
       "00 00 00 AC 00 00 00 05 00 00 00 00 00 00 00 0B"
       "00 01 01 '447700900123' 00 00 00 '1234' 00"
       "04 00 00 00 00 00 00 00 00"
       "00"
       "04 24 00 6A 'id:5 sub:001 dlvrd:000 submit date:2401011200 done '"
       "'date:2401011205 stat:REJECTD err:0B1 text:Payload first'"
       "02 04 00 02 00 01"
       "00 1E 00 03 'Ab' 00",
       0,
       {.command_length = 172,
        .command_id = DELIVER_SM,
        .sequence_number = 11,
        .source_addr = "447700900123",
        .destination_addr = "1234",
        .receipted_message_id = "Ab",
        .esm_class = 4,
        .id = "5",
        .sub = "001",
        .dlvrd = "000",
        .submit_date = "2401011200",
        .done_date = "2401011205",
        .stat = "REJECTD",
        .err = "0B1",
        .short_message = "Payload first"}},
  };
  // Returned by reference; callers iterate it and copy nothing.
  return rows;
}

// EXPECT_EQ rather than ASSERT_EQ, so one row reports every mismatching field at once.
void ExpectFields(const TPDU& got, const TWant& want) {
  EXPECT_EQ(got.command_length, want.command_length);
  EXPECT_EQ(got.command_id, want.command_id);
  EXPECT_EQ(got.command_status, want.command_status);
  EXPECT_EQ(got.sequence_number, want.sequence_number);
  EXPECT_EQ(got.message_id, want.message_id);
  // Deliver fields are checked for every row, so header-only rows also prove the decoder leaves
  // them empty.
  const TDeliver& d = got.Deliver;
  EXPECT_EQ(d.service_type, want.service_type);
  EXPECT_EQ(d.source_addr, want.source_addr);
  EXPECT_EQ(d.destination_addr, want.destination_addr);
  EXPECT_EQ(d.receipted_message_id, want.receipted_message_id);
  EXPECT_EQ(d.esm_class, want.esm_class);
  EXPECT_EQ(d.id, want.id);
  EXPECT_EQ(d.sub, want.sub);
  EXPECT_EQ(d.dlvrd, want.dlvrd);
  EXPECT_EQ(d.submit_date, want.submit_date);
  EXPECT_EQ(d.done_date, want.done_date);
  EXPECT_EQ(d.stat, want.stat);
  EXPECT_EQ(d.err, want.err);
  EXPECT_EQ(d.short_message, want.short_message);
}

// Decodes from a heap block of exactly n octets, so that ASan reports any
// read past the bytes given.
TPDU DecodeExact(const std::vector<uint8_t>& bytes, std::size_t n) {
  // Sized to exactly n octets (zero is allowed), so the block ends where the decoder's input ends.
  std::unique_ptr<uint8_t[]> block(new uint8_t[n]);
  // Copies only the first n octets; the caller keeps n at or below bytes.size().
  std::copy_n(bytes.begin(), n, block.get());
  TPDU pdu;
  DecodePDU({block.get(), n}, pdu);
  return pdu;
}

// Decodes each row in full and checks all expected fields.
TEST(DecodePDU, Table) {
  for (const TRow& row : Rows()) {
    SCOPED_TRACE(row.name);
    // Bytes throws std::invalid_argument on a malformed row, which gtest reports as a failure of
    // this test.
    const std::vector<uint8_t> bytes = Bytes(row.bytes);
    // Guards the hand-written lengths of the table itself.
    ASSERT_EQ(
        std::max<std::size_t>(row.want.command_length, 16) + row.after_end,
        bytes.size());
    // With n equal to the full size, the heap block holds every octet the row gives, including the
    // after_end octets past command_length.
    ExpectFields(DecodeExact(bytes, bytes.size()), row.want);
  }
}

// True when part is the start of whole: IsPrefix("ab", "abc") is true, IsPrefix("abd", "abc") is
// false, and an empty part is a prefix of anything.
bool IsPrefix(const std::string& part, const std::string& whole) {
  // When part is longer than whole, compare sees only the shorter tail of whole, so the result is
  // nonzero and the check fails as it should.
  return whole.compare(0, part.size(), part) == 0;
}

// Every cut of every row: the header survives from 16 octets on, and each
// field is empty or the start of its full value, never garbage.
TEST(DecodePDU, TruncatedAtEveryOffset) {
  for (const TRow& row : Rows()) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> bytes = Bytes(row.bytes);
    // The uncut decode is the reference every shorter cut is measured against.
    const TPDU full = DecodeExact(bytes, bytes.size());
    // Stops one short of the full size; the full length is covered by the Table test.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      SCOPED_TRACE(n);
      // A fresh TPDU per cut, so zeros below mean the decoder wrote nothing, not leftovers.
      const TPDU cut = DecodeExact(bytes, n);
      // Fewer than 16 octets cannot hold the four 32-bit header fields, so they must stay zero.
      if (n < 16) {
        EXPECT_EQ(cut.command_length, 0u);
        EXPECT_EQ(cut.command_id, 0u);
        EXPECT_EQ(cut.sequence_number, 0u);
        continue;
      }
      // From 16 octets on, the header must match the full decode even when command_length promises
      // more octets than the cut holds.
      EXPECT_EQ(cut.command_length, full.command_length);
      EXPECT_EQ(cut.command_id, full.command_id);
      EXPECT_EQ(cut.sequence_number, full.sequence_number);
      EXPECT_TRUE(IsPrefix(cut.message_id, full.message_id));
      const TDeliver& c = cut.Deliver;
      const TDeliver& f = full.Deliver;
      // A one-octet field is either read whole or not at all, so it is either unset or the full
      // value.
      EXPECT_TRUE(c.esm_class == 0 || c.esm_class == f.esm_class);
      // Pointers to members let one loop check each string field of TDeliver; the failure message
      // prints the cut value.
      for (auto field :
           {&TDeliver::service_type, &TDeliver::source_addr,
            &TDeliver::destination_addr, &TDeliver::id, &TDeliver::sub,
            &TDeliver::dlvrd, &TDeliver::submit_date, &TDeliver::done_date,
            &TDeliver::stat, &TDeliver::err, &TDeliver::short_message})
        EXPECT_TRUE(IsPrefix(c.*field, f.*field)) << c.*field;
    }
  }
}

// Ten octets end inside the header; the record starts with a nonzero command_id and a message_id
// so the test shows the decoder resets them rather than leaving them.
TEST(DecodePDU, ShortReadClearsHeaderAndMessageId) {
  const std::vector<uint8_t> bytes = Bytes("00 00 00 19 80 00 00 04 00 00");
  TPDU pdu;
  pdu.command_id = 99;
  pdu.message_id = "stale";
  DecodePDU(bytes, pdu);
  EXPECT_EQ(pdu.command_length, 0u);
  EXPECT_EQ(pdu.command_id, 0u);
  EXPECT_EQ(pdu.message_id, "");
}

// Starting from a stale message_id, the table below expects it cleared for generic_nack and
// data_sm, but left as it was for data_sm_resp (even with '1234' in its body) and for deliver_sm.
TEST(DecodePDU, MessageIdClearedOnlyForOtherCommands) {
  struct {
    const char* name;
    const char* bytes;
    const char* message_id;
  } const cases[] = {
      {"generic_nack", "00 00 00 10 80 00 00 00 00 00 00 00 00 00 00 01", ""},
      {"data_sm", "00 00 00 10 00 00 01 03 00 00 00 00 00 00 00 01", ""},
      {"data_sm_resp keeps it",
       "00 00 00 15 80 00 01 03 00 00 00 00 00 00 00 01 '1234' 00", "stale"},
      {"deliver_sm keeps it", "00 00 00 10 00 00 00 05 00 00 00 00 00 00 00 01",
       "stale"},
  };
  // Each case starts from its own record holding "stale", so cases do not affect one another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TPDU pdu;
    pdu.message_id = "stale";
    DecodePDU(Bytes(c.bytes), pdu);
    EXPECT_EQ(pdu.message_id, c.message_id);
  }
}

// A record reused PDU after PDU, as a link reuses one, decodes each as a
// fresh record would once ClearPDU has run: nothing of the one before
// shows through, whichever pair of rows comes in turn.
TEST(DecodePDU, ReusedRecordAfterClearPDUDecodesAsFresh) {
  // Declared once outside both loops, so each decode sees whatever the previous one left, and only
  // ClearPDU stands between them.
  TPDU reused;
  for (const TRow& before : Rows()) {
    for (const TRow& row : Rows()) {
      SCOPED_TRACE(std::string(before.name) + " then " + row.name);
      // The decode of before is not checked; it only fills the record with that row's fields
      // before ClearPDU runs.
      DecodePDU(Bytes(before.bytes), reused);
      ClearPDU(reused);
      DecodePDU(Bytes(row.bytes), reused);
      ExpectFields(reused, row.want);
      // Also checks the unsuccessful list, which ExpectFields does not cover.
      EXPECT_TRUE(reused.unsuccessful.empty());
    }
  }
}

// A deliver_sm receipt whose short_message is `text`, without TLVs.
std::vector<uint8_t> ReceiptWithText(std::string_view text) {
  // Header, then an empty service_type, addresses '4477' and '1234', and esm_class 04 with the
  // fixed fields zero; the leading length octets are written at the end, once the size is known.
  std::vector<uint8_t> b = Bytes(
      "00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 01"
      "00 01 01 '4477' 00 00 00 '1234' 00"
      "04 00 00 00 00 00 00 00 00");
  // sm_length is one octet; every text passed here is shorter than 256 octets, so its size fits.
  b.push_back(static_cast<uint8_t>(text.size()));
  b.insert(b.end(), text.begin(), text.end());
  // Forty fixed octets plus the length octet and the text, e.g. 42 for "i".
  const auto n = static_cast<uint32_t>(b.size());
  // Writes n big-endian into the first four octets: shifts 24, 16, 8, 0 give b[0] to b[3], so 42
  // yields 00 00 00 2A.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return b;
}

// Labels are found whole, in either case, at the start of a word: words
// that share their first letters, or a label cut by the end, are passed
// over as unknown words.
TEST(DecodePDU, ReceiptLabelsAreMatchedWhole) {
  // Each case gives a short_message and the eight values both decoders must return for it, in the
  // order of the comment below.
  struct {
    const char* text;
    std::vector<std::string> fields;  // id sub dlvrd submit done stat err text
  } const cases[] = {
      {"subject:x idx:9 Id:7 SUB:002 DLVRD:003 SUBMIT DATE:2401011200 "
       "DONE DATE:2401011201 STAT:DELIVRD ERR:000 submit:5 done:6 d:1 "
       "TEXT:hi there",
       {"7", "002", "003", "2401011200", "2401011201", "DELIVRD", "000",
        "hi there"}},
      {"stat:ACCEPTD submitdate:1 done  date:2 dlvrd:1 done date",
       {"", "", "1", "", "", "ACCEPTD", "", ""}},
      {"i", {"", "", "", "", "", "", "", ""}},
      {"err:", {"", "", "", "", "", "", "", ""}},
      {"sub:1 submit dat", {"", "1", "", "", "", "", "", ""}},
      // Octets that case folding must not turn into ':' or a letter.
      {"id\x1A"
       "1 \xC9rr:2 st\x01t:3 err:4",
       {"", "", "", "", "", "", "4", ""}},
      {"text:", {"", "", "", "", "", "", "", ""}},
      {"dlvrd:1 text:a b:c", {"", "", "1", "", "", "", "", "a b:c"}},
  };
  // The same octets go through DecodePDU and DecodePduView, so both label matchers are held to the
  // same table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<uint8_t> bytes = ReceiptWithText(c.text);
    TPDU pdu;
    DecodePDU(bytes, pdu);
    const TDeliver& d = pdu.Deliver;
    // Built in the order the table's comment lists, so a whole vector comparison checks all eight
    // fields and prints both lists on a mismatch.
    const std::vector<std::string> got = {
        d.id,        d.sub,  d.dlvrd, d.submit_date,
        d.done_date, d.stat, d.err,   d.short_message};
    EXPECT_EQ(got, c.fields);
    // A fresh view per case, so no field survives from the previous text.
    TPduView view;
    DecodePduView(bytes, view);
    const TDeliverView& v = view.Deliver;
    const std::vector<std::string> got_view = {
        std::string(v.id),        std::string(v.sub),
        std::string(v.dlvrd),     std::string(v.submit_date),
        std::string(v.done_date), std::string(v.stat),
        std::string(v.err),       std::string(v.short_message)};
    EXPECT_EQ(got_view, c.fields);
  }
}

// True when v lies inside the n octets at start, i.e. the view decoder pointed into its input; an
// empty view passes wherever its pointer is.
bool Within(std::string_view v, const uint8_t* start, std::size_t n) {
  // Converts the char pointer so it can be compared with the uint8_t block bounds.
  const auto* p = reinterpret_cast<const uint8_t*>(v.data());
  return v.empty() || (p >= start && p + v.size() <= start + n);
}

// The view decoder against DecodePDU into a fresh record: the table's rows
// cut at every length, plus submit_multi_resp lists, each decoded into a
// view still holding the previous input's fields.
TEST(DecodePduView, AgreesWithDecodePDU) {
  // Every table row, then inputs that reach code the rows do not: submit_multi_resp lists, long
  // receipts and a query_sm_resp.
  std::vector<std::string> inputs;
  for (const TRow& row : Rows()) inputs.push_back(row.bytes);
  // submit_multi_resp with message_id M1 and two unsuccessful entries, each ton, npi, NUL-ended
  // address and four-octet error; 'junk' still lies inside the 46 octets command_length gives.
  inputs.push_back(
      "00 00 00 2E 80 00 00 21 00 00 00 00 00 00 00 04 'M1' 00 02"
      "01 01 '4477' 00 00 00 00 0B 00 00 '1234' 00 00 00 00 58"
      "'junk'");
  // A submit_multi_resp whose count is zero, followed by trailing octets that decode to no
  // entries.
  inputs.push_back(
      "00 00 00 18 80 00 00 21 00 00 00 00 00 00 00 04 'M2' 00 00"
      "'xyz' 00");
  // Receipts the view decoder reads past its usual path: an address and an
  // id longer than its 16-octet scans, a NUL ending the text right after a
  // value, a doubled blank, labels out of order, a text over several scans.
  inputs.push_back(
      "00 00 00 C6 00 00 00 05 00 00 00 00 00 00 00 0C 00"
      "01 01 '12345678901234567890' 00 00 00 '1234' 00"
      "04 00 00 00 00 00 00 00 00 8D"
      "'id:0123456789abcdef0123456789abcdef0123 sub:001 dlvrd:001 '"
      "'submit date:2401011200 done date:2401011201 stat:DELIVRD' 00"
      "'err:000 text:after the NUL'");
  inputs.push_back(
      "00 00 00 80 00 00 00 05 00 00 00 00 00 00 00 0D 00"
      "01 01 '4477' 00 00 00 '1234' 00 04 00 00 00 00 00 00 00 00 00"
      "04 24 00 4C 'sub:001  id:7 Stat:ACCEPTD text:a long text that '"
      "'runs over three chunks' 00 'tail'"
      "00 1E 00 03 'Ab' 00");
  // query_sm_resp: id, final_date, message_state, error_code.
  inputs.push_back(
      "00 00 00 26 80 00 00 03 00 00 00 00 00 00 00 05 'Q7' 00"
      "'261217120000000+' 00 02 07");
  // One view for all inputs and cuts, so each decode must overwrite or clear every field the
  // previous one set.
  TPduView view;
  std::unique_ptr<uint8_t[]> held;  // the previous block, still alive
  for (const std::string& hex : inputs) {
    const std::vector<uint8_t> bytes = Bytes(hex);
    // Runs up to and including the full size, and from zero, where the block is empty.
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
      SCOPED_TRACE(hex + " cut at " + std::to_string(n));
      std::unique_ptr<uint8_t[]> block(new uint8_t[n]);
      std::copy_n(bytes.begin(), n, block.get());
      TPDU want;
      // DecodePDU into a fresh record is the reference for each cut.
      DecodePDU({block.get(), n}, want);
      DecodePduView({block.get(), n}, view);
      EXPECT_EQ(view.command_length, want.command_length);
      EXPECT_EQ(view.command_id, want.command_id);
      EXPECT_EQ(view.command_status, want.command_status);
      EXPECT_EQ(view.sequence_number, want.sequence_number);
      EXPECT_EQ(view.message_id, want.message_id);
      // Each view field must point into the current block; a field the view decoder failed to
      // reset would still point into the previous one and fail here.
      EXPECT_TRUE(Within(view.message_id, block.get(), n));
      EXPECT_EQ(view.final_date, want.final_date);
      EXPECT_TRUE(Within(view.final_date, block.get(), n));
      EXPECT_EQ(view.message_state, want.message_state);
      EXPECT_EQ(view.error_code, want.error_code);
      // ReadUnsuccessful turns the view's list into the same element type DecodePDU fills, so the
      // two can be compared entry by entry.
      std::vector<TUnsuccessfulDest> unsuccessful;
      ReadUnsuccessful(view, unsuccessful);
      // ASSERT ends the test on a size mismatch, so the indexed loop never runs past the end of
      // either list.
      ASSERT_EQ(unsuccessful.size(), want.unsuccessful.size());
      for (std::size_t i = 0; i < unsuccessful.size(); ++i) {
        EXPECT_EQ(unsuccessful[i].address, want.unsuccessful[i].address);
        EXPECT_EQ(unsuccessful[i].error, want.unsuccessful[i].error);
      }
      const TDeliver& w = want.Deliver;
      const TDeliverView& v = view.Deliver;
      EXPECT_EQ(v.esm_class, w.esm_class);
      EXPECT_EQ(v.data_coding, w.data_coding);
      // Pairs each view with the owned string it must equal; EXPECT_EQ compares contents, and the
      // same pairs then go through the Within check.
      const std::pair<std::string_view, const std::string&> fields[] = {
          {v.service_type, w.service_type},
          {v.source_addr, w.source_addr},
          {v.destination_addr, w.destination_addr},
          {v.receipted_message_id, w.receipted_message_id},
          {v.message, w.message},
          {v.id, w.id},
          {v.sub, w.sub},
          {v.dlvrd, w.dlvrd},
          {v.submit_date, w.submit_date},
          {v.done_date, w.done_date},
          {v.stat, w.stat},
          {v.err, w.err},
          {v.short_message, w.short_message}};
      for (const auto& [got, expected] : fields) {
        EXPECT_EQ(got, expected);
        EXPECT_TRUE(Within(got, block.get(), n));
      }
      // Keeps this block alive until the next cut has been decoded, so any stale view left in view
      // still points to live memory while it is compared and range-checked.
      held = std::move(block);
    }
  }
}

// The seven receipt stats the table expects as digits 2 to 8; everything else, including the empty
// string, lower case, a trailing blank or a prefix, expects '1'.
TEST(StatToDigit, Table) {
  struct {
    const char* stat;
    char digit;
  } const cases[] = {
      {"DELIVRD", '2'}, {"EXPIRED", '3'}, {"DELETED", '4'},  {"UNDELIV", '5'},
      {"ACCEPTD", '6'}, {"UNKNOWN", '7'}, {"REJECTD", '8'},  {"", '1'},
      {"delivrd", '1'}, {"ENROUTE", '1'}, {"DELIVRD ", '1'}, {"DELIV", '1'},
  };
  // Streams the stat into the failure message so the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(StatToDigit(c.stat), c.digit) << c.stat;
}

// The table expects slashes, colons, blanks and upper-case AM or PM to be removed, while dots and
// a lower-case am are kept.
TEST(CompactTimestamp, Table) {
  struct {
    const char* in;
    const char* out;
  } const cases[] = {
      {"12/31/2024 11:59:58 PM", "12312024115958"},
      {"1/2/2024 9:05:00 AM", "12202490500"},
      {"31.12.2024 23:59:58", "31.12.2024235958"},
      {"11:00 am", "1100am"},
      // Slashes go first, so the letters they separated meet and go too.
      {"A/M P:M", ""},
      // One pass per word: "PAMM" loses AM, and the PM that leaves goes next.
      {"PAMM", ""},
      {"", ""},
  };
  // Streams the input into the failure message so the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(CompactTimestamp(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace smpp
