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
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "smppclient/outqueue.h"
#include "smppclient/pdu/framer.h"
#include "smppclient/pdu/incoming.h"
#include "smppclient/pdu/pdu.h"
#include "smppclient/pdu/reassembly.h"
#include "smppclient/pdu/text.h"
#include "smppclient/platform/clientsocket.h"
#include "smppclient/platform/picture.h"
#include "smppclient/platform/platform.h"
#include "smppclient/platform/simpletimer.h"
#include "smppclient/sender.h"
#include "smppclient/session.h"
#include "smppclient/session/core.h"
#include "smppclient/transport.h"

namespace smpp {

class TSmppClient;
struct TPduView;

using TNotifyEvent = std::function<void(TSmppClient* Sender)>;
template <class T>
using TTypedEvent = std::function<void(TSmppClient* Sender, const T& Event)>;

// Typed events, beside the text lines, for hosts that need the values.
struct TLinkStateEvent {
  TLinkId link = TLinkId::Rcx;
  TLinkState state = TLinkState::Closed;
  std::string reason;  // why a link went to Closed; empty otherwise
};

// The outcome of one submit_sm, submit_multi or data_sm.
struct TSubmitResult {
  uint32_t sequence_number = 0;
  uint32_t command_id = 0;  // of the request
  TSubmitOutcome outcome = TSubmitOutcome::Accepted;
  uint32_t command_status = 0;
  std::string message_id;
  std::vector<TUnsuccessfulDest> unsuccessful;  // submit_multi only
};

// The answer to a query_sm: the SMSC's view of a message it accepted.
// `outcome` Accepted means it answered with status 0; the other outcomes
// carry no state.
struct TQueryResult {
  uint32_t sequence_number = 0;
  TSubmitOutcome outcome = TSubmitOutcome::Accepted;
  uint32_t command_status = 0;
  std::string message_id;
  std::string final_date;
  uint8_t message_state = 0;  // SMPP 3.4 message_state, 1 (enroute) to 8
  uint8_t error_code = 0;
};

// A deliver_sm that is not a delivery receipt, or a data_sm. `text` holds
// the octets as they came (short_message, or message_payload when
// sm_length is 0), `unicode` the text decoded by data_coding without its
// user data header. Concatenated parts are reported once, put back
// together (`parts` of them; `text` then joins their octets without
// headers), or one by one, each as if it had come alone, when the set did
// not complete in time or was pushed out to keep within the byte bound.
struct TDeliveredMessage {
  uint32_t sequence_number = 0;  // of the last part
  uint32_t command_id = DELIVER_SM;
  std::string source_addr;
  std::string destination_addr;
  uint8_t esm_class = 0;
  uint8_t data_coding = 0;
  std::string text;
  std::u16string unicode;
  bool binary = false;  // 8-bit data: `unicode` holds each octet as is
  TConcat concat;       // seq 0 for a whole set put back together
  int parts = 1;
  // With manual acknowledgement: the number to pass to Acknowledge; 0 when
  // the message was answered already.
  uint64_t ack = 0;
};

// How a message goes out through SendMessage.
struct TMessageOptions {
  TTextEncoding encoding = TTextEncoding::Auto;
  TSplit split = TSplit::Udh8;
  bool gsm7_packed = false;  // for SMSCs that want 7-bit packed
  bool flash = false;        // message class 0
  // "" for the SMSC default, or 16 characters of SMPP time: absolute
  // "YYMMDDhhmmsstnn+" or relative "YYMMDDhhmmss000R" (RelativeValidity).
  std::string validity;
  uint8_t registered_delivery = 0x11;  // receipts, as the other sends ask
  // Address types; -1 takes ClientInfo's submit_* value.
  int source_ton = -1;
  int source_npi = -1;
  int dest_ton = -1;
  int dest_npi = -1;
  std::string service_type;  // "" for the SMSC default; at most 5 characters
  // With TTextEncoding::Octets, the data_coding octet sent (0xF5 for a
  // binary SMS, say); -1 keeps 4. Other encodings ignore it.
  int data_coding = -1;
};

// How incoming text is read.
struct TTextSettings {
  // data_coding 0: the octets as they stand (as always), or GSM 03.38.
  TDefaultAlphabet DefaultAlphabet = TDefaultAlphabet::Latin1;
  // A concatenated set still incomplete this long is reported part by part.
  int ReassemblyTimeoutMs = 60000;
  // Parts held for their sets take at most this much memory; past it the
  // oldest sets are reported part by part, as at the time-out.
  int ReassemblyMaxBytes = 4 * 1024 * 1024;
};

// A delivery receipt (SMPP 3.4 Appendix B) with its fields.
struct TDeliveryReceipt {
  uint32_t sequence_number = 0;
  std::string source_addr;
  std::string destination_addr;
  std::string receipted_message_id;
  char state = '1';  // message_state digit, as in the +QUERY_RES line
  std::string id, sub, dlvrd, submit_date, done_date, stat, err, text;
  uint64_t ack = 0;  // as TDeliveredMessage::ack
};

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
  // addr_ton, addr_npi and address_range of every bind. bind_addr_npi above
  // is not sent: binds have always carried 0 / 0 / "" unless this is set.
  struct TBindAddress {
    uint8_t ton = 0;
    uint8_t npi = 0;
    std::string range;  // at most 40 characters
  } BindAddress;
};

// One whole PDU as it is written to or was read from a link.
struct TWireEvent {
  TLinkId link = TLinkId::Rcx;
  bool outgoing = false;
  std::span<const uint8_t> pdu;  // valid during the handler only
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

  // Typed events; each fires after the text event of the same PDU.
  TTypedEvent<TLinkStateEvent> OnLinkState;
  TTypedEvent<TSubmitResult> OnSubmitResult;
  TTypedEvent<TDeliveredMessage> OnMessage;
  TTypedEvent<TDeliveryReceipt> OnReceipt;
  // Submit's parts: every attempt, then one final result per part. The text
  // line of each answer comes before it; OnSubmitResult does not fire for
  // them.
  TTypedEvent<TQueuedResult> OnQueuedResult;
  // One per QueryMessage: its answer, time-out or loss with the link.
  TTypedEvent<TQueryResult> OnQueryResult;
  // One per Submit request, after the OnQueuedResult that settles its
  // last part. Only for requests made while a handler is set.
  TTypedEvent<TMessageResult> OnMessageResult;
  // Every PDU written or read, on either link, as it goes: for tracing.
  TTypedEvent<TWireEvent> OnWire;

  // TLS and the bind mode; read by Connect. Changing them while a link is
  // open or connecting makes Connect raise ESocketError.
  TTransportSettings& Transport() { return transport_; }
  // The bind mode of the session Connect started last.
  TBindMode BindMode() const {
    return core_.Transceiver() ? TBindMode::Transceiver : TBindMode::TwoLinks;
  }

  // Deadlines and back-off; read when they are needed.
  TSessionSettings& Session() { return session_; }
  TLinkState RcxState() const { return core_.State(TLinkId::Rcx); }
  TLinkState TcxState() const { return core_.State(TLinkId::Tcx); }

  // Sends unbind on every bound link and waits for the answers (at most
  // UnbindTimeoutMs in all, without running the event loop), then closes
  // both links. Stops retries and connection attempts too: nothing
  // reconnects until Connect.
  void Disconnect();
  // Opens both links; each binds when it connects. Raises ESocketError when
  // Host or Port changes while a link is open.
  void Connect();

  // Text messages on the transmitter link: false, with nothing sent, when
  // the link is not bound or the message cannot be encoded. SourceAddr is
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

  // A text in UTF-8 to one or more comma-separated destinations, each
  // as one submit_sm per part (split and encoded as `Options` say). Returns
  // the sequence number of every part sent, destination after destination;
  // nothing, with nothing sent, when the transmitter link is not bound or
  // the text cannot be carried (LastSendError says why).
  std::vector<uint32_t> SendMessage(std::string_view SourceAddr,
                                    std::string_view DestAddrs,
                                    std::string_view Utf8Text,
                                    const TMessageOptions& Options = {});
  const std::string& LastSendError() const { return last_send_error_; }

  // The send for new code: a text in UTF-8 to one or more comma-separated
  // destinations through the windowed sender. Its parts wait in a
  // queue and leave as Sending() allows (parts in flight, rate, pauses
  // after ESME_RTHROTTLED / ESME_RMSGQFUL with resubmits under new
  // sequence numbers). Returns the request's number, which every
  // OnQueuedResult of its parts carries; 0, with nothing queued, when the
  // text cannot be carried or the queue has no room for all its parts
  // (LastSendError says why). A message may be queued while the transmitter
  // link is down: its parts leave after the next bind. A link that goes down
  // settles the parts in flight as LinkLost; the waiting ones stay.
  // OnSubmitResult is not fired for them: each attempt of each part gets an
  // OnQueuedResult, each request one OnMessageResult.
  uint64_t Submit(std::string_view SourceAddr, std::string_view DestAddrs,
                  std::string_view Utf8Text,
                  const TMessageOptions& Options = {});
  // Submit's name before the sends were folded into it.
  uint64_t QueueMessage(std::string_view SourceAddr, std::string_view DestAddrs,
                        std::string_view Utf8Text,
                        const TMessageOptions& Options = {}) {
    return Submit(SourceAddr, DestAddrs, Utf8Text, Options);
  }
  // Asks the SMSC for the state of a message it accepted (query_sm on the
  // transmitter link). SourceAddr is the submit's, as SMPP 3.4 wants it,
  // with ClientInfo's source ton and npi. Returns the sequence number that
  // OnQueryResult carries; nothing, with nothing sent, when the link is not
  // bound or the id or address is too long.
  std::optional<uint32_t> QueryMessage(std::string_view MessageId,
                                       std::string_view SourceAddr);
  TSendSettings& Sending() { return send_settings_; }
  std::size_t QueuedCount() const { return core_.QueuedCount(); }
  std::size_t InFlightCount() const { return core_.InFlightCount(); }
  // Takes every waiting part out of the queue, each reported Cancelled;
  // parts in flight still get their answers. Returns how many.
  std::size_t ClearQueue();
  // Takes out of the queue the parts of every request none of whose parts
  // has left yet, each reported Cancelled; started requests go on, so no
  // handset gets half a message. Returns how many parts.
  std::size_t CancelUnstarted();
  const TSimpleTimer& SendTimer() const { return *timers_[6]; }
  TTextSettings& Text() { return text_settings_; }

  // The same, returning the sequence number the request went out with, to
  // match an OnSubmitResult; nothing when refused. A logo gives the number
  // of each part.
  std::optional<uint32_t> SendNumbered(std::string_view SourceAddr,
                                       std::string_view DestAddr,
                                       std::string_view Validity,
                                       std::string_view MessageText);
  std::optional<uint32_t> SendFlashNumbered(std::string_view SourceAddr,
                                            std::string_view DestAddr,
                                            std::string_view Validity,
                                            std::string_view MessageText);
  std::optional<uint32_t> SendUnicodeNumbered(std::string_view SourceAddr,
                                              std::string_view DestAddr,
                                              std::string_view Validity,
                                              std::string_view MessageText);
  std::vector<uint32_t> SendNokiaLogoNumbered(std::string_view SourceAddr,
                                              std::string_view DestAddr,
                                              std::string_view FileName);

  // Encodes `pdu` into `buffer` and sets `length`. A PDU that would not fit
  // is refused: false, length 0, and no sequence number is used.
  bool EncodePDU(std::span<uint8_t> buffer, int DataCoding, const TPDU& pdu,
                 std::size_t& length);
  uint32_t NextSequenceNumber();
  uint32_t SequenceCounter() const { return core_.SequenceCounter(); }

  // Read-only views for hosts and tests.
  bool Disconnecting() const { return core_.Disconnecting(); }
  const TSimpleTimer& RcxKeepAliveTimer() const { return *timers_[0]; }
  const TSimpleTimer& TcxKeepAliveTimer() const { return *timers_[1]; }
  const TSimpleTimer& RcxRetryTimer() const { return *timers_[2]; }
  const TSimpleTimer& TcxRetryTimer() const { return *timers_[3]; }
  const TSimpleTimer& QueueTimer() const { return *timers_[4]; }
  const TOutQueue& OutQueue() const { return core_.LogoRing(); }
  const TSimpleTimer& SupervisionTimer() const { return *timers_[5]; }
  std::size_t Outstanding(TLinkId link) const {
    return core_.Outstanding(link);
  }
  // Incoming messages answered when the host says (Acknowledge), or at a
  // deadline with a status that makes the SMSC try again.
  TAckSettings& Acknowledgement() { return core_.Ack(); }
  // Answers a message held for manual acknowledgement (its `ack` number)
  // with `status`; false when it is no longer waiting.
  bool Acknowledge(uint64_t Ack, uint32_t Status = 0);

 private:
  // What the driver keeps per link: the socket and the host-visible texts.
  // Everything the session decides lives in the core.
  struct TLink {
    TLinkId id;
    TSMPPConnection& conn;
    std::string& data;
    std::string& bin;
    TNotifyEvent TSmppClient::*on_data;
  };
  TLink& Link(TLinkId id) { return id == TLinkId::Rcx ? rcx_link_ : tcx_link_; }
  const TLink& Link(TLinkId id) const {
    return id == TLinkId::Rcx ? rcx_link_ : tcx_link_;
  }
  TLink& InboundLink() { return core_.Transceiver() ? tcx_link_ : rcx_link_; }

  // Hands the core one input from the event loop (a socket, a timer), then
  // performs every action, also inside a handler's own event loop.
  template <class Input>
  void Feed(Input&& input);
  // The same for the host's own calls.
  template <class Input>
  void Step(Input&& input);
  // Performs the core's actions in order; false when a handler destroyed
  // the component. A drain already running takes new actions as they come.
  bool Drain();
  bool Perform(const TAction& a);
  bool PerformNotice(const TAction& a);
  bool PerformPdu(const TAction& a);
  // The line of any answer but "+SUBMIT OK", which PerformPdu writes itself.
  void AnswerLine(const TAction& a, const TPduView& pdu, std::string& line);
  // A deliver_sm or data_sm's line and typed event.
  bool PerformIncoming(TLink& link, const TReceivedPdu& received,
                       TReport report);
  bool FireSubmit(const TAction& a);
  // Hands the link's unwritten bytes to the socket, traced first; false
  // when a trace handler destroyed the component.
  bool SendOutbound(TLinkId id, TClientSocket& socket);
  bool TraceWrites(TLinkId link, std::size_t n);
  TSimpleTimer& Timer(TTimerId id) { return *timers_[static_cast<int>(id)]; }
  void ReadLink(TLink& link);

  // Sets the link's text and fires its event; false when we are gone.
  bool Report(TLink& link, std::string text);
  // Hands the TLS settings to the sockets and sets the bind mode.
  void ApplyTransport();
  // SendMessage's checks and encoding, without the bound link: an empty
  // text, or why nothing can be sent.
  std::string EncodeMessage(std::string_view SourceAddr,
                            std::string_view DestAddrs,
                            std::string_view Utf8Text,
                            const TMessageOptions& Options,
                            std::vector<TQueuedPart>& parts);
  std::optional<uint32_t> SendTextNumbered(uint32_t command_id, int data_coding,
                                           std::string_view SourceAddr,
                                           std::string_view DestAddr,
                                           std::string_view Validity,
                                           std::string_view MessageText);
  // The +DELIVER line and OnMessage of an incoming message; false when the
  // component is gone. Held parts of a set give neither.
  bool HandleIncomingText(TLink& link, const TPduView& pdu,
                          std::optional<TDeliveredMessage>& out);
  // Reports parts of sets that will not complete, one by one.
  bool ReportParts(TLink& link, std::vector<TTextPart>& parts);
  // Builds the logo's data_sm parts and queues them all, or none.
  // The sequence number of each part goes to `sequences` when given.
  bool EncodeLogoSegments(const TPDU& pdu,
                          std::vector<uint32_t>* sequences = nullptr);
  // Waits for unbind_resp on every unbinding link, up to the deadline,
  // handling what arrives meanwhile.
  void AwaitUnbindResponses();
  // Runs the host's handler; false when the handler destroyed the
  // component, and the caller must then touch nothing of it.
  bool Fire(const TNotifyEvent& event);
  template <class T>
  bool FireTyped(const TTypedEvent<T>& event, const T& value);
  template <class Handler, class... Args>
  bool FireHandler(const Handler& event, const Args&... args);
  static TSmppClient& Component(void* UserData);
  template <TTimerId Id>
  static void TimerTick(void* UserData);
  void MakeTimers();
  // EncodePDU without a number: the core gives it as the PDU leaves.
  std::size_t EncodeUnnumbered(std::span<uint8_t> buffer, int DataCoding,
                               const TPDU& pdu);
  void WireSocket(TLink& link);

  std::unique_ptr<TPicture> picture_;
  TSMPPClientInfo client_info_;
  TSMPPConnectionRcx rcx_;
  TSMPPConnectionTcx tcx_;
  TSessionSettings session_;
  TTransportSettings transport_;
  TSendSettings send_settings_;
  TSessionCore core_{session_, send_settings_};
  std::unique_ptr<TSimpleTimer> timers_[kTimerCount];
  TLink rcx_link_{TLinkId::Rcx, rcx_, rcx_.rcxData, rcx_.rcxBinData,
                  &TSmppClient::RcxOnData};
  TLink tcx_link_{TLinkId::Tcx, tcx_, tcx_.tcxData, tcx_.tcxBinData,
                  &TSmppClient::TcxOnData};
  int drain_depth_ = 0;
  // A stretch of our own code that may run a host handler (a drain, a
  // handler, Disconnect, a timer's tick). The destructor clears `alive` in
  // each under way, so one whose handler destroyed us stops without
  // touching us.
  class TLiveFrame {
   public:
    explicit TLiveFrame(TSmppClient& c) : outer(c.frames_), head_(c.frames_) {
      head_ = this;
    }
    ~TLiveFrame() {
      if (alive) head_ = outer;
    }
    TLiveFrame(const TLiveFrame&) = delete;
    TLiveFrame& operator=(const TLiveFrame&) = delete;
    bool alive = true;
    TLiveFrame* const outer;

   private:
    TLiveFrame*& head_;
  };
  // Innermost first.
  TLiveFrame* frames_ = nullptr;
  int hold_ = 0;  // Disconnect's own work: nothing is performed meanwhile
  std::string last_send_error_;
  uint16_t message_reference_ = 0;
  TTextSettings text_settings_;
  TReassembler reassembler_;
  uint64_t last_request_ = 0;
  // Decoded text of the incoming message being handled; reused.
  TIncomingText incoming_;
  // The record Send and its kin encode from; reused.
  TPDU submit_pdu_;
};

template <class Input>
void TSmppClient::Feed(Input&& input) {
  core_.SetTrace(static_cast<bool>(OnWire));
  input(platform::NowMs());
  Drain();
}

template <class Input>
void TSmppClient::Step(Input&& input) {
  // A host's call from inside a handler leaves what it asks for to the
  // drain that runs the handler, so the handler's own step ends first.
  if (drain_depth_ > 0) {
    input(platform::NowMs());
    return;
  }
  Feed(input);
}

template <class Handler, class... Args>
bool TSmppClient::FireHandler(const Handler& event, const Args&... args) {
  if (!event) return true;
  // The host may replace or clear the event, or destroy the component, from
  // inside its handler: run a copy and tell the caller whether we survived.
  // The host's failure must not cut a handler short.
  TLiveFrame frame(*this);
  const Handler handler = event;
  try {
    handler(this, args...);
  } catch (const std::exception& e) {
    platform::HandleException(e);
  } catch (...) {
    platform::HandleException(
        std::runtime_error("an event handler threw a non-standard exception"));
  }
  return frame.alive;
}

template <class T>
bool TSmppClient::FireTyped(const TTypedEvent<T>& event, const T& value) {
  return FireHandler(event, value);
}

}  // namespace smpp
