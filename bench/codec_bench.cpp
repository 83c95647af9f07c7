// Codec timings on fixed inputs: encoding the submits the client sends and
// decoding the answers it reads, and 1000-character texts encoded and split
// in each encoding. Every case also reports allocs_per_op from the counting
// operator new below; the plain submit_sm and the text parts must show 0.
// The reassembler's flood case reads the live heap bytes it also keeps.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "smppclient/pdu/decode.h"
#include "smppclient/pdu/encode.h"
#include "smppclient/pdu/incoming.h"
#include "smppclient/pdu/reassembly.h"
#include "smppclient/pdu/text.h"

namespace {
std::atomic<std::size_t> g_allocations{0};
// Bytes in blocks from new not yet deleted, as the allocator sizes them,
// and the most there were since the last reset.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void Freed(void* p) {
  if (p) g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

// Out of line, so GCC does not see free() meet a pointer from new.
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) {
    const std::size_t live =
        g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) +
        malloc_usable_size(p);
    if (live > g_peak.load(std::memory_order_relaxed))
      g_peak.store(live, std::memory_order_relaxed);
    return p;
  }
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { Freed(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  Freed(p);
}

namespace smpp {
namespace {

// Allocations made while one benchmark loop ran, per iteration.
class AllocationCount {
 public:
  AllocationCount() : start_(g_allocations.load()) {}
  // Reads the count before adding the counter, which itself allocates.
  std::size_t Report(benchmark::State& state) const {
    const std::size_t total = g_allocations.load() - start_;
    state.counters["allocs_per_op"] = benchmark::Counter(
        static_cast<double>(total), benchmark::Counter::kAvgIterations);
    return total;
  }

 private:
  std::size_t start_;
};

// Windows-1252's 0x80..0x9F block, the only part that differs from
// Latin-1; 0 marks the five unassigned octets, sent as themselves.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::size_t Cp1252ToUtf16(std::string_view text, char16_t* out,
                          std::size_t cap) {
  const std::size_t n = std::min(text.size(), cap);
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const char16_t high = b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : 0;
    out[i] = high ? high : char16_t{b};
  }
  return n;
}

TEncodeSettings Settings() {
  TEncodeSettings s;
  s.submit_source_addr_ton = 1;
  s.submit_source_addr_npi = 1;
  s.submit_dest_addr_ton = 1;
  s.submit_dest_addr_npi = 1;
  s.ansi_to_utf16 = Cp1252ToUtf16;
  return s;
}

// As Send fills it: the record is ready before the encoder runs.
TPDU SubmitRecord(uint32_t command_id, std::string dest,
                  std::string_view text) {
  TPDU pdu;
  pdu.command_id = command_id;
  pdu.Submit.source_addr = "1234";
  pdu.Submit.destination_addr = std::move(dest);
  pdu.Submit.short_message = text;
  return pdu;
}

void RunEncode(benchmark::State& state, const TPDU& pdu, int data_coding,
               bool must_not_allocate) {
  const TEncodeSettings settings = Settings();
  std::array<uint8_t, 1001> buffer{};
  uint32_t counter = 0;
  std::size_t length = 0;
  const AllocationCount allocations;
  for (auto _ : state) {
    length = EncodeBody(buffer, pdu, data_coding, settings);
    EncodeHeader(buffer, length, pdu, NextSequenceNumber(counter));
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  const std::size_t allocated = allocations.Report(state);
  state.counters["octets"] = static_cast<double>(length);
  if (length == 0) state.SkipWithError("refused");
  if (must_not_allocate && allocated != 0)
    state.SkipWithError("encoding allocated");
}

void BM_EncodeSubmitSmPlain(benchmark::State& state) {
  const TPDU pdu = SubmitRecord(SUBMIT_SM, "46701234567", "Hello world !");
  RunEncode(state, pdu, 0, true);
}
BENCHMARK(BM_EncodeSubmitSmPlain);

void BM_EncodeSubmitSmUcs2(benchmark::State& state) {
  // 70 characters: a full single-part UCS-2 message.
  const TPDU pdu = SubmitRecord(SUBMIT_SM, "46701234567",
                                "Pris: 12 \x80 \x96 leverans i morgon. Svara "
                                "STOPP f\xF6r att avsluta. Tack!!");
  RunEncode(state, pdu, 8, true);
}
BENCHMARK(BM_EncodeSubmitSmUcs2);

void BM_EncodeSubmitMulti10(benchmark::State& state) {
  std::string list;
  for (int i = 0; i < 10; ++i)
    list += (i ? ", 4670123456" : "4670123456") + std::to_string(i);
  const TPDU pdu = SubmitRecord(SUBMIT_MULTI, list, "Hello world !");
  RunEncode(state, pdu, 0, true);
}
BENCHMARK(BM_EncodeSubmitMulti10);

// Inbound PDUs built here byte by byte, not by the encoder.
class PduBytes {
 public:
  explicit PduBytes(uint32_t command_id, uint32_t sequence) {
    u32(0);
    u32(command_id);
    u32(0);
    u32(sequence);
  }
  PduBytes& u8(uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  PduBytes& u16(uint16_t v) { return u8(v >> 8).u8(v & 0xFF); }
  PduBytes& u32(uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
  PduBytes& text(std::string_view s) {
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  PduBytes& cstring(std::string_view s) { return text(s).u8(0); }
  std::vector<uint8_t> Done() {
    WriteBE32(b_.data(), static_cast<uint32_t>(b_.size()));
    return b_;
  }

 private:
  std::vector<uint8_t> b_;
};

// DecodePDU into a warm TPDU, or DecodePduView (the receive path's reader)
// into a view.
template <class TRecord, void (*Decode)(std::span<const uint8_t>, TRecord&)>
void RunDecode(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  TRecord pdu;
  Decode(bytes, pdu);  // warm the record's strings, as a link's reads do
  const AllocationCount allocations;
  for (auto _ : state) {
    Decode(bytes, pdu);
    benchmark::DoNotOptimize(pdu);
  }
  allocations.Report(state);
  state.counters["octets"] = static_cast<double>(bytes.size());
}

std::vector<uint8_t> SubmitSmRespBytes() {
  return PduBytes(SUBMIT_SM_RESP, 42).cstring("1A2B3C4D5E").Done();
}

void BM_DecodeSubmitSmResp(benchmark::State& state) {
  RunDecode<TPDU, DecodePDU>(state, SubmitSmRespBytes());
}
BENCHMARK(BM_DecodeSubmitSmResp);

void BM_DecodeSubmitSmRespView(benchmark::State& state) {
  RunDecode<TPduView, DecodePduView>(state, SubmitSmRespBytes());
}
BENCHMARK(BM_DecodeSubmitSmRespView);

// A deliver_sm receipt: SMPP 3.4 Appendix B text plus the
// receipted_message_id and message_state TLVs.
std::vector<uint8_t> ReceiptBytes() {
  const std::string_view receipt =
      "id:1A2B3C4D5E sub:001 dlvrd:001 submit date:2406011200 "
      "done date:2406011201 stat:DELIVRD err:000 text:Hello world !";
  const std::vector<uint8_t> bytes = PduBytes(DELIVER_SM, 9)
                                         .cstring("")  // service_type
                                         .u8(1)
                                         .u8(1)
                                         .cstring("46701234567")
                                         .u8(1)
                                         .u8(1)
                                         .cstring("1234")
                                         .u8(0x04)     // esm_class: receipt
                                         .u8(0)        // protocol_id
                                         .u8(0)        // priority_flag
                                         .cstring("")  // schedule
                                         .cstring("")  // validity
                                         .u8(0)        // registered_delivery
                                         .u8(0)        // replace_if_present
                                         .u8(0)        // data_coding
                                         .u8(0)        // sm_default_msg_id
                                         .u8(receipt.size())
                                         .text(receipt)
                                         .u16(0x001E)  // receipted_message_id
                                         .u16(11)
                                         .cstring("1A2B3C4D5E")
                                         .u16(0x0427)  // message_state
                                         .u16(1)
                                         .u8(2)  // DELIVERED
                                         .Done();
  return bytes;
}

void BM_DecodeDeliveryReceipt(benchmark::State& state) {
  RunDecode<TPDU, DecodePDU>(state, ReceiptBytes());
}
BENCHMARK(BM_DecodeDeliveryReceipt);

void BM_DecodeDeliveryReceiptView(benchmark::State& state) {
  RunDecode<TPduView, DecodePduView>(state, ReceiptBytes());
}
BENCHMARK(BM_DecodeDeliveryReceiptView);

// A 1000-character text planned, split and written as submit_sm parts, one
// part at a time into the same buffer, as the component sends them. Items
// are characters, so the rate reads as characters per second; the part
// encoding must not allocate.
[[gnu::noinline]] std::size_t EncodeWholeText(std::u16string_view text,
                                              const TTextOptions& options,
                                              std::span<uint8_t> buffer,
                                              uint32_t& sequence, int& parts) {
  static constexpr TSubmitText kFields = {.source_addr_ton = 1,
                                          .source_addr_npi = 1,
                                          .source_addr = "1234",
                                          .dest_addr_ton = 1,
                                          .dest_addr_npi = 1,
                                          .destination_addr = "46701234567",
                                          .registered_delivery = 1};
  TTextPlan plan;
  if (PlanText(text, options, plan) != TTextError::None) return 0;
  std::size_t octets = 0;
  for (int part = 0; part < plan.parts; ++part) {
    const std::size_t n = EncodeSubmitSmPart(
        buffer, kFields, text, plan, part, 0x2A, NextSequenceNumber(sequence));
    if (n == 0) return 0;
    benchmark::DoNotOptimize(buffer.data());
    octets += n;
  }
  parts = plan.parts;
  return octets;
}

// 1000 characters cycled from `sample`.
std::u16string Text1000(std::u16string_view sample) {
  std::u16string text;
  while (text.size() < 1000) text += sample;
  text.resize(1000);
  return text;
}

void BM_Text1000(benchmark::State& state, std::u16string_view sample,
                 TTextOptions options) {
  const std::u16string text = Text1000(sample);
  // A payload part holds all of the text.
  std::vector<uint8_t> buffer(
      options.split == TSplit::Payload ? 4096 : SUBMIT_TEXT_PART_MAX);
  uint32_t sequence = 0;
  int parts = 0;
  std::size_t octets = 0;
  const AllocationCount allocations;
  for (auto _ : state) {
    octets = EncodeWholeText(text, options, buffer, sequence, parts);
    benchmark::ClobberMemory();
  }
  const std::size_t allocated = allocations.Report(state);
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(text.size()));
  state.counters["parts"] = parts;
  state.counters["octets"] = static_cast<double>(octets);
  if (octets == 0) state.SkipWithError("refused");
  if (allocated != 0) state.SkipWithError("encoding allocated");
}

// GSM text with escape pairs (euro sign, brackets) now and then.
constexpr std::u16string_view kGsmSample =
    u"Your order #1234 ships today [ETA 2 days]. Total: 59.90\u20AC incl. "
    u"VAT. Questions? Reply HELP, or STOP to opt out. ";
constexpr std::u16string_view kLatin1Sample =
    u"Caf\u00E9 cr\u00E8me br\u00FBl\u00E9e \u00E0 la fran\u00E7aise, "
    u"s\u00FC\u00DFe Gr\u00FC\u00DFe aus K\u00F6ln. ";
// Cyrillic, with an emoji (a surrogate pair) each sentence.
constexpr std::u16string_view kUcs2Sample =
    u"\u0412\u0430\u0448 \u0437\u0430\u043A\u0430\u0437 \u0433"
    u"\u043E\u0442\u043E\u0432 \U0001F600 \u0421\u043F\u0430\u0441"
    u"\u0438\u0431\u043E! ";
constexpr std::u16string_view kOctetSample =
    u"\x01\x02\x7F\x80\xFE\xFF binary ";

using E = TTextEncoding;
BENCHMARK_CAPTURE(BM_Text1000, Gsm7, kGsmSample, {.encoding = E::Gsm7});
BENCHMARK_CAPTURE(BM_Text1000, Gsm7Packed, kGsmSample,
                  {.encoding = E::Gsm7, .gsm7_packed = true});
BENCHMARK_CAPTURE(BM_Text1000, Latin1, kLatin1Sample, {.encoding = E::Latin1});
BENCHMARK_CAPTURE(BM_Text1000, Ucs2, kUcs2Sample, {.encoding = E::Ucs2});
BENCHMARK_CAPTURE(BM_Text1000, Octets, kOctetSample, {.encoding = E::Octets});
// Auto on UCS-2 text tries GSM first: its worst case.
BENCHMARK_CAPTURE(BM_Text1000, AutoUcs2, kUcs2Sample, {});
BENCHMARK_CAPTURE(BM_Text1000, Gsm7Udh16, kGsmSample, {.split = TSplit::Udh16});
BENCHMARK_CAPTURE(BM_Text1000, Gsm7Sar, kGsmSample, {.split = TSplit::Sar});
BENCHMARK_CAPTURE(BM_Text1000, Gsm7Payload, kGsmSample,
                  {.split = TSplit::Payload});

// An incoming UCS-2 part: fields read, header stripped, text decoded into a
// warm TIncomingText.
void BM_DecodeUcs2Part(benchmark::State& state) {
  const std::vector<uint8_t> bytes = PduBytes(DELIVER_SM, 9)
                                         .cstring("")
                                         .u8(1)
                                         .u8(1)
                                         .cstring("46701234567")
                                         .u8(1)
                                         .u8(1)
                                         .cstring("1234")
                                         .u8(0x40)  // esm_class: UDHI
                                         .u8(0)
                                         .u8(0)
                                         .cstring("")
                                         .cstring("")
                                         .u8(0)
                                         .u8(0)
                                         .u8(8)  // data_coding: UCS-2
                                         .u8(0)
                                         .u8(6 + 134)
                                         .text("\x05\x00\x03\x2A\x03\x01")
                                         .text(std::string(134, '\x04'))
                                         .Done();
  TIncomingText in;
  TMessageFields m;
  const AllocationCount allocations;
  for (auto _ : state) {
    ReadMessageFields(bytes, m);
    DecodeMessageText(m, TDefaultAlphabet::Latin1, in);
    benchmark::DoNotOptimize(in.text.data());
  }
  allocations.Report(state);
  state.counters["octets"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeUcs2Part);

// A hostile SMSC's flood: distinct sets that never complete, each part 64 KB
// of message_payload. Items are parts. held_max is the most the heap held
// for the reassembler after a part went in, as the allocator sizes its
// blocks; peak counts the part on its way in too. Both against its bound:
// held_max must stay under it, peak under it and one part.
void BM_ReassemblyFlood(benchmark::State& state) {
  TReassembler reassembler;  // the defaults: 64 sets, 4 MiB
  std::vector<TTextPart> complete;
  std::vector<TTextPart> evicted;
  evicted.reserve(256);
  TTextPart part;
  part.command_id = DELIVER_SM;
  part.source_addr = "46701234567";
  part.destination_addr = "1234";
  part.esm_class = 0x40;
  part.data_coding = 8;
  part.octets.assign(65536, '\x04');
  part.concat = {0, 254, 1, TConcatKind::Udh16};
  // The table of sets at its largest belongs to the baseline.
  for (uint16_t reference = 0; reference < 64; ++reference) {
    TTextPart small = part;
    small.octets.assign(1, '\x04');
    small.concat.reference = reference;
    reassembler.Add(std::move(small), 0, complete, evicted);
  }
  reassembler.Expire(1, 0);
  const std::size_t baseline = g_live.load();
  g_peak.store(baseline);
  std::size_t held_max = 0;
  uint16_t reference = 0;
  uint64_t now = 0;
  for (auto _ : state) {
    TTextPart p = part;
    p.concat.reference = ++reference;
    reassembler.Add(std::move(p), ++now, complete, evicted);
    evicted.clear();  // reported, and gone
    held_max = std::max(held_max, g_live.load() - baseline);
  }
  const std::size_t peak = g_peak.load() - baseline;
  const std::size_t bound = reassembler.max_bytes();
  state.SetItemsProcessed(state.iterations());
  state.counters["bound"] = static_cast<double>(bound);
  state.counters["held_max"] = static_cast<double>(held_max);
  state.counters["peak"] = static_cast<double>(peak);
  state.counters["sets"] = static_cast<double>(reassembler.sets());
  if (held_max > bound) state.SkipWithError("held more than the bound");
  if (peak > bound + PartBytes(part) + 4096)
    state.SkipWithError("peaked past the bound and one part");
}
BENCHMARK(BM_ReassemblyFlood)->Iterations(2000);

}  // namespace
}  // namespace smpp

BENCHMARK_MAIN();
