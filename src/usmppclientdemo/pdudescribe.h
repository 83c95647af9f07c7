// A received PDU spelled out field by field for the window's inspector.
// Pure: bytes in, lines out; a short or malformed PDU is described as far
// as it goes and then said to be cut.
#pragma once

#include <QStringList>
#include <cstdint>
#include <span>

// Header (with command and status names), every mandatory field of the
// commands the client meets, every TLV, and the message text decoded by
// data_coding.
QStringList DescribePdu(std::span<const uint8_t> pdu);

// The SMPP name of an optional parameter tag, or "" when unknown.
const char* TagName(uint16_t tag);
