// DecodePduView: the same reading as DecodePDU, without a copy. Written
// apart from it for the receive path's speed: octets are scanned eight at
// a time and a receipt label is matched with one AND and one compare.
#include <bit>
#include <cstring>

#include "smppclient/pdu/decode.h"
#include "smppclient/pdu/wire.h"

namespace smpp {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHighs = 0x8080808080808080u;

// The first octet equal to c in [p, end), or end. Fields are short, so a
// word at a time inline beats a call to memchr.
[[gnu::always_inline]] inline const char* Scan(const char* p, const char* end,
                                               char c) {
  if constexpr (std::endian::native == std::endian::little) {
    const uint64_t pattern = kOnes * static_cast<uint8_t>(c);
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      w ^= pattern;
      // Marks the octets that were c; only marks above the first can be
      // false, and the lowest is the one taken.
      const uint64_t zero = (w - kOnes) & ~w & kHighs;
      if (zero) return p + (std::countr_zero(zero) >> 3);
      p += 8;
    }
  }
  while (p < end && *p != c) ++p;
  return p;
}

// Up to 8 octets from p, the first in the lowest byte; never past p + n.
uint64_t Load(const char* p, std::size_t n) {
  uint64_t w = 0;
  if (n >= 8) {
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big)
      w = __builtin_bswap64(w);
  } else {
    // Near the end only; a memcpy of n octets would be a call.
    for (std::size_t i = 0; i < n; ++i)
      w |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  }
  return w;
}

// Up to 8 octets of a label as Load reads them: `fold` has 0x20 on its
// letters, so either case of a letter matches and every other octet must
// match exactly; `mask` covers the label's length.
struct TLabelWord {
  uint64_t word = 0;
  uint64_t fold = 0;
  uint64_t mask = 0;
  template <std::size_t N>
  consteval TLabelWord(const char (&s)[N]) {  // NOLINT: built from literals
    for (std::size_t i = 0; i + 1 < N && i < 8; ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      word |= uint64_t{c} << (8 * i);
      if (c >= 'a' && c <= 'z') fold |= uint64_t{0x20} << (8 * i);
    }
    mask = N - 1 >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * (N - 1))) - 1;
  }
};

bool Is(uint64_t head, TLabelWord label) {
  return ((head | label.fold) & label.mask) == label.word;
}

struct TReceiptLabel {
  TLabelWord head;
  TLabelWord tail;  // octets 9 on, for the labels longer than 8
  std::size_t length;
  std::string_view TDeliverView::*field;
};

// In the order Appendix B writes them, which is tried first.
constexpr std::size_t kTextLabel = 7;
constexpr TReceiptLabel kLabels[] = {
    {"id:", "", 3, &TDeliverView::id},
    {"sub:", "", 4, &TDeliverView::sub},
    {"dlvrd:", "", 6, &TDeliverView::dlvrd},
    {"submit d", "ate:", 12, &TDeliverView::submit_date},
    {"done dat", "e:", 10, &TDeliverView::done_date},
    {"stat:", "", 5, &TDeliverView::stat},
    {"err:", "", 4, &TDeliverView::err},
    {"text:", "", 5, &TDeliverView::short_message},
};

bool Matches(const TReceiptLabel& l, uint64_t head, const char* p,
             std::size_t left) {
  if (!Is(head, l.head)) return false;
  return l.length <= 8 || (left > 8 && Is(Load(p + 8, left - 8), l.tail));
}

// The label a word starts with, by its first letter; kNone when none.
constexpr std::size_t kNone = ~std::size_t{0};
std::size_t FindLabel(uint64_t head, const char* p, std::size_t left) {
  const auto try_label = [&](std::size_t i) {
    return Matches(kLabels[i], head, p, left);
  };
  switch (static_cast<char>((head & 0xFF) | 0x20)) {
    case 'i':
      return try_label(0) ? 0 : kNone;
    case 's':
      return try_label(1) ? 1 : try_label(5) ? 5 : try_label(3) ? 3 : kNone;
    case 'd':
      return try_label(2) ? 2 : try_label(4) ? 4 : kNone;
    case 'e':
      return try_label(6) ? 6 : kNone;
    case 't':
      return try_label(kTextLabel) ? kTextLabel : kNone;
    default:
      return kNone;
  }
}

// Appendix B receipt text, read as DecodePDU reads it: labels at the start
// of a word in any order and either case, a value up to the next blank,
// "text:" taking the rest, unknown words passed over.
void ReadReceiptText(const char* p, const char* end, TDeliverView& d) {
  std::size_t expected = 0;
  while (p < end) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    const auto left = static_cast<std::size_t>(end - p);
    const uint64_t head = Load(p, left);
    const std::size_t found = expected < std::size(kLabels) &&
                                      Matches(kLabels[expected], head, p, left)
                                  ? expected
                                  : FindLabel(head, p, left);
    if (found == kTextLabel) {
      d.short_message = {p + 5, left - 5};
      return;
    }
    const char* value = found == kNone ? p : p + kLabels[found].length;
    const char* stop = Scan(value, end, ' ');
    if (found != kNone) {
      expected = found + 1;
      d.*kLabels[found].field = {value, static_cast<std::size_t>(stop - value)};
    }
    // Past the blank found, if any: the next word starts there or later.
    p = stop == end ? end : stop + 1;
  }
}

// The lenient C-octet string: up to its NUL (consumed) or the end; false
// only when no octet is left.
bool CString(const char*& p, const char* end, std::string_view& v) {
  if (p == end) return false;
  if (*p == '\0') {  // most of a deliver_sm's strings are empty
    v = {};
    ++p;
    return true;
  }
  const char* nul = Scan(p, end, '\0');
  v = {p, static_cast<std::size_t>(nul - p)};
  p = nul == end ? end : nul + 1;
  return true;
}

bool Skip(const char*& p, const char* end, std::size_t n) {
  if (static_cast<std::size_t>(end - p) < n) return false;
  p += n;
  return true;
}

bool Octet(const char*& p, const char* end, uint8_t& v) {
  if (p == end) return false;
  v = static_cast<uint8_t>(*p++);
  return true;
}

void ClearDeliver(TDeliverView& d) {
  // Spelled out: a loop over the fields or one assignment of the record
  // compiles to a loop of stores several times as long.
  d.service_type = {};
  d.source_addr = {};
  d.destination_addr = {};
  d.receipted_message_id = {};
  d.esm_class = 0;
  d.data_coding = 0;
  d.message = {};
  d.id = {};
  d.sub = {};
  d.dlvrd = {};
  d.submit_date = {};
  d.done_date = {};
  d.stat = {};
  d.err = {};
  d.short_message = {};
}

// deliver_sm body, SMPP 3.4 section 4.6.1, field by field as DecodePDU
// reads it. Out of line, so a submit_sm_resp's decode stays a leaf.
[[gnu::noinline]] void DecodeDeliver(std::span<const uint8_t> in,
                                     TDeliverView& d) {
  ClearDeliver(d);
  const char* p = reinterpret_cast<const char*>(in.data()) + HEADER_LENGTH;
  const char* const end = reinterpret_cast<const char*>(in.data()) + in.size();
  if (p > end) return;
  std::string_view s;
  if (!CString(p, end, d.service_type)) return;
  if (!Skip(p, end, 2) || !CString(p, end, d.source_addr)) return;
  if (!Skip(p, end, 2) || !CString(p, end, d.destination_addr)) return;
  if (!Octet(p, end, d.esm_class)) return;
  const bool receipt = d.esm_class == 4 || d.esm_class == 0x20;

  uint8_t sm_length = 0;
  if (!Skip(p, end, 2) || !CString(p, end, s) || !CString(p, end, s) ||
      !Skip(p, end, 2) || !Octet(p, end, d.data_coding) || !Skip(p, end, 1) ||
      !Octet(p, end, sm_length))
    return;
  std::size_t n = std::min<std::size_t>(sm_length, end - p);
  std::string_view text(p, n);
  p += n;

  std::string_view receipted;
  if (sm_length == 0 || receipt) {
    bool have_payload = false;
    bool have_receipted = false;
    while (end - p >= 4) {
      const auto* q = reinterpret_cast<const uint8_t*>(p);
      const auto tag = static_cast<uint16_t>(q[0] << 8 | q[1]);
      const auto length = static_cast<std::size_t>(q[2] << 8 | q[3]);
      p += 4;
      n = std::min<std::size_t>(length, end - p);
      if (tag == TAG_MESSAGE_PAYLOAD && sm_length == 0 && !have_payload) {
        text = {p, n};
        have_payload = true;
      } else if (tag == TAG_RECEIPTED_MESSAGE_ID && receipt &&
                 !have_receipted) {
        receipted = {p, static_cast<std::size_t>(Scan(p, p + n, '\0') - p)};
        have_receipted = true;
      }
      p += n;
    }
  }

  d.message = text;
  if (!receipt) {
    if (d.esm_class == 0) d.short_message = text;
    return;
  }
  // Up to a NUL some SMSCs count in sm_length; long, so memchr.
  const void* nul = std::memchr(text.data(), 0, text.size());
  ReadReceiptText(
      text.data(),
      nul ? static_cast<const char*>(nul) : text.data() + text.size(), d);
  d.receipted_message_id = receipted.empty() ? d.id : receipted;
}

[[gnu::noinline]] void DecodeSubmitMulti(std::span<const uint8_t> in,
                                         TPduView& out) {
  TWireReader r(in, HEADER_LENGTH);
  if (!r.cstring_lenient(out.message_id) || !r.u8(out.unsuccess_count)) return;
  out.unsuccess = in.subspan(r.position());
}

void DecodeQuery(std::span<const uint8_t> in, TPduView& out) {
  TWireReader r(in, HEADER_LENGTH);
  if (r.cstring_lenient(out.message_id) && r.cstring_lenient(out.final_date) &&
      r.u8(out.message_state))
    r.u8(out.error_code);
}

}  // namespace

void DecodePduView(std::span<const uint8_t> pdu, TPduView& out) {
  // Field by field: one assignment of the whole record is a loop of stores
  // as long as the rest of a submit_sm_resp's decode.
  out.message_id = {};
  out.unsuccess_count = 0;
  out.unsuccess = {};
  out.final_date = {};
  out.message_state = 0;
  out.error_code = 0;
  if (pdu.size() < HEADER_LENGTH) {
    out.command_length = 0;
    out.command_id = 0;
    out.command_status = 0;
    out.sequence_number = 0;
    ClearDeliver(out.Deliver);
    return;
  }
  out.command_length = ReadBE32(pdu.data());
  out.command_id = ReadBE32(pdu.data() + 4);
  out.command_status = ReadBE32(pdu.data() + 8);
  out.sequence_number = ReadBE32(pdu.data() + 12);

  const auto in = pdu.first(static_cast<std::size_t>(
      std::min<uint64_t>(out.command_length, pdu.size())));
  if (out.command_id == DELIVER_SM) return DecodeDeliver(in, out.Deliver);
  ClearDeliver(out.Deliver);
  if (out.command_id == SUBMIT_SM_RESP) {
    // The answer to every submit: the id up to its NUL or the end.
    const std::size_t n =
        in.size() > HEADER_LENGTH ? in.size() - HEADER_LENGTH : 0;
    const char* id = reinterpret_cast<const char*>(pdu.data()) + HEADER_LENGTH;
    const void* nul = n ? std::memchr(id, 0, n) : nullptr;
    out.message_id = {
        id,
        nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - id) : n};
  } else if (out.command_id == SUBMIT_MULTI_RESP) {
    DecodeSubmitMulti(in, out);
  } else if (out.command_id == QUERY_SM_RESP) {
    DecodeQuery(in, out);
  }
}

void ReadUnsuccessful(const TPduView& pdu,
                      std::vector<TUnsuccessfulDest>& out) {
  out.clear();
  TWireReader r(pdu.unsuccess);
  std::string_view s;
  for (int i = 0; i < pdu.unsuccess_count; ++i) {
    TUnsuccessfulDest dest;
    if (!r.skip(2) || !r.cstring_lenient(s) || !r.u32(dest.error)) return;
    dest.address.assign(s);
    out.push_back(std::move(dest));
  }
}

}  // namespace smpp
