// Text messages: one submit_sm or submit_multi, numbered at once and sent
// as the window allows; and query_sm.
#include "smppclient/pdu/encode.h"
#include "smppclient/smppclient.h"

namespace smpp {

namespace {

// Every byte at or below 32 (space and the control characters) counts as blank. The cast to
// unsigned char keeps bytes above 127, such as UTF-8 text, from going negative and reading as
// blank.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

// Gives true for an empty string too, so an empty Validity and one of spaces both mean no validity
// period.
bool AllBlank(std::string_view s) {
  for (char c : s)
    if (!IsBlank(c)) return false;
  return true;
}

}  // namespace

// This is the common path of the fixed-text sends. It fills the reused submit_pdu_ and encodes it
// with no sequence number; core_.SubmitNow then gives it a number and either writes it at once or
// queues it as a fixed part that keeps that number. It gives nullopt when the transmitter is not
// bound, when encoding gives 0, or when SubmitNow gives 0.
std::optional<uint32_t> TSmppClient::SendTextNumbered(
    uint32_t command_id, int data_coding, std::string_view SourceAddr,
    std::string_view DestAddr, std::string_view Validity,
    std::string_view MessageText) {
  // Before the bind is accepted an SMSC would only refuse it.
  if (core_.State(TLinkId::Tcx) != TLinkState::Bound) return std::nullopt;
  // One record for every send: building and freeing a TPDU, strings and
  // all, cost more than writing the submit.
  TPDU& pdu = submit_pdu_;
  // The record is reused, so every field this send relies on is set again, the status included.
  pdu.command_id = command_id;
  pdu.command_status = 0;
  pdu.Submit.source_addr.assign(SourceAddr);
  pdu.Submit.destination_addr.assign(DestAddr);
  pdu.Submit.short_message.assign(MessageText);
  // The field is cleared outright, so a blank validity never inherits the previous send's value.
  if (AllBlank(Validity)) {
    pdu.Submit.validity_period.assign({});
  } else {
    // A relative time: "00000" + digits + "00000R", at most 21 characters.
    std::string validity;
    // The 11 reserved characters are the 5 leading and 6 trailing fixed ones: "0130" becomes
    // "00000013000000R", 15 characters.
    validity.reserve(Validity.size() + 11);
    validity.append("00000").append(Validity).append("00000R");
    pdu.Submit.validity_period.assign(validity);
  }
  // The real number is written only once SubmitNow has chosen it.
  pdu.sequence_number = 0;
  std::array<uint8_t, 1001> buffer;
  const std::size_t length = EncodeUnnumbered(buffer, data_coding, pdu);
  // A zero length means the encoder refused the message, before any sequence number was used up.
  if (length == 0) return std::nullopt;
  uint32_t sequence = 0;
  // at_once is true, so SubmitNow refuses the message when the transmitter's unsent bytes are at
  // MaxPendingBytes, and otherwise only a queue pause holds it back.
  Step([&](int64_t now) {
    sequence = core_.SubmitNow(std::span(buffer).first(length), now, true);
  });
  // SubmitNow gives 0 when it refused, including when the send queue is full.
  if (sequence == 0) return std::nullopt;
  return sequence;
}

std::optional<uint32_t> TSmppClient::QueryMessage(std::string_view MessageId,
                                                  std::string_view SourceAddr) {
  if (core_.State(TLinkId::Tcx) != TLinkState::Bound) return std::nullopt;
  std::array<uint8_t, 16 + 65 + 2 + 21> buffer;
  const std::size_t n =
      EncodeQuerySm(buffer, MessageId, client_info_.submit_source_addr_ton,
                    client_info_.submit_source_addr_npi, SourceAddr, 0);
  // The source address takes the TON and NPI set for submits.
  if (n == 0) return std::nullopt;  // refused before it takes a number
  uint32_t sequence = 0;
  Step([&](int64_t now) {
    sequence = core_.Request(TLinkId::Tcx, std::span(buffer).first(n), now);
  });
  if (sequence == 0) return std::nullopt;
  return sequence;
}

std::optional<uint32_t> TSmppClient::SendNumbered(
    std::string_view SourceAddr, std::string_view DestAddr,
    std::string_view Validity, std::string_view MessageText) {
  // A comma in the destination picks submit_multi: "123,456" goes as SUBMIT_MULTI and "123" as
  // SUBMIT_SM. The flash and Unicode sends always use submit_sm.
  const uint32_t command =
      DestAddr.find(',') != std::string_view::npos ? SUBMIT_MULTI : SUBMIT_SM;
  return SendTextNumbered(command, 0, SourceAddr, DestAddr, Validity,
                          MessageText);
}

std::optional<uint32_t> TSmppClient::SendFlashNumbered(
    std::string_view SourceAddr, std::string_view DestAddr,
    std::string_view Validity, std::string_view MessageText) {
  return SendTextNumbered(SUBMIT_SM, 0xF0, SourceAddr, DestAddr, Validity,
                          MessageText);
}

std::optional<uint32_t> TSmppClient::SendUnicodeNumbered(
    std::string_view SourceAddr, std::string_view DestAddr,
    std::string_view Validity, std::string_view MessageText) {
  return SendTextNumbered(SUBMIT_SM, 8, SourceAddr, DestAddr, Validity,
                          MessageText);
}

// These bool forms drop the sequence number, and false covers every refusal alike.
bool TSmppClient::Send(std::string_view SourceAddr, std::string_view DestAddr,
                       std::string_view Validity,
                       std::string_view MessageText) {
  return SendNumbered(SourceAddr, DestAddr, Validity, MessageText).has_value();
}

bool TSmppClient::SendFlash(std::string_view SourceAddr,
                            std::string_view DestAddr,
                            std::string_view Validity,
                            std::string_view MessageText) {
  return SendFlashNumbered(SourceAddr, DestAddr, Validity, MessageText)
      .has_value();
}

bool TSmppClient::SendUnicode(std::string_view SourceAddr,
                              std::string_view DestAddr,
                              std::string_view Validity,
                              std::string_view MessageText) {
  return SendUnicodeNumbered(SourceAddr, DestAddr, Validity, MessageText)
      .has_value();
}

}  // namespace smpp
