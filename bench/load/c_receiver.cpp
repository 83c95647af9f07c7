// A plain receiver for the incoming-message ceiling: blocking socket,
// bind_receiver, then each deliver_sm answered with its own send of a
// deliver_sm_resp, until the SMSC's unbind. Prints messages and CPU per
// message from the first deliver_sm to the unbind.
//
//   c_receiver --port P
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "load_common.h"
#include "smppclient/pdu/pdu.h"

int main(int argc, char** argv) {
  const int port = load::Flag(argc, argv, "--port", 0);
  if (port < 1 || port > 65535) {
    std::fprintf(stderr, "c_receiver: bad --port\n");
    return 2;
  }
  const int fd = load::ConnectLoopback(static_cast<uint16_t>(port), 5000);
  if (fd < 0) {
    std::perror("c_receiver: connect");
    return 1;
  }
  // Reuses the bind_transmitter builder and overwrites the command id at offset 4, so the same
  // body goes out as a bind_receiver.
  std::vector<uint8_t> bind = load::BindTransmitter(1);
  smpp::WriteBE32(&bind[4], smpp::BIND_RECEIVER);
  load::TPduReader reader(fd);
  const uint8_t* pdu = nullptr;
  uint32_t length = 0;
  // The first PDU back must be bind_receiver_resp; a closed link or any other PDU ends the run
  // with status 1.
  if (!load::SendAll(fd, bind.data(), bind.size()) ||
      !reader.Next(pdu, length) ||
      smpp::ReadBE32(pdu + 4) != smpp::BIND_RECEIVER_RESP) {
    std::fprintf(stderr, "c_receiver: bind failed\n");
    return 1;
  }
  uint64_t messages = 0;
  double cpu0 = 0;
  auto t0 = std::chrono::steady_clock::now();
  bool unbound = false;
  // Big enough for a 16-octet header plus one zero octet, the empty message_id of deliver_sm_resp.
  uint8_t out[17] = {};
  while (!unbound && reader.Next(pdu, length)) {
    const uint32_t command = smpp::ReadBE32(pdu + 4);
    const uint32_t sequence = smpp::ReadBE32(pdu + 12);
    // By default the answer is the request id with the response bit set, e.g. 0x00000005 becomes
    // 0x80000005.
    uint32_t size = 16, answer = command | 0x80000000u;
    if (command == smpp::DELIVER_SM) {
      // Time and CPU start at the first deliver_sm, so the bind and any wait before it stay out of
      // the per-message figures.
      if (messages++ == 0) {
        cpu0 = load::ProcessCpuSeconds();
        t0 = std::chrono::steady_clock::now();
      }
      size = 17;  // empty message_id
    } else if (command == smpp::UNBIND) {
      unbound = true;
    } else if (command & 0x80000000u) {
      // Responses from the SMSC get no answer.
      continue;
    } else if (command != smpp::ENQUIRE_LINK) {
      // Other requests get generic_nack with status 3; enquire_link and unbind get their own
      // response with status 0.
      answer = smpp::GENERIC_NACK;
    }
    smpp::WriteBE32(out, size);
    smpp::WriteBE32(out + 4, answer);
    smpp::WriteBE32(out + 8, answer == smpp::GENERIC_NACK ? 3 : 0);
    smpp::WriteBE32(out + 12, sequence);
    // The unbind_resp is sent before the loop stops on unbound; a failed send stops it at once.
    if (!load::SendAll(fd, out, size)) break;
  }
  const double cpu = load::ProcessCpuSeconds() - cpu0;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  ::close(fd);
  std::printf(
      "c_receiver messages=%llu seconds=%.3f cpu_us_per_msg=%.2f "
      "unbound=%s\n",
      static_cast<unsigned long long>(messages), seconds,
      messages ? cpu * 1e6 / messages : 0.0, unbound ? "yes" : "NO");
  return unbound ? 0 : 1;
}
