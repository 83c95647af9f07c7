// Shared by the load benchmarks: the load test's submit_sm, a minimal
// blocking SMSC, blocking socket helpers and memory figures of the process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace load {

// What the window's load test sends: Send("1234", "6200000002222", "",
// text) with every ton/npi 0 (nothing set them before the test).
inline constexpr const char* kSource = "1234";
inline constexpr const char* kDestination = "6200000002222";
inline constexpr const char* kText = "Hello world !";

// The submit_sm as the component encodes it, with `sequence_number`.
std::vector<uint8_t> LoadTestSubmit(uint32_t sequence_number,
                                    const std::string& text = kText);

// bind_transmitter with a short account, for raw clients.
std::vector<uint8_t> BindTransmitter(uint32_t sequence_number);

// Blocking helpers; false on error, timeout or a closed peer.
bool SendAll(int fd, const uint8_t* data, std::size_t size);

// Cuts whole PDUs from a blocking socket with as few recv calls as the
// peer allows: with one request outstanding, one recv per PDU.
class TPduReader {
 public:
  explicit TPduReader(int fd) : fd_(fd), buffer_(65536 + 4096) {}
  // Points `pdu` at the next whole PDU (valid until the next call); false
  // on error, timeout, a closed peer or a length outside 16..65536.
  bool Next(const uint8_t*& pdu, uint32_t& length);

 private:
  int fd_;
  std::vector<uint8_t> buffer_;
  std::size_t head_ = 0, tail_ = 0;
};
// Sends bind_transmitter (sequence 1) on `fd`; true when its answer, read
// through `reader`, is a bind_transmitter_resp with status 0.
bool BindAsTransmitter(int fd, TPduReader& reader);
// Connects to 127.0.0.1:port with TCP_NODELAY and a receive timeout.
int ConnectLoopback(uint16_t port, int timeout_ms);
// A listening socket on 127.0.0.1:port (0: any free port), or -1.
int ListenLoopback(uint16_t port);
uint16_t LocalPort(int fd);
// ListenLoopback, then "listening on 127.0.0.1:<port>" on stdout for the
// scripts; -1 after perror("<who>: listen").
int ListenAndAnnounce(uint16_t port, const char* who);
// TCP_NODELAY, and a 60 s receive timeout so a forgotten peer ends it.
void TuneAccepted(int fd);

// The integer after `name` on the command line, or `fallback`.
int Flag(int argc, char** argv, const char* name, int fallback);

// A minimal SMSC on 127.0.0.1 with blocking sockets, one thread per
// connection: it answers binds, submit_sm (9-digit message id, so the
// response is 26 octets), enquire_link and unbind, and nothing else. Its
// per-PDU cost is one recv and one send, so it never is the bottleneck.
class TBlockingSmsc {
 public:
  TBlockingSmsc() = default;
  ~TBlockingSmsc();
  TBlockingSmsc(const TBlockingSmsc&) = delete;
  TBlockingSmsc& operator=(const TBlockingSmsc&) = delete;

  bool Start(uint16_t port = 0);
  uint16_t Port() const { return port_; }
  // Wakes every blocked thread and joins them.
  void Stop();

  std::atomic<uint64_t> submits{0};
  std::atomic<uint64_t> binds{0};
  std::atomic<uint64_t> enquire_links{0};
  std::atomic<uint64_t> other{0};
  // The first submit_sm received, for checking the ceiling's bytes.
  std::vector<uint8_t> FirstSubmit();

 private:
  void AcceptLoop();
  void Serve(int fd);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::vector<uint8_t> first_submit_;
};

struct TMemory {
  long vm_hwm_kb = 0;
  long vm_rss_kb = 0;
  std::size_t heap_in_use = 0;  // malloc'd bytes still held
};
TMemory ReadMemory();

// CPU time (user + system) of all threads of this process, in seconds.
double ProcessCpuSeconds();

// Median of a small sample (copied, so the caller's order stays).
double Median(std::vector<double> values);

}  // namespace load
