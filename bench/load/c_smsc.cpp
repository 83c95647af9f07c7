// A plain SMSC for the ceiling: blocking sockets, one forked child per
// connection, one recv per readiness and one send per answer. It answers
// bind_*, submit_sm (9-digit message id: a 26-octet response),
// enquire_link and unbind; anything else gets generic_nack.
//
//   c_smsc [--port 0] [--serve-ms 600000]
// Prints "listening on 127.0.0.1:P" and serves until --serve-ms has passed
// or it is signalled; a child ends when its peer closes or is silent 60 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "load_common.h"
#include "smppclient/pdu/pdu.h"

namespace {

void Serve(int fd) {
  load::TPduReader reader(fd);
  uint8_t out[64];
  uint32_t next_id = 1;
  const uint8_t* pdu = nullptr;
  uint32_t length = 0;
  while (reader.Next(pdu, length)) {
    const uint32_t command = smpp::ReadBE32(pdu + 4);
    const uint32_t sequence = smpp::ReadBE32(pdu + 12);
    if (command & 0x80000000u) continue;
    uint32_t size = 16, status = 0, answer = command | 0x80000000u;
    bool close_after = false;
    switch (command) {
      case smpp::BIND_RECEIVER:
      case smpp::BIND_TRANSMITTER:
      case smpp::BIND_TRANSCEIVER:
        std::memcpy(out + 16, "CSMSC", 6);
        size += 6;
        break;
      case smpp::SUBMIT_SM: {
        uint32_t id = next_id++;
        for (int i = 8; i >= 0; --i, id /= 10)
          out[16 + i] = static_cast<uint8_t>('0' + id % 10);
        out[25] = 0;
        size += 10;
        break;
      }
      case smpp::ENQUIRE_LINK:
        break;
      case smpp::UNBIND:
        close_after = true;
        break;
      default:
        status = smpp::ESME_RINVCMDID;
        answer = smpp::GENERIC_NACK;
        break;
    }
    smpp::WriteBE32(out, size);
    smpp::WriteBE32(out + 4, answer);
    smpp::WriteBE32(out + 8, status);
    smpp::WriteBE32(out + 12, sequence);
    if (!load::SendAll(fd, out, size) || close_after) break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int port = load::Flag(argc, argv, "--port", 0);
  const int serve_ms = load::Flag(argc, argv, "--serve-ms", 600000);
  if (port < 0 || port > 65535 || serve_ms < 1 || serve_ms > 3600000) {
    std::fprintf(stderr, "c_smsc: bad --port or --serve-ms\n");
    return 2;
  }
  const int listener =
      load::ListenAndAnnounce(static_cast<uint16_t>(port), "c_smsc");
  if (listener < 0) return 1;
  ::signal(SIGCHLD, SIG_IGN);  // children reap themselves
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(serve_ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    load::TuneAccepted(fd);
    if (::fork() == 0) {
      ::close(listener);
      Serve(fd);
      ::close(fd);
      ::_exit(0);
    }
    ::close(fd);
  }
  ::close(listener);
  return 0;
}
