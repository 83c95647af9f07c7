// Concatenated incoming parts put back together. Pure: the caller gives the
// time (a monotonic millisecond clock) and decides what to report; no
// timers, no I/O. Memory is bounded by the number of sets held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "smppclient/pdu/incoming.h"

namespace smpp {

// One part as it came, or a whole message put back together (seq 0).
struct TTextPart {
  std::string source_addr;
  std::string destination_addr;
  TConcat concat;
  uint8_t data_coding = 0;
  std::u16string text;
  std::string octets;  // the text's octets, header removed
  uint64_t received_ms = 0;
};

// A part from a decoded message: addresses from `m`, text, octets after the
// header, data_coding and concatenation from `in`.
TTextPart MakeTextPart(const TMessageFields& m, const TIncomingText& in,
                       uint64_t now_ms);

class TReassembler {
 public:
  enum class TResult : uint8_t {
    Held,       // kept until its set is complete or expires
    Complete,   // `whole` holds the set's text in order
    Duplicate,  // that seq of that set is already held; dropped
    NotAPart,   // no concatenation (total 0 or seq outside 1..total)
  };

  // Sets are told apart by source, destination, reference and total.
  // At most `max_sets` are held: a new set beyond that pushes out the
  // oldest, whose parts come back through Add's `evicted`.
  explicit TReassembler(std::size_t max_sets = 64) : max_sets_(max_sets) {}

  // Adds one part received at `now_ms`. On Complete, `whole` gets the
  // texts and octets joined in seq order, the first part's data_coding,
  // the set's reference and total with seq 0, and received_ms = now_ms.
  // Parts pushed out by the cap are appended to `evicted`, oldest set
  // first, each set in seq order.
  TResult Add(TTextPart part, uint64_t now_ms, TTextPart& whole,
              std::vector<TTextPart>& evicted);

  // Removes each set whose first part came `timeout_ms` or longer before
  // `now_ms` and returns its parts (oldest set first, each in seq order),
  // so that nothing held is lost.
  std::vector<TTextPart> Expire(uint64_t now_ms, uint64_t timeout_ms);

  std::size_t sets() const { return sets_.size(); }

 private:
  struct TSet {
    std::string source_addr;
    std::string destination_addr;
    uint16_t reference = 0;
    uint64_t first_ms = 0;
    int held = 0;
    std::vector<std::optional<TTextPart>>
        by_seq;  // index seq - 1 (not "slots": a Qt keyword)
  };
  static void MoveParts(TSet& set, std::vector<TTextPart>& out);

  std::size_t max_sets_;
  std::vector<TSet> sets_;  // oldest first
};

}  // namespace smpp
