// A PDU spelled out field by field, for the window's inspector and
// smppcli's --trace. Pure: bytes in, UTF-8 lines out; a short or malformed
// PDU is described as far as it goes and then said to be cut.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "smppclient/pdu/incoming.h"

namespace smpp {

// Header (with command and status names), every mandatory field of the
// commands the client meets, every TLV, and the message text decoded by
// data_coding as the client reads it (0 by `alphabet`), a user data header
// apart. A password is never shown, only its length.
std::vector<std::string> DescribePdu(
    std::span<const uint8_t> pdu,
    TDefaultAlphabet alphabet = TDefaultAlphabet::Latin1);

// The same lines joined by '\n'.
std::string DescribePduText(
    std::span<const uint8_t> pdu,
    TDefaultAlphabet alphabet = TDefaultAlphabet::Latin1);

// The SMPP name of an optional parameter tag, or "" when unknown.
const char* TagName(uint16_t tag);

// Octets as upper-case hex pairs separated by single spaces.
std::string HexOctets(std::span<const uint8_t> octets);

// A whole PDU as HexOctets gives it, except a bind's password: each of its
// octets shows as "**", so a trace can be handed on.
std::string PduHex(std::span<const uint8_t> pdu);

}  // namespace smpp
