// TSmppClient: an SMPP 3.4 client (ESME) with two links to one SMSC, the
// receiver link Rcx (bind_receiver) and the transmitter link Tcx
// (bind_transmitter). Everything runs on the thread that owns the component;
// outcomes are published as texts on the link objects, announced through
// RcxOnData / TcxOnData. Nothing is thrown for protocol or socket trouble.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "smppclient/outqueue.h"
#include "smppclient/pdu/framer.h"
#include "smppclient/pdu/pdu.h"
#include "smppclient/platform/clientsocket.h"
#include "smppclient/platform/picture.h"
#include "smppclient/platform/simpletimer.h"

namespace smpp {

class TSmppClient;

using TNotifyEvent = std::function<void(TSmppClient* Sender)>;

// Account and addressing settings; the host sets them before Connect.
class TSMPPClientInfo {
 public:
  std::string Host;
  int32_t Port = 0;
  std::string UserID;
  std::string Password;  // held in memory only, never stored or logged
  std::string SystemType;
  int32_t bind_addr_npi = 0;
  int32_t submit_source_addr_ton = 0;
  int32_t submit_source_addr_npi = 0;
  int32_t submit_dest_addr_ton = 0;
  int32_t submit_dest_addr_npi = 0;
};

// What the two link objects share: the socket and the copy of the last
// received PDU.
class TSMPPConnection {
 public:
  // Large enough for any PDU the client accepts.
  static constexpr int32_t RawCapacity = 65536;

  TSMPPConnection();
  ~TSMPPConnection();
  TSMPPConnection(const TSMPPConnection&) = delete;
  TSMPPConnection& operator=(const TSMPPConnection&) = delete;

  TClientSocket& ClientSocket() { return *socket_; }
  const TClientSocket& ClientSocket() const { return *socket_; }

  // Len := the length of the last received PDU; copies as much of it as
  // Dest holds (MaxIndex is Dest's highest index).
  void ReadBinData(int32_t& Len, uint8_t* Dest, int32_t MaxIndex) const;
  void WriteBinData(int32_t Count, const uint8_t* Bytes, int32_t MaxIndex);

 protected:
  friend class TSmppClient;
  std::unique_ptr<TClientSocket> socket_;
  std::vector<uint8_t> RawData;
  int32_t RawLength = 0;
  TPduFramer framer_;
  std::vector<uint8_t> receive_buffer_;
};

class TSMPPConnectionRcx : public TSMPPConnection {
 public:
  int32_t rcxTimerInterval = 0;
  int32_t rcxIdle = 0;
  std::string rcxData;
  std::string rcxBinData;
};

class TSMPPConnectionTcx : public TSMPPConnection {
 public:
  int32_t tcxIdle = 0;
  int32_t tcxTimerInterval = 0;
  std::string tcxData;
  std::string tcxBinData;
};

// The OTA bitmap of a picture: 00, width, height, 01, then one bit per
// pixel, row after row as one stream, leftmost pixel in the top bit, 1 for
// exact black; the last byte is padded with zero bits. Returns the number
// of bytes written, or 0 when the picture does not fit `out` or the
// one-octet width and height.
std::size_t BuildLogoBitmap(const TPicture& picture, std::span<uint8_t> out);

class TSmppClient {
 public:
  TSmppClient();
  // Closes open links at once, without unbind and without notifications.
  ~TSmppClient();
  TSmppClient(const TSmppClient&) = delete;
  TSmppClient& operator=(const TSmppClient&) = delete;

  TPicture& Picture() { return *picture_; }
  void SetPicture(const TPicture& Value) { picture_->Assign(Value); }
  TSMPPClientInfo& ClientInfo() { return client_info_; }
  TSMPPConnectionRcx& Rcx() { return rcx_; }
  TSMPPConnectionTcx& Tcx() { return tcx_; }

  TNotifyEvent RcxOnData;
  TNotifyEvent TcxOnData;

  // Sends unbind on both links, waits 2000 ms, closes both.
  void Disconnect();
  // Opens both links; each binds when it connects. Raises ESocketError when
  // Host or Port changes while a link is open.
  void Connect();

  // Text messages on the transmitter link: false, with nothing sent, when
  // the link is not active or the message cannot be encoded. SourceAddr is
  // cut to 21 characters and MessageText to 160; Validity is relative
  // validity digits or empty. Send takes a comma list of numbers as one
  // submit_multi. Texts are bytes in the ANSI code page.
  bool Send(std::string_view SourceAddr, std::string_view DestAddr,
            std::string_view Validity, std::string_view MessageText);
  bool SendFlash(std::string_view SourceAddr, std::string_view DestAddr,
                 std::string_view Validity, std::string_view MessageText);
  bool SendUnicode(std::string_view SourceAddr, std::string_view DestAddr,
                   std::string_view Validity, std::string_view MessageText);
  // Queues the picture (loaded from FileName first unless it is empty) as
  // an operator logo in data_sm parts that leave one at a time, each after
  // the SMSC has answered the one before. False when there is no picture or
  // it cannot be carried; a file that is no picture raises EInvalidGraphic.
  bool SendNokiaLogo(std::string_view SourceAddr, std::string_view DestAddr,
                     std::string_view FileName);

  // Encodes `pdu` into `buffer` and sets `length`. A PDU that would not fit
  // is refused: false, length 0, and no sequence number is used.
  bool EncodePDU(std::span<uint8_t> buffer, int DataCoding, const TPDU& pdu,
                 std::size_t& length);
  uint32_t NextSequenceNumber();
  uint32_t SequenceCounter() const { return sequence_counter_; }

  // Read-only views for hosts and tests.
  bool Disconnecting() const { return disconnecting_; }
  const TSimpleTimer& RcxKeepAliveTimer() const { return *rcx_keep_alive_; }
  const TSimpleTimer& TcxKeepAliveTimer() const { return *tcx_keep_alive_; }
  const TSimpleTimer& RcxRetryTimer() const { return *rcx_retry_; }
  const TSimpleTimer& TcxRetryTimer() const { return *tcx_retry_; }
  const TSimpleTimer& QueueTimer() const { return *queue_timer_; }
  const TOutQueue& OutQueue() const { return *out_queue_; }

 private:
  // Socket notifications.
  void RcxSocketConnect(TClientSocket& Socket);
  void TcxSocketConnect(TClientSocket& Socket);
  void RcxSocketError(TClientSocket& Socket, TErrorEvent Kind, int& Code);
  void TcxSocketError(TClientSocket& Socket, TErrorEvent Kind, int& Code);
  void RcxSocketDisconnect(TClientSocket& Socket);
  void TcxSocketDisconnect(TClientSocket& Socket);
  void RcxSocketRead(TClientSocket& Socket);
  void TcxSocketRead(TClientSocket& Socket);

  // Timer callbacks; UserData is the component.
  static TSmppClient& Component(void* UserData);
  static void RcxKeepAliveTick(void* UserData);
  static void TcxKeepAliveTick(void* UserData);
  static void RcxRetryTick(void* UserData);
  static void TcxRetryTick(void* UserData);
  static void QueueTick(void* UserData);

  void KeepAliveTick(TSMPPConnection& link, int32_t& idle, int32_t interval,
                     TSimpleTimer& retry);
  void SendSessionPdu(TSMPPConnection& link, uint32_t command_id,
                      uint32_t sequence_number = 0, uint32_t status = 0);
  // Reads what the socket holds and hands each whole PDU to `handle`;
  // a stream that cannot be trusted closes the link.
  // `handle` returns false when the component is gone; so does ReadPdus.
  template <class Handle>
  bool ReadPdus(TSMPPConnection& link, Handle&& handle);
  // Answers the SMSC's own requests; false when `pdu` is none of them.
  bool AnswerRequest(TSMPPConnection& link, const TPDU& pdu,
                     bool receiver_link);
  // Runs the host's handler; false when the handler destroyed the
  // component, and the caller must then touch nothing of it.
  bool Fire(const TNotifyEvent& event);
  // Builds the logo's data_sm parts and queues them all, or none.
  bool EncodeLogoSegments(const TPDU& pdu);
  bool SendText(uint32_t command_id, int data_coding,
                std::string_view SourceAddr, std::string_view DestAddr,
                std::string_view Validity, std::string_view MessageText);

  std::unique_ptr<TOutQueue> out_queue_;
  std::unique_ptr<TPicture> picture_;
  bool disconnecting_ = false;
  TSMPPClientInfo client_info_;
  TSMPPConnectionRcx rcx_;
  TSMPPConnectionTcx tcx_;
  std::unique_ptr<TSimpleTimer> rcx_keep_alive_;
  std::unique_ptr<TSimpleTimer> tcx_keep_alive_;
  std::unique_ptr<TSimpleTimer> rcx_retry_;
  std::unique_ptr<TSimpleTimer> tcx_retry_;
  std::unique_ptr<TSimpleTimer> queue_timer_;
  uint32_t sequence_counter_ = 0;
  // Expires with the component; handlers check it after every host call.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace smpp
