// Codec cost in instructions, beside plain hand-written code doing the same
// job on the same bytes. Each case runs one [[gnu::noinline]] function
// `iterations` times; bench/run_codec_callgrind.sh counts that function
// under callgrind and divides. Without valgrind it runs the loop and
// checks that the component's results equal the reference's.
//
//   codec_count <case> [iterations=1000]     case: see kCases below
//   codec_count --check
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "smppclient/pdu/decode.h"
#include "smppclient/pdu/encode.h"

namespace {
// Counts every call to the replaced operator new below; Check reads it before and after its warm
// runs to require that they allocate nothing.
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// Each call is counted before malloc runs. A zero-size request asks malloc for one byte so a
// usable pointer comes back, and a failed malloc throws std::bad_alloc instead of returning null.
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both deletes pair with the malloc above, so they free; the sized form ignores the size.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace smpp;

// --- inputs ----------------------------------------------------------------

// The load test's submit_sm record, as Send fills it (every ton/npi 0).
TPDU LoadSubmit() {
  TPDU pdu;
  pdu.command_id = SUBMIT_SM;
  pdu.Submit.source_addr = "1234";
  pdu.Submit.destination_addr = "6200000002222";
  pdu.Submit.short_message = "Hello world !";
  return pdu;
}

// Joins the pieces, then overwrites the first four octets with the total length in big-endian
// order, so the first piece must begin with the 16-octet header carrying a placeholder length.
std::vector<uint8_t> Bytes(std::initializer_list<std::string_view> pieces) {
  std::vector<uint8_t> b;
  for (std::string_view p : pieces) b.insert(b.end(), p.begin(), p.end());
  WriteBE32(b.data(), static_cast<uint32_t>(b.size()));
  return b;
}

using namespace std::string_view_literals;

// Header with command_id 0x80000004, status 0 and sequence 0x2A (42), then the message_id
// C-string: 16 + 11 = 27 octets. The sv literals keep the embedded NULs that a plain const char*
// would stop at.
std::vector<uint8_t> SubmitResp() {
  return Bytes({"\0\0\0\0\x80\0\0\x04\0\0\0\0\0\0\0\x2A"sv, "1A2B3C4D5E\0"sv});
}

constexpr std::string_view kReceiptText =
    "id:1A2B3C4D5E sub:001 dlvrd:001 submit date:2406011200 "
    "done date:2406011201 stat:DELIVRD err:000 text:Hello world !";

// The sm_length octet is the text's size, 115, which fits in one byte. Literals are split wherever
// an escape such as \x01 or \x0B is followed by a hex digit ("46...", "1A..."); joined, the escape
// would swallow those digits. The receipted_message_id TLV has length 11 (ten characters and a
// NUL), and message_state has length 1 and value 2.
std::vector<uint8_t> Receipt() {
  const char sm_length = static_cast<char>(kReceiptText.size());
  return Bytes({"\0\0\0\0\0\0\0\x05\0\0\0\0\0\0\0\x09"sv,
                "\0"sv,  // service_type
                "\x01\x01"
                "46701234567\0"sv,  // source
                "\x01\x01"
                "1234\0"sv,    // destination
                "\x04\0\0"sv,  // esm_class, protocol, priority
                "\0\0"sv,      // schedule, validity
                "\0\0\0\0"sv,  // registered, replace, data_coding, default id
                std::string_view(&sm_length, 1), kReceiptText,
                "\x00\x1E\x00\x0B"
                "1A2B3C4D5E\0"sv,            // receipted_message_id
                "\x04\x27\x00\x01\x02"sv});  // message_state
}

// --- the component's codec -------------------------------------------------

[[gnu::noinline]] std::size_t CodecEncode(std::span<uint8_t> out,
                                          const TPDU& pdu,
                                          const TEncodeSettings& settings,
                                          uint32_t& counter) {
  // The body is encoded first, and its returned length is handed to EncodeHeader, which writes the
  // header after it.
  const std::size_t n = EncodeBody(out, pdu, 0, settings);
  EncodeHeader(out, n, pdu, NextSequenceNumber(counter));
  return n;
}

[[gnu::noinline]] void CodecDecode(std::span<const uint8_t> in, TPDU& out) {
  DecodePDU(in, out);
}

[[gnu::noinline]] void CodecDecodeView(std::span<const uint8_t> in,
                                       TPduView& out) {
  DecodePduView(in, out);
}

// --- plain hand-written references -----------------------------------------

// What a C programmer writes for this one PDU: lengths known, one bounds
// check, fields copied in order.
[[gnu::noinline]] std::size_t RefEncode(uint8_t* out, std::size_t cap,
                                        const TPDU& pdu, uint32_t& counter) {
  // total counts every octet in write order: 16 for the header, 1 for the service_type NUL, then
  // ton/npi, address and NUL for each address, 3 for esm_class/protocol/priority, 1 each for the
  // schedule and validity NULs, 4 for registered/replace/data_coding/default id, and 1 for
  // sm_length plus the text. For LoadSubmit that is 16+1+2+4+1+2+13+1+3+1+1+4+1+13 = 63.
  const std::string_view src = pdu.Submit.source_addr.view();
  const std::string_view dst = pdu.Submit.destination_addr;
  const std::string_view msg = pdu.Submit.short_message.view();
  const std::size_t total = 16 + 1 + 2 + src.size() + 1 + 2 + dst.size() + 1 +
                            3 + 1 + 1 + 4 + 1 + msg.size();
  if (total > cap) return 0;
  // The counter moves only once the PDU is known to fit. It steps by one up to 0xFFFFFFFA, and
  // from there the next value is 3; from 6 it becomes 7.
  counter = counter < 0xFFFFFFFAu ? counter + 1 : 3;
  WriteBE32(out, static_cast<uint32_t>(total));
  WriteBE32(out + 4, SUBMIT_SM);
  WriteBE32(out + 8, 0);
  WriteBE32(out + 12, counter);
  // No further bounds checks are needed, since every write below was counted in total and checked
  // against cap.
  uint8_t* p = out + 16;
  *p++ = 0;  // service_type
  *p++ = 0;
  *p++ = 0;
  std::memcpy(p, src.data(), src.size());
  p += src.size();
  *p++ = 0;
  *p++ = 0;
  *p++ = 0;
  std::memcpy(p, dst.data(), dst.size());
  p += dst.size();
  *p++ = 0;
  *p++ = 0;  // esm_class, protocol_id, priority_flag
  *p++ = 0;
  *p++ = 0;
  *p++ = 0;  // schedule_delivery_time
  *p++ = 0;  // validity_period
  *p++ = 0x11;
  *p++ = 0;
  *p++ = 0;
  *p++ = 0;
  *p++ = static_cast<uint8_t>(msg.size());
  std::memcpy(p, msg.data(), msg.size());
  return total;
}

// message_id holds up to 64 octets plus the NUL.
struct RefResp {
  uint32_t command_id, status, sequence;
  char message_id[65];
};

[[gnu::noinline]] void RefDecodeResp(const uint8_t* in, std::size_t n,
                                     RefResp& out) {
  // A buffer shorter than a header leaves out unchanged.
  if (n < 16) return;
  out.command_id = ReadBE32(in + 4);
  out.status = ReadBE32(in + 8);
  out.sequence = ReadBE32(in + 12);
  // At most 64 octets are searched, so an id with no NUL among them is cut to 64 and len never
  // exceeds 64. For SubmitResp, left is 27 - 16 = 11, the NUL sits at offset 10, and len is 10.
  const std::size_t left = std::min<std::size_t>(n - 16, 64);
  const void* nul = std::memchr(in + 16, 0, left);
  const std::size_t len =
      nul ? static_cast<const uint8_t*>(nul) - (in + 16) : left;
  std::memcpy(out.message_id, in + 16, len);
  out.message_id[len] = 0;
}

// Up to 65 characters plus the terminating NUL.
struct RefField {
  char v[66];
};
struct RefReceipt {
  uint32_t sequence;
  uint8_t esm_class, data_coding;
  RefField source, destination, receipted, id, sub, dlvrd, submit_date,
      done_date, stat, err, text;
};

// Copies a C-string field; returns the position after its NUL.
std::size_t RefCString(const uint8_t* in, std::size_t pos, std::size_t n,
                       RefField* to) {
  // With no NUL before n, the field runs to n and the returned position stays at n rather than
  // stepping past it. A null `to` only skips the field.
  const void* nul = std::memchr(in + pos, 0, n - pos);
  const std::size_t end = nul ? static_cast<const uint8_t*>(nul) - in : n;
  if (to) {
    const std::size_t len = std::min<std::size_t>(end - pos, 65);
    std::memcpy(to->v, in + pos, len);
    to->v[len] = 0;
  }
  return nul ? end + 1 : end;
}

void RefCopy(const char* p, std::size_t len, RefField& to) {
  len = std::min<std::size_t>(len, 65);
  std::memcpy(to.v, p, len);
  to.v[len] = 0;
}

// Receipt fields as SMSCs write them, in their usual order, with strncmp.
[[gnu::noinline]] void RefDecodeReceipt(const uint8_t* in, std::size_t n,
                                        RefReceipt& r) {
  if (n < 16) return;
  r.sequence = ReadBE32(in + 12);
  // Walks the fixed fields: service_type is skipped, and each +2 steps over an address's ton and
  // npi.
  std::size_t pos = RefCString(in, 16, n, nullptr);
  pos = RefCString(in, pos + 2, n, &r.source);
  pos = RefCString(in, pos + 2, n, &r.destination);
  r.esm_class = in[pos];
  // pos + 3 steps over esm_class, protocol_id and priority_flag to schedule_delivery_time, and the
  // next call reads validity_period. pos then sits at registered_delivery, so data_coding is at
  // +2, sm_length at +4 and the text at +5.
  pos = RefCString(in, pos + 3, n, nullptr);
  pos = RefCString(in, pos, n, nullptr);
  r.data_coding = in[pos + 2];
  const std::size_t sm_length = in[pos + 4];
  const char* text = reinterpret_cast<const char*>(in + pos + 5);
  const char* end = text + sm_length;
  pos += 5 + sm_length;
  // Each TLV is a 2-octet tag, a 2-octet length and the value. Only 0x001E is copied, bounded by
  // the TLV's own end, and every other tag (message_state here) is stepped over.
  while (pos + 4 <= n) {
    const uint16_t tag = static_cast<uint16_t>(in[pos] << 8 | in[pos + 1]);
    const uint16_t len = static_cast<uint16_t>(in[pos + 2] << 8 | in[pos + 3]);
    if (tag == 0x001E) RefCString(in, pos + 4, pos + 4 + len, &r.receipted);
    pos += 4 + len;
  }
  // Member pointers let one loop fill each field. The labels must appear in this order; at the
  // first one missing, parsing stops and the later fields keep their old contents. The blank
  // inside "submit date:" is safe because the label is matched before the value's blank is
  // searched for.
  static const struct {
    const char* label;
    std::size_t len;
    RefField RefReceipt::*field;
  } labels[] = {{"id:", 3, &RefReceipt::id},
                {"sub:", 4, &RefReceipt::sub},
                {"dlvrd:", 6, &RefReceipt::dlvrd},
                {"submit date:", 12, &RefReceipt::submit_date},
                {"done date:", 10, &RefReceipt::done_date},
                {"stat:", 5, &RefReceipt::stat},
                {"err:", 4, &RefReceipt::err}};
  const char* p = text;
  for (const auto& l : labels) {
    if (end - p < static_cast<std::ptrdiff_t>(l.len) ||
        std::strncmp(p, l.label, l.len) != 0)
      break;
    p += l.len;
    const char* blank = static_cast<const char*>(std::memchr(p, ' ', end - p));
    const char* stop = blank ? blank : end;
    RefCopy(p, stop - p, r.*l.field);
    p = blank ? blank + 1 : end;
  }
  // The text value runs to the end of short_message, blanks included.
  if (end - p >= 5 && std::strncmp(p, "text:", 5) == 0)
    RefCopy(p + 5, end - p - 5, r.text);
}

// --- cases -----------------------------------------------------------------

struct Inputs {
  // One set of inputs serves every case. The decoded, view and reference records are reused, so
  // each decode after the first writes into storage that is already warm.
  TPDU submit = LoadSubmit();
  std::vector<uint8_t> resp = SubmitResp();
  std::vector<uint8_t> receipt = Receipt();
  TEncodeSettings settings{};
  std::array<uint8_t, 1001> out{};
  TPDU decoded;
  TPduView view;
  RefResp ref_resp{};
  RefReceipt ref_receipt{};
  uint32_t counter = 0;
};

// The name comparison runs here, outside the counted functions. Only the encode cases add to sink.
// An unknown name returns the all-ones value on the first pass.
std::size_t RunCase(std::string_view name, Inputs& in, long iterations) {
  std::size_t sink = 0;
  for (long i = 0; i < iterations; ++i) {
    if (name == "encode_submit")
      sink += CodecEncode(in.out, in.submit, in.settings, in.counter);
    else if (name == "encode_submit_ref")
      sink += RefEncode(in.out.data(), in.out.size(), in.submit, in.counter);
    else if (name == "decode_submit_resp")
      CodecDecode(in.resp, in.decoded);
    else if (name == "decode_submit_resp_ref")
      RefDecodeResp(in.resp.data(), in.resp.size(), in.ref_resp);
    else if (name == "decode_receipt")
      CodecDecode(in.receipt, in.decoded);
    else if (name == "decode_submit_resp_view")
      CodecDecodeView(in.resp, in.view);
    else if (name == "decode_receipt_view")
      CodecDecodeView(in.receipt, in.view);
    else if (name == "decode_receipt_ref")
      RefDecodeReceipt(in.receipt.data(), in.receipt.size(), in.ref_receipt);
    else
      return static_cast<std::size_t>(-1);
  }
  return sink;
}

// A decoded receipt (TDeliver or TDeliverView) against the reference's.
template <class TReceipt>
bool SameReceipt(const TReceipt& d, const RefReceipt& r) {
  // Each field is compared with ==, with the reference's char array on the right.
  return d.id == r.id.v && d.sub == r.sub.v && d.dlvrd == r.dlvrd.v &&
         d.submit_date == r.submit_date.v && d.done_date == r.done_date.v &&
         d.stat == r.stat.v && d.err == r.err.v &&
         d.short_message == r.text.v &&
         d.receipted_message_id == r.receipted.v &&
         d.source_addr == r.source.v && d.destination_addr == r.destination.v;
}

// The component and the reference agree on these inputs.
int Check() {
  Inputs in;
  int bad = 0;
  const auto expect = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "codec_count: %s differs\n", what);
      ++bad;
    }
  };
  std::array<uint8_t, 1001> ref{};
  // Both counters start at 6, so both encoders stamp sequence 7 and memcmp can compare the whole
  // PDUs, headers included.
  uint32_t c1 = 6, c2 = 6;
  const std::size_t n = CodecEncode(in.out, in.submit, in.settings, c1);
  const std::size_t m = RefEncode(ref.data(), ref.size(), in.submit, c2);
  expect(n == m && n > 0 && std::memcmp(in.out.data(), ref.data(), n) == 0,
         "encode_submit");
  CodecDecode(in.resp, in.decoded);
  RefDecodeResp(in.resp.data(), in.resp.size(), in.ref_resp);
  expect(in.decoded.message_id == in.ref_resp.message_id &&
             in.decoded.sequence_number == in.ref_resp.sequence,
         "decode_submit_resp");
  CodecDecode(in.receipt, in.decoded);
  RefDecodeReceipt(in.receipt.data(), in.receipt.size(), in.ref_receipt);
  const RefReceipt& r = in.ref_receipt;
  expect(SameReceipt(in.decoded.Deliver, r), "decode_receipt");
  CodecDecodeView(in.resp, in.view);
  expect(in.view.message_id == in.ref_resp.message_id &&
             in.view.sequence_number == in.ref_resp.sequence,
         "decode_submit_resp_view");
  CodecDecodeView(in.receipt, in.view);
  expect(SameReceipt(in.view.Deliver, r), "decode_receipt_view");
  // Warm decodes into the same record must not allocate.
  const std::size_t before = g_allocations.load();
  RunCase("decode_receipt", in, 10);
  RunCase("decode_submit_resp", in, 10);
  RunCase("encode_submit", in, 10);
  RunCase("decode_receipt_view", in, 10);
  RunCase("decode_submit_resp_view", in, 10);
  const std::size_t allocations = g_allocations.load() - before;
  expect(allocations == 0, "allocation count (must be 0)");
  std::printf("codec_count check: %s, warm allocations %zu\n",
              bad ? "FAILED" : "ok", allocations);
  return bad ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: codec_count <case>|--check [iterations]\n");
    return 2;
  }
  const std::string_view name = argv[1];
  if (name == "--check") return Check();
  // atol yields 0 for text that is not a number, and the range check below then rejects it.
  const long iterations = argc > 2 ? std::atol(argv[2]) : 1000;
  if (iterations < 1 || iterations > 100000000) return 2;
  Inputs in;
  // The warm pass's result is discarded, so sink counts only the measured run.
  RunCase(name, in, 1);  // warm the decoded record's strings
  const std::size_t sink = RunCase(name, in, iterations);
  if (sink == static_cast<std::size_t>(-1)) {
    std::fprintf(stderr, "codec_count: unknown case %s\n", argv[1]);
    return 2;
  }
  // Printing sink keeps the encode results in use.
  std::printf("%s iterations=%ld sink=%zu\n", argv[1], iterations, sink);
  return 0;
}
