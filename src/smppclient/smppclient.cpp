#include "smppclient/smppclient.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "smppclient/pdu/encode.h"
#include "smppclient/platform/codepage.h"
#include "smppclient/platform/platform.h"

namespace smpp {

// --- link objects ---------------------------------------------------------

TSMPPConnection::TSMPPConnection()
    : socket_(std::make_unique<TClientSocket>()),
      RawData(RawCapacity),
      receive_buffer_(RawCapacity) {}

TSMPPConnection::~TSMPPConnection() = default;

void TSMPPConnection::WriteBinData(int32_t Count, const uint8_t* Bytes,
                                   int32_t MaxIndex) {
  const int32_t n = std::clamp(std::min(Count, MaxIndex + 1), 0, RawCapacity);
  if (n > 0) std::memcpy(RawData.data(), Bytes, n);
  RawLength = n;
}

void TSMPPConnection::ReadBinData(int32_t& Len, uint8_t* Dest,
                                  int32_t MaxIndex) const {
  Len = RawLength;
  const int32_t n = std::min(RawLength, MaxIndex + 1);
  if (n > 0) std::memcpy(Dest, RawData.data(), n);
}

// --- construction ---------------------------------------------------------

TSmppClient::TSmppClient()
    : out_queue_(std::make_unique<TOutQueue>()),
      picture_(std::make_unique<TPicture>()) {
  OutQueueInit(*out_queue_);
  auto& r = rcx_.ClientSocket();
  r.OnConnect = [this](TClientSocket& s) { RcxSocketConnect(s); };
  r.OnRead = [this](TClientSocket& s) { RcxSocketRead(s); };
  r.OnError = [this](TClientSocket& s, TErrorEvent k, int& c) {
    RcxSocketError(s, k, c);
  };
  r.OnDisconnect = [this](TClientSocket& s) { RcxSocketDisconnect(s); };
  auto& t = tcx_.ClientSocket();
  t.OnConnect = [this](TClientSocket& s) { TcxSocketConnect(s); };
  t.OnRead = [this](TClientSocket& s) { TcxSocketRead(s); };
  t.OnError = [this](TClientSocket& s, TErrorEvent k, int& c) {
    TcxSocketError(s, k, c);
  };
  t.OnDisconnect = [this](TClientSocket& s) { TcxSocketDisconnect(s); };

  rcx_keep_alive_ = std::make_unique<TSimpleTimer>(this, &RcxKeepAliveTick);
  tcx_keep_alive_ = std::make_unique<TSimpleTimer>(this, &TcxKeepAliveTick);
  rcx_retry_ = std::make_unique<TSimpleTimer>(this, &RcxRetryTick);
  tcx_retry_ = std::make_unique<TSimpleTimer>(this, &TcxRetryTick);
  queue_timer_ = std::make_unique<TSimpleTimer>(this, &QueueTick);
  supervision_ = std::make_unique<TSimpleTimer>(this, &SupervisionTick);
  send_timer_ = std::make_unique<TSimpleTimer>(this, &SendTick);
}

TSmppClient::~TSmppClient() {
  // Sockets first, so that nothing they do can reach a freed timer.
  rcx_.socket_.reset();
  tcx_.socket_.reset();
  rcx_keep_alive_.reset();
  tcx_keep_alive_.reset();
  rcx_retry_.reset();
  tcx_retry_.reset();
  queue_timer_.reset();
  supervision_.reset();
  send_timer_.reset();
}

// --- session control ------------------------------------------------------

void TSmppClient::Connect() {
  disconnecting_ = false;
  rcx_.ClientSocket().SetHost(client_info_.Host);
  rcx_.ClientSocket().SetPort(client_info_.Port);
  tcx_.ClientSocket().SetHost(client_info_.Host);
  tcx_.ClientSocket().SetPort(client_info_.Port);
  ApplyTransport();
  const std::weak_ptr<int> alive = alive_;
  for (TLink* link : {&rcx_link_, &tcx_link_}) {
    if (transceiver_ && link == &rcx_link_) continue;
    link->backoff.Reset();  // a host's Connect starts afresh
    TClientSocket& socket = link->conn.ClientSocket();
    if (!socket.Active() && !socket.Connecting() &&
        !SetState(*link, TLinkState::Connecting))
      return;
    socket.SetActive(true);
  }
  tcx_keep_alive_->Start(1000);
  if (!transceiver_) rcx_keep_alive_->Start(1000);
  supervision_->Start(1000);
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
  if (transceiver != transceiver_) {
    if (busy(rcx_.ClientSocket()) || busy(tcx_.ClientSocket()))
      throw ESocketError("Cannot change the bind mode of an open session");
    transceiver_ = transceiver;
    tcx_link_.bind_command = transceiver ? BIND_TRANSCEIVER : BIND_TRANSMITTER;
    // The receiver link rests, retries and probes included.
    rcx_link_.retry->Stop();
    rcx_link_.keep_alive->Stop();
  }
  rcx_.ClientSocket().SetTls(tls);
  tcx_.ClientSocket().SetTls(tls);
}

void TSmppClient::Disconnect() {
  disconnecting_ = true;
  const std::weak_ptr<int> alive = alive_;
  supervision_->Stop();
  for (TLink* link : {&rcx_link_, &tcx_link_}) {
    link->retry->Stop();
    link->keep_alive->Stop();
    TClientSocket& socket = link->conn.ClientSocket();
    if (socket.Connecting()) {
      socket.SetActive(false);  // drops the attempt
      if (!SetState(*link, TLinkState::Closed, "disconnect")) return;
    }
    if (!socket.Active()) continue;
    // The one fixed unbind, on every open link whatever its bind state.
    // Recorded before the write: a link that closes inside it clears both.
    Track(*link, ReadBE32(UNBIND_PDU.data() + 12), UNBIND);
    if (!SetState(*link, TLinkState::Unbinding)) return;
    socket.SendBuf(UNBIND_PDU.data(), UNBIND_PDU.size());
    if (alive.expired()) return;
  }
  AwaitUnbindResponses();
  for (TLink* link : {&rcx_link_, &tcx_link_}) {
    link->close_reason = "disconnect";
    link->conn.ClientSocket().SetActive(false);
    if (alive.expired()) return;
  }
}

void TSmppClient::AwaitUnbindResponses() {
  // The event loop does not run meanwhile, so nothing else is handled and
  // the host sees no event; the links close right after.
  const int64_t deadline = platform::NowMs() + session_.UnbindTimeoutMs;
  std::array<uint8_t, 4096> chunk;
  for (TLink* link : {&rcx_link_, &tcx_link_}) {
    TClientSocket& socket = link->conn.ClientSocket();
    TPduFramer& framer = link->conn.framer_;
    bool answered = !socket.Active();
    while (!answered) {
      std::span<const uint8_t> pdu;
      while (!answered && framer.Next(pdu))
        answered = ReadBE32(pdu.data() + 4) == UNBIND_RESP;
      if (answered || framer.Broken()) break;
      const int64_t left = deadline - platform::NowMs();
      if (left <= 0) break;
      const int wait = static_cast<int>(
          std::min<int64_t>(left * platform::TimeScale() + 1, 1000));
      const int n = socket.ReceiveWait(chunk.data(), chunk.size(), wait);
      if (n < 0) break;
      if (n > 0) framer.Append(std::span(chunk.data(), n));
    }
  }
}

bool TSmppClient::Fire(const TNotifyEvent& event) { return FireHandler(event); }

// --- encoder ----------------------------------------------------------------

bool TSmppClient::EncodePDU(std::span<uint8_t> buffer, int DataCoding,
                            const TPDU& pdu, std::size_t& length) {
  length = 0;
  // data_sm parts go to the queue, not to the caller's buffer.
  if (pdu.command_id == DATA_SM) return EncodeLogoSegments(pdu);
  const TEncodeSettings settings{
      client_info_.UserID,
      client_info_.Password,
      client_info_.SystemType,
      client_info_.submit_source_addr_ton,
      client_info_.submit_source_addr_npi,
      client_info_.submit_dest_addr_ton,
      client_info_.submit_dest_addr_npi,
      static_cast<std::size_t (*)(std::string_view, char16_t*, std::size_t)>(
          &AnsiToUtf16)};
  const std::size_t total = EncodeBody(buffer, pdu, DataCoding, settings);
  if (total == 0) return false;
  const uint32_t sequence = KeepsSequenceNumber(pdu.command_id)
                                ? pdu.sequence_number
                                : NextSequenceNumber();
  EncodeHeader(buffer, total, pdu, sequence);
  length = total;
  return true;
}

uint32_t TSmppClient::NextSequenceNumber() {
  return smpp::NextSequenceNumber(sequence_counter_);
}

}  // namespace smpp
