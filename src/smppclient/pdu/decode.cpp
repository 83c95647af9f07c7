#include "smppclient/pdu/decode.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "smppclient/pdu/wire.h"

// The client reads what an SMSC sends leniently: a missing NUL or a short
// body yields what could be read, since a report line is worth more than a
// dropped PDU. The simulator's parsers are strict on purpose, so tests that
// read the client's output with them check it independently.
namespace smpp {
namespace {

// The value of a C-string TLV up to its NUL; servers differ on including it.
std::string_view UpToNul(std::string_view v) {
  return v.substr(0, std::min(v.find('\0'), v.size()));
}

// Sets `s` to `v` within its capacity when it can: clear and append skip
// the aliasing checks of assign, which a decode into a reused record pays
// for every field.
void Put(std::string& s, std::string_view v) {
  s.clear();
  s.append(v.data(), v.size());
}

// Up to 8 octets from p, the first in the lowest byte; never past p + n.
uint64_t Load(const char* p, std::size_t n) {
  uint64_t w = 0;
  if (n >= 8) {
    std::memcpy(&w, p, 8);
  } else {
    std::memcpy(&w, p, n);
  }
  return w;
}

// A-Z folded onto a-z in all 8 octets at once, every other octet kept.
uint64_t FoldCase(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101u;
  const uint64_t low7 = w & (0x7F * ones);
  const uint64_t upper = (low7 + (0x80 - 'A') * ones) &
                         ~(low7 + (0x80 - 'Z' - 1) * ones) & ~w & (0x80 * ones);
  return w | (upper >> 2);
}

// Up to 8 octets of a label as Load reads them, with the mask of its
// length; made by the compiler, so a match is an AND and a compare.
struct TWord {
  uint64_t word = 0;
  uint64_t mask = 0;
  template <std::size_t N>
  consteval TWord(const char (&s)[N]) {  // NOLINT: built from literals
    for (std::size_t i = 0; i + 1 < N && i < 8; ++i)
      word |= uint64_t{static_cast<unsigned char>(s[i])} << (8 * i);
    mask = N - 1 >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * (N - 1))) - 1;
  }
};

struct TReceiptLabel {
  std::size_t length;
  std::string TDeliver::*field;  // null for "text:", which takes the rest
};

constexpr TReceiptLabel kId{3, &TDeliver::id};
constexpr TReceiptLabel kSub{4, &TDeliver::sub};
constexpr TReceiptLabel kDlvrd{6, &TDeliver::dlvrd};
constexpr TReceiptLabel kSubmitDate{12, &TDeliver::submit_date};
constexpr TReceiptLabel kDoneDate{10, &TDeliver::done_date};
constexpr TReceiptLabel kStat{5, &TDeliver::stat};
constexpr TReceiptLabel kErr{4, &TDeliver::err};
constexpr TReceiptLabel kText{5, nullptr};

// Whether the case-folded first 8 octets `head` start with `label` (at
// most 8 octets). A text shorter than the label loads as zeros there,
// which no label holds, so no length check is needed.
bool Starts(uint64_t head, TWord label) {
  return (head & label.mask) == label.word;
}

// The label `text` starts with, by its first letter and then whole words
// of the label; null when none. Labels are lower-case; SMSCs write "Text:"
// as Appendix B does, or "text:".
const TReceiptLabel* FindLabel(std::string_view text) {
  const uint64_t head = FoldCase(Load(text.data(), text.size()));
  // The rest of a label longer than 8 octets.
  const auto tail = [&](TWord rest) {
    return text.size() > 8 &&
           Starts(FoldCase(Load(text.data() + 8, text.size() - 8)), rest);
  };
  switch (static_cast<char>(head & 0xFF)) {
    case 'i':
      return Starts(head, "id:") ? &kId : nullptr;
    case 's':
      if (Starts(head, "sub:")) return &kSub;
      if (Starts(head, "stat:")) return &kStat;
      return head == TWord("submit d").word && tail("ate:") ? &kSubmitDate
                                                            : nullptr;
    case 'd':
      if (Starts(head, "dlvrd:")) return &kDlvrd;
      return head == TWord("done dat").word && tail("e:") ? &kDoneDate
                                                          : nullptr;
    case 'e':
      return Starts(head, "err:") ? &kErr : nullptr;
    case 't':
      return Starts(head, "text:") ? &kText : nullptr;
    default:
      return nullptr;
  }
}

// Appendix B receipt text: fields found by label at the start of a word, in
// any order; a value runs to the next blank; "text:" takes the rest. Words
// with no known label are passed over, and a missing field stays as it was.
void ReadReceiptText(std::string_view text, TDeliver& d) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == ' ') {
      ++pos;
      continue;
    }
    const std::string_view rest = text.substr(pos);
    const TReceiptLabel* found = FindLabel(rest);
    if (found && !found->field) {
      Put(d.short_message,
          {rest.data() + found->length, rest.size() - found->length});
      return;
    }
    const std::size_t value = found ? found->length : 0;
    const void* blank =
        std::memchr(rest.data() + value, ' ', rest.size() - value);
    const std::size_t stop =
        blank ? static_cast<std::size_t>(static_cast<const char*>(blank) -
                                         rest.data())
              : rest.size();
    if (found) Put(d.*found->field, {rest.data() + value, stop - value});
    pos += stop;
  }
}

// deliver_sm body, SMPP 3.4 section 4.6.1. `in` ends at end.
void DecodeDeliverSm(std::span<const uint8_t> in, TDeliver& d) {
  TWireReader r(in, HEADER_LENGTH);
  std::string_view s;
  if (!r.cstring_lenient(s)) return;
  Put(d.service_type, s);
  // Each address follows its ton and npi octets.
  if (!r.skip(2) || !r.cstring_lenient(s)) return;
  Put(d.source_addr, s);
  if (!r.skip(2) || !r.cstring_lenient(s)) return;
  Put(d.destination_addr, s);
  if (!r.u8(d.esm_class)) return;

  // Only these exact values are a receipt; the report line of any other
  // but 0 (UDHI, say) carries no text.
  const bool receipt = d.esm_class == 4 || d.esm_class == 0x20;
  const bool plain = d.esm_class == 0;

  // protocol_id, priority_flag, schedule_delivery_time, validity_period,
  // registered_delivery, replace_if_present_flag, data_coding,
  // sm_default_msg_id, sm_length.
  uint8_t sm_length = 0;
  if (!r.skip(2) || !r.cstring_lenient(s) || !r.cstring_lenient(s) ||
      !r.skip(2) || !r.u8(d.data_coding) || !r.skip(1) || !r.u8(sm_length))
    return;
  std::string_view text = r.up_to(sm_length);

  // The TLVs matter only for a payload text or a receipt's message id.
  std::string_view receipted;
  if (sm_length == 0 || receipt) {
    bool have_payload = false;
    bool have_receipted = false;
    uint16_t tag = 0;
    uint16_t length = 0;
    while (r.u16(tag) && r.u16(length)) {
      const std::string_view value = r.up_to(length);
      if (tag == TAG_MESSAGE_PAYLOAD && sm_length == 0 && !have_payload) {
        text = value;
        have_payload = true;
      } else if (tag == TAG_RECEIPTED_MESSAGE_ID && receipt &&
                 !have_receipted) {
        receipted = UpToNul(value);
        have_receipted = true;
      }
    }
  }

  Put(d.message, text);
  if (!receipt) {
    if (plain) Put(d.short_message, text);
    return;
  }
  // Some SMSCs count a trailing NUL in sm_length; fields end there.
  ReadReceiptText(UpToNul(text), d);
  // Some SMSCs send the TLV empty; the text's id is better than nothing.
  Put(d.receipted_message_id, receipted.empty() ? d.id : receipted);
}

// submit_multi_resp, section 4.5.2: message_id, no_unsuccess, then per
// failed destination its ton, npi, address and error_status_code.
void DecodeSubmitMultiResp(std::span<const uint8_t> in, TPDU& out) {
  TWireReader r(in, HEADER_LENGTH);
  std::string_view s;
  out.unsuccessful.clear();
  out.message_id.clear();
  if (!r.cstring_lenient(s)) return;
  out.message_id.assign(s);
  uint8_t count = 0;
  if (!r.u8(count)) return;
  for (int i = 0; i < count; ++i) {
    TUnsuccessfulDest dest;
    if (!r.skip(2) || !r.cstring_lenient(s) || !r.u32(dest.error)) return;
    dest.address.assign(s);
    out.unsuccessful.push_back(std::move(dest));
  }
}

// query_sm_resp, section 4.8.2: message_id, final_date, message_state,
// error_code.
void DecodeQuerySmResp(std::span<const uint8_t> in, TPDU& out) {
  TWireReader r(in, HEADER_LENGTH);
  std::string_view s;
  if (!r.cstring_lenient(s)) return;
  out.message_id.assign(s);
  if (!r.cstring_lenient(s)) return;
  out.final_date.assign(s);
  if (!r.u8(out.message_state)) return;
  r.u8(out.error_code);
}

// Every non-overlapping occurrence, left to right, without rescanning what
// the removal joins together.
void RemoveAll(std::string& text, std::string_view what) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, what.size(), what) == 0) {
      i += what.size();
      continue;
    }
    text[out++] = text[i++];
  }
  text.resize(out);
}

}  // namespace

void DecodePDU(std::span<const uint8_t> pdu, TPDU& out) {
  if (!ReadHeaderWords(pdu, out)) {
    out.message_id.clear();
    return;
  }

  const auto in = pdu.first(static_cast<std::size_t>(
      std::min<uint64_t>(out.command_length, pdu.size())));
  switch (out.command_id) {
    case SUBMIT_SM_RESP: {
      // The id up to its NUL or the end; none when command_length leaves
      // no body. Read in place: this is the answer to every submit.
      const std::size_t n =
          in.size() > HEADER_LENGTH ? in.size() - HEADER_LENGTH : 0;
      const char* id =
          reinterpret_cast<const char*>(pdu.data()) + HEADER_LENGTH;
      const void* nul = n ? std::memchr(id, 0, n) : nullptr;
      Put(out.message_id, {id, nul ? static_cast<std::size_t>(
                                         static_cast<const char*>(nul) - id)
                                   : n});
      break;
    }
    case SUBMIT_MULTI_RESP:
      DecodeSubmitMultiResp(in, out);
      break;
    case DATA_SM_RESP:
      break;
    case QUERY_SM_RESP:
      out.message_id.clear();
      DecodeQuerySmResp(in, out);
      break;
    case DELIVER_SM:
      DecodeDeliverSm(in, out.Deliver);
      break;
    default:
      out.message_id.clear();
      break;
  }
}

void ClearPDU(TPDU& pdu) {
  pdu.command_length = 0;
  pdu.command_id = 0;
  pdu.command_status = 0;
  pdu.sequence_number = 0;
  pdu.message_id.clear();
  pdu.unsuccessful.clear();
  pdu.final_date.clear();
  pdu.message_state = 0;
  pdu.error_code = 0;
  TDeliver& d = pdu.Deliver;
  for (std::string* s :
       {&d.service_type, &d.source_addr, &d.destination_addr,
        &d.receipted_message_id, &d.message, &d.id, &d.sub, &d.dlvrd,
        &d.submit_date, &d.done_date, &d.stat, &d.err, &d.short_message})
    s->clear();
  d.esm_class = 0;
  d.data_coding = 0;
  pdu.Submit.destination_addr.clear();
  pdu.Submit.source_addr.assign({});
  pdu.Submit.validity_period.assign({});
  pdu.Submit.short_message.assign({});
}

char StatToDigit(std::string_view stat) {
  static constexpr std::array<std::pair<std::string_view, char>, 7> table = {{
      {"DELIVRD", '2'},
      {"EXPIRED", '3'},
      {"DELETED", '4'},
      {"UNDELIV", '5'},
      {"ACCEPTD", '6'},
      {"UNKNOWN", '7'},
      {"REJECTD", '8'},
  }};
  for (const auto& [word, digit] : table)
    if (stat == word) return digit;
  return '1';
}

std::string CompactTimestamp(std::string text) {
  for (std::string_view what : {"/", ":", " ", "AM", "PM"})
    RemoveAll(text, what);
  return text;
}

}  // namespace smpp
