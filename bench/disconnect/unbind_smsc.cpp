// A tiny SMSC for the Disconnect benchmark, as a process of its own: plain
// blocking sockets on 127.0.0.1, one poll loop. It answers bind_*, unbind
// and enquire_link, and for every connection that ends prints how: "fin"
// when recv() returned 0, "rst" when it failed with ECONNRESET.
//
//   unbind_smsc [--port N] [--seconds S]
// Prints "listening on 127.0.0.1:<port>", then one line per closed
// connection:
//   close <fin|rst|error> conn=<n> bind=<command id> unbound=<0|1>
//         close_after_unbind_resp_us=<t>
// Ends when its standard input closes or after S seconds (default 300).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 |
         p[3];
}

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

struct Conn {
  int fd = -1;
  int number = 0;
  uint32_t bind = 0;  // the first command received
  bool unbound = false;
  Clock::time_point unbind_resp_at{};
  std::vector<uint8_t> buffer;
};

bool Reply(int fd, uint32_t id, uint32_t seq, const char* body) {
  uint8_t pdu[64] = {};
  const std::size_t body_len = body ? std::strlen(body) + 1 : 0;
  const std::size_t len = 16 + body_len;
  PutBe32(pdu, static_cast<uint32_t>(len));
  PutBe32(pdu + 4, id);
  PutBe32(pdu + 12, seq);
  if (body) std::memcpy(pdu + 16, body, body_len);
  return ::send(fd, pdu, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len);
}

// Answers every whole PDU in the buffer; false when the stream is bad.
bool Handle(Conn& c) {
  std::size_t at = 0;
  while (c.buffer.size() - at >= 16) {
    const uint32_t len = Be32(c.buffer.data() + at);
    if (len < 16 || len > 65536) return false;
    if (c.buffer.size() - at < len) break;
    const uint32_t id = Be32(c.buffer.data() + at + 4);
    const uint32_t seq = Be32(c.buffer.data() + at + 12);
    if (c.bind == 0) c.bind = id;
    switch (id) {
      case 0x00000001:  // bind_receiver
      case 0x00000002:  // bind_transmitter
      case 0x00000009:  // bind_transceiver
        Reply(c.fd, id | 0x80000000, seq, "unbind_smsc");
        break;
      case 0x00000006:  // unbind
        Reply(c.fd, 0x80000006, seq, nullptr);
        c.unbound = true;
        c.unbind_resp_at = Clock::now();
        break;
      case 0x00000015:  // enquire_link
        Reply(c.fd, 0x80000015, seq, nullptr);
        break;
      default:
        break;
    }
    at += len;
  }
  c.buffer.erase(c.buffer.begin(), c.buffer.begin() + at);
  return true;
}

void Report(const Conn& c, const char* how) {
  const long long us =
      c.unbound ? std::chrono::duration_cast<std::chrono::microseconds>(
                      Clock::now() - c.unbind_resp_at)
                      .count()
                : -1;
  std::printf(
      "close %s conn=%d bind=0x%08X unbound=%d close_after_unbind_resp_us=%lld"
      "\n",
      how, c.number, c.bind, c.unbound ? 1 : 0, us);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, seconds = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0)
      seconds = std::atoi(argv[i + 1]);
  }
  if (port < 0 || port > 65535 || seconds < 1 || seconds > 3600) {
    std::fprintf(stderr, "unbind_smsc: bad --port or --seconds\n");
    return 2;
  }
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t addr_len = sizeof addr;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), addr_len) ||
      ::listen(lfd, 16) ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &addr_len)) {
    std::perror("unbind_smsc: listen");
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<Conn> conns;
  int accepted = 0;
  uint8_t chunk[4096];
  while (Clock::now() < end) {
    std::vector<pollfd> fds{{0, POLLIN, 0}, {lfd, POLLIN, 0}};
    for (const Conn& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      // The bench closed our input: it is done.
      if (::read(0, chunk, sizeof chunk) <= 0) break;
    }
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept(lfd, nullptr, nullptr);
      if (fd >= 0) {
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Conn c;
        c.fd = fd;
        c.number = ++accepted;
        conns.push_back(std::move(c));
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Conn& c = conns[i - 2];
      const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      const char* how = nullptr;
      if (n > 0) {
        c.buffer.insert(c.buffer.end(), chunk, chunk + n);
        if (!Handle(c)) how = "error";
      } else if (n == 0) {
        how = "fin";
      } else {
        how = errno == ECONNRESET ? "rst" : "error";
      }
      if (how) {
        Report(c, how);
        ::close(c.fd);
        c.fd = -1;
      }
    }
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
  }
  for (const Conn& c : conns) ::close(c.fd);
  ::close(lfd);
  return 0;
}
