// Prints every hand-written PDU of text_vectors.h in text2pcap's hex dump
// form, one packet per PDU (offsets restart at 0), for the tshark check.
// With --counts: the number of PDUs, of those whose user data header the
// dissector shows and of those with SAR TLVs.
#include <cstdio>
#include <string_view>
#include <vector>

#include "text_vectors.h"

namespace {

void Dump(const std::vector<uint8_t>& pdu) {
  for (std::size_t i = 0; i < pdu.size(); ++i) {
    if (i % 16 == 0) std::printf(i ? "\n%06zx" : "%06zx", i);
    std::printf(" %02x", pdu[i]);
  }
  std::printf("\n\n");
}

}  // namespace

int main(int argc, char** argv) {
  using smpp::TSplit;
  const bool counts = argc > 1 && std::string_view(argv[1]) == "--counts";
  int pdus = 0;
  int udh = 0;
  int sar = 0;
  for (const auto& v : smpp::test::SubmitVectors()) {
    ++pdus;
    const bool split = v.parts > 1;
    udh += split && v.options.split != TSplit::Sar;
    sar += split && v.options.split == TSplit::Sar;
    if (!counts) Dump(smpp::test::Bytes(v.octets));
  }
  for (const auto& v : smpp::test::IncomingVectors()) {
    ++pdus;
    // Wireshark 4.0 reads a header in short_message only, not in a
    // message_payload (the data_sm row).
    udh += (v.esm_class & 0x40) != 0 && v.command_id != smpp::DATA_SM;
    sar += v.concat.present() && (v.esm_class & 0x40) == 0;
    if (!counts) Dump(smpp::test::Bytes(v.octets));
  }
  if (counts) std::printf("%d %d %d\n", pdus, udh, sar);
  return 0;
}
