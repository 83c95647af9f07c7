/*
 * Provides helpers shared by the load benchmarks. They build bind_transmitter and submit_sm PDUs,
 * send and frame PDUs on blocking sockets, open loopback sockets, parse flags and read process
 * memory and CPU figures. TPduReader is the common receive path: SendAll writes, and Next returns
 * whole PDUs straight from its buffer. TBlockingSmsc::Start binds and runs AcceptLoop on its own
 * thread, which starts one Serve thread per accepted socket. Stop joins the acceptor before waking
 * and joining those workers. The fds_, workers_ and first_submit_ fields are shared under mutex_.
 */
#include "load_common.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "smppclient/pdu/encode.h"
#include "smppclient/pdu/pdu.h"

namespace load {

// EncodeBody returns a size that is passed to EncodeHeader and then used to trim the 1001-octet
// scratch buffer, so the result ends where the encoded PDU ends.
std::vector<uint8_t> LoadTestSubmit(uint32_t sequence_number,
                                    const std::string& text) {
  // The same record the component fills in Send.
  smpp::TPDU pdu;
  pdu.command_id = smpp::SUBMIT_SM;
  pdu.Submit.source_addr = kSource;
  pdu.Submit.destination_addr = kDestination;
  pdu.Submit.short_message = text;
  std::vector<uint8_t> out(1001);
  const std::size_t n = smpp::EncodeBody(out, pdu, 0, smpp::TEncodeSettings{});
  smpp::EncodeHeader(out, n, pdu, sequence_number);
  out.resize(n);
  return out;
}

std::vector<uint8_t> BindTransmitter(uint32_t sequence_number) {
  std::vector<uint8_t> out(16);
  smpp::WriteBE32(&out[4], smpp::BIND_TRANSMITTER);
  smpp::WriteBE32(&out[12], sequence_number);
  // Each field is copied with its terminating NUL (strlen + 1).
  for (const char* field : {"bench", "bench", "tcp"})
    out.insert(out.end(), field, field + std::strlen(field) + 1);
  out.insert(out.end(), {0x34, 0, 0});  // interface_version, ton, npi
  out.push_back(0);                     // address_range
  // Written last, once every field is in place.
  smpp::WriteBE32(&out[0], static_cast<uint32_t>(out.size()));
  return out;
}

// Loops over partial sends and retries EINTR. Any other error, or a zero return, gives false.
// MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
bool SendAll(int fd, const uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// buffer_[head_, tail_) holds unread octets. A whole PDU is returned in place without copying, and
// the next call may move it, so the pointer lasts only until then.
bool TPduReader::Next(const uint8_t*& pdu, uint32_t& length) {
  for (;;) {
    const std::size_t have = tail_ - head_;
    if (have >= 16) {
      length = smpp::ReadBE32(&buffer_[head_]);
      // The length is checked from the header alone, so a bad length fails at once instead of
      // waiting for octets that could never fit.
      if (length < 16 || length > 65536) return false;
      if (have >= length) {
        pdu = &buffer_[head_];
        head_ += length;
        return true;
      }
    }
    // Compacts when the buffer is empty or less than 4096 octets are free at the end. Since a PDU
    // is at most 65536 octets in a 69632-octet buffer, recv always gets room. Example: head_=60000
    // and tail_=67000 move 7000 octets to the front, leaving tail_=7000.
    if (head_ > 0 && (head_ == tail_ || buffer_.size() - tail_ < 4096)) {
      std::memmove(buffer_.data(), &buffer_[head_], have);
      head_ = 0;
      tail_ = have;
    }
    // 0 means the peer closed. A receive timeout makes recv fail with an errno other than EINTR,
    // so both return false.
    const ssize_t n = ::recv(fd_, &buffer_[tail_], buffer_.size() - tail_, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    tail_ += static_cast<std::size_t>(n);
  }
}

int ConnectLoopback(uint16_t port, int timeout_ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A stalled peer ends the run instead of hanging it.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool BindAsTransmitter(int fd, TPduReader& reader) {
  const auto bind = BindTransmitter(1);
  const uint8_t* pdu = nullptr;
  uint32_t length = 0;
  // Only the first PDU read counts, so anything else arriving first fails the bind. Offset 4 holds
  // the command and offset 8 the status.
  return SendAll(fd, bind.data(), bind.size()) && reader.Next(pdu, length) &&
         smpp::ReadBE32(pdu + 4) == smpp::BIND_TRANSMITTER_RESP &&
         smpp::ReadBE32(pdu + 8) == 0;
}

int ListenAndAnnounce(uint16_t port, const char* who) {
  const int listener = ListenLoopback(port);
  if (listener < 0) {
    std::fprintf(stderr, "%s: listen: %s\n", who, std::strerror(errno));
    return -1;
  }
  // The port comes from getsockname, so port 0 announces the one the kernel chose.
  std::printf("listening on 127.0.0.1:%u\n", LocalPort(listener));
  std::fflush(stdout);
  return listener;
}

int ListenLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 0;
  return ntohs(addr.sin_port);
}

void TuneAccepted(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Checks each argument that has one after it, and the first match wins. A name given as the last
// argument is ignored. atoi turns text into 0, so "--port x" means port 0.
int Flag(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

// --- minimal blocking SMSC ---------------------------------------------------

TBlockingSmsc::~TBlockingSmsc() { Stop(); }

bool TBlockingSmsc::Start(uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) return false;
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
          0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) !=
          0) {
    ::close(listen_fd_);
    // Resetting to -1 makes Stop skip the close.
    listen_fd_ = -1;
    return false;
  }
  // The port is known before the acceptor thread starts, so Port() is valid once Start returns
  // true.
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void TBlockingSmsc::Stop() {
  stop_ = true;
  // Joining the acceptor first means workers_ and fds_ no longer grow.
  if (acceptor_.joinable()) acceptor_.join();
  {
    // Each worker erases and closes its fd under the same mutex, so shutdown never hits a
    // descriptor that was already closed. The workers are joined outside the lock, because they
    // need the lock to finish.
    std::lock_guard lock(mutex_);
    // Wakes the workers out of recv; they close their own descriptors.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

std::vector<uint8_t> TBlockingSmsc::FirstSubmit() {
  std::lock_guard lock(mutex_);
  // Returns a copy, which stays empty until the first submit arrives.
  return first_submit_;
}

void TBlockingSmsc::AcceptLoop() {
  // Polls with a timeout so Stop is noticed; at most 16 sessions.
  while (!stop_ && workers_.size() < 16) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
    // Only this thread grows workers_ while it runs, and Stop reads it only after joining this
    // thread.
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TBlockingSmsc::Serve(int fd) {
  TPduReader reader(fd);
  uint8_t out[64];
  // Each connection counts its own message ids from 1.
  uint32_t next_id = 1;
  const uint8_t* pdu = nullptr;
  uint32_t length = 0;
  while (!stop_ && reader.Next(pdu, length)) {
    const uint32_t command = smpp::ReadBE32(pdu + 4);
    const uint32_t sequence = smpp::ReadBE32(pdu + 12);
    if (command & 0x80000000u) continue;  // a response: nothing to answer
    uint32_t size = 16;
    uint32_t status = 0;
    bool close_after = false;
    switch (command) {
      case smpp::BIND_RECEIVER:
      case smpp::BIND_TRANSMITTER:
      case smpp::BIND_TRANSCEIVER:
        std::memcpy(out + 16, "MINSMSC", 8);
        size += 8;
        ++binds;
        break;
      case smpp::SUBMIT_SM: {
        uint32_t id = next_id++;
        // The id is written as nine zero-padded digits from the right; id 42 gives "000000042",
        // and out[25] adds the NUL, for a 26-octet response.
        for (int i = 8; i >= 0; --i, id /= 10)
          out[16 + i] = static_cast<uint8_t>('0' + id % 10);
        out[25] = 0;
        size += 10;
        // fetch_add returns the previous value, so only the first submit across all connections is
        // stored. It is copied before the next Next call can move the buffer.
        if (submits.fetch_add(1, std::memory_order_relaxed) == 0) {
          std::lock_guard lock(mutex_);
          first_submit_.assign(pdu, pdu + length);
        }
        break;
      }
      case smpp::ENQUIRE_LINK:
        ++enquire_links;
        break;
      case smpp::UNBIND:
        close_after = true;
        break;
      default:
        ++other;
        status = smpp::ESME_RINVCMDID;
        break;
    }
    // Unknown commands get a header-only generic_nack. Everything else gets its own response id
    // with status 0.
    const uint32_t answer = status == smpp::ESME_RINVCMDID
                                ? smpp::GENERIC_NACK
                                : (command | 0x80000000u);
    smpp::WriteBE32(out, size);
    smpp::WriteBE32(out + 4, answer);
    smpp::WriteBE32(out + 8, status);
    smpp::WriteBE32(out + 12, sequence);
    // After an unbind, the unbind_resp is sent first and then the loop ends.
    if (!SendAll(fd, out, size) || close_after) break;
  }
  std::lock_guard lock(mutex_);
  // The fd leaves fds_ under the mutex before it is closed, which keeps Stop from shutting it down
  // afterwards.
  std::erase(fds_, fd);
  ::close(fd);
}

// --- figures -----------------------------------------------------------------

TMemory ReadMemory() {
  TMemory m;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      // sscanf assigns only when the line starts with its literal, so other lines leave the fields
      // as they are. A missing file leaves them at 0.
      std::sscanf(line, "VmHWM: %ld", &m.vm_hwm_kb);
      std::sscanf(line, "VmRSS: %ld", &m.vm_rss_kb);
    }
    std::fclose(f);
  }
  const struct mallinfo2 mi = ::mallinfo2();
  // uordblks counts bytes in use in malloc's arenas, and hblkhd counts bytes in mmapped blocks.
  m.heap_in_use = mi.uordblks + mi.hblkhd;
  return m;
}

double ProcessCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // Microseconds are summed before dividing; 0.7 s + 0.6 s of microseconds adds 1.3 s correctly.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // An even count averages the middle two, so {1, 3, 5, 7} gives 4.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace load
