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

// One report of incoming text: a message as it came, a part of a set that
// did not complete reported as it came, or a set put back together. Views.
struct TIncomingReport {
  uint32_t command_id = DELIVER_SM;
  uint32_t sequence_number = 0;
  std::string_view source_addr;
  std::string_view destination_addr;
  uint8_t esm_class = 0;
  uint8_t data_coding = 0;
  bool binary = false;
  bool verbatim = false;
  std::string_view shown;   // what the line shows as octets: no header
  std::string_view octets;  // OnMessage's `text`
  const std::u16string* text = nullptr;
  TConcat concat;
  int parts = 1;
};

// A message that came alone, or a part: `user_data` decoded into `in`.
TIncomingReport Alone(uint32_t command_id, uint32_t sequence_number,
                      std::string_view source, std::string_view dest,
                      uint8_t esm_class, uint8_t data_coding,
                      const TIncomingText& in) {
  TIncomingReport r;
  r.command_id = command_id;
  r.sequence_number = sequence_number;
  r.source_addr = source;
  r.destination_addr = dest;
  r.esm_class = esm_class;
  r.data_coding = data_coding;
  r.binary = in.binary;
  r.verbatim = in.verbatim;
  r.octets = in.octets;  // header included
  r.shown = r.octets.substr(std::min(in.udh_length, in.octets.size()));
  r.text = &in.text;
  r.concat = in.concat;
  return r;
}

// The +DELIVER line into `line` (false, `line` untouched: a data_sm has
// none) and, when given, the OnMessage value into `message`.
bool Describe(const TIncomingReport& r, std::string& line,
              TDeliveredMessage* message) {
  if (message) {
    message->sequence_number = r.sequence_number;
    message->command_id = r.command_id;
    message->source_addr.assign(r.source_addr);
    message->destination_addr.assign(r.destination_addr);
    message->esm_class = r.esm_class;
    message->data_coding = r.data_coding;
    message->binary = r.binary;
    message->concat = r.concat;
    message->parts = r.parts;
    message->text.assign(r.octets);
    message->unicode = *r.text;
  }
  if (r.command_id != DELIVER_SM) return false;
  // The default alphabet read as the octets stand keeps the line as it
  // always was; other text is shown in the ANSI code page.
  std::string ansi;
  std::string_view shown;
  if (IsMessageType(r.esm_class)) {
    if (r.binary || r.verbatim) {
      shown = r.shown;
    } else {
      ansi = Utf16ToAnsi(*r.text);
      std::replace(ansi.begin(), ansi.end(), '\0', '?');
      shown = ansi;
    }
  }
  DeliverLine(r.source_addr, r.destination_addr, shown, line);
  return true;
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
  if (plan->encoding == TTextEncoding::Octets && Options.data_coding >= 0) {
    if (Options.data_coding > 0xFF) return "data_coding is not one octet";
    plan->data_coding = static_cast<uint8_t>(Options.data_coding);
  }
  if (Options.service_type.size() > 5)
    return "service_type is longer than 5 characters";
  const auto pick = [](int own, int32_t fallback) {
    return static_cast<uint8_t>(own >= 0 ? own : fallback);
  };
  for (const int v : {Options.source_ton, Options.source_npi, Options.dest_ton,
                      Options.dest_npi})
    if (v > 0xFF) return "an address type is not one octet";

  // Everything is encoded before anything leaves, so a refusal sends
  // nothing and uses no sequence number; numbers go in as each part leaves.
  const uint16_t reference = ++message_reference_;
  parts.clear();
  for (const std::string_view destination : destinations) {
    TSubmitText fields;
    fields.service_type = Options.service_type;
    fields.source_addr_ton =
        pick(Options.source_ton, client_info_.submit_source_addr_ton);
    fields.source_addr_npi =
        pick(Options.source_npi, client_info_.submit_source_addr_npi);
    fields.source_addr = SourceAddr;
    fields.dest_addr_ton =
        pick(Options.dest_ton, client_info_.submit_dest_addr_ton);
    fields.dest_addr_npi =
        pick(Options.dest_npi, client_info_.submit_dest_addr_npi);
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

bool TSmppClient::HandleIncomingText(TLink& link, const TPduView& pdu,
                                     std::optional<TDeliveredMessage>& out) {
  // The core's reading of the PDU, not a second one.
  TMessageFields m;
  if (!MessageFieldsOf(pdu, m)) return true;
  TIncomingText& in = incoming_;
  const TDefaultAlphabet alphabet = text_settings_.DefaultAlphabet;
  DecodeMessageText(m, alphabet, in);
  // Views, so a message nobody listens to is not copied.
  TIncomingReport report =
      Alone(pdu.command_id, pdu.sequence_number, m.source_addr,
            m.destination_addr, m.esm_class, m.data_coding, in);

  std::u16string text;  // of a set put back together
  std::string octets;
  std::string kept[2];  // the addresses, when a handler runs before their use
  if (in.concat.present()) {
    const auto now = static_cast<uint64_t>(platform::NowMs());
    std::vector<TTextPart> complete;
    std::vector<TTextPart> evicted;
    reassembler_.set_max_bytes(static_cast<std::size_t>(
        std::max(text_settings_.ReassemblyMaxBytes, 0)));
    const auto result =
        reassembler_.Add(MakeTextPart(m, in, now), now, complete, evicted);
    using R = TReassembler::TResult;
    if (result == R::Complete) {
      JoinParts(complete, alphabet, text, octets);
      report.shown = report.octets = octets;
      report.text = &text;
      report.concat = {in.concat.reference, in.concat.total, 0, in.concat.kind};
      report.parts = in.concat.total;
    }
    // Reporting them runs the host's handler; a nested event loop there
    // may read on and move the octets the addresses point into. Only a
    // complete set is reported after them; a part alone never has them.
    if (!evicted.empty()) {
      kept[0].assign(report.source_addr);
      kept[1].assign(report.destination_addr);
      report.source_addr = kept[0];
      report.destination_addr = kept[1];
    }
    if (!ReportParts(link, evicted)) return false;
    if (result == R::Held || result == R::Duplicate || result == R::PushedOut) {
      link.data.clear();  // the hex dump still shows the part
      return true;
    }
  }
  Describe(report, link.data, OnMessage ? &out.emplace() : nullptr);
  return true;
}

bool TSmppClient::ReportParts(TLink& link, std::vector<TTextPart>& parts) {
  // Each part as it would have been reported had it come alone.
  TIncomingText in;
  for (const TTextPart& part : parts) {
    DecodePart(part, text_settings_.DefaultAlphabet, in);
    std::string line;
    TDeliveredMessage message;
    if (Describe(
            Alone(part.command_id, part.sequence_number, part.source_addr,
                  part.destination_addr, part.esm_class, part.data_coding, in),
            line, OnMessage ? &message : nullptr)) {
      if (!Report(link, std::move(line))) return false;
      link.data.clear();
    }
    if (!FireTyped(OnMessage, message)) return false;
  }
  return true;
}

}  // namespace smpp
