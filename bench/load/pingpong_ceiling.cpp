// The physical limit of a one-outstanding load test on this machine: a
// blocking client with TCP_NODELAY writes the load test's submit_sm and
// waits for the submit_sm_resp before the next, against the minimal blocking
// SMSC on its own thread (or any server given with --port).
//
//   pingpong_ceiling [--ms 3000] [--port P]
//   pingpong_ceiling --serve-ms 60000   (only the server; prints its port)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "load_common.h"
#include "smppclient/pdu/pdu.h"

namespace {

int Flag(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  const int ms = Flag(argc, argv, "--ms", 3000);
  int port = Flag(argc, argv, "--port", 0);
  const int serve_ms = Flag(argc, argv, "--serve-ms", 0);
  if (ms < 1 || ms > 600000 || serve_ms < 0 || serve_ms > 3600000) {
    std::fprintf(stderr, "pingpong_ceiling: bad --ms or --serve-ms\n");
    return 2;
  }

  load::TBlockingSmsc server;
  if (port == 0 || serve_ms > 0) {
    if (!server.Start(static_cast<uint16_t>(port))) {
      std::perror("pingpong_ceiling: listen");
      return 1;
    }
    port = server.Port();
  }
  if (serve_ms > 0) {
    // Launch scripts read the port from this line.
    std::printf("listening on 127.0.0.1:%u\n", port);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(serve_ms));
    server.Stop();
    return 0;
  }

  const int fd = load::ConnectLoopback(static_cast<uint16_t>(port), 2000);
  if (fd < 0) {
    std::perror("pingpong_ceiling: connect");
    return 1;
  }
  load::TPduReader reader(fd);
  const uint8_t* pdu = nullptr;
  uint32_t length = 0;
  if (!load::BindAsTransmitter(fd, reader)) {
    std::fprintf(stderr, "pingpong_ceiling: bind failed\n");
    return 1;
  }

  std::vector<uint8_t> submit = load::LoadTestSubmit(2);
  uint32_t sequence = 2;
  uint64_t round_trips = 0;
  uint32_t response_size = 0;
  const double cpu0 = load::ProcessCpuSeconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::milliseconds(ms);
  auto now = start;
  while (now < end) {
    smpp::WriteBE32(&submit[12], sequence);
    if (!load::SendAll(fd, submit.data(), submit.size())) break;
    // Anything else the server starts (it should not) is not a round trip.
    bool answered = false;
    while (!answered && reader.Next(pdu, length))
      answered = smpp::ReadBE32(pdu + 4) == smpp::SUBMIT_SM_RESP &&
                 smpp::ReadBE32(pdu + 12) == sequence;
    if (!answered) break;
    response_size = length;
    ++round_trips;
    ++sequence;
    now = Clock::now();
  }
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = load::ProcessCpuSeconds() - cpu0;
  ::close(fd);
  server.Stop();
  if (now < end) {
    std::fprintf(stderr, "pingpong_ceiling: link lost after %llu\n",
                 static_cast<unsigned long long>(round_trips));
    return 1;
  }
  std::printf(
      "ceiling round_trips=%llu seconds=%.3f rate=%.0f submit_octets=%zu "
      "resp_octets=%u cpu_us_per_rt=%.2f\n",
      static_cast<unsigned long long>(round_trips), seconds,
      round_trips / seconds, submit.size(), response_size,
      round_trips ? cpu * 1e6 / round_trips : 0.0);
  return 0;
}
