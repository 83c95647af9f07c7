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

// Sets `s` to `v` within its capacity when it can: clear and append skip
// the aliasing checks of assign, which a decode into a reused record pays
// for every field.
void Put(std::string& s, std::string_view v) {
  s.clear();
  s.append(v.data(), v.size());
}

// A receipt field found in the text; one not found stays as it was.
void PutFound(std::string& s, std::string_view v) {
  if (v.data() != nullptr) Put(s, v);
}

// The record's deliver_sm fields from the view, as far as it was read.
void CopyDeliver(const TDeliverView& v, TDeliver& d) {
  if (v.reached >= 1) Put(d.service_type, v.service_type);
  if (v.reached >= 2) Put(d.source_addr, v.source_addr);
  if (v.reached >= 3) Put(d.destination_addr, v.destination_addr);
  if (v.reached >= 4) d.esm_class = v.esm_class;
  if (v.reached >= 5) d.data_coding = v.data_coding;
  if (v.reached < 6) return;
  Put(d.message, v.message);
  if (d.esm_class != 4 && d.esm_class != 0x20) {
    if (d.esm_class == 0) Put(d.short_message, v.message);
    return;
  }
  PutFound(d.id, v.id);
  PutFound(d.sub, v.sub);
  PutFound(d.dlvrd, v.dlvrd);
  PutFound(d.submit_date, v.submit_date);
  PutFound(d.done_date, v.done_date);
  PutFound(d.stat, v.stat);
  PutFound(d.err, v.err);
  PutFound(d.short_message, v.short_message);
  // Without the TLV, the text's id, or the one the record kept.
  if (v.receipted_message_id.empty()) {
    d.receipted_message_id = d.id;
  } else {
    Put(d.receipted_message_id, v.receipted_message_id);
  }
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
  TPduView v;
  DecodePduView(pdu, v);
  out.command_length = v.command_length;
  out.command_id = v.command_id;
  out.command_status = v.command_status;
  out.sequence_number = v.sequence_number;
  if (pdu.size() < HEADER_LENGTH) {
    out.message_id.clear();
    return;
  }
  switch (v.command_id) {
    case SUBMIT_SM_RESP:
      Put(out.message_id, v.message_id);
      break;
    case SUBMIT_MULTI_RESP:
      Put(out.message_id, v.message_id);
      ReadUnsuccessful(v, out.unsuccessful);
      break;
    case DATA_SM_RESP:
      break;
    case QUERY_SM_RESP:
      Put(out.message_id, v.message_id);
      if (v.query_reached >= 2) Put(out.final_date, v.final_date);
      if (v.query_reached >= 3) out.message_state = v.message_state;
      if (v.query_reached >= 4) out.error_code = v.error_code;
      break;
    case DELIVER_SM:
      CopyDeliver(v.Deliver, out.Deliver);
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
