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
}

// --- session control ------------------------------------------------------

void TSmppClient::Connect() {
  disconnecting_ = false;
  rcx_.ClientSocket().SetHost(client_info_.Host);
  rcx_.ClientSocket().SetPort(client_info_.Port);
  tcx_.ClientSocket().SetHost(client_info_.Host);
  tcx_.ClientSocket().SetPort(client_info_.Port);
  rcx_.ClientSocket().SetActive(true);
  tcx_.ClientSocket().SetActive(true);
  tcx_keep_alive_->Start(1000);
  rcx_keep_alive_->Start(1000);
}

void TSmppClient::Disconnect() {
  disconnecting_ = true;
  rcx_.ClientSocket().SendBuf(UNBIND_PDU.data(), UNBIND_PDU.size());
  tcx_.ClientSocket().SendBuf(UNBIND_PDU.data(), UNBIND_PDU.size());
  platform::Sleep(2000);
  rcx_.ClientSocket().SetActive(false);
  tcx_.ClientSocket().SetActive(false);
}

bool TSmppClient::Fire(const TNotifyEvent& event) {
  if (!event) return true;
  // The host may replace or clear the event, or destroy the component, from
  // inside its handler: run a copy and tell the caller whether we survived.
  const std::weak_ptr<int> alive = alive_;
  const TNotifyEvent handler = event;
  // The host's failure must not cut a handler short.
  try {
    handler(this);
  } catch (const std::exception& e) {
    platform::HandleException(e);
  } catch (...) {
    platform::HandleException(
        std::runtime_error("an event handler threw a non-standard exception"));
  }
  return !alive.expired();
}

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

// Encodes a body-less or fixed session PDU and sends it on `link`.
void TSmppClient::SendSessionPdu(TSMPPConnection& link, uint32_t command_id,
                                 uint32_t sequence_number, uint32_t status) {
  TPDU pdu;
  pdu.command_id = command_id;
  pdu.command_status = status;
  pdu.sequence_number = sequence_number;
  std::array<uint8_t, 10001> buffer;
  std::size_t length = 0;
  if (EncodePDU(buffer, 0, pdu, length))
    link.ClientSocket().SendBuf(buffer.data(), static_cast<int>(length));
}

// --- connect and error handlers ----------------------------------------------

void TSmppClient::RcxSocketConnect(TClientSocket&) {
  rcx_.framer_.Reset();
  rcx_.rcxData = "Rcx Connected.";
  SendSessionPdu(rcx_, BIND_RECEIVER);
  Fire(RcxOnData);
}

void TSmppClient::TcxSocketConnect(TClientSocket&) {
  tcx_.framer_.Reset();
  tcx_.tcxData = "Tcx Connected.";
  TPDU pdu;
  pdu.command_id = BIND_TRANSMITTER;
  std::array<uint8_t, 10001> buffer;
  std::size_t length = 0;
  const bool encoded = EncodePDU(buffer, 0, pdu, length);
  // The transmitter link announces itself before its bind leaves.
  if (!Fire(TcxOnData)) return;
  if (encoded)
    tcx_.ClientSocket().SendBuf(buffer.data(), static_cast<int>(length));
}

void TSmppClient::RcxSocketError(TClientSocket&, TErrorEvent, int& Code) {
  Code = 0;
  rcx_retry_->Start(5000);
  rcx_.rcxData = "Rcx try Connect in 5 sec";
  Fire(RcxOnData);
}

void TSmppClient::TcxSocketError(TClientSocket&, TErrorEvent, int& Code) {
  Code = 0;
  tcx_retry_->Start(5000);
  tcx_.tcxData = "Tcx try Connect in 5 sec";
  Fire(TcxOnData);
}

}  // namespace smpp
