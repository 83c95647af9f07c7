/*
 * Drives the session core from the host's calls and owns the sockets and timers around it. Connect
 * and Acknowledge go through Step, which hands the core one input and then drains the actions it
 * produces. Disconnect works differently: it blocks on the sockets itself during the unbind
 * handshake and holds all reporting until both links are closed. The frames on the live list let
 * any stretch of code that can run a host handler find out that the handler destroyed the
 * component.
 */
#include "smppclient/smppclient.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "smppclient/pdu/encode.h"
#include "smppclient/platform/codepage.h"
#include "smppclient/platform/platform.h"

namespace smpp {

// --- link objects ---------------------------------------------------------

TSMPPConnection::TSMPPConnection()
    : socket_(std::make_unique<TClientSocket>()), RawData(RawCapacity) {}

TSMPPConnection::~TSMPPConnection() = default;

void TSMPPConnection::WriteBinData(int32_t Count, const uint8_t* Bytes,
                                   int32_t MaxIndex) {
  // Takes the smaller of Count and the destination's size, then limits it to 0 through
  // RawCapacity. For example, Count 100 with MaxIndex 49 stores 50 bytes; Count 70000 stores
  // 65536; a negative Count stores nothing and leaves RawLength 0.
  const int32_t n = std::clamp(std::min(Count, MaxIndex + 1), 0, RawCapacity);
  if (n > 0) std::memcpy(RawData.data(), Bytes, n);
  RawLength = n;
}

void TSMPPConnection::ReadBinData(int32_t& Len, uint8_t* Dest,
                                  int32_t MaxIndex) const {
  // Len always gets the full stored length, even when Dest is smaller, so the caller can see that
  // the copy was cut. For example, RawLength 300 with MaxIndex 99 sets Len to 300 and copies 100
  // bytes.
  Len = RawLength;
  const int32_t n = std::min(RawLength, MaxIndex + 1);
  if (n > 0) std::memcpy(Dest, RawData.data(), n);
}

// --- construction ---------------------------------------------------------

TSmppClient::TSmppClient() : picture_(std::make_unique<TPicture>()) {
  WireSocket(rcx_link_);
  WireSocket(tcx_link_);
  // The keep-alive threshold and count are the host's own fields.
  core_.ShareKeepAlive(TLinkId::Rcx, &rcx_.rcxTimerInterval, &rcx_.rcxIdle);
  core_.ShareKeepAlive(TLinkId::Tcx, &tcx_.tcxTimerInterval, &tcx_.tcxIdle);
  MakeTimers();
}

TSmppClient::~TSmppClient() {
  // Clears `alive` in every frame still under way. Each frame whose handler destroyed the
  // component then returns without touching it, and its destructor leaves the list head alone.
  for (TLiveFrame* f = frames_; f != nullptr; f = f->outer) f->alive = false;
  // Sockets first, so that nothing they do can reach a freed timer.
  rcx_.socket_.reset();
  tcx_.socket_.reset();
  for (auto& timer : timers_) timer.reset();
}

// --- session control ------------------------------------------------------

void TSmppClient::Connect() {
  rcx_.ClientSocket().SetHost(client_info_.Host);
  rcx_.ClientSocket().SetPort(client_info_.Port);
  tcx_.ClientSocket().SetHost(client_info_.Host);
  tcx_.ClientSocket().SetPort(client_info_.Port);
  // May throw ESocketError before the core sees anything, though the new host and port are already
  // set on both sockets by then.
  ApplyTransport();
  const TSMPPClientInfo::TBindAddress& bind = client_info_.BindAddress;
  const TBindAccount account{client_info_.UserID,
                             client_info_.Password,
                             client_info_.SystemType,
                             bind.ton,
                             bind.npi,
                             bind.range};
  const bool transceiver = transport_.BindMode == TBindMode::Transceiver;
  // Inside a handler's drain, the core takes the connect at once, and the drain that is already
  // running performs the resulting actions.
  Step([&](int64_t now) { core_.Connect(account, transceiver, now); });
}

void TSmppClient::ApplyTransport() {
  const TTransportSettings& t = transport_;
  TTlsOptions tls;
  tls.Enabled = t.Tls;
  if (t.Tls) {
    tls.CaFile = t.CaFile;
    tls.ClientCertFile = t.ClientCertFile;
    tls.ClientKeyFile = t.ClientKeyFile;
    tls.PeerVerifyName = t.PeerVerifyName;
    tls.InsecureSkipVerification = t.InsecureSkipVerification;
    tls.HandshakeTimeoutMs = t.TlsHandshakeTimeoutMs;
  }
  const bool transceiver = t.BindMode == TBindMode::Transceiver;
  auto busy = [](TClientSocket& s) { return s.Active() || s.Connecting(); };
  // Only a change of bind mode is refused while either socket is active or connecting; TLS options
  // still reach both sockets in every other case.
  if (transceiver != core_.Transceiver() &&
      (busy(rcx_.ClientSocket()) || busy(tcx_.ClientSocket())))
    throw ESocketError("Cannot change the bind mode of an open session");
  rcx_.ClientSocket().SetTls(tls);
  tcx_.ClientSocket().SetTls(tls);
}

void TSmppClient::Disconnect() {
  TLiveFrame frame(*this);
  // The handshake runs to its end before anything is reported: the events
  // it brings fire once both links are closed.
  ++hold_;
  core_.Disconnect(platform::NowMs());
  AwaitUnbindResponses();
  if (!frame.alive) return;  // a trace handler destroyed us
  core_.FinishDisconnect(platform::NowMs());
  // Both sockets are closed, including in transceiver mode; closing one may run a handler that
  // destroys the component.
  for (TLink* link : {&rcx_link_, &tcx_link_}) {
    link->conn.ClientSocket().SetActive(false);
    if (!frame.alive) return;
  }
  --hold_;
  // When a drain is already running further out, it performs what was held here instead.
  if (drain_depth_ == 0) Drain();
}

void TSmppClient::AwaitUnbindResponses() {
  // The event loop does not run meanwhile; what arrives before each
  // unbind_resp is answered and settled, and reported afterwards.
  const int64_t deadline = platform::NowMs() + session_.UnbindTimeoutMs;
  std::array<uint8_t, 4096> chunk;
  for (TLink* link : {&rcx_link_, &tcx_link_}) {
    TClientSocket& socket = link->conn.ClientSocket();
    for (;;) {
      // What the link still has to send, the unbind last, traced too.
      if (!SendOutbound(link->id, socket)) return;
      if (!core_.AwaitingUnbind(link->id) || !socket.Active()) break;
      const int64_t left = deadline - platform::NowMs();
      if (left <= 0) break;
      // Each wait is capped at 1000 ms so the loop re-checks the deadline at least once a second.
      // The +1 keeps a remainder under one unit from becoming a zero wait.
      const int wait = static_cast<int>(
          std::min<int64_t>(left * platform::TimeScale() + 1, 1000));
      const int n = socket.ReceiveWait(chunk.data(), chunk.size(), wait);
      // A failed read ends the wait on this link only; the next link is still served.
      if (n < 0) break;
      if (n > 0)
        core_.Received(link->id, std::span(chunk.data(), n), platform::NowMs());
    }
  }
}

bool TSmppClient::Fire(const TNotifyEvent& event) { return FireHandler(event); }

bool TSmppClient::Acknowledge(uint64_t Ack, uint32_t Status) {
  bool done = false;
  // `done` is set even when Step runs inside a drain, because the input is applied immediately.
  Step([&](int64_t now) { done = core_.Acknowledge(Ack, Status, now); });
  return done;
}

// --- encoder ----------------------------------------------------------------

std::size_t TSmppClient::EncodeUnnumbered(std::span<uint8_t> buffer,
                                          int DataCoding, const TPDU& pdu) {
  TEncodeSettings settings;
  settings.system_id = client_info_.UserID;
  settings.password = client_info_.Password;
  settings.system_type = client_info_.SystemType;
  settings.submit_source_addr_ton = client_info_.submit_source_addr_ton;
  settings.submit_source_addr_npi = client_info_.submit_source_addr_npi;
  settings.submit_dest_addr_ton = client_info_.submit_dest_addr_ton;
  settings.submit_dest_addr_npi = client_info_.submit_dest_addr_npi;
  settings.ansi_to_utf16 = &AnsiToUtf16;
  const TSMPPClientInfo::TBindAddress& bind = client_info_.BindAddress;
  settings.bind_addr_ton = bind.ton;
  settings.bind_addr_npi = bind.npi;
  settings.address_range = bind.range;
  const std::size_t total = EncodeBody(buffer, pdu, DataCoding, settings);
  // A body of length 0 means the PDU did not fit, so no header is written; otherwise the header
  // carries the PDU's own sequence_number.
  if (total != 0) EncodeHeader(buffer, total, pdu, pdu.sequence_number);
  return total;
}

bool TSmppClient::EncodePDU(std::span<uint8_t> buffer, int DataCoding,
                            const TPDU& pdu, std::size_t& length) {
  length = 0;
  // data_sm parts go to the queue, not to the caller's buffer.
  if (pdu.command_id == DATA_SM) return EncodeLogoSegments(pdu);
  const std::size_t total = EncodeUnnumbered(buffer, DataCoding, pdu);
  if (total == 0) return false;
  // The sequence number is written at offset 12, the header's sequence_number field, and only
  // after the encoding succeeds, so a refused PDU consumes no number.
  if (!KeepsSequenceNumber(pdu.command_id))
    WriteBE32(buffer.data() + 12, NextSequenceNumber());
  length = total;
  return true;
}

uint32_t TSmppClient::NextSequenceNumber() { return core_.NextSequence(); }

}  // namespace smpp
