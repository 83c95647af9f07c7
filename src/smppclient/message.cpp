// Real-world text: messages in Unicode, split and encoded by the codec's
// text planner, and incoming text decoded by data_coding, with
// concatenated parts put back together.
#include <algorithm>
#include <ctime>

#include "smppclient/pdu/decode.h"
#include "smppclient/platform/codepage.h"
#include "smppclient/platform/platform.h"
#include "smppclient/smppclient.h"

namespace smpp {

namespace {

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Message type bits of esm_class (section 5.2.12) clear: a message, not a
// receipt or acknowledgement, whatever its mode, UDHI or reply path.
bool IsMessageType(uint8_t esm_class) { return (esm_class & 0x3C) == 0; }

// The line's local time changes once a second; formatting and compacting
// it is most of a message's cost, so the text is kept for that second.
const std::string& DeliverTime() {
  thread_local std::time_t second = -1;
  thread_local std::string compact;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    compact = CompactTimestamp(platform::LocalDateTimeText());
    second = now;
  }
  return compact;
}

// Into `line`, whose capacity stays from message to message.
void DeliverLine(std::string_view source, std::string_view dest,
                 std::string_view text, std::string& line) {
  line.assign("+DELIVER ").append(DeliverTime()).append(1, ':');
  line.append(source).append(1, ':').append(dest).append(1, ':');
  line.append(text).append(1, '\n');
}

std::string DeliverLine(std::string_view source, std::string_view dest,
                        std::string_view text) {
  std::string line;
  DeliverLine(source, dest, text, line);
  return line;
}

}  // namespace

std::string TSmppClient::EncodeMessage(std::string_view SourceAddr,
                                       std::string_view DestAddrs,
                                       std::string_view Utf8Text,
                                       const TMessageOptions& Options,
                                       std::vector<TQueuedPart>& parts) {
  std::u16string text;
  if (!Utf8ToUtf16(Utf8Text, text)) return "the text is not UTF-8";
  if (!IsSmppTime(Options.validity))
    return "validity is not a 16-character SMPP time";
  std::vector<std::string_view> destinations;
  for (std::string_view rest = DestAddrs; !rest.empty();) {
    const std::size_t comma = std::min(rest.find(','), rest.size());
    if (const auto d = Trim(rest.substr(0, comma)); !d.empty())
      destinations.push_back(d);
    rest.remove_prefix(std::min(comma + 1, rest.size()));
  }
  if (destinations.empty()) return "no destination";

  auto plan = std::make_unique<TTextPlan>();
  const TTextOptions text_options{Options.encoding, Options.split,
                                  Options.gsm7_packed, Options.flash};
  if (const TTextError e = PlanText(text, text_options, *plan);
      e != TTextError::None) {
    std::string why = TextErrorName(e);
    if (e == TTextError::Unencodable)
      why += " at " + std::to_string(plan->bad_index);
    return why;
  }

  // Everything is encoded before anything leaves, so a refusal sends
  // nothing and uses no sequence number; numbers go in as each part leaves.
  const uint16_t reference = ++message_reference_;
  parts.clear();
  for (const std::string_view destination : destinations) {
    TSubmitText fields;
    fields.source_addr_ton = client_info_.submit_source_addr_ton;
    fields.source_addr_npi = client_info_.submit_source_addr_npi;
    fields.source_addr = SourceAddr;
    fields.dest_addr_ton = client_info_.submit_dest_addr_ton;
    fields.dest_addr_npi = client_info_.submit_dest_addr_npi;
    fields.destination_addr = destination;
    fields.validity_period = Options.validity;
    fields.registered_delivery = Options.registered_delivery;
    for (int part = 0; part < plan->parts; ++part) {
      std::vector<uint8_t> pdu(SubmitSmPartLength(fields, *plan, part));
      const std::size_t n =
          EncodeSubmitSmPart(pdu, fields, text, *plan, part, reference, 0);
      if (n == 0) {
        parts.clear();
        return "an address, the source or the validity is too long";
      }
      pdu.resize(n);
      TQueuedPart& p = parts.emplace_back();
      p.destination = destination;
      p.part = part + 1;
      p.parts = plan->parts;
      p.pdu = std::move(pdu);
    }
  }
  return {};
}

std::vector<uint32_t> TSmppClient::SendMessage(std::string_view SourceAddr,
                                               std::string_view DestAddrs,
                                               std::string_view Utf8Text,
                                               const TMessageOptions& Options) {
  last_send_error_.clear();
  if (core_.State(TLinkId::Tcx) != TLinkState::Bound) {
    last_send_error_ = "the transmitter link is not bound";
    return {};
  }
  std::vector<TQueuedPart> parts;
  last_send_error_ =
      EncodeMessage(SourceAddr, DestAddrs, Utf8Text, Options, parts);
  if (!last_send_error_.empty()) return {};
  std::vector<uint32_t> sequences;
  sequences.reserve(parts.size());
  // Every part numbered now, leaving as the window allows.
  Step([&](int64_t now) {
    for (const TQueuedPart& part : parts)
      if (const uint32_t sequence = core_.SubmitNow(part.pdu, now))
        sequences.push_back(sequence);
  });
  return sequences;
}

bool TSmppClient::HandleIncomingText(TLink& link,
                                     std::span<const uint8_t> bytes,
                                     const TPduView& pdu,
                                     std::optional<TDeliveredMessage>& out) {
  TMessageFields m;
  if (!ReadMessageFields(bytes, m)) return true;
  TIncomingText& in = incoming_;
  DecodeMessageText(m, text_settings_.DefaultAlphabet, in);

  // What is reported: this message, or the whole set it completes. Views,
  // so a message nobody listens to is not copied.
  std::string_view octets = std::string_view(in.octets).substr(
      std::min(in.udh_length, in.octets.size()));
  const std::u16string* unicode = &in.text;
  TConcat concat = in.concat;
  std::string_view source = pdu.Deliver.source_addr;
  std::string_view dest = pdu.Deliver.destination_addr;
  std::string kept[4];  // the addresses, when a handler runs before their use
  int parts = 1;
  std::optional<TTextPart> whole;
  if (in.concat.present()) {
    const int64_t now = platform::NowMs();
    std::vector<TTextPart> evicted;
    const auto result =
        reassembler_.Add(MakeTextPart(m, in, static_cast<uint64_t>(now)),
                         static_cast<uint64_t>(now), whole.emplace(), evicted);
    // Reporting them runs the host's handler; a nested event loop there
    // may read on and move the octets the addresses point into.
    if (!evicted.empty()) {
      std::string_view* views[] = {&source, &dest, &m.source_addr,
                                   &m.destination_addr};
      for (std::size_t i = 0; i < std::size(views); ++i) {
        kept[i].assign(*views[i]);
        *views[i] = kept[i];
      }
    }
    if (!ReportParts(link, evicted)) return false;
    if (result == TReassembler::TResult::Held ||
        result == TReassembler::TResult::Duplicate) {
      link.data.clear();  // the hex dump still shows the part
      return true;
    }
    if (result == TReassembler::TResult::Complete) {
      octets = whole->octets;
      unicode = &whole->text;
      concat = whole->concat;
      parts = whole->concat.total;
    } else {
      whole.reset();
    }
  }
  if (pdu.command_id == DELIVER_SM) {
    // The default alphabet read as the octets stand keeps the line as it
    // always was; other text is shown in the ANSI code page.
    std::string ansi;
    std::string_view shown;
    if (IsMessageType(m.esm_class)) {
      if (in.binary || in.verbatim) {
        shown = octets;
      } else {
        ansi = Utf16ToAnsi(*unicode);
        std::replace(ansi.begin(), ansi.end(), '\0', '?');
        shown = ansi;
      }
    }
    DeliverLine(source, dest, shown, link.data);
  }
  if (!OnMessage) return true;
  TDeliveredMessage& message = out.emplace();
  message.sequence_number = pdu.sequence_number;
  message.command_id = pdu.command_id;
  message.source_addr.assign(m.source_addr);
  message.destination_addr.assign(m.destination_addr);
  message.esm_class = m.esm_class;
  message.data_coding = m.data_coding;
  message.binary = in.binary;
  message.concat = concat;
  message.parts = parts;
  if (whole) {
    message.text = std::move(whole->octets);
    message.unicode = std::move(whole->text);
  } else {
    message.text = in.octets;  // header included
    message.unicode = in.text;
  }
  return true;
}

bool TSmppClient::ReportParts(TLink& link, std::vector<TTextPart>& parts) {
  for (TTextPart& part : parts) {
    std::string shown = Utf16ToAnsi(part.text);
    std::replace(shown.begin(), shown.end(), '\0', '?');
    if (!Report(link,
                DeliverLine(part.source_addr, part.destination_addr, shown)))
      return false;
    link.data.clear();
    TDeliveredMessage message;
    message.source_addr = std::move(part.source_addr);
    message.destination_addr = std::move(part.destination_addr);
    message.data_coding = part.data_coding;
    message.text = std::move(part.octets);
    message.unicode = std::move(part.text);
    message.concat = part.concat;
    if (!FireTyped(OnMessage, message)) return false;
  }
  return true;
}

}  // namespace smpp
