/*
 * Turns one SMPP PDU into readable lines: the four header words, then the mandatory fields its
 * command_id calls for, then each TLV after them. BodyOf picks a list of named field kinds per
 * command, and DescribeFields walks it with a TWireReader, writing esm_class and data_coding into
 * a TTextContext as it passes them. Later short_message and message_payload octets therefore read
 * by that context. A PDU that ends early yields a final "cut:" line naming the missing field and
 * the reader's offset. PduHex gives the raw octets in hex with a bind's password masked, and
 * DescribePduText joins DescribePdu's lines with newlines.
 */
#include "smppclient/pdu/describe.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string_view>

#include "smppclient/pdu/incoming.h"
#include "smppclient/pdu/smpp.h"
#include "smppclient/pdu/wire.h"
#include "smppclient/platform/codepage.h"

namespace smpp {
namespace {

// How DescribeFields reads and prints a field. U8 is shown as a decimal octet, CStr as quoted
// Latin-1 text, and Secret only as its length; Message, Dests and Unsuccess each read a count
// first and then that many items.
enum class K {
  U8,
  Coding,  // data_coding: an octet that also decides how text reads
  CStr,
  Secret,     // a C-octet string that is never shown
  Message,    // sm_length, then that many octets of short_message
  Dests,      // number_of_dests, then each destination (submit_multi)
  Unsuccess,  // no_unsuccess, then each failed number (submit_multi_resp)
};

// The name is printed as the line's label and, for "esm_class", also compared by DescribeFields to
// fill the text context.
struct TField {
  const char* name;
  K kind;
};

using TFields = std::vector<TField>;

// Source and destination address triples.
const TFields kSource = {{"source_addr_ton", K::U8},
                         {"source_addr_npi", K::U8},
                         {"source_addr", K::CStr}};
const TFields kDest = {{"dest_addr_ton", K::U8},
                       {"dest_addr_npi", K::U8},
                       {"destination_addr", K::CStr}};

// Concatenates the lists in the order given, so a command's table reads in wire order.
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
  // Function-local statics are built once on the first call, so the pointers returned here stay
  // valid for the rest of the program.
  static const TFields bind = {
      {"system_id", K::CStr},    {"password", K::Secret},
      {"system_type", K::CStr},  {"interface_version", K::U8},
      {"addr_ton", K::U8},       {"addr_npi", K::U8},
      {"address_range", K::CStr}};
  static const TFields bindResp = {{"system_id", K::CStr}};
  static const TFields messageId = {{"message_id", K::CStr}};
  // deliver_sm shares submit_sm's layout.
  static const TFields submit =
      Join({{{"service_type", K::CStr}}, kSource, kDest, kMessageTail});
  // submit_multi has a dests list where submit_sm has the destination triple.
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
  static const TFields none;
  // Header-only commands still count as known, so any octets after their header are read as TLVs;
  // only the default case clears `known`, and DescribePdu then dumps the body in hex.
  known = true;
  switch (command_id) {
    case BIND_RECEIVER:
    case BIND_TRANSMITTER:
    case BIND_TRANSCEIVER:
      return &bind;
    case BIND_RECEIVER_RESP:
    case BIND_TRANSMITTER_RESP:
    case BIND_TRANSCEIVER_RESP:
      return &bindResp;
    case SUBMIT_SM_RESP:
    case DELIVER_SM_RESP:
    case DATA_SM_RESP:
      return &messageId;
    case SUBMIT_SM:
    case DELIVER_SM:
      return &submit;
    case SUBMIT_MULTI:
      return &submitMulti;
    case SUBMIT_MULTI_RESP:
      return &submitMultiResp;
    case DATA_SM:
      return &dataSm;
    case QUERY_SM:
      return &querySm;
    case QUERY_SM_RESP:
      return &querySmResp;
    case ALERT_NOTIFICATION:
      return &alert;
    case GENERIC_NACK:
    case UNBIND:
    case UNBIND_RESP:
    case ENQUIRE_LINK:
    case ENQUIRE_LINK_RESP:
    case CANCEL_SM_RESP:
    case REPLACE_SM_RESP:
      return &none;
    default:
      known = false;
      return &none;
  }
}

// A view of the same bytes as octets, valid only as long as `v` is.
std::span<const uint8_t> Octets(std::string_view v) {
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size()};
}

std::string Hex(std::string_view bytes) { return HexOctets(Octets(bytes)); }

// printf into a std::string, for the few fixed-width numbers.
template <class... Args>
std::string Format(const char* format, Args... args) {
  char buffer[32];
  const int n = std::snprintf(buffer, sizeof buffer, format, args...);
  // snprintf returns the length it would have written; a negative result (an encoding error)
  // becomes an empty string.
  return std::string(buffer, static_cast<std::size_t>(std::max(n, 0)));
}

std::string Hex32(uint32_t v) { return Format("0x%08X", v); }

// Encodes one code point as UTF-8, one to four octets by range; e.g. 0xE9 is below 0x800, so it
// gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// One line per field: quotes show where a text starts and ends; control
// characters are escaped so a line stays one line. A lone surrogate (the
// SMSC's odd UCS-2) shows as U+FFFD.
std::string Quoted(std::u16string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate followed by a low one makes one code point; e.g. D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600, and the low half is skipped.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() &&
        text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    // Tab and other controls below 0x20 show as \xNN, e.g. \x09; DEL and everything from 0x80 up
    // pass through as UTF-8.
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c < 0x20)
      out += Format("\\x%02x", static_cast<unsigned>(c));
    else
      AppendUtf8(out, c);
  }
  return out + "\"";
}

std::string QuotedLatin1(std::string_view octets) {
  std::u16string units;
  // Each octet becomes the code unit of the same value, which is Latin-1's mapping to Unicode.
  for (char c : octets) units.push_back(static_cast<uint8_t>(c));
  return Quoted(units);
}

// A label only, not used for decoding. (dc & 0xF4) == 0xF4 holds for 0xF4 to 0xF7 and 0xFC to
// 0xFF; any value not matched, 0 included, is called default text.
const char* CodingName(uint8_t dc) {
  if (dc == 8) return "UCS-2";
  if (dc == 3) return "Latin-1";
  if (dc == 2 || dc == 4 || (dc & 0xF4) == 0xF4) return "binary";
  return "default text";
}

// What decides how a message's octets read.
struct TTextContext {
  uint8_t esm_class = 0;
  uint8_t data_coding = 0;
  // Overwritten by DescribePdu from its argument before any field is read.
  TDefaultAlphabet alphabet = TDefaultAlphabet::Latin1;
};

// The text as the client reads it, by data_coding, with a user data header
// shown apart; octets that are no text in hex.
std::string DecodeText(std::string_view octets, const TTextContext& c) {
  // Reads the octets the way the client's receive path does. When the header is stripped, its
  // first udh_length octets are shown in hex and only the rest is read as text.
  TIncomingText t;
  DecodeUserData(Octets(octets), c.data_coding, c.esm_class, c.alphabet, t);
  std::string out;
  if (t.udh == TUdhState::Stripped) {
    out = "header " + Hex(octets.substr(0, t.udh_length)) + ", ";
    octets.remove_prefix(t.udh_length);
  }
  if (t.binary) return out + Hex(octets);
  // Octets read as they stand are in the process's code page.
  return out + Quoted(t.verbatim ? AnsiToUtf16(octets) : t.text);
}

// True when every octet is at least 0x20 and not 0x7F, ignoring one trailing NUL; empty or a lone
// NUL gives false. Octets from 0x80 up count as printable.
bool Printable(std::string_view v) {
  if (!v.empty() && v.back() == '\0') v.remove_suffix(1);
  if (v.empty()) return false;
  for (char c : v)
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

// The checks run in this order. One octet prints in decimal. Two unprintable octets print as a
// big-endian number, e.g. 01 02 gives 258, while two printable ones such as "AB" are quoted. Any
// other printable value is quoted without its trailing NUL, and the rest goes to hex.
std::string TlvValue(uint16_t tag, std::string_view v, const TTextContext& c) {
  if (tag == TAG_MESSAGE_PAYLOAD) return DecodeText(v, c);
  if (v.size() == 1) return std::to_string(static_cast<uint8_t>(v[0]));
  if (v.size() == 2 && !Printable(v))
    return std::to_string((static_cast<uint8_t>(v[0]) << 8) |
                          static_cast<uint8_t>(v[1]));
  if (Printable(v)) {
    if (v.back() == '\0') v.remove_suffix(1);
    return QuotedLatin1(v);
  }
  return Hex(v);
}

// The offset is where the reader stood when the read failed, counted from the start of the PDU.
std::string Cut(const TWireReader& r, const char* what) {
  return std::string("cut: ") + what + " missing at offset " +
         std::to_string(r.position());
}

// The mandatory fields of `body` from `r`; false when the PDU ends first
// (the cut is said as the last line).
bool DescribeFields(const TFields& body, TWireReader& r, TTextContext& c,
                    std::vector<std::string>& out) {
  // Returning false from here lets each failed read be a single return that also adds the cut
  // line.
  const auto cut = [&](const char* what) {
    out.push_back(Cut(r, what));
    return false;
  };
  for (const TField& f : body) {
    const std::string name = f.name;
    switch (f.kind) {
      case K::U8:
      case K::Coding: {
        uint8_t v = 0;
        if (!r.u8(v)) return cut(f.name);
        // esm_class is caught by name, so any table that lists it feeds the context before its
        // short_message or data_coding is read.
        if (name == "esm_class") c.esm_class = v;
        if (f.kind == K::Coding) {
          c.data_coding = v;
          out.push_back(name + ": " + Format("0x%02X", v) + " " +
                        CodingName(v));
        } else {
          out.push_back(name + ": " + std::to_string(v));
        }
        break;
      }
      case K::CStr:
      case K::Secret: {
        std::string_view v;
        if (!r.cstring(v)) return cut(f.name);
        out.push_back(name + ": " +
                      (f.kind == K::Secret ? "(" + std::to_string(v.size()) +
                                                 " characters, not shown)"
                                           : QuotedLatin1(v)));
        break;
      }
      case K::Message: {
        uint8_t n = 0;
        std::string_view v;
        if (!r.u8(n)) return cut("sm_length");
        out.push_back("sm_length: " + std::to_string(n));
        // sm_length promises that many octets; when fewer remain, the cut is reported against
        // short_message after the sm_length line.
        if (!r.bytes(n, v)) return cut(f.name);
        out.push_back(name + ": " + DecodeText(v, c));
        break;
      }
      case K::Dests: {
        uint8_t n = 0;
        if (!r.u8(n)) return cut("number_of_dests");
        out.push_back("number_of_dests: " + std::to_string(n));
        for (int i = 0; i < n; ++i) {
          uint8_t flag = 0, ton = 0, npi = 0;
          std::string_view addr;
          if (!r.u8(flag)) return cut("dest_flag");
          const std::string head = "  dest " + std::to_string(i + 1) + ": ";
          // dest_flag 1 marks an SME address with ton and npi; any other value is read as a
          // distribution list name.
          if (flag == 1) {
            if (!r.u8(ton) || !r.u8(npi) || !r.cstring(addr))
              return cut("destination_addr");
            out.push_back(head + "sme ton " + std::to_string(ton) + " npi " +
                          std::to_string(npi) + " " + QuotedLatin1(addr));
          } else {
            if (!r.cstring(addr)) return cut("dl_name");
            out.push_back(head + "list " + QuotedLatin1(addr));
          }
        }
        break;
      }
      case K::Unsuccess: {
        uint8_t n = 0;
        if (!r.u8(n)) return cut("no_unsuccess");
        out.push_back("no_unsuccess: " + std::to_string(n));
        for (int i = 0; i < n; ++i) {
          uint8_t ton = 0, npi = 0;
          std::string_view addr;
          uint32_t error = 0;
          if (!r.u8(ton) || !r.u8(npi) || !r.cstring(addr) || !r.u32(error))
            return cut("unsuccess_sme");
          out.push_back("  " + QuotedLatin1(addr) + " ton " +
                        std::to_string(ton) + " npi " + std::to_string(npi) +
                        ": " + Hex32(error) + " " + StatusName(error));
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace

// Two upper-case hex digits per octet, separated by single blanks; an empty span gives an empty
// string.
std::string HexOctets(std::span<const uint8_t> octets) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(octets.size() * 3);
  for (uint8_t b : octets) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string PduHex(std::span<const uint8_t> pdu) {
  std::string hex = HexOctets(pdu);
  if (pdu.size() <= HEADER_LENGTH) return hex;
  // command_id is the second big-endian word of the header.
  const uint32_t id = ReadBE32(pdu.data() + 4);
  if (id != BIND_RECEIVER && id != BIND_TRANSMITTER && id != BIND_TRANSCEIVER)
    return hex;
  // The password follows system_id; without their NULs, hide to the end.
  const auto nul = [&](std::size_t from) {
    while (from < pdu.size() && pdu[from] != 0) ++from;
    return from;
  };
  // Octet i starts at character i*3 in `hex`. E.g. header then "ab\0pw\0": from = 19, to = 21, and
  // octets 19 and 20 become "**". With no NUL after system_id, `from` passes the end and nothing
  // is masked.
  const std::size_t from = nul(HEADER_LENGTH) + 1;
  // max keeps `to` from falling below `from`; a password without its NUL is masked up to the last
  // octet.
  const std::size_t to = std::max(from, nul(from));
  for (std::size_t i = from; i < to && i < pdu.size(); ++i)
    hex.replace(i * 3, 2, "**");
  return hex;
}

// Linear search over a small fixed table; an unlisted tag gives "", which DescribePdu prints as
// "unknown".
const char* TagName(uint16_t tag) {
  struct TTag {
    uint16_t tag;
    const char* name;
  };
  static constexpr TTag kTags[] = {
      {TAG_DEST_ADDR_SUBUNIT, "dest_addr_subunit"},
      {TAG_SOURCE_ADDR_SUBUNIT, "source_addr_subunit"},
      {TAG_RECEIPTED_MESSAGE_ID, "receipted_message_id"},
      {TAG_SAR_MSG_REF_NUM, "sar_msg_ref_num"},
      {TAG_SAR_TOTAL_SEGMENTS, "sar_total_segments"},
      {TAG_SAR_SEGMENT_SEQNUM, "sar_segment_seqnum"},
      {TAG_SC_INTERFACE_VERSION, "sc_interface_version"},
      {TAG_MESSAGE_PAYLOAD, "message_payload"},
      {TAG_MESSAGE_STATE, "message_state"},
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

std::vector<std::string> DescribePdu(std::span<const uint8_t> pdu,
                                     TDefaultAlphabet alphabet) {
  std::vector<std::string> out;
  TWireReader header(pdu);
  uint32_t length = 0, id = 0, status = 0, sequence = 0;
  // The header needs 16 octets; fewer gives a single line and nothing else.
  if (!header.u32(length) || !header.u32(id) || !header.u32(status) ||
      !header.u32(sequence)) {
    out.push_back("cut: " + std::to_string(pdu.size()) +
                  " octets, a header needs 16");
    return out;
  }
  out.push_back("command_length: " + std::to_string(length));
  out.push_back("command_id: " + Hex32(id) + " " + CommandName(id));
  out.push_back("command_status: " + Hex32(status) + " " + StatusName(status));
  out.push_back("sequence_number: " + std::to_string(sequence));
  // A command_length under 16 cannot even hold the header, so no body is read.
  if (length < 16) {
    out.push_back("bad command_length");
    return out;
  }
  // A mismatch is reported, but reading goes on over the shorter of command_length and the octets
  // given.
  if (length != pdu.size())
    out.push_back(std::to_string(pdu.size()) +
                  " octets here, command_length says " +
                  std::to_string(length));
  // The body ends at command_length or at the last octet we have.
  TWireReader r(pdu.first(std::min<std::size_t>(length, pdu.size())), 16);

  bool known = true;
  const TFields* body = BodyOf(id, known);
  // An error answer often carries no body at all.
  const bool bodyless = IsResponse(id) && r.remaining() == 0;
  TTextContext text;
  text.alphabet = alphabet;
  if (!bodyless && !DescribeFields(*body, r, text, out)) return out;
  // Without a known layout the body cannot be split into fields and TLVs, so it is shown whole in
  // hex.
  if (!known) {
    if (r.remaining() > 0)
      out.push_back("body: " + Hex(r.up_to(r.remaining())));
    return out;
  }
  while (r.remaining() > 0) {
    uint16_t tag = 0, n = 0;
    std::string_view v;
    // A TLV header needs 4 octets (tag and length); a shorter tail is shown raw and ends the walk.
    if (r.remaining() < 4) {
      out.push_back("left over: " + Hex(r.up_to(r.remaining())));
      break;
    }
    // These two reads cannot fail, since at least 4 octets remain.
    r.u16(tag);
    r.u16(n);
    const std::string_view name = TagName(tag);
    const std::string head = "TLV " + Format("0x%04X", tag) + " " +
                             std::string(name.empty() ? "unknown" : name) +
                             " (" + std::to_string(n) + ")";
    // A length beyond the remaining octets ends the walk; the lines for earlier TLVs stay.
    if (!r.bytes(n, v)) {
      out.push_back(head + ": " + Cut(r, "value"));
      break;
    }
    // The context filled from the mandatory fields makes message_payload decode with this PDU's
    // own esm_class and data_coding.
    out.push_back(head + ": " + TlvValue(tag, v, text));
  }
  return out;
}

std::string DescribePduText(std::span<const uint8_t> pdu,
                            TDefaultAlphabet alphabet) {
  std::string text;
  for (const std::string& line : DescribePdu(pdu, alphabet)) {
    // Lines are separated by '\n' with none after the last.
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

}  // namespace smpp
