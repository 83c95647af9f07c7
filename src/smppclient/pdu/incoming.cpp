#include "smppclient/pdu/incoming.h"

#include <algorithm>
#include <vector>

#include "smppclient/pdu/gsm7.h"
#include "smppclient/pdu/pdu.h"
#include "smppclient/pdu/wire.h"

namespace smpp {
namespace {

constexpr uint8_t ESM_UDHI = 0x40;
constexpr uint8_t IEI_CONCAT_8 = 0x00;
constexpr uint8_t IEI_CONCAT_16 = 0x08;

std::span<const uint8_t> AsBytes(std::string_view v) {
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size()};
}

// A set whose seq is 0 or over total is to be ignored (23.040 9.2.3.24.1).
TConcat Checked(TConcatKind kind, uint16_t reference, uint8_t total,
                uint8_t seq) {
  if (total == 0 || seq == 0 || seq > total) return {};
  return {reference, total, seq, kind};
}

// The information elements after the header's length octet. A later
// concatenation element overrides an earlier one (23.040 9.2.3.24: the last
// occurrence is used); an element cut short ends the header.
TConcat ReadHeader(std::span<const uint8_t> ies) {
  TConcat concat;
  for (std::size_t i = 0; i + 2 <= ies.size();) {
    const uint8_t iei = ies[i];
    const std::size_t length = ies[i + 1];
    if (ies.size() - i - 2 < length) break;
    const uint8_t* v = ies.data() + i + 2;
    if (iei == IEI_CONCAT_8 && length == 3)
      concat = Checked(TConcatKind::Udh8, v[0], v[1], v[2]);
    else if (iei == IEI_CONCAT_16 && length == 4)
      concat = Checked(TConcatKind::Udh16,
                       static_cast<uint16_t>(v[0] << 8 | v[1]), v[2], v[3]);
    i += 2 + length;
  }
  return concat;
}

// Latin1Verbatim is the default alphabet read as the octets stand.
enum class TCharset : uint8_t {
  Latin1,
  Latin1Verbatim,
  Ascii,
  Gsm7,
  Gsm7Packed,
  Ucs2,
  Binary
};

// data_coding to how its octets are read: SMPP's own values below 0x10,
// then the GSM 03.38 coding groups (23.038 section 4).
TCharset CharsetOf(uint8_t dc, TDefaultAlphabet alphabet) {
  const TCharset gsm = alphabet == TDefaultAlphabet::Gsm7Packed
                           ? TCharset::Gsm7Packed
                           : TCharset::Gsm7;
  // A group that names the GSM default alphabet reaches us as data_coding 0
  // does from the same SMSC, so the setting for 0 holds for it too.
  const TCharset default_alphabet =
      alphabet == TDefaultAlphabet::Latin1 ? TCharset::Latin1Verbatim : gsm;
  switch (dc) {
    case 0x00:
      return default_alphabet;
    case 0x01:
      return TCharset::Ascii;
    case 0x03:
      return TCharset::Latin1;
    case 0x08:
      return TCharset::Ucs2;
    default:
      break;
  }
  if (dc < 0x10) return TCharset::Binary;
  if (dc < 0x80) {  // general data coding, bit 5 marks compressed text
    if (dc & 0x20) return TCharset::Binary;
    switch ((dc >> 2) & 3) {
      case 0:
        return default_alphabet;
      case 2:
        return TCharset::Ucs2;
      default:
        return TCharset::Binary;
    }
  }
  if (dc >= 0xC0 && dc < 0xE0) return gsm;  // message waiting, GSM 7-bit
  if (dc >= 0xE0 && dc < 0xF0) return TCharset::Ucs2;
  if (dc >= 0xF0) return (dc & 0x04) ? TCharset::Binary : default_alphabet;
  return TCharset::Binary;
}

void DecodeBody(std::span<const uint8_t> body, TCharset charset, int fill_bits,
                std::u16string& out) {
  switch (charset) {
    case TCharset::Gsm7:
      DecodeGsm7(body, out);
      return;
    case TCharset::Gsm7Packed: {
      std::vector<uint8_t> septets(body.size() * 8 / 7 + 1);
      septets.resize(UnpackSeptets(body, septets, fill_bits));
      DecodeGsm7(septets, out);
      return;
    }
    case TCharset::Ucs2:
      out.reserve(body.size() / 2 + 1);
      for (std::size_t i = 0; i + 1 < body.size(); i += 2)
        out.push_back(static_cast<char16_t>(body[i] << 8 | body[i + 1]));
      if (body.size() % 2) out.push_back(u'\uFFFD');
      return;
    case TCharset::Ascii:
      for (uint8_t b : body) out.push_back(b < 0x80 ? b : u'\uFFFD');
      return;
    default:
      out.resize(body.size());
      std::copy(body.begin(), body.end(), out.begin());
      return;
  }
}

}  // namespace

bool MessageFieldsOf(const TPduView& pdu, TMessageFields& out) {
  out = {};
  if (pdu.command_id != DELIVER_SM && pdu.command_id != DATA_SM) return false;
  const TDeliverView& d = pdu.Deliver;
  if (d.reached < 5) return false;
  out.command_id = pdu.command_id;
  out.sequence_number = pdu.sequence_number;
  out.service_type = d.service_type;
  out.source_addr_ton = d.source_addr_ton;
  out.source_addr_npi = d.source_addr_npi;
  out.source_addr = d.source_addr;
  out.dest_addr_ton = d.dest_addr_ton;
  out.dest_addr_npi = d.dest_addr_npi;
  out.destination_addr = d.destination_addr;
  out.esm_class = d.esm_class;
  out.data_coding = d.data_coding;
  out.user_data = AsBytes(d.message);
  if (d.sar_fields == 7)
    out.sar = Checked(TConcatKind::Sar, d.sar_ref, d.sar_total, d.sar_seq);
  return true;
}

bool ReadMessageFields(std::span<const uint8_t> pdu, TMessageFields& out) {
  TPduView view;
  DecodePduView(pdu, view);
  return MessageFieldsOf(view, out);
}

void DecodeUserData(std::span<const uint8_t> user_data, uint8_t data_coding,
                    uint8_t esm_class, TDefaultAlphabet alphabet,
                    TIncomingText& out) {
  out.text.clear();
  // From a char pointer: an assign from uint8_t iterators builds a
  // temporary string first.
  out.octets.assign(reinterpret_cast<const char*>(user_data.data()),
                    user_data.size());
  out.udh_length = 0;
  out.udh = TUdhState::None;
  out.concat = {};
  if (esm_class & ESM_UDHI) {
    if (!user_data.empty() && user_data[0] < user_data.size()) {
      out.udh_length = user_data[0] + 1u;
      out.udh = TUdhState::Stripped;
      out.concat = ReadHeader(user_data.subspan(1, user_data[0]));
    } else {
      out.udh = TUdhState::Malformed;
    }
  }
  const TCharset charset = CharsetOf(data_coding, alphabet);
  out.binary = charset == TCharset::Binary;
  out.verbatim = charset == TCharset::Latin1Verbatim;
  DecodeBody(user_data.subspan(out.udh_length), charset,
             FillBits(out.udh_length), out.text);
}

void DecodeMessageText(const TMessageFields& m, TDefaultAlphabet alphabet,
                       TIncomingText& out) {
  DecodeUserData(m.user_data, m.data_coding, m.esm_class, alphabet, out);
  if (!out.concat.present()) out.concat = m.sar;
}

}  // namespace smpp
