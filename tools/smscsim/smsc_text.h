// Message text of the simulator's MO and log: Unicode to and from the octets
// of an SMPP data_coding, and cutting encoded text into concatenated parts.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <string_view>
#include <vector>

namespace smscsim {

// data_coding 0 (GSM 03.38 default alphabet with its extension table, one
// septet per octet), 1 (IA5/ASCII), 3 (Latin-1) or 8 (UCS-2 big-endian, a
// character outside the basic plane as its two UTF-16 units). False for any
// other coding or a character the coding cannot carry; nothing is replaced.
bool EncodeText(const QString& text, uint8_t dataCoding, QByteArray& out);

// The reverse, for the log: what cannot be read shows as U+FFFD. Codings
// other than the four above read as Latin-1.
QString DecodeText(std::string_view octets, uint8_t dataCoding);

// Cuts `octets` (text encoded in `dataCoding`) into `parts` pieces of about
// the same size, never inside a character: not between the two octets of a
// UCS-2 unit, the two units of a surrogate pair, or a GSM escape and the
// character after it. Empty when some piece would be empty or longer than
// `maxPart` octets.
std::vector<QByteArray> SplitEncoded(const QByteArray& octets,
                                     uint8_t dataCoding, int parts,
                                     int maxPart);

}  // namespace smscsim
