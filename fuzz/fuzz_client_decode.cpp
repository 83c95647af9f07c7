// libFuzzer: arbitrary bytes through TPduFramer, fed in chunk sizes taken
// from the input itself, and every whole PDU through DecodePDU and
// DecodePduView, which must agree field for field. The framer is checked
// against a plain walk by command_length over the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "framed_input.h"
#include "smppclient/pdu/decode.h"
#include "smppclient/pdu/framer.h"
#include "smppclient/pdu/incoming.h"
#include "smppclient/pdu/pdu.h"

namespace {

using fuzz::Check;
using fuzz::GoodLength;
using smpp::TPduFramer;

// A view is empty or lies inside the bytes decoded, and equals the string.
void Same(std::string_view view, const std::string& text,
          std::span<const uint8_t> bytes) {
  Check(view == text);
  const auto* p = reinterpret_cast<const uint8_t*>(view.data());
  Check(view.empty() ||
        (p >= bytes.data() && p + view.size() <= bytes.data() + bytes.size()));
}

void Decode(std::span<const uint8_t> bytes) {
  smpp::TPDU pdu;
  smpp::DecodePDU(bytes, pdu);
  Check(smpp::StatToDigit(pdu.Deliver.stat) != 0);
  Check(smpp::CompactTimestamp(pdu.Deliver.short_message).size() <=
        pdu.Deliver.short_message.size());

  // Reused, as a caller would; every field must be reset.
  static smpp::TPduView view;
  smpp::DecodePduView(bytes, view);
  Check(view.command_length == pdu.command_length &&
        view.command_id == pdu.command_id &&
        view.command_status == pdu.command_status &&
        view.sequence_number == pdu.sequence_number);
  Same(view.message_id, pdu.message_id, bytes);
  Same(view.final_date, pdu.final_date, bytes);
  Check(view.message_state == pdu.message_state &&
        view.error_code == pdu.error_code);
  std::vector<smpp::TUnsuccessfulDest> unsuccessful;
  smpp::ReadUnsuccessful(view, unsuccessful);
  Check(unsuccessful.size() == pdu.unsuccessful.size());
  for (std::size_t i = 0; i < unsuccessful.size(); ++i)
    Check(unsuccessful[i].address == pdu.unsuccessful[i].address &&
          unsuccessful[i].error == pdu.unsuccessful[i].error);
  // The record keeps no data_sm; the text path reads it from the view.
  smpp::TMessageFields fields;
  if (smpp::MessageFieldsOf(view, fields))
    Check(fields.user_data.size() <= bytes.size());
  if (view.command_id == smpp::DATA_SM) return;
  const smpp::TDeliverView& v = view.Deliver;
  const smpp::TDeliver& d = pdu.Deliver;
  Check(v.esm_class == d.esm_class && v.data_coding == d.data_coding);
  Same(v.service_type, d.service_type, bytes);
  Same(v.source_addr, d.source_addr, bytes);
  Same(v.destination_addr, d.destination_addr, bytes);
  Same(v.receipted_message_id, d.receipted_message_id, bytes);
  Same(v.message, d.message, bytes);
  Same(v.id, d.id, bytes);
  Same(v.sub, d.sub, bytes);
  Same(v.dlvrd, d.dlvrd, bytes);
  Same(v.submit_date, d.submit_date, bytes);
  Same(v.done_date, d.done_date, bytes);
  Same(v.stat, d.stat, bytes);
  Same(v.err, d.err, bytes);
  Same(v.short_message, d.short_message, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The decoder alone, where command_length need not match the bytes.
  Decode({data, size});

  TPduFramer framer;
  const std::size_t taken =
      fuzz::FeedFramed(data, size, framer, [](auto pdu) { Decode(pdu); });

  // What is left must be exactly what the walk says: a bad length, or a
  // PDU that has not fully arrived (held whole; a broken framer drops input).
  const std::size_t left = size - taken;
  Check(framer.Broken() || framer.Pending() == left);
  if (left >= 4) {
    const uint32_t length = smpp::ReadBE32(data + taken);
    Check(framer.Broken() == !GoodLength(length));
    Check(framer.Broken() || left < length);
  } else {
    Check(!framer.Broken());
  }
  return 0;
}
