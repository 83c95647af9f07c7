// Concatenated incoming parts put back together. Pure: the caller gives the
// time (a monotonic millisecond clock) and decides what to report; no
// timers, no I/O. What is held is bounded in bytes and in sets, so an SMSC
// that never completes its sets cannot make the client grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "smppclient/pdu/incoming.h"

namespace smpp {

// One part as it came, with all it takes to report it as if it had come
// alone; its text is decoded only when it is reported (DecodePart).
struct TTextPart {
  uint32_t command_id = 0;  // deliver_sm or data_sm
  uint32_t sequence_number = 0;
  std::string source_addr;
  std::string destination_addr;
  uint8_t esm_class = 0;
  uint8_t data_coding = 0;
  std::string octets;  // the user data as it came, header included
  TConcat concat;
  uint64_t received_ms = 0;
};

// A part from a decoded message: the fields of `m`, its user data, and the
// concatenation `in` found.
TTextPart MakeTextPart(const TMessageFields& m, const TIncomingText& in,
                       uint64_t now_ms);

// The part's user data decoded as DecodeMessageText decodes it alone.
void DecodePart(const TTextPart& part, TDefaultAlphabet alphabet,
                TIncomingText& out);

// The text of `parts` (a complete set in seq order) and their octets
// without headers, each part decoded on its own, joined.
void JoinParts(std::span<const TTextPart> parts, TDefaultAlphabet alphabet,
               std::u16string& text, std::string& octets);

// The bytes a held part takes, its object and its heap blocks: what the
// byte bound counts.
std::size_t PartBytes(const TTextPart& part);

inline constexpr std::size_t REASSEMBLY_MAX_BYTES = 4u << 20;

class TReassembler {
 public:
  enum class TResult : uint8_t {
    Held,       // kept until its set is complete, expires or is pushed out
    Complete,   // `complete` holds the set's parts in seq order
    Duplicate,  // that seq of that set is held with the same octets; dropped
    NotAPart,   // no concatenation (total 0 or seq outside 1..total)
    TooLarge,   // more than the byte bound on its own: not held
    PushedOut,  // held, then pushed out with its set: it is in `evicted`
  };

  // Sets are told apart by source, destination, kind of concatenation,
  // reference and total. At most `max_sets` are held, taking at most
  // `max_bytes`: their parts (PartBytes) and the sets themselves; the table
  // of at most `max_sets` sets is beside it.
  explicit TReassembler(std::size_t max_sets = 64,
                        std::size_t max_bytes = REASSEMBLY_MAX_BYTES)
      : max_sets_(max_sets), max_bytes_(max_bytes) {}

  // Takes effect from the next Add.
  void set_max_bytes(std::size_t max_bytes) { max_bytes_ = max_bytes; }
  std::size_t max_bytes() const { return max_bytes_; }

  // Adds one part received at `now_ms`. On Complete, `complete` gets the
  // set's parts in seq order. Parts pushed out are appended to `evicted`,
  // oldest set first, each set in seq order: the oldest set when a new one
  // would be one too many; a set whose seq comes again with other octets
  // (its reference is in use again); and, while more than the byte bound is
  // held, the oldest sets, the part's own last (PushedOut).
  TResult Add(TTextPart part, uint64_t now_ms, std::vector<TTextPart>& complete,
              std::vector<TTextPart>& evicted);

  // Removes each set whose first part came `timeout_ms` or longer before
  // `now_ms` and returns its parts (oldest set first, each in seq order),
  // so that nothing held is lost.
  std::vector<TTextPart> Expire(uint64_t now_ms, uint64_t timeout_ms);

  std::size_t sets() const { return sets_.size(); }
  // What is held, as the bound counts it.
  std::size_t bytes() const { return bytes_; }

 private:
  struct TSet {
    TConcatKind kind = TConcatKind::None;
    uint16_t reference = 0;
    uint8_t total = 0;
    uint64_t first_ms = 0;
    std::size_t bytes = 0;         // of the parts' strings and objects
    std::vector<TTextPart> parts;  // in seq order; addresses from the first
  };
  static std::size_t SetBytes(const TSet& set);
  // Moves the set's parts to `out` and forgets it.
  std::vector<TSet>::iterator Release(std::vector<TSet>::iterator set,
                                      std::vector<TTextPart>& out);

  std::size_t max_sets_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::vector<TSet> sets_;  // oldest first
};

}  // namespace smpp
