/*
 * Turns a raw SMPP PDU into readable lines: the 16-octet header with command and status names,
 * then the mandatory fields BodyOf lists for that command, read in order by a TWireReader, then
 * any TLVs. The kind of each field (K) tells DescribePdu how to read and show it. The data_coding
 * read earlier in the body decides how short_message and a message_payload TLV are decoded.
 * Reading stops at the first field the octets cannot hold, and a "cut" line names that field and
 * the reader's offset. A command BodyOf does not know gets its whole body in hex, with no TLV
 * parsing.
 */
#include "pdudescribe.h"

#include <QString>
#include <string>
#include <string_view>
#include <vector>

#include "smppclient/pdu/smpp.h"
#include "smppclient/pdu/wire.h"
#include "smppclient/platform/codepage.h"

namespace {

using smpp::TWireReader;

// How DescribePdu reads and shows one mandatory field. U8 and Coding read one octet; CStr and
// Secret read a NUL-terminated string; Message, Dests and Unsuccess read a count octet first, then
// that many items.
enum class K {
  U8,
  Coding,  // data_coding: an octet that also decides how text reads
  CStr,
  Secret,     // a C-octet string that is never shown
  Message,    // sm_length, then that many octets of short_message
  Dests,      // number_of_dests, then each destination (submit_multi)
  Unsuccess,  // no_unsuccess, then each failed number (submit_multi_resp)
};

// One mandatory field: the SMPP name printed before its value, and the kind that picks the branch
// in DescribePdu's switch.
struct TField {
  const char* name;
  K kind;
};

using TFields = std::vector<TField>;

// Source and destination address triples.
const TFields kSource = {{"source_addr_ton", K::U8},
                         {"source_addr_npi", K::U8},
                         {"source_addr", K::CStr}};
// Kept apart from kSource because submit_multi takes the source triple but replaces this one with
// its own destination list.
const TFields kDest = {{"dest_addr_ton", K::U8},
                       {"dest_addr_npi", K::U8},
                       {"destination_addr", K::CStr}};

// Concatenates field lists in the order given, so a command's body reads as service_type, source,
// destination and then the tail.
TFields Join(std::initializer_list<TFields> parts) {
  TFields out;
  for (const TFields& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The fields after the addresses of submit_sm, deliver_sm and submit_multi.
const TFields kMessageTail = {{"esm_class", K::U8},
                              {"protocol_id", K::U8},
                              {"priority_flag", K::U8},
                              {"schedule_delivery_time", K::CStr},
                              {"validity_period", K::CStr},
                              {"registered_delivery", K::U8},
                              {"replace_if_present_flag", K::U8},
                              {"data_coding", K::Coding},
                              {"sm_default_msg_id", K::U8},
                              {"short_message", K::Message}};

// Mandatory fields by command; commands not listed have a header only or
// are shown as raw octets. TLVs may follow any of them.
const TFields* BodyOf(uint32_t command_id, bool& known) {
  // Function-local statics, built once on the first call and shared by every later call; the
  // returned pointers stay valid for the whole program.
  static const TFields bind = {
      {"system_id", K::CStr},    {"password", K::Secret},
      {"system_type", K::CStr},  {"interface_version", K::U8},
      {"addr_ton", K::U8},       {"addr_npi", K::U8},
      {"address_range", K::CStr}};
  static const TFields bindResp = {{"system_id", K::CStr}};
  static const TFields messageId = {{"message_id", K::CStr}};
  static const TFields submit =
      Join({{{"service_type", K::CStr}}, kSource, kDest, kMessageTail});
  static const TFields submitMulti = Join({{{"service_type", K::CStr}},
                                           kSource,
                                           {{"dests", K::Dests}},
                                           kMessageTail});
  static const TFields submitMultiResp = {{"message_id", K::CStr},
                                          {"unsuccess_sme", K::Unsuccess}};
  static const TFields dataSm = Join({{{"service_type", K::CStr}},
                                      kSource,
                                      kDest,
                                      {{"esm_class", K::U8},
                                       {"registered_delivery", K::U8},
                                       {"data_coding", K::Coding}}});
  static const TFields querySm = Join({{{"message_id", K::CStr}}, kSource});
  static const TFields querySmResp = {{"message_id", K::CStr},
                                      {"final_date", K::CStr},
                                      {"message_state", K::U8},
                                      {"error_code", K::U8}};
  static const TFields alert = Join({kSource,
                                     {{"esme_addr_ton", K::U8},
                                      {"esme_addr_npi", K::U8},
                                      {"esme_addr", K::CStr}}});
  // The empty list serves both header-only commands and unknown ones; `known` tells the two apart
  // for DescribePdu.
  static const TFields none;
  known = true;
  switch (command_id) {
    case smpp::BIND_RECEIVER:
    case smpp::BIND_TRANSMITTER:
    case smpp::BIND_TRANSCEIVER:
      return &bind;
    case smpp::BIND_RECEIVER_RESP:
    case smpp::BIND_TRANSMITTER_RESP:
    case smpp::BIND_TRANSCEIVER_RESP:
      return &bindResp;
    case smpp::SUBMIT_SM_RESP:
    case smpp::DELIVER_SM_RESP:
    case smpp::DATA_SM_RESP:
      return &messageId;
    case smpp::SUBMIT_SM:
    case smpp::DELIVER_SM:
      return &submit;
    case smpp::SUBMIT_MULTI:
      return &submitMulti;
    case smpp::SUBMIT_MULTI_RESP:
      return &submitMultiResp;
    case smpp::DATA_SM:
      return &dataSm;
    case smpp::QUERY_SM:
      return &querySm;
    case smpp::QUERY_SM_RESP:
      return &querySmResp;
    case smpp::ALERT_NOTIFICATION:
      return &alert;
    case smpp::GENERIC_NACK:
    case smpp::UNBIND:
    case smpp::UNBIND_RESP:
    case smpp::ENQUIRE_LINK:
    case smpp::ENQUIRE_LINK_RESP:
    case smpp::CANCEL_SM_RESP:
    case smpp::REPLACE_SM_RESP:
      return &none;
    // An unknown command_id yields no fields and known == false, so DescribePdu prints its body as
    // hex and skips TLV parsing.
    default:
      known = false;
      return &none;
  }
}

// Octets as uppercase hex pairs separated by spaces, e.g. {0x01, 0xAB} gives "01 AB".
QString Hex(std::string_view bytes) {
  return QString::fromLatin1(QByteArray(bytes.data(), bytes.size()).toHex(' '))
      .toUpper();
}

// Always ten characters: 4 gives "0x00000004" and 0x80000000 gives "0x80000000".
QString Hex32(uint32_t v) {
  return "0x" + QString::number(v, 16).toUpper().rightJustified(8, '0');
}

// One line per field: quotes show where a text starts and ends; control
// characters are escaped so a line stays one line.
QString Quoted(const QString& text) {
  // Control characters below 0x20 other than CR and LF become \xNN with two lowercase hex digits,
  // so a tab shows as \x09. DEL and anything above pass through unchanged.
  QString out = "\"";
  for (QChar c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c.unicode() < 0x20)
      out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
    else
      out += c;
  }
  return out + "\"";
}

// dc 8 and 3 are matched exactly. The mask test treats any value with bits 0xF4 all set as binary:
// 0xF6 & 0xF4 == 0xF4 gives binary, while 0xF0 & 0xF4 == 0xF0 falls through to default text.
QString CodingName(uint8_t dc) {
  if (dc == 8) return "UCS-2";
  if (dc == 3) return "Latin-1";
  if (dc == 2 || dc == 4 || (dc & 0xF4) == 0xF4) return "binary";
  return "default text";
}

// The text as the handset would show it, by data_coding.
QString DecodeText(std::string_view octets, uint8_t dc) {
  // The branch follows the name CodingName gives, so the two functions cannot disagree about which
  // codings are binary.
  const QString name = CodingName(dc);
  if (name == "binary") return Hex(octets);
  if (name == "UCS-2") {
    std::u16string units;
    // Big-endian pairs. With 5 octets the loop takes i = 0 and 2, giving two characters; the fifth
    // octet is left for the note below.
    for (std::size_t i = 0; i + 1 < octets.size(); i += 2)
      units.push_back(
          static_cast<char16_t>((static_cast<uint8_t>(octets[i]) << 8) |
                                static_cast<uint8_t>(octets[i + 1])));
    QString text = Quoted(QString::fromStdU16String(units));
    if (octets.size() % 2)
      text += " + odd octet " + Hex(octets.substr(octets.size() - 1));
    return text;
  }
  if (name == "Latin-1")
    return Quoted(QString::fromLatin1(octets.data(), octets.size()));
  // Every coding not named above is read through the ANSI code page, the same conversion FromAnsi
  // uses in the window.
  return Quoted(QString::fromStdU16String(smpp::AnsiToUtf16(octets)));
}

// A single trailing NUL is ignored, so a C string TLV still counts as text. An empty value, or one
// holding any octet below 0x20 or DEL, does not count.
bool Printable(std::string_view v) {
  if (!v.empty() && v.back() == '\0') v.remove_suffix(1);
  if (v.empty()) return false;
  for (char c : v)
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

// Picks a display by value shape: message_payload is decoded like short_message with the body's
// data_coding. One octet shows as a number; two non-text octets show as a big-endian number (0x01
// 0x02 gives 258). Printable text shows quoted without its NUL; anything else shows as hex.
QString TlvValue(uint16_t tag, std::string_view v, uint8_t dc) {
  if (tag == smpp::TAG_MESSAGE_PAYLOAD) return DecodeText(v, dc);
  if (v.size() == 1) return QString::number(static_cast<uint8_t>(v[0]));
  if (v.size() == 2 && !Printable(v))
    return QString::number((static_cast<uint8_t>(v[0]) << 8) |
                           static_cast<uint8_t>(v[1]));
  if (Printable(v)) {
    if (v.back() == '\0') v.remove_suffix(1);
    return Quoted(QString::fromLatin1(v.data(), v.size()));
  }
  return Hex(v);
}

// r.position() is where reading stopped, the first octet the missing field would have used.
QString Cut(const TWireReader& r, const char* what) {
  return QStringLiteral("cut: %1 missing at offset %2")
      .arg(what)
      .arg(r.position());
}

}  // namespace

// Linear search over a short table. Tags not listed return "", which DescribePdu shows as
// "unknown".
const char* TagName(uint16_t tag) {
  struct TTag {
    uint16_t tag;
    const char* name;
  };
  static constexpr TTag kTags[] = {
      {smpp::TAG_DEST_ADDR_SUBUNIT, "dest_addr_subunit"},
      {smpp::TAG_SOURCE_ADDR_SUBUNIT, "source_addr_subunit"},
      {smpp::TAG_RECEIPTED_MESSAGE_ID, "receipted_message_id"},
      {smpp::TAG_SAR_MSG_REF_NUM, "sar_msg_ref_num"},
      {smpp::TAG_SAR_TOTAL_SEGMENTS, "sar_total_segments"},
      {smpp::TAG_SAR_SEGMENT_SEQNUM, "sar_segment_seqnum"},
      {smpp::TAG_SC_INTERFACE_VERSION, "sc_interface_version"},
      {smpp::TAG_MESSAGE_PAYLOAD, "message_payload"},
      {smpp::TAG_MESSAGE_STATE, "message_state"},
      {0x0006, "dest_network_type"},
      {0x000E, "source_network_type"},
      {0x0017, "qos_time_to_live"},
      {0x0019, "payload_type"},
      {0x001D, "additional_status_info_text"},
      {0x0030, "ms_msg_wait_facilities"},
      {0x0201, "privacy_indicator"},
      {0x0204, "user_message_reference"},
      {0x0205, "user_response_code"},
      {0x020A, "source_port"},
      {0x020B, "destination_port"},
      {0x0302, "callback_num"},
      {0x0420, "dpf_result"},
      {0x0421, "set_dpf"},
      {0x0422, "ms_availability_status"},
      {0x0423, "network_error_code"},
      {0x0425, "delivery_failure_reason"},
      {0x0426, "more_messages_to_send"},
      {0x1383, "its_session_info"},
  };
  for (const TTag& t : kTags)
    if (t.tag == tag) return t.name;
  return "";
}

QStringList DescribePdu(std::span<const uint8_t> pdu) {
  QStringList out;
  // A separate reader for the header, so a buffer under 16 octets is reported before anything else
  // is tried.
  TWireReader header(pdu);
  uint32_t length = 0, id = 0, status = 0, sequence = 0;
  if (!header.u32(length) || !header.u32(id) || !header.u32(status) ||
      !header.u32(sequence)) {
    out << QStringLiteral("cut: %1 octets, a header needs 16").arg(pdu.size());
    return out;
  }
  out << QStringLiteral("command_length: %1").arg(length);
  out << QStringLiteral("command_id: %1 %2")
             .arg(Hex32(id), QString::fromLatin1(smpp::CommandName(id)));
  out << QStringLiteral("command_status: %1 %2")
             .arg(Hex32(status), QString::fromLatin1(smpp::StatusName(status)));
  out << QStringLiteral("sequence_number: %1").arg(sequence);
  // A command_length under 16 cannot even cover the header, so nothing past it is read.
  if (length < 16) {
    out << "bad command_length";
    return out;
  }
  // A mismatch is only noted. The body reader below is bounded by the smaller of the two, so a
  // claimed length beyond the buffer cannot make it read past the octets given.
  if (length != pdu.size())
    out << QStringLiteral("%1 octets here, command_length says %2")
               .arg(pdu.size())
               .arg(length);
  // The body ends at command_length or at the last octet we have.
  TWireReader r(pdu.first(std::min<std::size_t>(length, pdu.size())), 16);

  bool known = true;
  // `known` must be read only after the field loop: header-only commands also get the empty list
  // but still have their TLVs parsed.
  const TFields* body = BodyOf(id, known);
  // An error answer often carries no body at all.
  const bool bodyless = smpp::IsResponse(id) && r.remaining() == 0;
  // Stays 0 until a Coding field is read. Commands without data_coding therefore decode a
  // message_payload TLV as default text.
  uint8_t dc = 0;
  for (const TField& f : *body) {
    if (bodyless) break;
    const QString name = QString::fromLatin1(f.name);
    switch (f.kind) {
      case K::U8:
      case K::Coding: {
        uint8_t v = 0;
        // The comma expression appends the cut line and then returns `out`, so every field shown
        // before the cut is kept.
        if (!r.u8(v)) return out << Cut(r, f.name), out;
        if (f.kind == K::Coding) {
          dc = v;
          out << QStringLiteral("%1: 0x%2 %3")
                     .arg(name)
                     .arg(v, 2, 16, QLatin1Char('0'))
                     .arg(CodingName(v));
        } else {
          out << QStringLiteral("%1: %2").arg(name).arg(v);
        }
        break;
      }
      case K::CStr:
      case K::Secret: {
        std::string_view v;
        if (!r.cstring(v)) return out << Cut(r, f.name), out;
        // For Secret only the octet count is shown, e.g. "password: (8 characters, not shown)".
        out << name + ": " +
                   (f.kind == K::Secret
                        ? QStringLiteral("(%1 characters, not shown)")
                              .arg(v.size())
                        : Quoted(QString::fromLatin1(v.data(), v.size())));
        break;
      }
      case K::Message: {
        uint8_t n = 0;
        std::string_view v;
        if (!r.u8(n)) return out << Cut(r, "sm_length"), out;
        out << QStringLiteral("sm_length: %1").arg(n);
        // sm_length is printed before its octets are checked, so a truncated message still shows
        // the length it claimed.
        if (!r.bytes(n, v)) return out << Cut(r, f.name), out;
        out << name + ": " + DecodeText(v, dc);
        break;
      }
      case K::Dests: {
        uint8_t n = 0;
        if (!r.u8(n)) return out << Cut(r, "number_of_dests"), out;
        out << QStringLiteral("number_of_dests: %1").arg(n);
        for (int i = 0; i < n; ++i) {
          uint8_t flag = 0, ton = 0, npi = 0;
          std::string_view addr;
          if (!r.u8(flag)) return out << Cut(r, "dest_flag"), out;
          // dest_flag 1 is an SME address with TON and NPI; any other flag value is read as a
          // distribution list name.
          if (flag == 1) {
            if (!r.u8(ton) || !r.u8(npi) || !r.cstring(addr))
              return out << Cut(r, "destination_addr"), out;
            out << QStringLiteral("  dest %1: sme ton %2 npi %3 %4")
                       .arg(i + 1)
                       .arg(ton)
                       .arg(npi)
                       .arg(Quoted(
                           QString::fromLatin1(addr.data(), addr.size())));
          } else {
            if (!r.cstring(addr)) return out << Cut(r, "dl_name"), out;
            out << QStringLiteral("  dest %1: list %2")
                       .arg(i + 1)
                       .arg(Quoted(
                           QString::fromLatin1(addr.data(), addr.size())));
          }
        }
        break;
      }
      case K::Unsuccess: {
        uint8_t n = 0;
        if (!r.u8(n)) return out << Cut(r, "no_unsuccess"), out;
        out << QStringLiteral("no_unsuccess: %1").arg(n);
        for (int i = 0; i < n; ++i) {
          uint8_t ton = 0, npi = 0;
          std::string_view addr;
          uint32_t error = 0;
          if (!r.u8(ton) || !r.u8(npi) || !r.cstring(addr) || !r.u32(error))
            return out << Cut(r, "unsuccess_sme"), out;
          out << QStringLiteral("  %1 ton %2 npi %3: %4 %5")
                     .arg(Quoted(QString::fromLatin1(addr.data(), addr.size())))
                     .arg(ton)
                     .arg(npi)
                     .arg(Hex32(error),
                          QString::fromLatin1(smpp::StatusName(error)));
        }
        break;
      }
    }
  }
  // Without a field list the position of any TLVs is unknown, so everything after the header goes
  // out as one hex line.
  if (!known) {
    if (r.remaining() > 0) out << "body: " + Hex(r.up_to(r.remaining()));
    return out;
  }
  while (r.remaining() > 0) {
    uint16_t tag = 0, n = 0;
    std::string_view v;
    // A TLV header needs 4 octets (tag and length); fewer left over are shown as hex and end the
    // loop.
    if (r.remaining() < 4) {
      out << "left over: " + Hex(r.up_to(r.remaining()));
      break;
    }
    // Both reads succeed because at least 4 octets were checked to remain just above.
    r.u16(tag);
    r.u16(n);
    const QString name = QString::fromLatin1(TagName(tag));
    const QString head = QStringLiteral("TLV 0x%1 %2 (%3)")
                             .arg(tag, 4, 16, QLatin1Char('0'))
                             .arg(name.isEmpty() ? "unknown" : name)
                             .arg(n);
    // A TLV whose stated length runs past the body ends the list; the TLVs before it are already
    // in `out`.
    if (!r.bytes(n, v)) {
      out << head + ": " + Cut(r, "value");
      break;
    }
    out << head + ": " + TlvValue(tag, v, dc);
  }
  return out;
}
