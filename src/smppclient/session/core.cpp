#include "smppclient/session/core.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "smppclient/pdu/encode.h"
#include "smppclient/pdu/smpp.h"

namespace smpp {

namespace {

// A read within this much of a keep-alive tick (1000 ms) counts for it;
// the margin covers a coarse timer firing a little early.
constexpr int64_t kHeardWithinMs = 900;
constexpr int kTickMs = 1000;
constexpr int kLogoPacingMs = 50;

bool IsSubmit(uint32_t command_id) {
  return command_id == SUBMIT_SM || command_id == SUBMIT_MULTI ||
         command_id == DATA_SM;
}

bool IsReceipt(const TDeliverView& d) {
  return d.esm_class == 4 || d.esm_class == 0x20;
}

}  // namespace

const char* LinkName(TLinkId link) {
  return link == TLinkId::Rcx ? "Rcx" : "Tcx";
}

const char* LinkStateName(TLinkState state) {
  switch (state) {
    case TLinkState::Closed:
      return "Closed";
    case TLinkState::Connecting:
      return "Connecting";
    case TLinkState::Binding:
      return "Binding";
    case TLinkState::Bound:
      return "Bound";
    case TLinkState::Unbinding:
      return "Unbinding";
  }
  return "Closed";
}

const char* TimerName(TTimerId timer) {
  static constexpr const char* names[kTimerCount] = {
      "RcxKeepAlive", "TcxKeepAlive", "RcxRetry", "TcxRetry",
      "Queue",        "Supervision",  "Send"};
  return names[static_cast<int>(timer)];
}

TSessionCore::TSessionCore(TSessionSettings& session, TSendSettings& sending)
    : session_(session),
      sending_(sending),
      queue_(sending),
      ring_(std::make_unique<TOutQueue>()) {
  OutQueueInit(*ring_);
}

// --- output ------------------------------------------------------------------

TAction& TSessionCore::Push(TActionKind kind, TLinkId link) {
  // What was written before a report or a close leaves before it.
  if (write_due_ && kind != TActionKind::Open &&
      kind != TActionKind::StartTimer && kind != TActionKind::StopTimer)
    FlushWrites();
  TAction& a = actions_.emplace_back();
  a.kind = kind;
  a.link = link;
  return a;
}

bool TSessionCore::Poll(TAction& out) {
  const TAction* next = Poll();
  if (next) out = *next;
  return next != nullptr;
}

void TSessionCore::Recycle() {
  actions_.clear();
  polled_ = 0;
  texts_used_ = 0;
  pdus_used_ = 0;
  queued_used_ = 0;
  if (!messages_.empty()) messages_.clear();
}

int32_t TSessionCore::AddText(std::string_view text) {
  if (texts_used_ == texts_.size()) texts_.emplace_back();
  texts_[texts_used_].assign(text);
  return static_cast<int32_t>(texts_used_++);
}

int32_t TSessionCore::KeepPdu(std::span<const uint8_t> bytes) {
  if (pdus_used_ == pdus_.size())
    pdus_.push_back(std::make_unique<TReceivedPdu>());
  TReceivedPdu& p = *pdus_[pdus_used_];
  p.bytes.resize(bytes.size());
  std::memcpy(p.bytes.data(), bytes.data(), bytes.size());
  p.ack = 0;
  DecodePduView(p.bytes, p.view);
  return static_cast<int32_t>(pdus_used_++);
}

std::span<const uint8_t> TSessionCore::Outbound(TLinkId id) const {
  const TLink& link = Link(id);
  return std::span(link.out).subspan(link.out_head,
                                     link.out_end - link.out_head);
}

void TSessionCore::Backlog(TLinkId id, std::size_t bytes, int64_t now) {
  TLink& link = Link(id);
  const bool was_full = Full(link);
  link.backlog = bytes;
  if (was_full && !Full(link)) pump_ = true;
  EndStep(now);
}

bool TSessionCore::Full(const TLink& link) const {
  const auto bound =
      static_cast<std::size_t>(std::max(sending_.MaxPendingBytes, 1));
  return link.backlog + (link.out_end - link.out_head) >= bound;
}

void TSessionCore::Written(TLinkId id, std::size_t n) {
  TLink& link = Link(id);
  // Parts held by our own unwritten bytes go at the next step: the answers
  // to those bytes bring one.
  if (Full(link)) pump_ = true;
  link.out_head = std::min(link.out_head + n, link.out_end);
  if (link.out_head == link.out_end) {
    link.out_head = 0;
    link.out_end = 0;
  }
}

void TSessionCore::SetState(TLink& link, TLinkState state,
                            std::string_view reason) {
  if (link.state == state) return;
  link.state = state;
  TAction& a = Push(TActionKind::State, link.id);
  a.state = state;
  if (!reason.empty()) a.text = AddText(reason);
}

void TSessionCore::Line(TLink& link, TReport report, int64_t number,
                        std::string_view text) {
  TAction& a = Push(TActionKind::Line, link.id);
  a.report = report;
  a.number = number;
  if (!text.empty()) a.text = AddText(text);
}

void TSessionCore::StartTimer(TTimerId timer, int ms) {
  timers_[static_cast<int>(timer)] = true;
  TAction& a = Push(TActionKind::StartTimer, TLinkId::Rcx);
  a.timer = timer;
  a.number = ms;
}

void TSessionCore::StopTimer(TTimerId timer) {
  if (!timers_[static_cast<int>(timer)]) return;
  timers_[static_cast<int>(timer)] = false;
  Push(TActionKind::StopTimer, TLinkId::Rcx).timer = timer;
}

void TSessionCore::Log(std::string text) {
  Push(TActionKind::Log, TLinkId::Rcx).text = AddText(text);
}

// --- writing
// -------------------------------------------------------------------

void TSessionCore::Write(TLink& link, std::span<const uint8_t> bytes) {
  // The buffer only grows: its octets are written over, never cleared.
  if (link.out.size() - link.out_end < bytes.size())
    link.out.resize(std::max(link.out_end + bytes.size(), 2 * link.out.size()));
  std::memcpy(link.out.data() + link.out_end, bytes.data(), bytes.size());
  link.out_end += bytes.size();
  link.write_due = true;
  write_due_ = true;
}

void TSessionCore::FlushWrites() {
  if (!write_due_) return;
  write_due_ = false;
  for (TLink* link : {&rcx_, &tcx_}) {
    if (!link->write_due) continue;
    link->write_due = false;
    TAction& a = actions_.emplace_back();
    a.kind = TActionKind::Write;
    a.link = link->id;
  }
}

void TSessionCore::Answer(TLink& link, uint32_t command_id,
                          uint32_t sequence_number, uint32_t status) {
  std::array<uint8_t, 17> pdu{};
  // Every answer the client gives is a bare header, but deliver_sm_resp
  // and data_sm_resp carry an empty message_id (SMPP 3.4 4.6.2, 4.7.2).
  const std::size_t length =
      command_id == DELIVER_SM_RESP || command_id == DATA_SM_RESP ? 17 : 16;
  WriteBE32(pdu.data(), static_cast<uint32_t>(length));
  WriteBE32(pdu.data() + 4, command_id);
  WriteBE32(pdu.data() + 8, status);
  WriteBE32(pdu.data() + 12, sequence_number);
  Write(link, std::span(pdu).first(length));
}

void TSessionCore::Track(TLink& link, uint32_t sequence_number,
                         uint32_t command_id, int64_t now, TOrigin origin) {
  int timeout = session_.RequestTimeoutMs;
  if (command_id == ENQUIRE_LINK) timeout = session_.EnquireLinkTimeoutMs;
  if (command_id == UNBIND) timeout = session_.UnbindTimeoutMs;
  link.requests.Add(sequence_number, command_id, now + timeout, origin);
}

void TSessionCore::Issue(TLink& link, std::span<const uint8_t> pdu,
                         uint32_t sequence, int64_t now, TOrigin origin) {
  const std::size_t at = link.out_end;
  Write(link, pdu);
  WriteBE32(link.out.data() + at + 12, sequence);
  const uint32_t command_id = ReadBE32(pdu.data() + 4);
  if (HasResponse(command_id)) Track(link, sequence, command_id, now, origin);
}

uint32_t TSessionCore::Request(TLinkId id, std::span<uint8_t> pdu, int64_t now,
                               bool fixed) {
  TLink& link = Link(id);
  if (link.phase != TPhase::Up || pdu.size() < 16) return 0;
  const uint32_t sequence = fixed ? ReadBE32(pdu.data() + 12) : NextSequence();
  WriteBE32(pdu.data() + 12, sequence);
  Issue(link, pdu, sequence, now);
  EndStep(now);
  return sequence;
}

uint32_t TSessionCore::SessionRequest(TLink& link, uint32_t command_id,
                                      int64_t now) {
  TPDU pdu;
  pdu.command_id = command_id;
  TEncodeSettings settings;
  settings.system_id = account_.system_id;
  settings.password = account_.password;
  settings.system_type = account_.system_type;
  settings.bind_addr_ton = account_.addr_ton;
  settings.bind_addr_npi = account_.addr_npi;
  settings.address_range = account_.address_range;
  std::array<uint8_t, 256> buffer;
  const std::size_t length = EncodeBody(buffer, pdu, 0, settings);
  if (length == 0) return 0;
  const uint32_t sequence = NextSequence();
  EncodeHeader(buffer, length, pdu, sequence);
  Issue(link, std::span(buffer).first(length), sequence, now);
  return sequence;
}

// --- host commands
// -------------------------------------------------------------

void TSessionCore::SetTransceiver(bool transceiver) {
  if (transceiver == transceiver_) return;
  transceiver_ = transceiver;
  tcx_.bind_command = transceiver ? BIND_TRANSCEIVER : BIND_TRANSMITTER;
  // The receiver link rests, retries and probes included.
  StopTimer(rcx_.retry);
  StopTimer(rcx_.keep_alive);
}

void TSessionCore::Connect(const TBindAccount& account, bool transceiver,
                           int64_t now) {
  disconnecting_ = false;
  account_ = account;
  SetTransceiver(transceiver);
  for (TLink* link : {&rcx_, &tcx_}) {
    if (transceiver_ && link == &rcx_) continue;
    link->backoff.Reset();  // a host's Connect starts afresh
    if (link->phase != TPhase::Down) continue;
    SetState(*link, TLinkState::Connecting);
    OpenLink(*link);
  }
  StartTimer(TTimerId::TcxKeepAlive, kTickMs);
  if (!transceiver_) StartTimer(TTimerId::RcxKeepAlive, kTickMs);
  StartTimer(TTimerId::Supervision, kTickMs);
  EndStep(now);
}

void TSessionCore::Disconnect(int64_t now) {
  disconnecting_ = true;
  StopTimer(TTimerId::Supervision);
  for (TLink* link : {&rcx_, &tcx_}) {
    StopTimer(link->retry);
    StopTimer(link->keep_alive);
    if (link->phase == TPhase::Connecting) {
      link->phase = TPhase::Down;
      ++link->generation;  // the attempt is dropped, not completed
      Push(TActionKind::Close, link->id);
      SetState(*link, TLinkState::Closed, "disconnect");
    }
    if (link->phase != TPhase::Up) continue;
    // The one fixed unbind, on every open link whatever its bind state,
    // behind whatever the link still has to send.
    link->unbound = false;
    SetState(*link, TLinkState::Unbinding);
    Issue(*link, UNBIND_PDU, ReadBE32(UNBIND_PDU.data() + 12), now);
  }
  EndStep(now);
}

bool TSessionCore::AwaitingUnbind(TLinkId id) const {
  const TLink& link = Link(id);
  return link.phase == TPhase::Up && !link.unbound &&
         link.state == TLinkState::Unbinding;
}

bool TSessionCore::AwaitingUnbind() const {
  return AwaitingUnbind(TLinkId::Rcx) || AwaitingUnbind(TLinkId::Tcx);
}

void TSessionCore::FinishDisconnect(int64_t now) {
  for (TLink* link : {&rcx_, &tcx_})
    if (link->phase == TPhase::Up) CloseLink(*link, "disconnect", now);
  EndStep(now);
}

uint32_t TSessionCore::SubmitNow(std::span<const uint8_t> pdu, int64_t now,
                                 bool at_once) {
  if (tcx_.state != TLinkState::Bound || pdu.size() < 16) return 0;
  const bool full = Full(tcx_);
  if (full && at_once) return 0;  // refused: the network is not keeping up
  const uint32_t sequence = NextSequence();
  if (!full && queue_.Pass(now, fixed_in_flight_, at_once)) {
    // The usual case: nothing waits and the window has room.
    Issue(tcx_, pdu, sequence, now, TOrigin::Direct);
    ++fixed_in_flight_;
  } else {
    std::vector<TQueuedPart> parts(1);
    TQueuedPart& part = parts.front();
    part.fixed = true;
    part.sequence_number = sequence;
    part.pdu.assign(pdu.begin(), pdu.end());
    WriteBE32(part.pdu.data() + 12, sequence);
    if (!queue_.Add(std::move(parts))) return 0;
    pump_ = true;
  }
  EndStep(now);
  return sequence;
}

bool TSessionCore::Queue(std::vector<TQueuedPart> parts, bool summary,
                         int64_t now) {
  if (parts.empty()) return false;
  const uint64_t request = parts.front().request;
  TTally tally;
  if (summary) {
    tally.left = parts.size();
    tally.settled.assign(parts.size(), false);
    for (const TQueuedPart& p : parts) {
      TQueuedResult& slot = tally.parts.emplace_back();
      slot.request = p.request;
      slot.destination = p.destination;
      slot.part = p.part;
      slot.parts = p.parts;
    }
  }
  if (!queue_.Add(std::move(parts))) return false;
  if (summary) tallies_[request] = std::move(tally);
  pump_ = true;
  EndStep(now);
  return true;
}

std::size_t TSessionCore::ClearQueue(int64_t now, bool unstarted_only) {
  StopTimer(TTimerId::Send);
  const std::vector<TQueuedPart> dropped = queue_.TakeWaiting(unstarted_only);
  for (const TQueuedPart& p : dropped) {
    TQueuedResult result;
    result.request = p.request;
    result.destination = p.destination;
    result.part = p.part;
    result.parts = p.parts;
    result.attempt = p.attempts;
    result.sequence_number = p.sequence_number;
    result.outcome = TOutcome::Cancelled;
    ReportQueued(std::move(result));
  }
  pump_ = true;
  EndStep(now);
  return dropped.size();
}

bool TSessionCore::QueueLogo(std::span<const std::vector<uint8_t>> parts,
                             int64_t now) {
  if (parts.empty() || parts.size() > static_cast<std::size_t>(ring_->Free()))
    return false;
  for (const auto& part : parts)
    if (part.size() < 16 || part.size() > TOutQueue::SlotSize) return false;
  for (const auto& part : parts) OutQueuePut(*ring_, part);
  StartTimer(TTimerId::Queue, kLogoPacingMs);
  EndStep(now);
  return true;
}

bool TSessionCore::Acknowledge(uint64_t ack, uint32_t status, int64_t now) {
  const auto it = acks_.find(ack);
  if (it == acks_.end()) return false;
  const TPendingAck pending = it->second;
  acks_.erase(it);
  TLink& link = Link(pending.link);
  if (link.generation != pending.generation || link.phase != TPhase::Up)
    return false;
  Answer(link, ResponseOf(pending.command_id), pending.sequence_number, status);
  EndStep(now);
  return true;
}

// --- the link's life
// -------------------------------------------------------------

void TSessionCore::OpenLink(TLink& link) {
  ++link.generation;
  link.phase = TPhase::Connecting;
  TAction& a = Push(TActionKind::Open, link.id);
  a.generation = link.generation;
}

void TSessionCore::ScheduleRetry(TLink& link) {
  const int delay = link.backoff.Next(session_);
  StartTimer(link.retry, delay);
  Line(link, TReport::TryConnect, delay / 1000);
}

void TSessionCore::Connected(TLinkId id, int64_t now) {
  TLink& link = Link(id);
  if (link.phase != TPhase::Connecting) {
    // An attempt the core gave up: it must not stay open.
    Push(TActionKind::Close, id);
    EndStep(now);
    return;
  }
  link.phase = TPhase::Up;
  link.framer.Reset();
  link.close_reason.clear();
  link.report_loss = true;
  link.unbound = false;
  link.out_head = 0;
  link.out_end = 0;
  link.write_due = false;
  SetState(link, TLinkState::Binding);
  if (id == TLinkId::Rcx) {
    SessionRequest(link, link.bind_command, now);
    Line(link, TReport::Connected);
  } else {
    // The transmitter link announces itself before its bind leaves.
    Line(link, TReport::Connected);
    SessionRequest(link, link.bind_command, now);
  }
  EndStep(now);
}

void TSessionCore::Failed(TLinkId id, std::string_view tls, int64_t now) {
  TLink& link = Link(id);
  if (link.phase == TPhase::Down) return;
  // An open link's failed send or receive: its close follows from the
  // socket and settles what was out.
  if (link.phase == TPhase::Connecting) link.phase = TPhase::Down;
  if (!tls.empty()) {
    std::string reason = "TLS: ";
    reason.append(tls);
    SetState(link, TLinkState::Closed, reason);
    Line(link, TReport::TlsFailed, 0, tls);
  } else {
    SetState(link, TLinkState::Closed, "connect failed");
  }
  // After Disconnect nothing reconnects until Connect.
  if (!disconnecting_) ScheduleRetry(link);
  EndStep(now);
}

void TSessionCore::Closed(TLinkId id, int64_t now, std::string_view tls) {
  TLink& link = Link(id);
  if (link.phase != TPhase::Up) return;  // closed by us, already settled
  if (!tls.empty()) link.tls_reason.assign(tls);
  LinkDown(link, now);
  EndStep(now);
}

void TSessionCore::CloseLink(TLink& link, std::string why, int64_t now,
                             bool report_loss) {
  Log(std::string(LinkName(link.id)) + " closing: " + why);
  link.close_reason = std::move(why);
  link.report_loss = report_loss;
  Push(TActionKind::Close, link.id);
  LinkDown(link, now);
}

void TSessionCore::LinkDown(TLink& link, int64_t now) {
  const std::string tls = std::move(link.tls_reason);
  link.tls_reason.clear();
  const std::string reason = !tls.empty() ? "TLS: " + tls
                             : link.close_reason.empty()
                                 ? std::string("peer closed")
                                 : std::move(link.close_reason);
  link.close_reason.clear();
  link.phase = TPhase::Down;
  ++link.generation;
  link.framer.Reset();
  link.backlog = 0;
  if (disconnecting_)
    StopTimer(link.keep_alive);
  else
    StartTimer(link.keep_alive, kTickMs);
  // A logo part on its way is sent again after the next bind.
  if (link.id == TLinkId::Tcx && part_in_flight_) part_resend_ = true;
  std::erase_if(
      acks_, [&](const auto& entry) { return entry.second.link == link.id; });
  const std::vector<TOutstanding> lost = link.requests.TakeAll();
  SetState(link, TLinkState::Closed, reason);
  for (const TOutstanding& r : lost) {
    // A logo part has its own way back: it goes again after the bind.
    if (r.command_id == DATA_SM) continue;
    Settle(r, TOutcome::LinkLost, 0, -1, now);
  }
  if (disconnecting_) return;
  if (!tls.empty())
    Line(link, TReport::TlsFailed, 0, tls);
  else if (link.report_loss)
    Line(link, TReport::LinkLost, 0, reason);
  if (!timers_[static_cast<int>(link.retry)]) ScheduleRetry(link);
}

void TSessionCore::RetryTick(TLink& link) {
  StopTimer(link.retry);
  if (disconnecting_ || link.phase != TPhase::Down) return;
  if (transceiver_ && link.id == TLinkId::Rcx) return;
  SetState(link, TLinkState::Connecting);
  OpenLink(link);
}

void TSessionCore::KeepAliveTick(TLink& link, int64_t now) {
  // Reads do not restart this timer; a link heard from since the last tick
  // was not silent for it.
  if (now - link.last_read_ms < kHeardWithinMs) {
    *link.idle = 0;
    return;
  }
  if (*link.idle < *link.interval) {
    ++*link.idle;
    return;
  }
  if (link.phase == TPhase::Up) {
    // Its deadline tells a half-open link.
    SessionRequest(link, ENQUIRE_LINK, now);
  } else if (!timers_[static_cast<int>(link.retry)] && !disconnecting_) {
    // Restarting a running retry would push it back for ever when the
    // interval is short; let it fall due.
    StartTimer(link.retry, session_.RetryDelayMs);
  }
  *link.idle = 0;
}

void TSessionCore::CheckDeadlines(int64_t now) {
  for (TLink* link : {&rcx_, &tcx_}) {
    uint32_t stuck = 0;  // a probe or bind without answer closes the link
    for (const TOutstanding& r : link->requests.Expire(now)) {
      Log(std::string(LinkName(link->id)) + " no answer to " +
          CommandName(r.command_id) + " " + std::to_string(r.sequence_number));
      if (r.command_id == DATA_SM) {
        // The ring moves on rather than wait for ever.
        part_in_flight_ = false;
        StartTimer(TTimerId::Queue, kLogoPacingMs);
      }
      TAction& line = Push(TActionKind::Line, link->id);
      line.report = TReport::Timeout;
      line.command_id = r.command_id;
      line.sequence_number = r.sequence_number;
      Settle(r, TOutcome::TimedOut, 0, -1, now);
      if (stuck == 0 &&
          (r.command_id == ENQUIRE_LINK || r.command_id == link->bind_command))
        stuck = r.command_id;
    }
    if (stuck != 0 && link->phase == TPhase::Up)
      CloseLink(*link, std::string("no answer to ") + CommandName(stuck), now);
  }
  // A message the host never acknowledged is answered so the SMSC retries.
  for (auto it = acks_.begin(); it != acks_.end();) {
    if (it->second.deadline_ms > now) {
      ++it;
      continue;
    }
    const TPendingAck pending = it->second;
    it = acks_.erase(it);
    TLink& link = Link(pending.link);
    if (link.generation != pending.generation || link.phase != TPhase::Up)
      continue;
    Log(std::string(LinkName(link.id)) + " no acknowledgement for " +
        std::to_string(pending.sequence_number));
    Answer(link, ResponseOf(pending.command_id), pending.sequence_number,
           ack_.TimeoutStatus);
  }
}

// --- settling
// ---------------------------------------------------------------------

void TSessionCore::Settle(const TOutstanding& r, TOutcome outcome,
                          uint32_t status, int32_t pdu, int64_t now,
                          int32_t answer) {
  if (r.command_id == QUERY_SM) {
    TAction& a = Push(TActionKind::Query, TLinkId::Tcx);
    a.outcome = outcome;
    a.command_id = r.command_id;
    a.sequence_number = r.sequence_number;
    a.status = status;
    a.pdu = pdu;
    return;
  }
  if (!IsSubmit(r.command_id)) return;
  if (r.origin == TOrigin::Queued) {
    // A part of a Submit request is told once, by its queued result.
    if (SettleQueued(r, outcome, status, pdu, now)) return;
  } else if (r.origin == TOrigin::Direct) {
    if (fixed_in_flight_ > 0) --fixed_in_flight_;
    // The slot it held may let a waiting part go.
    if (queue_.Waiting() > 0) pump_ = true;
  }
  if (answer >= 0) {
    TAction& a = actions_[answer];
    a.settles = true;
    a.outcome = outcome;
    return;
  }
  TAction& a = Push(TActionKind::Submit, TLinkId::Tcx);
  a.outcome = outcome;
  a.command_id = r.command_id;
  a.sequence_number = r.sequence_number;
  a.status = status;
  a.pdu = pdu;
}

bool TSessionCore::SettleQueued(const TOutstanding& r, TOutcome outcome,
                                uint32_t status, int32_t pdu, int64_t now) {
  const std::string_view id =
      pdu >= 0 ? pdus_[pdu]->view.message_id : std::string_view();
  std::optional<TQueuedResult> result =
      queue_.Answer(r.sequence_number, outcome, status, id, now);
  pump_ = true;
  if (!result || result->request == 0) return false;
  ReportQueued(std::move(*result));
  return true;
}

void TSessionCore::ReportQueued(TQueuedResult&& result) {
  // Into a slot an earlier step left: the list keeps its room.
  if (queued_used_ == queued_.size()) queued_.emplace_back();
  TQueuedResult& r = queued_[queued_used_];
  r = std::move(result);
  Push(TActionKind::Queued, TLinkId::Tcx).index =
      static_cast<int32_t>(queued_used_++);
  if (!r.Final()) return;
  const auto it = tallies_.find(r.request);
  if (it == tallies_.end()) return;
  TTally& tally = it->second;
  // The first open slot of this part: a destination may be listed twice.
  for (std::size_t i = 0; i < tally.parts.size(); ++i) {
    if (tally.settled[i] || tally.parts[i].destination != r.destination ||
        tally.parts[i].part != r.part)
      continue;
    tally.parts[i] = r;
    tally.settled[i] = true;
    --tally.left;
    break;
  }
  if (tally.left > 0) return;
  messages_.push_back(TMessageResult{r.request, std::move(tally.parts)});
  tallies_.erase(it);
  Push(TActionKind::MessageDone, TLinkId::Tcx).index =
      static_cast<int32_t>(messages_.size() - 1);
}

void TSessionCore::Pump(int64_t now) {
  pump_ = false;
  if (tcx_.state != TLinkState::Bound) return;
  // Bounded by what waits: every part that may leave now goes in one write.
  for (;;) {
    if (Full(tcx_)) {
      StopTimer(TTimerId::Send);
      return;  // the socket's drain moves it on
    }
    const int64_t wait = queue_.Wait(now, fixed_in_flight_);
    if (wait < 0) {
      StopTimer(TTimerId::Send);
      return;  // an answer moves it on
    }
    if (wait > 0) {
      StartTimer(TTimerId::Send,
                 static_cast<int>(std::min<int64_t>(wait, 1 << 30)));
      return;
    }
    const uint32_t sequence = queue_.NextIsFixed() ? 0 : NextSequence();
    const TQueuedPart& part = queue_.Launch(now, sequence);
    Issue(tcx_, part.pdu, part.sequence_number, now, TOrigin::Queued);
  }
}

void TSessionCore::SendLogoPart(int64_t now) {
  const auto slot = ring_->Slot(ring_->ReadIndex);
  if (slot.size() < 16) return;
  part_in_flight_ = true;
  Issue(tcx_, slot, ReadBE32(slot.data() + 12), now);
}

void TSessionCore::EndStep(int64_t now) {
  if (pump_) Pump(now);
  FlushWrites();
}

// --- inbound
// ---------------------------------------------------------------------

void TSessionCore::Received(TLinkId id, std::span<const uint8_t> bytes,
                            int64_t now) {
  TLink& link = Link(id);
  if (link.phase != TPhase::Up) return;  // a read of a session already over
  link.framer.Append(bytes);
  Frame(link, now);
}

void TSessionCore::ReceivedInBuffer(TLinkId id, std::size_t count,
                                    int64_t now) {
  TLink& link = Link(id);
  // A read of a session already over is dropped.
  link.framer.Commit(link.phase == TPhase::Up ? count : 0);
  if (count > 0 && link.phase == TPhase::Up) Frame(link, now);
}

void TSessionCore::Frame(TLink& link, int64_t now) {
  link.last_read_ms = now;
  *link.idle = 0;
  std::span<const uint8_t> pdu;
  const uint32_t generation = link.generation;
  while (link.generation == generation && link.framer.Next(pdu))
    HandlePdu(link, pdu, now);
  if (link.generation == generation && link.framer.Broken())
    // Out of step: nothing after this can be trusted.
    CloseLink(link,
              "bad command_length " + std::to_string(link.framer.BadLength()),
              now);
  EndStep(now);
}

void TSessionCore::HandlePdu(TLink& link, std::span<const uint8_t> bytes,
                             int64_t now) {
  const int32_t index = KeepPdu(bytes);
  if (trace_) Push(TActionKind::Read, link.id).pdu = index;
  TReceivedPdu& received = *pdus_[index];
  const TPduView& pdu = received.view;
  const uint32_t id = pdu.command_id;
  const uint32_t status = pdu.command_status;
  const bool receiver = CarriesInbound(link);
  // Every data_sm_resp releases the next logo part, whatever its status.
  if (id == DATA_SM_RESP) {
    part_in_flight_ = false;
    StartTimer(TTimerId::Queue, kLogoPacingMs);
  }
  const bool bind_resp = id == link.bind_command + RESPONSE_BIT;
  // Some SMSCs answer the bind under another number: it is still the answer,
  // and the bind is no longer outstanding. The fixed unbind may share its
  // number with another request: only an unbind_resp (or a generic_nack,
  // when nothing else has the number) settles it.
  std::optional<TOutstanding> request;
  if (bind_resp) {
    request = link.requests.TakeCommand(link.bind_command);
  } else if (id == UNBIND_RESP) {
    request = link.requests.Take(pdu.sequence_number, UNBIND);
  } else if (IsResponse(id)) {
    request = link.requests.Take(pdu.sequence_number, 0, UNBIND);
    if (!request && id == GENERIC_NACK)
      request = link.requests.Take(pdu.sequence_number);
  }
  const bool bind_answer = request && request->command_id == link.bind_command;
  const bool submit_answer = request && IsSubmit(request->command_id);

  TReport report = TReport::None;
  const char* close_after = nullptr;
  bool report_loss = true;
  bool bound = false;
  if (bind_resp && link.state != TLinkState::Binding) {
    // A bind answered after Disconnect began: the session is ending anyway.
  } else if (bind_resp) {
    if (status == 0) {
      report = TReport::BindOk;
      bound = true;
    } else {
      report = TReport::BindFailed;
      close_after = "bind refused";
      report_loss = false;
    }
  } else if (id == UNBIND_RESP) {
    // Whether ours or not, the SMSC has ended the session; while we
    // disconnect, the close that follows says so.
    if (disconnecting_ && link.state == TLinkState::Unbinding)
      link.unbound = true;
    else if (status == 0)
      close_after = "unbind_resp";
  } else if (id == GENERIC_NACK) {
    report = TReport::GenericNack;
  } else if (IsResponse(id) && !request) {
    report = TReport::Unexpected;
  } else if (bind_answer) {
    report = TReport::BindFailed;  // answered with the wrong response
  } else if (IsResponse(id) && status != 0 && submit_answer) {
    report = TReport::SubmitError;
  } else if (id == QUERY_SM_RESP && request->command_id == QUERY_SM) {
    report = status != 0 ? TReport::QueryError : TReport::QueryAnswer;
  } else if (id == SUBMIT_SM_RESP && status == 0 && link.id == TLinkId::Tcx) {
    report = TReport::SubmitOk;
  } else if (id == SUBMIT_MULTI_RESP && status == 0) {
    report = TReport::SubmitMultiOk;
  } else if (status == 0 && HasResponse(id)) {
    switch (id) {
      case ENQUIRE_LINK:
        Answer(link, ENQUIRE_LINK_RESP, pdu.sequence_number, 0);
        break;
      case UNBIND:
        Answer(link, UNBIND_RESP, pdu.sequence_number, 0);
        close_after = "unbind from the SMSC";
        break;
      case DELIVER_SM:
      case DATA_SM:
        if (receiver) {
          if (ack_.Manual) {
            received.ack = ++next_ack_;
            acks_[received.ack] = {link.id, link.generation, id,
                                   pdu.sequence_number, now + ack_.TimeoutMs};
          } else {
            // The answer leaves before the host hears of the message.
            Answer(link, ResponseOf(id), pdu.sequence_number, 0);
          }
          report = id == DATA_SM || !IsReceipt(pdu.Deliver) ? TReport::Message
                                                            : TReport::Receipt;
          break;
        }
        [[fallthrough]];
      default:
        Answer(link, GENERIC_NACK, pdu.sequence_number, ESME_RINVCMDID);
        break;
    }
  }
  // A bind answered with anything but success is refused.
  if (bind_answer && !bound && link.state == TLinkState::Binding) {
    close_after = "bind refused";
    report_loss = false;
  }

  if (bound) {
    link.backoff.Reset();
    SetState(link, TLinkState::Bound);
  }
  // The answer to our Disconnect's unbind ends the handshake unreported:
  // Disconnect says nothing on the links.
  if (id == UNBIND_RESP && link.unbound) return;
  TAction& a = Push(TActionKind::Pdu, link.id);
  const auto at = static_cast<int32_t>(actions_.size() - 1);
  a.report = report;
  a.pdu = index;
  a.command_id = request ? request->command_id : 0;
  a.sequence_number = pdu.sequence_number;
  a.status = status;
  if (submit_answer || (request && request->command_id == QUERY_SM)) {
    const TOutcome outcome = id == GENERIC_NACK ? TOutcome::Nacked
                             : status == 0      ? TOutcome::Accepted
                                                : TOutcome::Refused;
    Settle(*request, outcome, status, index, now, at);
  }
  if (bound && link.id == TLinkId::Tcx) {
    // A part that was on its way when the link dropped goes first; parts
    // held back while the link was down go on from here.
    if (part_resend_) {
      part_resend_ = false;
      SendLogoPart(now);
    } else if (ring_->Waiting() > 0) {
      StartTimer(TTimerId::Queue, kLogoPacingMs);
    }
    pump_ = true;
  }
  if (close_after) CloseLink(link, close_after, now, report_loss);
}

void TSessionCore::Tick(TTimerId timer, int64_t now) {
  switch (timer) {
    case TTimerId::RcxKeepAlive:
      KeepAliveTick(rcx_, now);
      break;
    case TTimerId::TcxKeepAlive:
      KeepAliveTick(tcx_, now);
      break;
    case TTimerId::RcxRetry:
      RetryTick(rcx_);
      break;
    case TTimerId::TcxRetry:
      RetryTick(tcx_);
      break;
    case TTimerId::Queue:
      StopTimer(TTimerId::Queue);
      // A part that falls due while the link is not bound waits for the
      // next bind; one whose predecessor is unanswered waits for that.
      if (tcx_.state == TLinkState::Bound && !part_in_flight_ &&
          OutQueueTake(*ring_))
        SendLogoPart(now);
      break;
    case TTimerId::Supervision:
      CheckDeadlines(now);
      break;
    case TTimerId::Send:
      StopTimer(TTimerId::Send);
      pump_ = true;
      break;
  }
  EndStep(now);
}

}  // namespace smpp
