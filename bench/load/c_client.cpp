// A plain ESME for the ceiling: blocking socket, TCP_NODELAY. It binds as
// a transmitter, then keeps N load-test submit_sm in flight for --ms; each
// submit_sm_resp lets the next one go with its own send. N=1 is the
// window's load test, one at a time.
//
//   c_client --port P [--ms 3000] [--inflight 1]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "load_common.h"
#include "smppclient/pdu/pdu.h"

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  const int port = load::Flag(argc, argv, "--port", 0);
  const int ms = load::Flag(argc, argv, "--ms", 3000);
  const int inflight = load::Flag(argc, argv, "--inflight", 1);
  if (port < 1 || port > 65535 || ms < 1 || ms > 600000 || inflight < 1 ||
      inflight > 10000) {
    std::fprintf(stderr, "c_client: bad --port, --ms or --inflight\n");
    return 2;
  }
  const int fd = load::ConnectLoopback(static_cast<uint16_t>(port), 2000);
  if (fd < 0) {
    std::perror("c_client: connect");
    return 1;
  }
  load::TPduReader reader(fd);
  const uint8_t* pdu = nullptr;
  uint32_t length = 0;
  if (!load::BindAsTransmitter(fd, reader)) {
    std::fprintf(stderr, "c_client: bind failed\n");
    return 1;
  }
  std::vector<uint8_t> submit = load::LoadTestSubmit(2);
  uint32_t sequence = 2;
  const auto send_one = [&] {
    smpp::WriteBE32(&submit[12], sequence++);
    return load::SendAll(fd, submit.data(), submit.size());
  };
  uint64_t answered = 0, outstanding = 0;
  const double cpu0 = load::ProcessCpuSeconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::milliseconds(ms);
  bool ok = true;
  for (int i = 0; i < inflight && ok; ++i, ++outstanding) ok = send_one();
  bool sending = true;
  while (ok && outstanding > 0 && reader.Next(pdu, length)) {
    if (smpp::ReadBE32(pdu + 4) != smpp::SUBMIT_SM_RESP) continue;
    --outstanding;
    ++answered;
    if (sending && (answered & 63) == 0) sending = Clock::now() < end;
    if (sending) {
      ok = send_one();
      ++outstanding;
    }
  }
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = load::ProcessCpuSeconds() - cpu0;
  ::close(fd);
  if (!ok || outstanding != 0) {
    std::fprintf(stderr, "c_client: link lost after %llu\n",
                 static_cast<unsigned long long>(answered));
    return 1;
  }
  std::printf(
      "c_client inflight=%d sent=%llu seconds=%.3f rate=%.0f "
      "cpu_us_per_rt=%.2f\n",
      inflight, static_cast<unsigned long long>(answered), seconds,
      answered / seconds, answered ? cpu * 1e6 / answered : 0.0);
  return 0;
}
