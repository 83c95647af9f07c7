/*
 * Holds the parts of concatenated incoming messages until each set is complete, within bounds on
 * set count and on counted bytes. MakeTextPart copies a message's fields into an owned TTextPart.
 * Add files the part in a set keyed by concatenation kind, reference, total and the first part's
 * addresses. It hands out a complete set's parts in seq order and sends sets it must drop to
 * evicted as they stand. bytes_ stays the sum of SetBytes over sets_, and Expire releases sets by
 * age, while DecodePart and JoinParts turn released parts back into text.
 */
#include "smppclient/pdu/reassembly.h"

#include <algorithm>
#include <utility>

namespace smpp {
namespace {

// A heap block's header and rounding, at most, so that what is counted is
// not less than what the allocator gives.
constexpr std::size_t BLOCK_OVERHEAD = 16;

// A string no longer than an empty one's capacity lives inside the object.
std::size_t HeapBytes(const std::string& s) {
  // An empty string's capacity is taken as the inline buffer's size, and anything above it is
  // counted as a heap block. Example: capacity 40 counts 40 + 1 + 16 = 57 bytes.
  static const std::size_t inline_capacity = std::string().capacity();
  return s.capacity() > inline_capacity ? s.capacity() + 1 + BLOCK_OVERHEAD : 0;
}

std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Copies the addresses and user data out of the views in m, so the part outlives the PDU's bytes.
// The text is not kept; DecodePart decodes it again.
TTextPart MakeTextPart(const TMessageFields& m, const TIncomingText& in,
                       uint64_t now_ms) {
  TTextPart part;
  part.command_id = m.command_id;
  part.sequence_number = m.sequence_number;
  part.source_addr.assign(m.source_addr);
  part.destination_addr.assign(m.destination_addr);
  part.esm_class = m.esm_class;
  part.data_coding = m.data_coding;
  part.octets.assign(reinterpret_cast<const char*>(m.user_data.data()),
                     m.user_data.size());
  part.concat = in.concat;
  part.received_ms = now_ms;
  return part;
}

void DecodePart(const TTextPart& part, TDefaultAlphabet alphabet,
                TIncomingText& out) {
  DecodeUserData(AsBytes(part.octets), part.data_coding, part.esm_class,
                 alphabet, out);
  // The stored concat replaces what decoding finds, since it may have come from the SAR TLVs,
  // which DecodeUserData does not read.
  out.concat = part.concat;
}

void JoinParts(std::span<const TTextPart> parts, TDefaultAlphabet alphabet,
               std::u16string& text, std::string& octets) {
  text.clear();
  octets.clear();
  TIncomingText in;
  for (const TTextPart& part : parts) {
    DecodePart(part, alphabet, in);
    text += in.text;
    // Appending from position udh_length keeps only the octets after each part's header. min keeps
    // that position within the string, since append throws past its end.
    octets.append(in.octets, std::min(in.udh_length, in.octets.size()));
  }
}

std::size_t PartBytes(const TTextPart& part) {
  return sizeof(TTextPart) + HeapBytes(part.source_addr) +
         HeapBytes(part.destination_addr) + HeapBytes(part.octets);
}

std::size_t TReassembler::SetBytes(const TSet& set) {
  // Slots the vector holds beyond its parts count as empty parts.
  const std::size_t spare = set.parts.capacity() - set.parts.size();
  // Used slots are already in set.bytes through PartBytes, so only spare capacity is added here.
  // The block overhead counts once the vector has allocated.
  return sizeof(TSet) + set.bytes + spare * sizeof(TTextPart) +
         (set.parts.capacity() ? BLOCK_OVERHEAD : 0);
}

// erase returns the following set, and Expire's loop continues from it.
std::vector<TReassembler::TSet>::iterator TReassembler::Release(
    std::vector<TSet>::iterator set, std::vector<TTextPart>& out) {
  bytes_ -= SetBytes(*set);
  for (TTextPart& part : set->parts) out.push_back(std::move(part));
  return sets_.erase(set);
}

TReassembler::TResult TReassembler::Add(TTextPart part, uint64_t now_ms,
                                        std::vector<TTextPart>& complete,
                                        std::vector<TTextPart>& evicted) {
  const TConcat c = part.concat;
  if (c.total == 0 || c.seq == 0 || c.seq > c.total || max_sets_ == 0)
    return TResult::NotAPart;
  part.received_ms = now_ms;
  const std::size_t part_bytes = PartBytes(part);
  // A set holding only this part would already exceed max_bytes_, so it could never be held.
  if (sizeof(TSet) + part_bytes + BLOCK_OVERHEAD > max_bytes_)
    return TResult::TooLarge;

  // Every set holds at least one part when this search runs, because a fresh set gets its part
  // before Add returns, so front() is valid.
  auto set = std::find_if(sets_.begin(), sets_.end(), [&](const TSet& s) {
    const TTextPart& first = s.parts.front();
    return s.kind == c.kind && s.reference == c.reference &&
           s.total == c.total && first.source_addr == part.source_addr &&
           first.destination_addr == part.destination_addr;
  });
  auto at = std::vector<TTextPart>::iterator();
  if (set != sets_.end()) {
    at =
        std::find_if(set->parts.begin(), set->parts.end(),
                     [&](const TTextPart& p) { return p.concat.seq >= c.seq; });
    if (at != set->parts.end() && at->concat.seq == c.seq) {
      if (at->octets == part.octets && at->data_coding == part.data_coding)
        return TResult::Duplicate;
      // The reference is in use again while the old set is incomplete: that
      // set goes as it stands and this part starts the new one.
      Release(set, evicted);
      set = sets_.end();
    }
  }
  if (set == sets_.end()) {
    // Sets are appended, and erase keeps their order, so begin() is always the oldest set.
    if (sets_.size() >= max_sets_) Release(sets_.begin(), evicted);
    TSet& fresh = sets_.emplace_back();
    fresh.kind = c.kind;
    fresh.reference = c.reference;
    fresh.total = c.total;
    fresh.first_ms = now_ms;
    bytes_ += SetBytes(fresh);
    set = sets_.end() - 1;
    at = set->parts.end();
  }

  // Inserting can grow the vector's capacity, so the set's share is taken out before and put back
  // after.
  bytes_ -= SetBytes(*set);
  set->bytes += part_bytes;
  set->parts.insert(at, std::move(part));
  bytes_ += SetBytes(*set);
  // Seqs within a set are distinct and lie in 1..total, so total parts means every seq is present,
  // already in order.
  if (set->parts.size() == c.total) {
    bytes_ -= SetBytes(*set);
    complete = std::move(set->parts);
    sets_.erase(set);
    return TResult::Complete;
  }

  // Over the bound: the oldest sets go as they stand, this part's own last.
  auto own = set - sets_.begin();
  while (bytes_ > max_bytes_ && sets_.size() > 1) {
    const auto oldest = own == 0 ? 1 : 0;
    Release(sets_.begin() + oldest, evicted);
    if (oldest < own) --own;
  }
  // Only this part's set is left and it is still over the bound, so it goes to evicted with this
  // part.
  if (bytes_ > max_bytes_) {
    Release(sets_.begin(), evicted);
    return TResult::PushedOut;
  }
  return TResult::Held;
}

std::vector<TTextPart> TReassembler::Expire(uint64_t now_ms,
                                            uint64_t timeout_ms) {
  std::vector<TTextPart> out;
  for (auto set = sets_.begin(); set != sets_.end();) {
    // A first_ms later than now_ms keeps the set and stops the subtraction from wrapping. Example:
    // with first_ms 1000 and timeout 60000, at now 61000 the age is 60000, which is not below the
    // timeout, so the set is released.
    if (now_ms < set->first_ms || now_ms - set->first_ms < timeout_ms)
      ++set;
    else
      set = Release(set, out);
  }
  return out;
}

}  // namespace smpp
