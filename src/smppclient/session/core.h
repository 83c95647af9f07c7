// The SMPP session without I/O: everything that decides, for both links.
//
// Inputs are calls (the host's commands, what a socket did, bytes read, a
// timer that fell due), each with the time. Each input is one step: it runs
// to its end, touching nothing outside the core, and leaves an ordered list
// of actions (open or close this link, write what the link holds, arm or
// stop this timer, tell the host this). The driver takes them with Poll and
// performs them in order. Nothing here calls a host, a socket or a clock, so
// a step can never be re-entered half done, and every behaviour is testable
// in memory on the core's own clock.
//
//   core.Received(TLinkId::Tcx, bytes, now);
//   while (const TAction* a = core.Poll()) Perform(*a);
//   core.Recycle();  // once no action is left anywhere
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "smppclient/outqueue.h"
#include "smppclient/pdu/decode.h"
#include "smppclient/pdu/encode.h"
#include "smppclient/pdu/framer.h"
#include "smppclient/sender.h"
#include "smppclient/session.h"

namespace smpp {

enum class TTimerId : uint8_t {
  RcxKeepAlive,
  TcxKeepAlive,
  RcxRetry,
  TcxRetry,
  Queue,        // the logo ring's 50 ms pacing
  Supervision,  // deadlines, once a second
  Send,         // the windowed sender's next part
};
inline constexpr int kTimerCount = 7;

// What a report line says; the driver's formatter turns it into text.
enum class TReport : uint8_t {
  None,           // a PDU with no line of its own
  Connected,      // "Rcx Connected."
  TryConnect,     // "Rcx try Connect in N sec" (number: seconds)
  TlsFailed,      // "Rcx TLS failed : <text>"
  LinkLost,       // "Rcx link lost : <text>"
  Timeout,        // "-TIMEOUT <COMMAND> <seq>"
  BindOk,         // "bind Rcx OK"
  BindFailed,     // "bind Rcx failed : <status>"
  GenericNack,    // "-GENERIC_NACK <seq> : <status>"
  Unexpected,     // "-UNEXPECTED <COMMAND> <seq>"
  SubmitError,    // "-<REQUEST> ERROR <seq> : <status>"
  QueryError,     // "-QUERY_SM ERROR <seq> : <status>"
  QueryAnswer,    // "+QUERY_RES <id>:<state>:<err>\n"
  SubmitOk,       // "+SUBMIT OK ID : <id>"
  SubmitMultiOk,  // "+SUBMIT_MULTI OK ID : <id>[ UNSUCCESS : ...]"
  Message,        // a deliver_sm or data_sm carrying a message
  Receipt,        // a deliver_sm carrying a delivery receipt
};

enum class TActionKind : uint8_t {
  Open,         // start connecting `link` (generation: the new attempt)
  Close,        // close `link`'s socket (generation: the session it ends)
  Write,        // hand what Outbound(link) holds to the socket
  StartTimer,   // (re)start `timer`, repeating every `number` ms
  StopTimer,    // stop `timer`
  State,        // `link` is now `state`; `text` the reason it closed
  Line,         // a report on `link` with no PDU: `report`, ...
  Pdu,          // a PDU read on `link`: Received(pdu), with its `report`
  Submit,       // a submit's outcome: `outcome`, pdu when it was answered
  Query,        // a query_sm's outcome, likewise
  Queued,       // a queued part's result: QueuedResult(index)
  MessageDone,  // a queued request's summary: MessageResult(index)
  Log,          // a fact for the link log: `text`
  Read,         // with Trace on: a PDU as read on `link`, Received(pdu)
};

struct TAction {
  TActionKind kind = TActionKind::Log;
  TLinkId link = TLinkId::Rcx;
  TTimerId timer = TTimerId::Supervision;
  TLinkState state = TLinkState::Closed;
  TReport report = TReport::None;
  TOutcome outcome = TOutcome::Accepted;
  // On a Pdu: it settles the submit it answers, with `outcome` (the Submit
  // action such an answer would need is folded into it).
  bool settles = false;
  uint32_t generation = 0;
  uint32_t command_id = 0;  // the request's, for Timeout / Submit / Query
  uint32_t sequence_number = 0;
  uint32_t status = 0;
  int64_t number = 0;  // interval ms, retry seconds
  int32_t text = -1;   // Text(index), or -1
  int32_t pdu = -1;    // Received(index), or -1
  int32_t index = -1;  // Queued / MessageDone result
};

// A PDU as it was read: its own copy of the octets, and the view over them.
// Both stay put until Recycle, whatever the core reads meanwhile.
struct TReceivedPdu {
  std::vector<uint8_t> bytes;
  TPduView view;
  uint64_t ack = 0;  // a message waiting for Acknowledge; 0 when answered
};

// The account a bind carries.
struct TBindAccount {
  TBindAccount() = default;
  TBindAccount(std::string id, std::string pw, std::string type,
               uint8_t ton = 0, uint8_t npi = 0, std::string range = {})
      : system_id(std::move(id)),
        password(std::move(pw)),
        system_type(std::move(type)),
        addr_ton(ton),
        addr_npi(npi),
        address_range(std::move(range)) {}
  std::string system_id;
  std::string password;  // held in memory only
  std::string system_type;
  uint8_t addr_ton = 0;
  uint8_t addr_npi = 0;
  std::string address_range;
};

// How incoming deliver_sm and data_sm are answered.
struct TAckSettings {
  // false: answered at once (status 0). true: answered when the host calls
  // Acknowledge, or with TimeoutStatus once TimeoutMs has passed.
  bool Manual = false;
  int TimeoutMs = 10000;
  uint32_t TimeoutStatus = 0x00000064;  // ESME_RX_T_APPN: the SMSC retries
};

class TSessionCore {
 public:
  TSessionCore(TSessionSettings& session, TSendSettings& sending);
  TSessionCore(const TSessionCore&) = delete;
  TSessionCore& operator=(const TSessionCore&) = delete;

  // --- host commands --------------------------------------------------------
  // Opens the links (one with `transceiver`); each binds once connected.
  void Connect(const TBindAccount& account, bool transceiver, int64_t now);
  // First half of Disconnect: stops retries and probes, drops attempts under
  // way, and queues an unbind behind what each open link still has to send.
  void Disconnect(int64_t now);
  // True while an open link still waits for its unbind_resp.
  bool AwaitingUnbind() const;
  bool AwaitingUnbind(TLinkId link) const;
  // Second half: closes what is still open; nothing reconnects until Connect.
  void FinishDisconnect(int64_t now);
  bool Disconnecting() const { return disconnecting_; }
  // Changes which links the next Connect opens; the receiver link rests.
  void SetTransceiver(bool transceiver);
  bool Transceiver() const { return transceiver_; }

  // One request on `link`: numbered unless the PDU keeps its own number
  // (`fixed`), tracked until its answer or deadline, and written. `pdu` is
  // a whole PDU; its sequence number is written into it. Returns the number,
  // or 0 when the link is not open.
  uint32_t Request(TLinkId link, std::span<uint8_t> pdu, int64_t now,
                   bool fixed = false);
  // A submit_sm / submit_multi numbered now, that counts in the window and
  // waits out a throttling pause like every submit. `at_once` (the
  // fixed-text sends, which write at once and without a queue): only a
  // throttling pause holds it; otherwise it leaves when the window and the
  // rate let it. 0 when the transmitter link is not bound.
  uint32_t SubmitNow(std::span<const uint8_t> pdu, int64_t now,
                     bool at_once = false);
  // Queued parts (sequence numbers written as each leaves). False when the
  // queue has no room for all of them. `summary`: a MessageDone follows the
  // last part's final result.
  bool Queue(std::vector<TQueuedPart> parts, bool summary, int64_t now);
  // Takes out every waiting part, each reported Cancelled; with
  // `unstarted_only`, only the parts of requests that have sent nothing.
  std::size_t ClearQueue(int64_t now, bool unstarted_only = false);
  // A logo's data_sm parts, all or none, into the 50 ms paced ring.
  bool QueueLogo(std::span<const std::vector<uint8_t>> parts, int64_t now);
  // Answers a message held for manual acknowledgement; false when it is not
  // waiting (answered, timed out, or its link went down).
  bool Acknowledge(uint64_t ack, uint32_t status, int64_t now);
  uint32_t NextSequence() { return NextSequenceNumber(sequence_counter_); }
  uint32_t SequenceCounter() const { return sequence_counter_; }
  // For tests that start the numbering near its wrap.
  void SetSequenceCounter(uint32_t counter) { sequence_counter_ = counter; }

  // --- what the sockets and timers did --------------------------------------
  void Connected(TLinkId link, int64_t now);
  // A connect that failed (`tls` why, when it failed in TLS), or a failed
  // send or receive on an open link (a Closed follows).
  void Failed(TLinkId link, std::string_view tls, int64_t now);
  // `tls`: the TLS alert the peer sent before closing, if any.
  void Closed(TLinkId link, int64_t now, std::string_view tls = {});
  void Received(TLinkId link, std::span<const uint8_t> bytes, int64_t now);
  // The same without a copy: room for `n` bytes to read into, then
  // ReceivedInBuffer with how many came (0: none, and no step).
  std::span<uint8_t> ReceiveBuffer(TLinkId link, std::size_t n) {
    return Link(link).framer.Space(n);
  }
  void ReceivedInBuffer(TLinkId link, std::size_t count, int64_t now);
  void Tick(TTimerId timer, int64_t now);

  // --- output
  // ------------------------------------------------------------------
  // The next action as a copy, for callers that keep it.
  bool Poll(TAction& out);
  // The next action in place, or null. It stays put only until the core
  // takes another input (a handler's call may add actions and move it).
  const TAction* Poll() {
    return polled_ < actions_.size() ? &actions_[polled_++] : nullptr;
  }
  // Forgets every action, text and PDU copy. Only once the driver has
  // performed everything and nothing refers to them.
  void Recycle();
  bool Current(const TAction& a) const {
    return a.generation == Link(a.link).generation;
  }
  std::span<const uint8_t> Outbound(TLinkId link) const;
  void Written(TLinkId link, std::size_t n);
  // What the link's socket still holds, unsent: the driver tells it after a
  // write that left some, and as it drains.
  void Backlog(TLinkId link, std::size_t bytes, int64_t now);
  std::size_t BacklogOf(TLinkId link) const { return Link(link).backlog; }
  const std::string& Text(int32_t index) const { return texts_[index]; }
  const TReceivedPdu& Received(int32_t index) const { return *pdus_[index]; }
  const TQueuedResult& QueuedResult(int32_t index) const {
    return queued_[index];
  }
  TMessageResult& MessageResult(int32_t index) { return messages_[index]; }

  // --- state
  // ------------------------------------------------------------------
  TLinkState State(TLinkId link) const { return Link(link).state; }
  bool Open(TLinkId link) const { return Link(link).phase == TPhase::Up; }
  // The keep-alive threshold in ticks, and the ticks counted (the host's
  // rcxTimerInterval and rcxIdle).
  int32_t& Interval(TLinkId link) { return *Link(link).interval; }
  int32_t& Idle(TLinkId link) { return *Link(link).idle; }
  // The host's own fields become the link's threshold and count.
  void ShareKeepAlive(TLinkId link, int32_t* interval, int32_t* idle) {
    Link(link).interval = interval;
    Link(link).idle = idle;
  }
  bool TimerRunning(TTimerId t) const { return timers_[static_cast<int>(t)]; }
  std::size_t Outstanding(TLinkId link) const {
    return Link(link).requests.Size();
  }
  std::size_t QueuedCount() const { return queue_.Waiting(); }
  std::size_t InFlightCount() const {
    return queue_.InFlight() + fixed_in_flight_;
  }
  TAckSettings& Ack() { return ack_; }
  // Every PDU read is also told by a Read action, before it is handled.
  void SetTrace(bool on) { trace_ = on; }
  const TOutQueue& LogoRing() const { return *ring_; }

 private:
  enum class TPhase : uint8_t { Down, Connecting, Up };
  struct TLink {
    TLink(TLinkId i, TTimerId k, TTimerId r, uint32_t bind)
        : id(i), keep_alive(k), retry(r), bind_command(bind) {}
    TLinkId id;
    TTimerId keep_alive;
    TTimerId retry;
    uint32_t bind_command;
    TLinkState state = TLinkState::Closed;
    TPhase phase = TPhase::Down;
    uint32_t generation = 0;
    TRequestTable requests;
    TBackoff backoff;
    TPduFramer framer;
    // Written, not yet taken by the driver: [out_head, out_end).
    std::vector<uint8_t> out;
    std::size_t out_end = 0;
    std::size_t backlog = 0;  // taken by the socket, not yet sent
    std::size_t out_head = 0;
    bool write_due = false;  // bytes added since the last Write action
    std::string close_reason;
    std::string tls_reason;  // the peer's TLS alert, for the close it ends
    bool report_loss = true;
    bool unbound = false;  // our unbind was answered
    int32_t own_interval = 0;
    int32_t own_idle = 0;
    int32_t* interval = &own_interval;
    int32_t* idle = &own_idle;
    // Never heard from yet: whatever the clock's origin (a monotonic clock
    // may start near 0 on a machine just booted), a first tick finds the
    // link silent.
    int64_t last_read_ms = INT64_MIN / 2;
  };
  // A message waiting for the host's acknowledgement.
  struct TPendingAck {
    TLinkId link;
    uint32_t generation;
    uint32_t command_id;
    uint32_t sequence_number;
    int64_t deadline_ms;
  };

  TLink& Link(TLinkId id) { return id == TLinkId::Rcx ? rcx_ : tcx_; }
  const TLink& Link(TLinkId id) const {
    return id == TLinkId::Rcx ? rcx_ : tcx_;
  }
  bool CarriesInbound(const TLink& link) const {
    return link.id == TLinkId::Rcx || transceiver_;
  }

  TAction& Push(TActionKind kind, TLinkId link);
  int32_t AddText(std::string_view text);
  void SetState(TLink& link, TLinkState state, std::string_view reason = {});
  void Line(TLink& link, TReport report, int64_t number = 0,
            std::string_view text = {});
  void StartTimer(TTimerId timer, int ms);
  void StopTimer(TTimerId timer);
  void Log(std::string text);

  void OpenLink(TLink& link);
  void CloseLink(TLink& link, std::string why, int64_t now,
                 bool report_loss = true);
  void LinkDown(TLink& link, int64_t now);
  void ScheduleRetry(TLink& link);
  void Write(TLink& link, std::span<const uint8_t> bytes);
  // One Write action per link with new bytes, so that what was written
  // before a notice leaves before it.
  void FlushWrites();
  int32_t KeepPdu(std::span<const uint8_t> bytes);
  // Writes an answer of ours (no request is recorded).
  void Answer(TLink& link, uint32_t command_id, uint32_t sequence_number,
              uint32_t status);
  // Every request leaves through here: numbered `sequence` on the wire,
  // tracked until its answer when it takes one, and written.
  void Issue(TLink& link, std::span<const uint8_t> pdu, uint32_t sequence,
             int64_t now, TOrigin origin = TOrigin::Plain);
  void Track(TLink& link, uint32_t sequence_number, uint32_t command_id,
             int64_t now, TOrigin origin = TOrigin::Plain);
  uint32_t SessionRequest(TLink& link, uint32_t command_id, int64_t now);
  // Every whole PDU the framer holds, then the end of the step.
  void Frame(TLink& link, int64_t now);
  void HandlePdu(TLink& link, std::span<const uint8_t> bytes, int64_t now);
  void CheckDeadlines(int64_t now);
  void KeepAliveTick(TLink& link, int64_t now);
  void RetryTick(TLink& link);
  // `answer`: the Pdu action that answers it, which then tells the result.
  void Settle(const TOutstanding& request, TOutcome outcome, uint32_t status,
              int32_t pdu, int64_t now, int32_t answer = -1);
  // A queued part's answer; true when its queued result told it.
  bool SettleQueued(const TOutstanding& request, TOutcome outcome,
                    uint32_t status, int32_t pdu, int64_t now);
  void ReportQueued(TQueuedResult&& result);
  void Pump(int64_t now);
  // The link's socket holds as much unsent as the bound allows.
  bool Full(const TLink& link) const;
  void SendLogoPart(int64_t now);
  // Runs at the end of every input: the queue moves, then what was written
  // is handed to the driver, one Write per link.
  void EndStep(int64_t now);

  TSessionSettings& session_;
  const TSendSettings& sending_;
  TAckSettings ack_;
  TBindAccount account_;
  bool trace_ = false;
  TLink rcx_{TLinkId::Rcx, TTimerId::RcxKeepAlive, TTimerId::RcxRetry,
             0x00000001};
  TLink tcx_{TLinkId::Tcx, TTimerId::TcxKeepAlive, TTimerId::TcxRetry,
             0x00000002};
  bool transceiver_ = false;
  bool disconnecting_ = false;
  uint32_t sequence_counter_ = 0;
  bool timers_[kTimerCount] = {};
  bool write_due_ = false;  // some link has bytes no Write action covers

  // The windowed sender, and the fixed-text submits it counts beside it.
  TSendQueue queue_;
  std::size_t fixed_in_flight_ = 0;  // sent past the queue, unanswered
  bool pump_ = false;
  struct TTally {
    std::vector<TQueuedResult> parts;
    std::vector<bool> settled;
    std::size_t left = 0;
  };
  std::unordered_map<uint64_t, TTally> tallies_;

  // The logo ring: one part out at a time.
  std::unique_ptr<TOutQueue> ring_;
  bool part_in_flight_ = false;
  bool part_resend_ = false;

  uint64_t next_ack_ = 0;
  std::unordered_map<uint64_t, TPendingAck> acks_;

  // Output of the steps not yet recycled.
  std::vector<TAction> actions_;
  std::size_t polled_ = 0;
  std::vector<std::string> texts_;
  std::size_t texts_used_ = 0;
  std::vector<std::unique_ptr<TReceivedPdu>> pdus_;
  std::size_t pdus_used_ = 0;
  // Handed to handlers by reference: a handler's call may add more, which
  // must not move them.
  std::deque<TQueuedResult> queued_;
  std::size_t queued_used_ = 0;
  std::deque<TMessageResult> messages_;
};

const char* TimerName(TTimerId timer);

}  // namespace smpp
