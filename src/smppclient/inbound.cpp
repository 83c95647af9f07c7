// Inbound traffic on both links. The socket delivers a byte stream; each
// whole PDU cut from it is handled as one read: hex dump, raw copy, decode,
// answer, text, event, then the texts are cleared.
#include <string>

#include "smppclient/pdu/decode.h"
#include "smppclient/platform/platform.h"
#include "smppclient/smppclient.h"

namespace smpp {

namespace {

constexpr std::size_t kHexDumpBytes = 150;

std::string HexDump(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  const std::size_t n = std::min(bytes.size(), kHexDumpBytes);
  std::string text(n * 3, ' ');
  for (std::size_t i = 0; i < n; ++i) {
    text[i * 3] = digits[bytes[i] >> 4];
    text[i * 3 + 1] = digits[bytes[i] & 0x0F];
  }
  return text;
}

std::string DeliverLine(const TDeliver& d) {
  if (d.esm_class == 4 || d.esm_class == 0x20)
    return "+QUERY_RES " + d.receipted_message_id + ":" + StatToDigit(d.stat) +
           ":" + d.err + "\n";
  return "+DELIVER " + CompactTimestamp(platform::LocalDateTimeText()) + ":" +
         d.source_addr + ":" + d.destination_addr + ":" + d.short_message +
         "\n";
}

}  // namespace

template <class Handle>
bool TSmppClient::ReadPdus(TSMPPConnection& link, Handle&& handle) {
  TClientSocket& socket = link.ClientSocket();
  const int waiting = std::min<int>(
      socket.ReceiveLength(), static_cast<int>(link.receive_buffer_.size()));
  const int count = socket.ReceiveBuf(link.receive_buffer_.data(), waiting);
  if (count > 0)
    link.framer_.Append(std::span(link.receive_buffer_.data(), count));
  std::span<const uint8_t> bytes;
  while (socket.Active() && link.framer_.Next(bytes)) {
    link.WriteBinData(static_cast<int32_t>(bytes.size()), bytes.data(),
                      TSMPPConnection::RawCapacity - 1);
    TPDU pdu;
    DecodePDU(bytes, pdu);
    // Every data_sm_resp releases the next queued part, whatever its status.
    if (pdu.command_id == DATA_SM_RESP) queue_timer_->Start(50);
    if (!handle(bytes, pdu)) return false;
  }
  if (link.framer_.Broken()) {
    // Out of step: nothing after this can be trusted. The link comes back
    // through keep-alive and retry like any lost link.
    link.framer_.Reset();
    socket.SetActive(false);
  }
  return true;
}

bool TSmppClient::AnswerRequest(TSMPPConnection& link, const TPDU& pdu,
                                bool receiver_link) {
  // Responses, and the two requests that take none (alert_notification,
  // outbind), are not answered.
  if (!HasResponse(pdu.command_id)) return false;
  switch (pdu.command_id) {
    case ENQUIRE_LINK:
      SendSessionPdu(link, ENQUIRE_LINK_RESP, pdu.sequence_number);
      return true;
    case UNBIND:
      SendSessionPdu(link, UNBIND_RESP, pdu.sequence_number);
      link.ClientSocket().SetActive(false);
      return true;
    case DATA_SM:
      if (!receiver_link) break;
      SendSessionPdu(link, DATA_SM_RESP, pdu.sequence_number);
      return true;
    case DELIVER_SM:
      if (!receiver_link) break;
      SendSessionPdu(link, DELIVER_SM_RESP, pdu.sequence_number);
      return true;
    default:
      break;
  }
  SendSessionPdu(link, GENERIC_NACK, pdu.sequence_number, ESME_RINVCMDID);
  return true;
}

void TSmppClient::RcxSocketRead(TClientSocket&) {
  rcx_keep_alive_->Stop();
  if (!ReadPdus(rcx_, [this](std::span<const uint8_t> bytes, const TPDU& pdu) {
        rcx_.rcxBinData = HexDump(bytes);
        if (pdu.command_status == 0) {
          if (pdu.command_id == BIND_RECEIVER_RESP) {
            rcx_.rcxData = "bind Rcx OK";
          } else if (pdu.command_id == UNBIND_RESP) {
            rcx_.ClientSocket().SetActive(false);
          } else if (AnswerRequest(rcx_, pdu, true) &&
                     pdu.command_id == DELIVER_SM) {
            // The answer has left before the line is built.
            rcx_.rcxData = DeliverLine(pdu.Deliver);
          }
        }
        if (!Fire(RcxOnData)) return false;
        rcx_.rcxBinData.clear();
        rcx_.rcxData.clear();
        return true;
      }))
    return;
  rcx_.rcxIdle = 0;
  // A Disconnect from inside the event has stopped keep-alive for good.
  if (!disconnecting_) rcx_keep_alive_->Start(1000);
}

void TSmppClient::TcxSocketRead(TClientSocket&) {
  tcx_keep_alive_->Stop();
  if (!ReadPdus(tcx_, [this](std::span<const uint8_t> bytes, const TPDU& pdu) {
        tcx_.tcxBinData = HexDump(bytes);
        if (pdu.command_status == 0) {
          if (pdu.command_id == BIND_TRANSMITTER_RESP) {
            tcx_.tcxData = "bind Tcx OK";
            // Parts held back while the link was down go on from here.
            if (out_queue_->Waiting() > 0) queue_timer_->Start(50);
          } else if (pdu.command_id == SUBMIT_SM_RESP) {
            tcx_.tcxData = "+SUBMIT OK ID : " + pdu.message_id;
          } else if (pdu.command_id == UNBIND_RESP) {
            tcx_.ClientSocket().SetActive(false);
          } else {
            AnswerRequest(tcx_, pdu, false);
          }
        }
        if (!Fire(TcxOnData)) return false;
        tcx_.tcxBinData.clear();
        tcx_.tcxData.clear();
        return true;
      }))
    return;
  tcx_.tcxIdle = 0;
  // A Disconnect from inside the event has stopped keep-alive for good.
  if (!disconnecting_) tcx_keep_alive_->Start(1000);
}

}  // namespace smpp
