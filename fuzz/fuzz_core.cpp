// libFuzzer: the session core (TSessionCore) in memory, on a clock of its
// own. Each input is a script of host commands, socket events, SMSC bytes
// and timer ticks on one core. After every step the driver polls the
// actions, performs them in order as a host would (writes are taken whole,
// timers and sockets are modelled) and reads back what the core wrote, so
// that each request and answer is followed from the wire.
//
// Input: 3 header octets, then at most kMaxOps operations.
//   h0 bit0: request deadline 200 ms    bit1: enquire_link deadline 200 ms
//      bit2: unbind deadline 50 ms      bit3: retry delay 100 ms, cap 400
//      bit4-5: the sequence counter starts at 0, 460, 0xFFFFFFF0, 0x7FFFFFF0
//      bit6: manual acknowledgement     bit7: acknowledgement deadline 300 ms
//   h1: what the host does from inside its handlers (kReact*), at most
//       kMaxNested times per input
//   h2: reserved
//   ops: see Run().
// At the end the driver disconnects and clears the queue, so that every
// request and part has to have its final result.
//
// FUZZ_CORE_TRACE=1 prints each operation and action; FUZZ_CORE_STRICT=1
// makes the known faults below fatal.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <new>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "smppclient/outqueue.h"
#include "smppclient/pdu/framer.h"
#include "smppclient/pdu/pdu.h"
#include "smppclient/pdu/smpp.h"
#include "smppclient/session/core.h"

namespace {

using namespace smpp;

constexpr int kMaxOps = 64;
constexpr int kMaxNested = 4;
constexpr std::size_t kMaxStepBytes = 4 << 20;
constexpr std::size_t kMaxPending = 64;
constexpr uint32_t kUnbindSeq = 0x1D3;
constexpr uint32_t kLogoSeqBase = 0x60000000;

// Reactions from inside the handlers (h1 bits).
constexpr uint8_t kReactAck = 1;         // a held message: Acknowledge
constexpr uint8_t kReactDisconnect = 2;  // a message: Disconnect
constexpr uint8_t kReactSend = 4;        // Tcx Bound: SubmitNow
constexpr uint8_t kReactConnect = 8;     // "link lost": Connect
constexpr uint8_t kReactQueue = 16;      // a submit's outcome: Queue a part
constexpr uint8_t kReactClear = 32;      // a link Closed: ClearQueue

bool g_trace = false;
// Faults the core had (docs/FUZZING.md, "fuzz_core: findings"), all fixed;
// FUZZ_CORE_STRICT=1 (as the suite runs it) makes each fatal again, and
// without it an older core can still be run past them:
// 2. A bind answer during the unbind wait bound the link again
//    (Unbinding -> Bound), and what was queued went after the unbind.
// 3. A failed open link during the unbind wait scheduled a retry that
//    outlived FinishDisconnect.
// 4. The unbind always carries number 467: a request numbered 467 and
//    still open when Disconnect started took the unbind's answer, or the
//    unbind its answer.
// Disconnect unbinding a link still binding (Binding -> Unbinding) is how
// the client has always ended a session: every open link gets the unbind.
bool g_strict = false;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_core: check failed: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

int L(TLinkId link) { return link == TLinkId::Rcx ? 0 : 1; }
TLinkId LinkOf(uint8_t b) { return (b & 1) ? TLinkId::Tcx : TLinkId::Rcx; }

class TScript {
 public:
  TScript(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Done() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::span<const uint8_t> Take(std::size_t n) {
    n = std::min(n, size_ - at_);
    std::span<const uint8_t> out(data_ + at_, n);
    at_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A PDU put together field by field; its length is set by Done.
class TBuild {
 public:
  TBuild(uint32_t id, uint32_t status, uint32_t seq) : b_(16) {
    WriteBE32(b_.data() + 4, id);
    WriteBE32(b_.data() + 8, status);
    WriteBE32(b_.data() + 12, seq);
  }
  TBuild& Str(std::string_view s) {
    b_.insert(b_.end(), s.begin(), s.end());
    b_.push_back(0);
    return *this;
  }
  TBuild& Octets(std::initializer_list<uint8_t> v) {
    b_.insert(b_.end(), v);
    return *this;
  }
  TBuild& Octets(std::span<const uint8_t> v) {
    b_.insert(b_.end(), v.begin(), v.end());
    return *this;
  }
  std::vector<uint8_t> Done() {
    WriteBE32(b_.data(), static_cast<uint32_t>(b_.size()));
    return std::move(b_);
  }

 private:
  std::vector<uint8_t> b_;
};

// A queued part as the results name it; request 0 for a fixed-text send.
// The submits carry it as their 6-octet short_message, so the written
// bytes say which part each one is.
struct TKey {
  uint32_t request = 0;
  uint8_t dest = 0;
  uint8_t part = 0;
  uint64_t Packed() const {
    return (uint64_t{request} << 16) | (uint64_t{dest} << 8) | part;
  }
};

std::string DestName(uint8_t dest) {
  return std::string("20") + char('0' + dest);
}

std::vector<uint8_t> SubmitPdu(const TKey& key, bool multi) {
  const uint8_t tag[6] = {static_cast<uint8_t>(key.request >> 24),
                          static_cast<uint8_t>(key.request >> 16),
                          static_cast<uint8_t>(key.request >> 8),
                          static_cast<uint8_t>(key.request),
                          key.dest,
                          key.part};
  TBuild b(multi ? SUBMIT_MULTI : SUBMIT_SM, 0, 0);
  b.Str("").Octets({1, 1}).Str("100");
  if (multi)
    b.Octets({2, 1, 1, 1}).Str("201").Octets({1, 1, 1}).Str("202");
  else
    b.Octets({1, 1}).Str(DestName(key.dest));
  b.Octets({0, 0, 0}).Str("").Str("").Octets({1, 0, 0, 0, 6}).Octets(tag);
  return b.Done();
}

// The key of a submit the core wrote, from its last 6 octets.
TKey KeyOf(std::span<const uint8_t> pdu) {
  TKey k;
  if (pdu.size() < 22) return k;
  const uint8_t* t = pdu.data() + pdu.size() - 6;
  k.request = ReadBE32(t);
  k.dest = t[4];
  k.part = t[5];
  return k;
}

bool Legal(TLinkState from, TLinkState to) {
  using S = TLinkState;
  if (to == S::Closed) return from != S::Closed;
  if (!g_strict && from == S::Unbinding && to == S::Bound) return true;
  return (from == S::Closed && to == S::Connecting) ||
         (from == S::Connecting && to == S::Binding) ||
         (from == S::Binding && to == S::Bound) ||
         (from == S::Binding && to == S::Unbinding) ||
         (from == S::Bound && to == S::Unbinding);
}

enum class TSock : uint8_t { Idle, Connecting, Open, Dropped };

struct TSubmitRec {
  uint32_t command = 0;
  TKey key;
  bool settled = false;
  bool queued_result = false;  // its Queued result was seen
};

// SMSC requests under one number in one session, and our answers to them.
// A generic_nack may answer any of them, a typed answer only its own kind:
// they can be paired off exactly when no kind has more typed answers than
// requests and there are no more answers than requests.
struct TAsked {
  struct TKind {
    uint32_t command;
    int asked = 0;
    int typed = 0;
  };
  std::vector<TKind> kinds;
  int asked = 0;
  int answers = 0;
  void Ask(uint32_t command) {
    ++asked;
    for (TKind& k : kinds)
      if (k.command == command) {
        ++k.asked;
        return;
      }
    kinds.push_back({command, 1, 0});
  }
  bool Answer(uint32_t response) {
    if (++answers > asked) return false;
    if (response == GENERIC_NACK) return true;
    for (TKind& k : kinds)
      if (ResponseOf(k.command) == response) return ++k.typed <= k.asked;
    return false;
  }
};

struct TPartTally {
  int parts = 0;       // queued with this key
  int finals = 0;      // final Queued results
  int writes = 0;      // submits written
  int results = 0;     // results of an attempt (not Cancelled)
  int first = 0;       // of those, attempt 1
  int throttled = 0;   // Throttled results
  int cancelled1 = 0;  // Cancelled after having been sent
};

struct TRequestTally {
  int parts = 0;
  int finals = 0;
  bool summary = false;
  bool done = false;
};

class THarness {
 public:
  THarness() : core_(session_, sending_) {}

  void Run(TScript& in);

 private:
  // --- calls into the core, each one step -----------------------------------
  void Step();
  void DrainAll();
  void Collect(const TAction& a);
  void Perform(const TAction& a);
  void DecodeWrites(TLinkId link);
  void SettleSubmit(const TAction& a);
  void SeeQueued(const TQueuedResult& r);
  void AfterDrain();
  void SocketGone(TLinkId link);

  // --- operations -----------------------------------------------------------
  void DoConnect(bool transceiver);
  void DoDisconnect(TScript* in);
  void Feed(TLinkId link, std::span<const uint8_t> bytes);
  void DoAnswer(TLinkId link, uint8_t pick, uint8_t type, uint8_t status);
  void DoSmscRequest(TLinkId link, uint8_t kind, uint8_t seq, uint8_t flags);
  void DoTick(uint8_t t, uint8_t adv);
  void DoSubmitNow(uint8_t k);
  void DoQueue(uint8_t n, uint8_t flags);
  void DoQueueLogo(uint8_t n);
  void DoSettings(uint8_t which, uint8_t v);
  void Finish();
  bool Nest() {
    // The host hears nothing while Disconnect waits for unbind_resp.
    if (waiting_ || nested_ >= kMaxNested) return false;
    ++nested_;
    return true;
  }

  TSessionSettings session_;
  TSendSettings sending_;
  TSessionCore core_;
  int64_t now_ = 1000000;
  uint8_t react_ = 0;
  int nested_ = 0;
  bool waiting_ = false;
  bool transceiver_ = false;
  // Set by a finished Disconnect, cleared by Connect.
  bool disconnected_ = false;

  std::deque<TAction> fifo_;  // polled, not yet performed
  // Indices handed out since the last Recycle.
  int32_t texts_ = 0, pdus_ = 0, queued_ = 0, messages_ = 0;
  int32_t last_pdu_ = -1;
  TAction last_;  // the action collected before this one

  // Per link.
  TSock sock_[2] = {TSock::Idle, TSock::Idle};
  TLinkState state_[2] = {TLinkState::Closed, TLinkState::Closed};
  uint32_t open_gen_[2] = {0, 0};
  std::size_t peeked_[2] = {0, 0};
  bool unbind_sent_[2] = {false, false};  // our unbind, in this session
  bool rebound_[2] = {false, false};      // known fault 2 in this session
  std::size_t step_bytes_[2] = {0, 0};
  TPduFramer mirror_[2];
  // SMSC requests fed in this session, by sequence number: their commands.
  std::unordered_map<uint32_t, TAsked> smsc_req_[2];
  // Our requests on the wire in this session, newest last, to answer.
  std::vector<std::pair<uint32_t, uint32_t>> pending_[2];

  // Timers as the actions left them: interval ms, 0 when stopped.
  int64_t timers_[kTimerCount] = {};

  // Submits and queries the core wrote, by sequence number.
  std::unordered_map<uint32_t, TSubmitRec> submits_;
  std::unordered_map<uint32_t, bool> queries_;   // settled
  std::unordered_map<uint32_t, int> logo_open_;  // data_sm written, unsettled
  std::size_t in_flight_ = 0;
  std::size_t new_submits_ = 0;  // written in this step

  std::unordered_map<uint64_t, TPartTally> parts_;
  std::unordered_map<uint32_t, TRequestTally> requests_;
  uint32_t next_request_ = 0;
  uint32_t next_logo_ = 0;
  std::vector<uint64_t> acks_;
};

// --- steps
// ---------------------------------------------------------------------

void THarness::Step() {
  new_submits_ = 0;
  step_bytes_[0] = step_bytes_[1] = 0;
  TAction a;
  while (core_.Poll(a)) {
    Collect(a);
    fifo_.push_back(a);
    last_ = a;
  }
  DecodeWrites(TLinkId::Rcx);
  DecodeWrites(TLinkId::Tcx);
  for (TLinkId l : {TLinkId::Rcx, TLinkId::Tcx})
    Check(core_.State(l) == state_[L(l)],
          "State actions disagree with State()");
  // Writes of a step follow its answers, so the count after it is the peak.
  if (new_submits_ > 0)
    Check(in_flight_ <= static_cast<std::size_t>(std::max(sending_.Window, 1)),
          "more submits in flight than the window");
  Check(in_flight_ == core_.InFlightCount(),
        "InFlightCount() differs from the submits on the wire");
}

// Larger than any submit the harness makes.
constexpr std::size_t kMaxSubmitBytes = 4096;

void THarness::DecodeWrites(TLinkId link) {
  const int i = L(link);
  const auto out = core_.Outbound(link);
  Check(out.size() >= peeked_[i], "Outbound shrank without Written");
  const auto fresh = out.subspan(peeked_[i]);
  peeked_[i] = out.size();
  step_bytes_[i] += fresh.size();
  Check(step_bytes_[i] < kMaxStepBytes, "one step wrote over 4 MB");
  std::size_t at = 0;
  std::size_t submit_bytes = 0;
  while (at < fresh.size()) {
    Check(fresh.size() - at >= 16, "a partial PDU written");
    const uint32_t len = ReadBE32(fresh.data() + at);
    Check(len >= 16 && len <= fresh.size() - at,
          "a bad command_length written");
    const auto pdu = fresh.subspan(at, len);
    at += len;
    const uint32_t id = ReadBE32(pdu.data() + 4);
    const uint32_t seq = ReadBE32(pdu.data() + 12);
    if (g_trace)
      std::fprintf(stderr, "  wire %s %s seq %u\n", LinkName(link),
                   CommandName(id), seq);
    if (IsResponse(id)) {
      // Only what the SMSC asked in this session, once per request.
      auto it = smsc_req_[i].find(seq);
      Check(it != smsc_req_[i].end(), "an answer to no SMSC request");
      Check(it->second.Answer(id), "an SMSC request answered twice or wrongly");
      continue;
    }
    // After our unbind only answers may follow.
    Check(!unbind_sent_[i] || rebound_[i], "a request after our unbind");
    if (id == UNBIND) unbind_sent_[i] = true;
    if (pending_[i].size() >= kMaxPending)
      pending_[i].erase(pending_[i].begin());
    pending_[i].emplace_back(seq, id);
    if (id == SUBMIT_SM || id == SUBMIT_MULTI) {
      Check(link == TLinkId::Tcx, "a submit on the receiver link");
      submit_bytes += len;
      // Nothing is launched once the socket and the step's own writes hold
      // the bound: at most one submit past it.
      Check(submit_bytes <= static_cast<std::size_t>(
                                std::max(sending_.MaxPendingBytes, 1)) +
                                kMaxSubmitBytes,
            "submits written past the outbound bound");
      auto [it, fresh_seq] = submits_.try_emplace(seq);
      Check(fresh_seq, "a submit's number written twice");
      it->second.command = id;
      it->second.key = KeyOf(pdu);
      ++in_flight_;
      ++new_submits_;
      if (it->second.key.request != 0) {
        auto p = parts_.find(it->second.key.Packed());
        Check(p != parts_.end(), "a submit of no queued part");
        ++p->second.writes;
      }
    } else if (id == DATA_SM) {
      ++logo_open_[seq];
    } else if (id == QUERY_SM) {
      Check(queries_.try_emplace(seq, false).second,
            "a query's number written twice");
    }
  }
}

void THarness::SettleSubmit(const TAction& a) {
  const bool answered = a.outcome == TOutcome::Accepted ||
                        a.outcome == TOutcome::Refused ||
                        a.outcome == TOutcome::Nacked;
  Check(answered ? (a.pdu >= 0 && a.pdu == last_pdu_) : a.pdu == -1,
        "an outcome's pdu is not its answer");
  if (answered && g_strict)
    Check(core_.Received(a.pdu).view.command_id != UNBIND_RESP,
          "an unbind_resp taken for a request's answer");
  if (a.kind == TActionKind::Query) {
    Check(a.command_id == QUERY_SM, "a Query action for another command");
    auto it = queries_.find(a.sequence_number);
    Check(it != queries_.end(), "an outcome for a query never written");
    Check(!it->second, "a second outcome for one query");
    it->second = true;
    return;
  }
  if (a.command_id == DATA_SM) {
    auto it = logo_open_.find(a.sequence_number);
    Check(it != logo_open_.end() && it->second > 0,
          "an outcome for a data_sm not on the wire");
    if (--it->second == 0) logo_open_.erase(it);
    return;
  }
  auto it = submits_.find(a.sequence_number);
  Check(it != submits_.end(), "an outcome for a submit never written");
  Check(!it->second.settled, "a second outcome for one submit");
  Check(it->second.command == a.command_id, "an outcome for another command");
  it->second.settled = true;
  --in_flight_;
}

void THarness::SeeQueued(const TQueuedResult& r) {
  Check(r.request != 0 && r.request <= next_request_,
        "a result for no queued request");
  Check(r.destination.size() == 3 && r.part >= 0 && r.part <= 255,
        "a result naming no part");
  const TKey key{static_cast<uint32_t>(r.request),
                 static_cast<uint8_t>(r.destination[2] - '0'),
                 static_cast<uint8_t>(r.part)};
  auto p = parts_.find(key.Packed());
  Check(p != parts_.end(), "a result for no queued part");
  TPartTally& t = p->second;
  if (r.outcome == TQueuedOutcome::Cancelled) {
    Check(r.sequence_number == 0 || r.attempt > 0, "a cancelled part's number");
    if (r.attempt > 0) ++t.cancelled1;
  } else {
    // The result of one attempt is that attempt's outcome: nothing else
    // tells it.
    Check(r.attempt >= 1, "an attempt's result with attempt 0");
    DecodeWrites(TLinkId::Rcx);
    DecodeWrites(TLinkId::Tcx);
    auto s = submits_.find(r.sequence_number);
    Check(s != submits_.end() && s->second.key.Packed() == key.Packed(),
          "a part's result under another part's number");
    Check(!s->second.settled, "a second outcome for one submit");
    Check(!s->second.queued_result, "two results for one attempt");
    s->second.settled = true;
    s->second.queued_result = true;
    --in_flight_;
    ++t.results;
    if (r.attempt == 1) ++t.first;
    const bool answered = r.outcome != TQueuedOutcome::TimedOut &&
                          r.outcome != TQueuedOutcome::LinkLost;
    if (answered) {
      Check(last_.kind == TActionKind::Pdu && !last_.settles &&
                last_.sequence_number == r.sequence_number &&
                last_.status == r.command_status,
            "a part's answer not right after its PDU");
      if (g_strict)
        Check(core_.Received(last_pdu_).view.command_id != UNBIND_RESP,
              "an unbind_resp taken for a request's answer");
    }
    if (r.outcome == TQueuedOutcome::Throttled) {
      Check(TSendQueue::IsThrottling(r.command_status),
            "Throttled without a throttling answer");
      ++t.throttled;
    }
  }
  if (!r.Final()) return;
  ++t.finals;
  Check(t.finals <= t.parts, "two final results for one part");
  TRequestTally& q = requests_[key.request];
  ++q.finals;
  Check(!q.done, "a result after the request's summary");
}

void THarness::Collect(const TAction& a) {
  Check(a.kind <= TActionKind::Read, "an action of no kind");
  Check(a.link == TLinkId::Rcx || a.link == TLinkId::Tcx, "an action's link");
  const int i = L(a.link);
  if (a.text >= 0) {
    Check(a.text == texts_++, "a text index out of order");
    (void)core_.Text(a.text).size();
  } else {
    Check(a.text == -1, "a negative text index");
  }
  if (g_trace)
    std::fprintf(stderr, "  action %d %s%s%s\n", static_cast<int>(a.kind),
                 LinkName(a.link), a.text >= 0 ? " " : "",
                 a.text >= 0 ? core_.Text(a.text).c_str() : "");
  switch (a.kind) {
    case TActionKind::Open:
      Check(a.generation > open_gen_[i], "an Open of an old generation");
      open_gen_[i] = a.generation;
      break;
    case TActionKind::State:
      if (g_trace)
        std::fprintf(stderr, "  %s %s -> %s\n", LinkName(a.link),
                     LinkStateName(state_[i]), LinkStateName(a.state));
      Check(a.state != state_[i], "a State action without a change");
      Check(Legal(state_[i], a.state), "an illegal state change");
      if (state_[i] == TLinkState::Unbinding && a.state == TLinkState::Bound)
        rebound_[i] = true;
      state_[i] = a.state;
      break;
    case TActionKind::Log:
      Check(a.text >= 0, "a Log without text");
      break;
    case TActionKind::Read:
      // Traced before it is handled; our unbind's answer has no Pdu after.
      Check(a.pdu >= pdus_, "a traced pdu index out of order");
      pdus_ = a.pdu;
      break;
    case TActionKind::Pdu: {
      Check(a.pdu == pdus_++, "a pdu index out of order");
      const TReceivedPdu& p = core_.Received(a.pdu);
      Check(p.bytes.size() >= 16 && ReadBE32(p.bytes.data()) == p.bytes.size(),
            "a PDU copy of the wrong length");
      Check(p.view.sequence_number == a.sequence_number,
            "a Pdu action's number is not its PDU's");
      last_pdu_ = a.pdu;
      if (p.ack != 0) acks_.push_back(p.ack);
      // An answer tells its submit's outcome on its own action.
      if (a.settles) {
        DecodeWrites(TLinkId::Rcx);
        DecodeWrites(TLinkId::Tcx);
        SettleSubmit(a);
      }
      break;
    }
    case TActionKind::Submit:
    case TActionKind::Query:
      DecodeWrites(TLinkId::Rcx);
      DecodeWrites(TLinkId::Tcx);
      SettleSubmit(a);
      break;
    case TActionKind::Queued:
      Check(a.index == queued_++, "a queued index out of order");
      SeeQueued(core_.QueuedResult(a.index));
      break;
    case TActionKind::MessageDone: {
      Check(a.index == messages_++, "a message index out of order");
      const TMessageResult& m = core_.MessageResult(a.index);
      auto it = requests_.find(static_cast<uint32_t>(m.request));
      Check(it != requests_.end() && it->second.summary,
            "a summary for no request that asked for one");
      Check(!it->second.done, "two summaries for one request");
      Check(it->second.finals == it->second.parts &&
                m.parts.size() == static_cast<std::size_t>(it->second.parts),
            "a summary before every part's final result");
      for (const TQueuedResult& r : m.parts)
        Check(r.Final(), "a summary with a part not final");
      it->second.done = true;
      break;
    }
    case TActionKind::StartTimer:
      Check(a.number > 0, "a timer started with no interval");
      break;
    default:
      break;
  }
}

void THarness::SocketGone(TLinkId link) {
  const int i = L(link);
  if (sock_[i] == TSock::Connecting) sock_[i] = TSock::Dropped;
  if (sock_[i] != TSock::Open) return;
  sock_[i] = TSock::Idle;
  // A logo part on a lost link goes again after the bind, as a new write.
  if (link == TLinkId::Tcx) logo_open_.clear();
}

void THarness::Perform(const TAction& a) {
  const int i = L(a.link);
  switch (a.kind) {
    case TActionKind::Write: {
      const auto out = core_.Outbound(a.link);
      if (out.empty()) break;
      Check(sock_[i] == TSock::Open, "a write on a link that is not open");
      Check(peeked_[i] == out.size(), "bytes written that were not seen");
      core_.Written(a.link, out.size());
      peeked_[i] = 0;
      break;
    }
    case TActionKind::Open:
      if (!core_.Current(a)) break;
      Check(!disconnected_, "a link opened after Disconnect");
      Check(
          core_.State(a.link) == TLinkState::Connecting && !core_.Open(a.link),
          "a current Open on a link not connecting");
      sock_[i] = TSock::Connecting;
      break;
    case TActionKind::Close:
      Check(!core_.Open(a.link), "a Close of a link the core keeps open");
      SocketGone(a.link);
      break;
    case TActionKind::StartTimer:
      timers_[static_cast<int>(a.timer)] = a.number;
      break;
    case TActionKind::StopTimer:
      timers_[static_cast<int>(a.timer)] = 0;
      break;
    case TActionKind::State:
      if ((react_ & kReactClear) && a.state == TLinkState::Closed && Nest()) {
        core_.ClearQueue(now_);
        Step();
      }
      if ((react_ & kReactSend) && a.link == TLinkId::Tcx &&
          a.state == TLinkState::Bound && Nest()) {
        core_.SubmitNow(SubmitPdu({}, false), now_);
        Step();
      }
      break;
    case TActionKind::Line:
      if ((react_ & kReactConnect) && a.report == TReport::LinkLost && Nest()) {
        DoConnect(transceiver_);
      }
      break;
    case TActionKind::Pdu: {
      const TReceivedPdu& p = core_.Received(a.pdu);
      if ((react_ & kReactAck) && p.ack != 0 && Nest()) {
        core_.Acknowledge(p.ack, 0, now_);
        Step();
      }
      if ((react_ & kReactDisconnect) &&
          (a.report == TReport::Message || a.report == TReport::Receipt) &&
          Nest())
        DoDisconnect(nullptr);
      break;
    }
    case TActionKind::Submit:
      if ((react_ & kReactQueue) && Nest()) DoQueue(1, 0);
      break;
    default:
      break;
  }
}

void THarness::DrainAll() {
  std::size_t guard = 0;
  while (!fifo_.empty()) {
    Check(++guard < 1000000, "actions without end");
    const TAction a = fifo_.front();
    fifo_.pop_front();
    Perform(a);
  }
  TAction extra;
  Check(!core_.Poll(extra), "an action left after the drain");
  core_.Recycle();
  texts_ = pdus_ = queued_ = messages_ = 0;
  last_pdu_ = -1;
  last_ = TAction{};
  AfterDrain();
}

void THarness::AfterDrain() {
  for (TLinkId l : {TLinkId::Rcx, TLinkId::Tcx}) {
    const int i = L(l);
    Check(core_.Outbound(l).empty() && peeked_[i] == 0,
          "bytes left in Outbound after the drain");
    // Connecting means an attempt is under way, and only then.
    Check((sock_[i] == TSock::Connecting) ==
              (core_.State(l) == TLinkState::Connecting),
          "Connecting without an attempt under way (or the reverse)");
    Check((sock_[i] == TSock::Open) == core_.Open(l),
          "Open() differs from the socket");
  }
  for (int t = 0; t < kTimerCount; ++t)
    Check((timers_[t] != 0) == core_.TimerRunning(static_cast<TTimerId>(t)),
          "timer actions disagree with TimerRunning()");
  if (disconnected_) {
    for (TLinkId l : {TLinkId::Rcx, TLinkId::Tcx})
      Check(core_.State(l) == TLinkState::Closed && !core_.Open(l) &&
                core_.Outstanding(l) == 0,
            "a link not closed and settled after Disconnect");
    for (TTimerId t : {TTimerId::RcxKeepAlive, TTimerId::TcxKeepAlive,
                       TTimerId::Supervision})
      Check(!core_.TimerRunning(t), "a probe timer after Disconnect");
    if (g_strict)
      for (TTimerId t : {TTimerId::RcxRetry, TTimerId::TcxRetry})
        Check(!core_.TimerRunning(t), "a retry timer after Disconnect");
  }
}

// --- operations
// ----------------------------------------------------------------

void THarness::DoConnect(bool transceiver) {
  transceiver_ = transceiver;
  disconnected_ = false;
  core_.Connect({"uid", "pw", ""}, transceiver, now_);
  Step();
}

void THarness::Feed(TLinkId link, std::span<const uint8_t> bytes) {
  const int i = L(link);
  if (sock_[i] != TSock::Open) return;
  mirror_[i].Append(bytes);
  std::span<const uint8_t> pdu;
  while (mirror_[i].Next(pdu)) {
    const uint32_t id = ReadBE32(pdu.data() + 4);
    if (g_trace)
      std::fprintf(stderr, "  smsc %s %s seq %u\n", LinkName(link),
                   CommandName(id), ReadBE32(pdu.data() + 12));
    if (!IsResponse(id)) smsc_req_[i][ReadBE32(pdu.data() + 12)].Ask(id);
  }
  core_.Received(link, bytes, now_);
  Step();
}

void THarness::DoAnswer(TLinkId link, uint8_t pick, uint8_t type,
                        uint8_t status_pick) {
  const int i = L(link);
  if (sock_[i] != TSock::Open || pending_[i].empty()) return;
  const std::size_t at = pending_[i].size() - 1 - pick % pending_[i].size();
  const auto [seq, request] = pending_[i][at];
  pending_[i].erase(pending_[i].begin() + static_cast<std::ptrdiff_t>(at));
  static constexpr uint32_t kStatus[] = {
      ESME_ROK,      ESME_ROK,       ESME_ROK,    ESME_RTHROTTLED,
      ESME_RMSGQFUL, ESME_RINVPASWD, ESME_RSYSERR};
  const uint32_t status =
      (status_pick & 0x80) ? status_pick & 0x7F : kStatus[status_pick % 7];
  uint32_t id = ResponseOf(request);
  uint32_t number = seq;
  switch (type % 8) {
    case 4:
      id = GENERIC_NACK;
      break;
    case 5:
      id = request == SUBMIT_SM ? QUERY_SM_RESP : SUBMIT_SM_RESP;
      break;
    case 6:
      number = seq + 1;
      break;
    case 7:  // some SMSCs answer a bind under another number
      id = (link == TLinkId::Rcx ? BIND_RECEIVER
            : transceiver_       ? BIND_TRANSCEIVER
                                 : BIND_TRANSMITTER) |
           RESPONSE_BIT;
      break;
    default:
      break;
  }
  TBuild b(id, status, number);
  const bool body = status == 0 || (type & 8);
  const std::string mid = "M" + std::to_string(seq);
  switch (id) {
    case BIND_RECEIVER_RESP:
    case BIND_TRANSMITTER_RESP:
    case BIND_TRANSCEIVER_RESP:
      if (body) b.Str("SMSC");
      break;
    case SUBMIT_SM_RESP:
    case DATA_SM_RESP:
      if (body) b.Str(mid);
      break;
    case SUBMIT_MULTI_RESP:
      if (body) {
        b.Str(mid);
        if (type & 16)
          b.Octets({1, 1, 1}).Str("202").Octets({0, 0, 0, ESME_RINVDSTADR});
        else
          b.Octets({0});
      }
      break;
    case QUERY_SM_RESP:
      if (body) b.Str(mid).Str("").Octets({2, 0});
      break;
    default:
      break;
  }
  // Only a PDU that starts a frame is read as sent.
  const bool clean = mirror_[i].Pending() == 0 && !mirror_[i].Broken();
  const bool is_submit = request == SUBMIT_SM || request == SUBMIT_MULTI;
  const bool tracked = clean && ((is_submit && !submits_[seq].settled) ||
                                 (request == QUERY_SM && !queries_[seq]));
  if (g_trace)
    std::fprintf(stderr, "  answer %s %s seq %u with %s status %u seq %u\n",
                 LinkName(link), CommandName(request), seq, CommandName(id),
                 status, number);
  Feed(link, b.Done());
  // An answer under the request's number settles it, whatever its type;
  // a bind answer under another number is the bind's.
  const bool bind_type = (id & ~RESPONSE_BIT) == BIND_RECEIVER ||
                         (id & ~RESPONSE_BIT) == BIND_TRANSMITTER ||
                         (id & ~RESPONSE_BIT) == BIND_TRANSCEIVER;
  // Known fault 4: a request numbered as the unbind may be taken for it.
  if (tracked && number == seq && !bind_type && (g_strict || seq != kUnbindSeq))
    Check(is_submit ? submits_[seq].settled : queries_[seq],
          "an answered request without an outcome");
}

void THarness::DoSmscRequest(TLinkId link, uint8_t kind, uint8_t seq,
                             uint8_t flags) {
  const uint32_t status = (flags & 0x80) ? ESME_RSYSERR : 0;
  const uint32_t number = 1000 + seq % 16;
  std::vector<uint8_t> pdu;
  switch (kind % 9) {
    case 0:
    case 1: {
      const bool receipt = kind % 9 == 1;
      const std::string text =
          receipt ? "id:M5 sub:001 dlvrd:001 stat:DELIVRD err:000 text:x"
                  : "hello";
      TBuild b(DELIVER_SM, status, number);
      b.Str("").Octets({1, 1}).Str("300").Octets({1, 1}).Str("100");
      b.Octets({static_cast<uint8_t>(receipt ? 4 : 0), 0, 0})
          .Str("")
          .Str("")
          .Octets({0, 0, 0, 0, static_cast<uint8_t>(text.size())});
      b.Octets(std::span(reinterpret_cast<const uint8_t*>(text.data()),
                         text.size()));
      pdu = b.Done();
      break;
    }
    case 2: {
      TBuild b(DATA_SM, status, number);
      b.Str("").Octets({1, 1}).Str("300").Octets({1, 1}).Str("100");
      b.Octets({0, 0, 0}).Octets({0x04, 0x24, 0, 2, 'h', 'i'});
      pdu = b.Done();
      break;
    }
    case 3:
      pdu = TBuild(ENQUIRE_LINK, status, number).Done();
      break;
    case 4:
      pdu = TBuild(UNBIND, status, number).Done();
      break;
    case 5:
      pdu = TBuild(ALERT_NOTIFICATION, status, number)
                .Octets({1, 1})
                .Str("300")
                .Octets({1, 1})
                .Str("100")
                .Done();
      break;
    case 6:
      pdu = TBuild(QUERY_SM, status, number)
                .Str("M1")
                .Octets({1, 1})
                .Str("1")
                .Done();
      break;
    case 7:
      pdu = TBuild(OUTBIND, status, number).Str("S").Str("pw").Done();
      break;
    default:
      pdu = TBuild(REPLACE_SM, status, number).Str("M1").Done();
      break;
  }
  Feed(link, pdu);
}

void THarness::DoTick(uint8_t t, uint8_t adv) {
  const int timer = t % kTimerCount;
  if (timers_[timer] == 0) return;  // a driver ticks running timers only
  if (adv & 1) now_ += timers_[timer];
  core_.Tick(static_cast<TTimerId>(timer), now_);
  Step();
}

void THarness::DoSubmitNow(uint8_t k) {
  core_.SubmitNow(SubmitPdu({}, k & 1), now_);
  Step();
}

void THarness::DoQueue(uint8_t n, uint8_t flags) {
  const int count = 1 + n % 3;
  const uint32_t request = next_request_ + 1;
  std::vector<TQueuedPart> parts;
  for (int p = 0; p < count; ++p) {
    // Two destinations: a request may name one twice.
    const uint8_t dest = (flags >> (p + 1)) & 1;
    TQueuedPart& part = parts.emplace_back();
    part.request = request;
    part.destination = DestName(dest);
    part.part = 1 + p;
    part.parts = count;
    part.pdu = SubmitPdu({request, dest, static_cast<uint8_t>(1 + p)}, false);
  }
  const std::vector<TQueuedPart> copy = parts;
  const bool summary = flags & 1;
  // Known before the call: its results may come inside it.
  next_request_ = request;
  TRequestTally& q = requests_[request];
  q.summary = summary;
  for (const TQueuedPart& p : copy) {
    const TKey key{request, static_cast<uint8_t>(p.destination[2] - '0'),
                   static_cast<uint8_t>(p.part)};
    ++parts_[key.Packed()].parts;
  }
  if (!core_.Queue(std::move(parts), summary, now_)) {
    for (const TQueuedPart& p : copy) {
      const TKey key{request, static_cast<uint8_t>(p.destination[2] - '0'),
                     static_cast<uint8_t>(p.part)};
      auto it = parts_.find(key.Packed());
      if (--it->second.parts == 0) parts_.erase(it);
    }
    requests_.erase(request);
  } else {
    q.parts = count;
  }
  Step();
}

void THarness::DoQueueLogo(uint8_t n) {
  std::vector<std::vector<uint8_t>> parts;
  for (int p = 0; p < 1 + n % 3; ++p) {
    const uint32_t seq = kLogoSeqBase + ++next_logo_;
    TBuild b(DATA_SM, 0, seq);
    b.Str("").Octets({1, 1}).Str("100").Octets({1, 1}).Str("200");
    b.Octets({0x40, 0, 0x15}).Octets({0x04, 0x24, 0, 4, 1, 2, 3, 4});
    parts.push_back(b.Done());
  }
  core_.QueueLogo(parts, now_);
  Step();
}

void THarness::DoSettings(uint8_t which, uint8_t v) {
  switch (which % 8) {
    case 0:
      sending_.Window = v % 5;
      break;
    case 1: {
      static constexpr double kRate[] = {0, 0.5, 1, 5, 20, 100};
      sending_.MaxPerSecond = kRate[v % 6];
      break;
    }
    case 2:
      sending_.ThrottleRetries = v % 4;
      break;
    case 3: {
      static constexpr int kDelay[] = {0, 10, 1000};
      sending_.ThrottleDelayMs = kDelay[v % 3];
      break;
    }
    case 4:
      sending_.QueueLimit = 2 + v % 8;
      break;
    case 5: {
      static constexpr int kBound[] = {1 << 20, 200, 1};
      sending_.MaxPendingBytes = kBound[v % 3];
      break;
    }
    case 6: {
      // The socket could not hand everything on, or drained.
      static constexpr std::size_t kBacklog[] = {0, 150, 10000};
      core_.Backlog(TLinkId::Tcx, kBacklog[v % 3], now_);
      Step();
      break;
    }
    default:
      core_.Ack().TimeoutMs = v % 2 ? 300 : 10000;
      break;
  }
}

void THarness::DoDisconnect(TScript* in) {
  core_.Disconnect(now_);
  Step();
  // What the wait for unbind_resp reads, a few times at most.
  const int reads = in ? in->Byte() % 5 : 0;
  waiting_ = true;
  for (int r = 0; r < reads && core_.AwaitingUnbind(); ++r) {
    DrainAll();
    const uint8_t op = in->Byte();
    const TLinkId link = LinkOf(op >> 3);
    switch ((op & 7) % 6) {
      case 0:
        Feed(link,
             TBuild(UNBIND_RESP, (op & 0x40) ? ESME_RINVBNDSTS : 0, kUnbindSeq)
                 .Done());
        break;
      case 1: {
        const uint8_t pick = in->Byte();
        const uint8_t type = in->Byte();
        DoAnswer(link, pick, type, in->Byte());
        break;
      }
      case 2: {
        const uint8_t kind = in->Byte();
        DoSmscRequest(link, kind, in->Byte(), 0);
        break;
      }
      case 3:
        if (sock_[L(link)] == TSock::Open) {
          SocketGone(link);
          core_.Closed(link, now_);
          Step();
        }
        break;
      case 4:
        if (sock_[L(link)] == TSock::Open) {
          core_.Failed(link, "", now_);
          Step();
          DrainAll();
          SocketGone(link);
          core_.Closed(link, now_);
          Step();
        }
        break;
      default:
        now_ += 10;
        break;
    }
  }
  waiting_ = false;
  core_.FinishDisconnect(now_);
  Step();
  disconnected_ = true;
}

void THarness::Finish() {
  react_ = 0;
  DrainAll();
  core_.Disconnect(now_);
  Step();
  DrainAll();
  core_.FinishDisconnect(now_);
  Step();
  disconnected_ = true;
  DrainAll();
  core_.ClearQueue(now_);
  Step();
  DrainAll();
  // Every request on the wire has its one final outcome.
  for (const auto& [seq, s] : submits_)
    Check(s.settled, "a submit without an outcome at the end");
  for (const auto& [seq, settled] : queries_)
    Check(settled, "a query without an outcome at the end");
  Check(in_flight_ == 0 && core_.InFlightCount() == 0,
        "submits in flight at the end");
  // Every queued part has its one final result; every attempt one result;
  // every Throttled one was sent again or cancelled waiting.
  for (const auto& [key, t] : parts_) {
    Check(t.finals == t.parts, "a queued part without its final result");
    Check(t.results == t.writes, "an attempt without its result");
    Check(t.throttled == t.writes - t.first + t.cancelled1,
          "a throttled part neither sent again nor cancelled");
  }
  for (const auto& [request, q] : requests_)
    Check(!q.summary || q.done, "a request without its summary");
}

void THarness::Run(TScript& in) {
  const uint8_t h0 = in.Byte();
  react_ = in.Byte();
  const uint8_t h2 = in.Byte();
  if (h0 & 1) session_.RequestTimeoutMs = 200;
  if (h0 & 2) session_.EnquireLinkTimeoutMs = 200;
  if (h0 & 4) session_.UnbindTimeoutMs = 50;
  if (h0 & 8) {
    session_.RetryDelayMs = 100;
    session_.RetryMaxMs = 400;
  }
  static constexpr uint32_t kCounter[] = {0, 460, 0xFFFFFFF0u, 0x7FFFFFF0u};
  core_.SetSequenceCounter(kCounter[(h0 >> 4) & 3]);
  core_.SetTrace((h2 & 1) != 0);
  core_.Ack().Manual = h0 & 0x40;
  if (h0 & 0x80) core_.Ack().TimeoutMs = 300;

  for (int op = 0; op < kMaxOps && !in.Done(); ++op) {
    const uint8_t code = in.Byte();
    if (g_trace)
      std::fprintf(stderr, "op %u (t=%lld)\n", code % 20,
                   static_cast<long long>(now_));
    switch (code % 20) {
      case 0:
        DoConnect(in.Byte() & 1);
        break;
      case 1:
        DoDisconnect(&in);
        break;
      case 2: {
        const TLinkId link = LinkOf(in.Byte());
        const int i = L(link);
        if (sock_[i] != TSock::Connecting) break;
        sock_[i] = TSock::Open;
        mirror_[i].Reset();
        unbind_sent_[i] = rebound_[i] = false;
        smsc_req_[i].clear();
        pending_[i].clear();
        core_.Connected(link, now_);
        Step();
        break;
      }
      case 3: {
        const uint8_t b = in.Byte();
        const TLinkId link = LinkOf(b);
        const int i = L(link);
        if (sock_[i] == TSock::Connecting) {
          sock_[i] = TSock::Idle;
          core_.Failed(link, (b & 2) ? "handshake" : "", now_);
          Step();
        } else if (sock_[i] == TSock::Open) {
          // A failed send or receive: the close follows.
          core_.Failed(link, "", now_);
          Step();
          DrainAll();
          if (sock_[i] == TSock::Open) {
            SocketGone(link);
            core_.Closed(link, now_);
            Step();
          }
        }
        break;
      }
      case 4: {
        const TLinkId link = LinkOf(in.Byte());
        if (sock_[L(link)] != TSock::Open) break;
        SocketGone(link);
        core_.Closed(link, now_);
        Step();
        break;
      }
      case 5: {
        const TLinkId link = LinkOf(in.Byte());
        const auto bytes = in.Take(in.Byte() % 64 + 1);
        Feed(link, bytes);
        break;
      }
      case 6: {
        const TLinkId link = LinkOf(in.Byte());
        const uint8_t pick = in.Byte();
        const uint8_t type = in.Byte();
        DoAnswer(link, pick, type, in.Byte());
        break;
      }
      case 7: {
        const TLinkId link = LinkOf(in.Byte());
        const uint8_t kind = in.Byte();
        const uint8_t seq = in.Byte();
        DoSmscRequest(link, kind, seq, in.Byte());
        break;
      }
      case 8: {
        const uint8_t t = in.Byte();
        DoTick(t, in.Byte());
        break;
      }
      case 9:
        DoSubmitNow(in.Byte());
        break;
      case 10: {
        const uint8_t n = in.Byte();
        DoQueue(n, in.Byte());
        break;
      }
      case 11:
        core_.ClearQueue(now_);
        Step();
        break;
      case 12:
        DoQueueLogo(in.Byte());
        break;
      case 13: {
        const TLinkId link = LinkOf(in.Byte());
        std::vector<uint8_t> q =
            TBuild(QUERY_SM, 0, 0).Str("M1").Octets({1, 1}).Str("100").Done();
        core_.Request(link, q, now_);
        Step();
        break;
      }
      case 14: {
        const uint8_t pick = in.Byte();
        const uint8_t status = in.Byte();
        const uint64_t ack =
            acks_.empty() || pick == 0xFF ? 999999 : acks_[pick % acks_.size()];
        core_.Acknowledge(ack, status, now_);
        Step();
        break;
      }
      case 15:
        core_.Ack().Manual = in.Byte() & 1;
        break;
      case 16: {
        const uint8_t which = in.Byte();
        DoSettings(which, in.Byte());
        break;
      }
      case 17: {
        const TLinkId link = LinkOf(in.Byte());
        core_.Interval(link) = in.Byte() % 4;
        break;
      }
      case 18: {
        static constexpr int64_t kStep[] = {
            1, 49, 50, 899, 900, 1000, 1001, 2000, 5000, 10000, 30000, 60001};
        now_ += kStep[in.Byte() % 12];
        break;
      }
      default: {
        // A late connect of an attempt the core dropped: it must close it.
        const TLinkId link = LinkOf(in.Byte());
        if (sock_[L(link)] != TSock::Dropped) break;
        sock_[L(link)] = TSock::Idle;
        const TLinkState before = core_.State(link);
        const std::size_t from = fifo_.size();
        core_.Connected(link, now_);
        Step();
        const bool closed = std::any_of(
            fifo_.begin() + static_cast<std::ptrdiff_t>(from), fifo_.end(),
            [](const TAction& a) { return a.kind == TActionKind::Close; });
        Check(closed && core_.State(link) == before && !core_.Open(link),
              "a late connect of a dropped attempt was not closed");
        break;
      }
    }
    DrainAll();
  }
  Finish();
}

}  // namespace

// Each core allocates its 10 MB logo ring. Under ASan every allocation and
// free of it poisons 1.25 MB of shadow several times over, which alone
// holds the target to a few hundred inputs a second; so the one block of
// exactly that size is kept between inputs. It is still a malloc block:
// overruns are caught, only a use after free of it is not.
namespace {
constexpr std::size_t kRingBytes =
    sizeof(std::array<uint8_t, TOutQueue::SlotSize>) * TOutQueue::Slots;
void* g_ring = nullptr;
bool g_ring_used = false;
}  // namespace

void* operator new[](std::size_t n) {
  if (n == kRingBytes && !g_ring_used) {
    if (g_ring == nullptr) g_ring = std::malloc(n);
    if (g_ring != nullptr) {
      g_ring_used = true;
      return g_ring;
    }
  }
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n != 0 ? n : 1);
}
void operator delete[](void* p) noexcept {
  if (p != nullptr && p == g_ring) {
    g_ring_used = false;
    return;
  }
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept { operator delete[](p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  operator delete[](p);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_trace = std::getenv("FUZZ_CORE_TRACE") != nullptr;
  g_strict = std::getenv("FUZZ_CORE_STRICT") != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  TScript in(data, size);
  THarness h;
  h.Run(in);
  return 0;
}
