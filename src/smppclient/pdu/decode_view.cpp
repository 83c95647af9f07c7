// DecodePduView: the one reader of the wire (DecodePDU copies what it
// gives into its record). Written for the receive path's speed: octets are
// scanned sixteen at a time, a receipt label is matched with one AND and
// one compare, and the record is cleared in wide stores.
#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "smppclient/pdu/decode.h"
#include "smppclient/pdu/wire.h"

// SMPP_PORTABLE_SCAN builds the plain C++ scans an SSE2-less target gets,
// so a test can run them here too.
#if defined(__SSE2__) && !defined(SMPP_PORTABLE_SCAN)
#define SMPP_SCAN_SSE2 1
#include <emmintrin.h>
#endif

namespace smpp {
namespace {

// Bit i set when octet p[i] of the 16 at p is NUL or, with kBlank, a blank.
template <bool kBlank>
[[gnu::always_inline]] inline unsigned StopMask(const char* p) {
#if SMPP_SCAN_SSE2
  __m128i v;
  std::memcpy(&v, p, 16);
  // NUL and blank differ only in bit 5: one AND makes both zero.
  if constexpr (kBlank)
    v = _mm_and_si128(v, _mm_set1_epi8(static_cast<char>(~0x20)));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
#else
  unsigned m = 0;
  for (unsigned i = 0; i < 16; ++i)
    m |= unsigned{p[i] == '\0' || (kBlank && p[i] == ' ')} << i;
  return m;
#endif
}

// The lowest bit set of a chunk's mask (not 0), as an offset.
inline std::size_t First(unsigned m) {
  return static_cast<unsigned>(std::countr_zero(m));
}

// The first NUL (or, with kBlank, NUL or blank) in [p, end), or end.
// Whole chunks of 16 only, the last one the 16 octets before end: they
// must lie in the PDU, as they do for every field after the header, and
// no field needs a byte-wise tail.
template <bool kBlank>
[[gnu::noinline]] const char* FindStopFrom(const char* p, const char* end) {
  while (end - p >= 16) {
    if (const unsigned m = StopMask<kBlank>(p)) return p + First(m);
    p += 16;
  }
  const unsigned m = StopMask<kBlank>(end - 16) >> (16 - (end - p));
  return m ? p + First(m) : end;
}

// FindStopFrom inline for the fields that fit one chunk, most of them.
template <bool kBlank>
[[gnu::always_inline]] inline const char* FindStop(const char* p,
                                                   const char* end) {
  if (end - p >= 16) {
    if (const unsigned m = StopMask<kBlank>(p)) return p + First(m);
    return FindStopFrom<kBlank>(p + 16, end);
  }
  const unsigned m = StopMask<kBlank>(end - 16) >> (16 - (end - p));
  return m ? p + First(m) : end;
}

inline void Zero16(unsigned char* p) {
#if SMPP_SCAN_SSE2
  const __m128i zero = _mm_setzero_si128();
#else
  const uint64_t zero[2] = {};
#endif
  std::memcpy(p, &zero, 16);
}

template <std::size_t... I>
[[gnu::always_inline]] inline void ZeroChunks(unsigned char* p,
                                              std::index_sequence<I...>) {
  (Zero16(p + 16 * I), ...);
}

// Zeroes N octets at p in 16-octet stores, the last one overlapping the
// one before: GCC turns a memset of a record this size into rep stosq.
template <std::size_t N>
[[gnu::always_inline]] inline void ZeroOctets(unsigned char* p) {
  static_assert(N >= 16);
  ZeroChunks(p, std::make_index_sequence<N / 16>{});
  if constexpr (N % 16 != 0) Zero16(p + N - 16);
}

// A record is reset by zeroing all but its header words: all-zero octets
// are an empty view, an empty span and 0, as a fresh record has them.
static_assert(std::is_trivially_copyable_v<TPduView> &&
              std::is_standard_layout_v<TPduView>);
constexpr std::size_t kClearedFrom = offsetof(TPduView, message_id);
static_assert(kClearedFrom == 4 * sizeof(uint32_t));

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

// Appendix B receipt text from p on, read as DecodePDU reads it: labels
// at the start of a word in any order and either case, a value up to the
// next blank, "text:" taking the rest, unknown words passed over; the text
// ends at a NUL. `expected` is the label tried first. Labels are matched
// on octets that may lie past a NUL: none holds a NUL, so a label cut by
// one fails as it does on DecodePDU's zero padding. [end - 16, end) must
// lie in the PDU.
[[gnu::noinline]] void ReadAnyOrder(const char* p, const char* end,
                                    std::size_t expected, TDeliverView& d) {
  while (p < end) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    if (*p == '\0') return;
    const auto left = static_cast<std::size_t>(end - p);
    const uint64_t head = Load(p, left);
    const std::size_t found = expected < std::size(kLabels) &&
                                      Matches(kLabels[expected], head, p, left)
                                  ? expected
                                  : FindLabel(head, p, left);
    if (found == kTextLabel) {
      const char* text = p + 5;
      d.short_message = {
          text, static_cast<std::size_t>(FindStop<false>(text, end) - text)};
      return;
    }
    const char* value = found == kNone ? p : p + kLabels[found].length;
    const char* stop = FindStop<true>(value, end);
    if (found != kNone) {
      expected = found + 1;
      d.*kLabels[found].field = {value, static_cast<std::size_t>(stop - value)};
    }
    // At a NUL or the end the text is over; past a blank the next word
    // starts there or later.
    if (stop == end || *stop != ' ') return;
    p = stop + 1;
  }
}

// The same reading for the text as nearly every SMSC writes it: label I
// where the last value ended, one blank after each value. Unrolled, so
// each label's words are constants in the code; at the first word out of
// that order, or near the end, ReadAnyOrder goes on from there.
template <std::size_t I = 0>
void ReadReceiptText(const char* p, const char* end, TDeliverView& d) {
  if constexpr (I == std::size(kLabels)) {
    return ReadAnyOrder(p, end, I, d);
  } else {
    constexpr TReceiptLabel l = kLabels[I];
    // 16 octets to read: both words of a label, and the value's first scan.
    // Against end - 16, which lies in the PDU: one compare, no subtraction.
    const char* const last = end - 16;
    if (p > last || !Is(Load(p, 8), l.head) ||
        (l.length > 8 && !Is(Load(p + 8, 8), l.tail)))
      return ReadAnyOrder(p, end, I, d);
    const char* value = p + l.length;
    if constexpr (I == kTextLabel) {
      d.short_message = {
          value, static_cast<std::size_t>(FindStop<false>(value, end) - value)};
    } else {
      // A stop found in a whole chunk lies before end.
      const unsigned m = value <= last ? StopMask<true>(value) : 0;
      const char* stop = m ? value + First(m) : FindStop<true>(value, end);
      d.*l.field = {value, static_cast<std::size_t>(stop - value)};
      if ((m || stop != end) && *stop == ' ')
        ReadReceiptText<I + 1>(stop + 1, end, d);
    }
  }
}

// The lenient C-octet string: up to its NUL (consumed) or the end; false
// only when no octet is left.
[[gnu::always_inline]] inline bool CString(const char*& p, const char* end,
                                           std::string_view& v) {
  if (p == end) return false;
  if (*p == '\0') {  // most of a deliver_sm's strings are empty
    ++p;
    return true;  // v is still clear
  }
  const char* nul = FindStop<false>(p, end);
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

// The fields from service_type to sm_length when each lies in a chunk
// before end, as in all but a cut PDU: one bound check per field instead
// of one per read. False when they do not, leaving p; what it wrote
// ReadFixed then writes again with the same values.
[[gnu::always_inline]] inline bool ReadFixedFast(const char*& p,
                                                 const char* end,
                                                 TDeliverView& d,
                                                 uint8_t& sm_length) {
  // Offsets from p; a chunk read at or before `last` ends by end.
  if (end - p < 16) return false;
  const auto last = static_cast<std::size_t>(end - p) - 16;
  std::size_t i = 0;
  const auto cstring = [&](std::string_view* v) {
    if (i > last) return false;
    if (p[i] == '\0') {  // most of a deliver_sm's strings are empty
      ++i;
      return true;
    }
    const unsigned m = StopMask<false>(p + i);
    if (m == 0) return false;
    const std::size_t n = First(m);
    if (v) *v = {p + i, n};
    i += n + 1;
    return true;
  };
  if (!cstring(&d.service_type)) return false;
  const std::size_t source_type = i;
  i += 2;  // ton, npi
  if (!cstring(&d.source_addr)) return false;
  const std::size_t dest_type = i;
  i += 2;
  if (!cstring(&d.destination_addr) || i > last) return false;
  // Both lie before where a scan started, within the PDU.
  d.source_addr_ton = static_cast<uint8_t>(p[source_type]);
  d.source_addr_npi = static_cast<uint8_t>(p[source_type + 1]);
  d.dest_addr_ton = static_cast<uint8_t>(p[dest_type]);
  d.dest_addr_npi = static_cast<uint8_t>(p[dest_type + 1]);
  d.esm_class = static_cast<uint8_t>(p[i]);
  i += 3;  // esm_class, protocol_id, priority_flag
  if (!cstring(nullptr) || !cstring(nullptr) || i > last) return false;
  // registered_delivery, replace_if_present_flag, data_coding,
  // sm_default_msg_id, sm_length.
  d.data_coding = static_cast<uint8_t>(p[i + 2]);
  sm_length = static_cast<uint8_t>(p[i + 4]);
  p += i + 5;
  return true;
}

// The same fields with a bound check per read, for a PDU cut short or
// long strings; false where DecodePDU stops.
bool ReadFixed(const char*& p, const char* end, TDeliverView& d,
               uint8_t& sm_length) {
  std::string_view s;
  d.reached = 0;
  if (!CString(p, end, d.service_type)) return false;
  d.reached = 1;
  if (!Octet(p, end, d.source_addr_ton) || !Octet(p, end, d.source_addr_npi) ||
      !CString(p, end, d.source_addr))
    return false;
  d.reached = 2;
  if (!Octet(p, end, d.dest_addr_ton) || !Octet(p, end, d.dest_addr_npi) ||
      !CString(p, end, d.destination_addr))
    return false;
  d.reached = 3;
  if (!Octet(p, end, d.esm_class)) return false;
  d.reached = 4;
  if (!Skip(p, end, 2) || !CString(p, end, s) || !CString(p, end, s) ||
      !Skip(p, end, 2) || !Octet(p, end, d.data_coding))
    return false;
  d.reached = 5;
  return Skip(p, end, 1) && Octet(p, end, sm_length);
}

// The TLVs a message or receipt needs: the first message_payload (when
// `payload`), the first receipted_message_id (a receipt), and for a message
// the SAR ones. The walk ends once nothing more is wanted; a value cut by
// end gives what is there.
void ReadTlvs(const char* p, const char* end, bool payload, bool receipt,
              TDeliverView& d, std::string_view& text,
              std::string_view& receipted) {
  bool want_receipted = receipt;
  const bool want_sar = !receipt;
  while ((payload || want_receipted || want_sar) && end - p >= 4) {
    const uint32_t head = ReadBE32(reinterpret_cast<const uint8_t*>(p));
    const auto tag = static_cast<uint16_t>(head >> 16);
    const std::size_t length = head & 0xFFFF;
    p += 4;
    const std::size_t n = std::min<std::size_t>(length, end - p);
    const auto* v = reinterpret_cast<const uint8_t*>(p);
    if (tag == TAG_MESSAGE_PAYLOAD && payload) {
      text = {p, n};
      payload = false;
    } else if (tag == TAG_RECEIPTED_MESSAGE_ID && want_receipted) {
      receipted = {p, static_cast<std::size_t>(FindStop<false>(p, p + n) - p)};
      want_receipted = false;
    } else if (want_sar && n == length) {
      if (tag == TAG_SAR_MSG_REF_NUM && n == 2) {
        d.sar_ref = static_cast<uint16_t>(v[0] << 8 | v[1]);
        d.sar_fields |= 1;
      } else if (tag == TAG_SAR_TOTAL_SEGMENTS && n == 1) {
        d.sar_total = v[0];
        d.sar_fields |= 2;
      } else if (tag == TAG_SAR_SEGMENT_SEQNUM && n == 1) {
        d.sar_seq = v[0];
        d.sar_fields |= 4;
      }
    }
    p += n;
  }
}

// data_sm, section 4.7.1: the message fields, then the TLVs; its text is
// the message_payload.
[[gnu::noinline]] void DecodeDataSm(std::span<const uint8_t> in,
                                    TDeliverView& d) {
  const char* p = reinterpret_cast<const char*>(in.data()) + HEADER_LENGTH;
  const char* const end = reinterpret_cast<const char*>(in.data()) + in.size();
  // command_length may end inside the header; past it, at least the header
  // lies before p, so the scans may read back from end.
  if (p >= end) return;
  // Not the receive path's hot case: each read checked.
  uint8_t skipped = 0;
  if (!CString(p, end, d.service_type)) return;
  d.reached = 1;
  if (!Octet(p, end, d.source_addr_ton) || !Octet(p, end, d.source_addr_npi) ||
      !CString(p, end, d.source_addr))
    return;
  d.reached = 2;
  if (!Octet(p, end, d.dest_addr_ton) || !Octet(p, end, d.dest_addr_npi) ||
      !CString(p, end, d.destination_addr))
    return;
  d.reached = 3;
  if (!Octet(p, end, d.esm_class)) return;
  d.reached = 4;
  // registered_delivery, data_coding.
  if (!Octet(p, end, skipped) || !Octet(p, end, d.data_coding)) return;
  d.reached = 6;
  std::string_view text;
  std::string_view receipted;
  ReadTlvs(p, end, true, false, d, text, receipted);
  d.message = text;
}

// deliver_sm body, SMPP 3.4 section 4.6.1, field by field as DecodePDU
// reads it, into a record already cleared. Out of line, so a
// submit_sm_resp's decode stays a leaf.
[[gnu::noinline]] void DecodeDeliver(std::span<const uint8_t> in,
                                     TDeliverView& d) {
  const char* p = reinterpret_cast<const char*>(in.data()) + HEADER_LENGTH;
  const char* const end = reinterpret_cast<const char*>(in.data()) + in.size();
  if (p >= end) return;
  // From here on at least the header lies before any p, so the 16-octet
  // scans may read back from end.
  uint8_t sm_length = 0;
  if (!ReadFixedFast(p, end, d, sm_length) && !ReadFixed(p, end, d, sm_length))
    return;
  d.reached = 6;
  const bool receipt = d.esm_class == 4 || d.esm_class == 0x20;
  std::size_t n = std::min<std::size_t>(sm_length, end - p);
  std::string_view text(p, n);
  p += n;

  std::string_view receipted;
  ReadTlvs(p, end, sm_length == 0, receipt, d, text, receipted);

  d.message = text;
  if (!receipt) {
    if (d.esm_class == 0) d.short_message = text;
    return;
  }
  ReadReceiptText(text.data(), text.data() + text.size(), d);
  d.receipted_message_id = receipted.empty() ? d.id : receipted;
}

[[gnu::noinline]] void DecodeSubmitMulti(std::span<const uint8_t> in,
                                         TPduView& out) {
  TWireReader r(in, HEADER_LENGTH);
  if (!r.cstring_lenient(out.message_id) || !r.u8(out.unsuccess_count)) return;
  out.unsuccess = in.subspan(r.position());
}

[[gnu::noinline]] void DecodeQuery(std::span<const uint8_t> in, TPduView& out) {
  TWireReader r(in, HEADER_LENGTH);
  if (!r.cstring_lenient(out.message_id)) return;
  out.query_reached = 1;
  if (!r.cstring_lenient(out.final_date)) return;
  out.query_reached = 2;
  if (!r.u8(out.message_state)) return;
  out.query_reached = 3;
  if (r.u8(out.error_code)) out.query_reached = 4;
}

}  // namespace

void DecodePduView(std::span<const uint8_t> pdu, TPduView& out) {
  // Everything after the header words, in wide stores: field by field it
  // is as long as the rest of a submit_sm_resp's decode.
  ZeroOctets<sizeof(TPduView) - kClearedFrom>(
      reinterpret_cast<unsigned char*>(&out) + kClearedFrom);
  if (!ReadHeaderWords(pdu, out)) return;

  const auto in = pdu.first(static_cast<std::size_t>(
      std::min<uint64_t>(out.command_length, pdu.size())));
  if (out.command_id == DELIVER_SM) return DecodeDeliver(in, out.Deliver);
  if (out.command_id == DATA_SM) return DecodeDataSm(in, out.Deliver);
  if (out.command_id == SUBMIT_SM_RESP) {
    // The answer to every submit: the id up to its NUL or the end.
    if (in.size() > HEADER_LENGTH) {
      const char* id = reinterpret_cast<const char*>(in.data()) + HEADER_LENGTH;
      const char* end = reinterpret_cast<const char*>(in.data()) + in.size();
      out.message_id = {
          id, static_cast<std::size_t>(FindStop<false>(id, end) - id)};
    }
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
