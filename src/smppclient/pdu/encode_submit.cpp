#include "smppclient/pdu/encode.h"

namespace smpp {

// Placeholder bodies until the text-message encoder lands.
void EncodeSubmitSm(TWireWriter& w, const TPDU&, int, const TEncodeSettings&) {
  w.reserve(SIZE_MAX);
}

void EncodeSubmitMulti(TWireWriter& w, const TPDU&, const TEncodeSettings&) {
  w.reserve(SIZE_MAX);
}

uint8_t HexPairToByte(std::string_view) { return 0; }

int CountNumbers(std::string_view) { return 1; }

}  // namespace smpp
