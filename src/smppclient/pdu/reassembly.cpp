#include "smppclient/pdu/reassembly.h"

#include <algorithm>
#include <utility>

namespace smpp {

TTextPart MakeTextPart(const TMessageFields& m, const TIncomingText& in,
                       uint64_t now_ms) {
  TTextPart part;
  part.source_addr.assign(m.source_addr);
  part.destination_addr.assign(m.destination_addr);
  part.concat = in.concat;
  part.data_coding = m.data_coding;
  part.text = in.text;
  part.octets = in.octets.substr(std::min(in.udh_length, in.octets.size()));
  part.received_ms = now_ms;
  return part;
}

void TReassembler::MoveParts(TSet& set, std::vector<TTextPart>& out) {
  for (auto& slot : set.by_seq)
    if (slot) out.push_back(std::move(*slot));
}

TReassembler::TResult TReassembler::Add(TTextPart part, uint64_t now_ms,
                                        TTextPart& whole,
                                        std::vector<TTextPart>& evicted) {
  const TConcat c = part.concat;
  if (c.total == 0 || c.seq == 0 || c.seq > c.total) return TResult::NotAPart;
  part.received_ms = now_ms;

  auto set = std::find_if(sets_.begin(), sets_.end(), [&](const TSet& s) {
    return s.reference == c.reference && s.by_seq.size() == c.total &&
           s.source_addr == part.source_addr &&
           s.destination_addr == part.destination_addr;
  });
  if (set == sets_.end()) {
    if (max_sets_ == 0) return TResult::NotAPart;
    if (sets_.size() >= max_sets_) {
      MoveParts(sets_.front(), evicted);
      sets_.erase(sets_.begin());
    }
    TSet fresh;
    fresh.source_addr = part.source_addr;
    fresh.destination_addr = part.destination_addr;
    fresh.reference = c.reference;
    fresh.first_ms = now_ms;
    fresh.by_seq.resize(c.total);
    sets_.push_back(std::move(fresh));
    set = sets_.end() - 1;
  }

  auto& slot = set->by_seq[c.seq - 1u];
  if (slot) return TResult::Duplicate;
  slot = std::move(part);
  if (++set->held < static_cast<int>(set->by_seq.size())) return TResult::Held;

  const TTextPart& first = *set->by_seq.front();
  whole = TTextPart{};
  whole.source_addr = first.source_addr;
  whole.destination_addr = first.destination_addr;
  whole.concat = {c.reference, c.total, 0};
  whole.data_coding = first.data_coding;
  whole.received_ms = now_ms;
  for (const auto& p : set->by_seq) {
    whole.text += p->text;
    whole.octets += p->octets;
  }
  sets_.erase(set);
  return TResult::Complete;
}

std::vector<TTextPart> TReassembler::Expire(uint64_t now_ms,
                                            uint64_t timeout_ms) {
  std::vector<TTextPart> out;
  std::erase_if(sets_, [&](TSet& s) {
    if (now_ms < s.first_ms || now_ms - s.first_ms < timeout_ms) return false;
    MoveParts(s, out);
    return true;
  });
  return out;
}

}  // namespace smpp
