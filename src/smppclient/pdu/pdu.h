// The PDU record shared by the encoder and the decoder. Plain values, no
// I/O.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "smppclient/pdu/smpp.h"

namespace smpp {

inline constexpr std::size_t HEADER_LENGTH = 16;

// The one unbind the client ever sends: a constant, always sequence 467.
// It takes no number from the counter, so an unbind never moves the
// numbering hosts see; SMSCs only echo it in their unbind_resp.
inline constexpr std::array<uint8_t, 16> UNBIND_PDU = {
    0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x06,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xD3};

// A text held inline: a length octet and N character positions. Storing a
// longer text keeps its first N characters. Unused positions stay 0, so a
// reader of a fixed number of positions never sees undefined bytes.
template <std::size_t N>
struct TShortString {
  static_assert(N <= 255, "the length is one octet");
  static constexpr std::size_t Capacity = N;

  uint8_t length = 0;
  std::array<char, N> chars{};

  TShortString() = default;
  TShortString(std::string_view text) { assign(text); }  // NOLINT: value-like

  TShortString& operator=(std::string_view text) {
    assign(text);
    return *this;
  }

  // Every octet past `length` stays 0, as a fresh string has them, so only
  // what the old text held beyond the new one needs clearing: a record
  // refilled per send does not wipe its whole field each time.
  void assign(std::string_view text) {
    const std::size_t n = std::min(text.size(), N);
    std::copy_n(text.data(), n, chars.data());
    if (length > n) std::fill(chars.begin() + n, chars.begin() + length, '\0');
    length = static_cast<uint8_t>(n);
  }

  std::string_view view() const { return {chars.data(), length}; }
  std::size_t size() const { return length; }
  bool empty() const { return length == 0; }
};

struct TSubmit {
  TShortString<21> source_addr;
  std::string destination_addr;  // one number, or a comma list (submit_multi)
  TShortString<21> validity_period;
  TShortString<160> short_message;
};

struct TDeliver {
  std::string service_type;
  std::string source_addr;
  std::string destination_addr;
  std::string receipted_message_id;
  uint8_t esm_class = 0;
  uint8_t data_coding = 0;
  // The text octets whatever the esm_class: short_message, or
  // message_payload when sm_length is 0.
  std::string message;
  // Fields of a delivery receipt's text (SMPP 3.4 Appendix B).
  std::string id;
  std::string sub;
  std::string dlvrd;
  std::string submit_date;
  std::string done_date;
  std::string stat;
  std::string err;
  std::string short_message;
};

// One entry of a submit_multi_resp's unsuccess_sme list (section 4.5.2).
struct TUnsuccessfulDest {
  std::string address;
  uint32_t error = 0;  // error_status_code
};

struct TPDU {
  uint32_t command_length = 0;
  uint32_t command_id = 0;
  uint32_t command_status = 0;
  uint32_t sequence_number = 0;
  std::string message_id;
  std::vector<TUnsuccessfulDest> unsuccessful;  // submit_multi_resp
  // query_sm_resp: besides message_id, the message's state as the SMSC
  // holds it.
  std::string final_date;
  uint8_t message_state = 0;
  uint8_t error_code = 0;
  TDeliver Deliver;
  TSubmit Submit;
};

// Addressing settings and account the encoder reads; the component fills
// them from its ClientInfo.
struct TEncodeSettings {
  std::string_view system_id;
  std::string_view password;
  std::string_view system_type;
  int32_t submit_source_addr_ton = 0;
  int32_t submit_source_addr_npi = 0;
  int32_t submit_dest_addr_ton = 0;
  int32_t submit_dest_addr_npi = 0;
  // Converts ANSI code-page bytes to UTF-16 code units for data coding 8.
  // Writes at most out_capacity units and returns how many it wrote.
  std::size_t (*ansi_to_utf16)(std::string_view text, char16_t* out,
                               std::size_t out_capacity) = nullptr;
  // addr_ton, addr_npi and address_range of a bind.
  uint8_t bind_addr_ton = 0;
  uint8_t bind_addr_npi = 0;
  std::string_view address_range;
};

inline uint32_t ReadBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void WriteBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace smpp
