// A plain SMSC that sends: on a bind_receiver it sends the same deliver_sm
// (a 13-character text) for --ms, keeping --inflight of them unanswered;
// then it waits for the last answers, sends unbind and prints one line:
//
//   deliver inflight=W sent=N answered=N once=yes dup=0 unknown=0
//           seconds=S rate=R
//
// `once` says every deliver_sm was answered exactly once. A
// bind_transmitter is answered and served like c_smsc does (the component
// binds both links). Blocking sockets, one forked child per connection;
// the answers read by one recv release their successors in one send.
//
//   deliver_smsc [--port 0] [--ms 3000] [--inflight 1] [--serve-ms 600000]
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "load_common.h"
#include "smppclient/pdu/pdu.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds one deliver_sm from a zeroed 16-octet header whose sequence number stays 0.
// SendDeliveries copies it and writes each copy's sequence at offset 12.
std::vector<uint8_t> DeliverSm() {
  std::vector<uint8_t> b(16);
  smpp::WriteBE32(&b[4], smpp::DELIVER_SM);
  // The sv literals keep their embedded NULs, which a plain C string would stop at.
  const auto add = [&](std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
  };
  using namespace std::string_view_literals;
  add("\0"sv);  // service_type
  add("\x01\x01"
      "46701234567\0"sv);  // source
  add("\x01\x01"
      "1234\0"sv);              // destination
  add("\0\0\0\0\0\0\0\0\0"sv);  // esm_class .. sm_default_msg_id: plain text
  add("\x0D"
      "Hello world !"sv);
  // The length is written last, so it covers the header plus every appended field.
  smpp::WriteBE32(&b[0], static_cast<uint32_t>(b.size()));
  return b;
}

// command_length is 16 plus the body size; for example, the 10-octet message id gives 26. The
// result of SendAll is not checked here.
void Answer(int fd, uint32_t command, uint32_t sequence, uint32_t status,
            std::string_view body = {}) {
  uint8_t out[64] = {};
  const uint32_t size = 16 + static_cast<uint32_t>(body.size());
  smpp::WriteBE32(out, size);
  smpp::WriteBE32(out + 4, command);
  smpp::WriteBE32(out + 8, status);
  smpp::WriteBE32(out + 12, sequence);
  std::memcpy(out + 16, body.data(), body.size());
  load::SendAll(fd, out, size);
}

// The transmitter side: binds, enquire_link and unbind answered, submits
// accepted.
void ServeTransmitter(int fd, load::TPduReader& reader) {
  const uint8_t* pdu = nullptr;
  uint32_t length = 0;
  while (reader.Next(pdu, length)) {
    const uint32_t command = smpp::ReadBE32(pdu + 4);
    const uint32_t sequence = smpp::ReadBE32(pdu + 12);
    // A set high bit marks a response from the peer, which needs no answer.
    if (command & 0x80000000u) continue;
    if (command == smpp::SUBMIT_SM)
      Answer(fd, smpp::SUBMIT_SM_RESP, sequence, 0, {"000000001\0", 10});
    else if (command == smpp::ENQUIRE_LINK || command == smpp::UNBIND)
      Answer(fd, command | 0x80000000u, sequence, 0);
    else
      Answer(fd, smpp::GENERIC_NACK, sequence, smpp::ESME_RINVCMDID);
    // Returns only after the unbind_resp went out, so the child then closes the socket.
    if (command == smpp::UNBIND) return;
  }
}

// Sends `inflight` copies at once. After each recv it sends as many new ones as that recv answered
// for the first time, all in one batch, so the unanswered count stays at `inflight` until --ms has
// passed. For example, with inflight=4, four go out first; a recv holding three fresh answers then
// releases three more. After the deadline it only waits for `outstanding` to reach 0.
void SendDeliveries(int fd, int ms, int inflight) {
  const std::vector<uint8_t> one = DeliverSm();
  std::vector<uint8_t> batch;
  batch.reserve(one.size() * inflight);
  // Grows by doubling whenever `next` reaches its size, so `seen[next]` is always in range.
  std::vector<uint8_t> seen(1 << 20);  // answers per sequence number
  uint32_t next = 1;
  uint64_t sent = 0, answered = 0, dup = 0, unknown = 0, outstanding = 0;
  // `sent` and `outstanding` grow before the send, whatever SendAll returns.
  const auto queue = [&](int n) {
    batch.clear();
    for (int i = 0; i < n; ++i) {
      if (next >= seen.size()) seen.resize(seen.size() * 2);
      const std::size_t at = batch.size();
      batch.insert(batch.end(), one.begin(), one.end());
      smpp::WriteBE32(&batch[at + 12], next++);
    }
    sent += n;
    outstanding += n;
    return load::SendAll(fd, batch.data(), batch.size());
  };
  // Room for one 65536-octet PDU plus part of the next.
  std::vector<uint8_t> in(65536 + 4096);
  std::size_t have = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::milliseconds(ms);
  bool ok = queue(inflight), sending = true;
  Clock::time_point stopped = start;
  uint64_t answered_at_stop = 0;
  // Ends on a send failure, a bad length, a closed peer, a recv timeout, or once sending stopped
  // and nothing is outstanding.
  while (ok && (sending || outstanding > 0)) {
    const ssize_t n = ::recv(fd, in.data() + have, in.size() - have, 0);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    std::size_t at = 0;
    int released = 0;
    while (have - at >= 16) {
      const uint32_t len = smpp::ReadBE32(&in[at]);
      if (len < 16 || len > 65536) {
        ok = false;
        break;
      }
      // A partial PDU stays in `in` for the next recv to complete.
      if (have - at < len) break;
      const uint32_t command = smpp::ReadBE32(&in[at + 4]);
      const uint32_t sequence = smpp::ReadBE32(&in[at + 12]);
      if (command == smpp::DELIVER_SM_RESP) {
        // Sequence 0 and numbers never sent are unknown. A repeated answer counts as dup and
        // releases nothing, so the window never grows past `inflight`.
        if (sequence == 0 || sequence >= next) {
          ++unknown;
        } else if (seen[sequence]++ != 0) {
          ++dup;
        } else {
          ++answered;
          --outstanding;
          ++released;
        }
      } else if (command == smpp::ENQUIRE_LINK) {
        Answer(fd, smpp::ENQUIRE_LINK_RESP, sequence, 0);
      } else if (!(command & 0x80000000u)) {
        Answer(fd, smpp::GENERIC_NACK, sequence, smpp::ESME_RINVCMDID);
      }
      at += len;
    }
    // Moves the partial tail to the front so the next recv appends after it.
    std::memmove(in.data(), in.data() + at, have - at);
    have -= at;
    // The deadline is checked only after a recv returns, so sending stops at the first recv after
    // --ms.
    if (sending && Clock::now() >= end) {
      sending = false;
      stopped = Clock::now();
      answered_at_stop = answered;
    }
    // After the stop, no more are queued; the loop only drains.
    if (ok && sending && released > 0) ok = queue(released);
  }
  // The rate divides the answers counted at the stop by the sending time only; answers that arrive
  // during the drain are left out.
  const double seconds = std::chrono::duration<double>(stopped - start).count();
  // A late duplicate would come before the unbind_resp.
  Answer(fd, smpp::UNBIND, 0x7FFFFFF0u, 0);
  load::TPduReader reader(fd);
  const uint8_t* pdu = nullptr;
  uint32_t length = 0;
  while (reader.Next(pdu, length)) {
    const uint32_t command = smpp::ReadBE32(pdu + 4);
    if (command == smpp::UNBIND_RESP) break;
    // Every deliver_sm_resp that arrives before the unbind_resp counts as a duplicate.
    if (command == smpp::DELIVER_SM_RESP) ++dup;
  }
  // once=yes needs every sent deliver_sm answered with no dup or unknown answer.
  std::printf(
      "deliver inflight=%d sent=%llu answered=%llu once=%s dup=%llu "
      "unknown=%llu seconds=%.3f rate=%.0f\n",
      inflight, static_cast<unsigned long long>(sent),
      static_cast<unsigned long long>(answered),
      answered == sent && dup == 0 && unknown == 0 ? "yes" : "NO",
      static_cast<unsigned long long>(dup),
      static_cast<unsigned long long>(unknown), seconds,
      seconds > 0 ? answered_at_stop / seconds : 0.0);
  std::fflush(stdout);
}

// The first PDU decides the session. Whatever its command, it is answered with the response bit
// set and a system_id body. A transmitter bind goes to ServeTransmitter, and receiver or
// transceiver binds go to SendDeliveries. Any other first command ends the session after that
// answer.
void Serve(int fd, int ms, int inflight) {
  load::TPduReader reader(fd);
  const uint8_t* pdu = nullptr;
  uint32_t length = 0;
  if (!reader.Next(pdu, length)) return;
  const uint32_t command = smpp::ReadBE32(pdu + 4);
  const uint32_t sequence = smpp::ReadBE32(pdu + 12);
  Answer(fd, command | 0x80000000u, sequence, 0, {"DSMSC\0", 6});
  if (command == smpp::BIND_TRANSMITTER) return ServeTransmitter(fd, reader);
  if (command == smpp::BIND_RECEIVER || command == smpp::BIND_TRANSCEIVER)
    SendDeliveries(fd, ms, inflight);
}

}  // namespace

int main(int argc, char** argv) {
  const int port = load::Flag(argc, argv, "--port", 0);
  const int ms = load::Flag(argc, argv, "--ms", 3000);
  const int inflight = load::Flag(argc, argv, "--inflight", 1);
  const int serve_ms = load::Flag(argc, argv, "--serve-ms", 600000);
  // Rejects out-of-range values; since Flag reads non-numbers as 0, text fails these checks except
  // for --port.
  if (port < 0 || port > 65535 || ms < 1 || ms > 600000 || inflight < 1 ||
      inflight > 1000 || serve_ms < 1 || serve_ms > 3600000) {
    std::fprintf(stderr, "deliver_smsc: bad flag\n");
    return 2;
  }
  const int listener =
      load::ListenAndAnnounce(static_cast<uint16_t>(port), "deliver_smsc");
  if (listener < 0) return 1;
  ::signal(SIGCHLD, SIG_IGN);
  const auto end = Clock::now() + std::chrono::milliseconds(serve_ms);
  while (Clock::now() < end) {
    pollfd p{listener, POLLIN, 0};
    // The 200 ms poll lets the --serve-ms deadline be checked even when no client connects.
    if (::poll(&p, 1, 200) <= 0) continue;
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    load::TuneAccepted(fd);
    // The child drops its copy of the listener, serves one connection and leaves with _exit. The
    // parent closes its copy of fd, so the connection lives only in the child.
    if (::fork() == 0) {
      ::close(listener);
      Serve(fd, ms, inflight);
      ::close(fd);
      ::_exit(0);
    }
    ::close(fd);
  }
  ::close(listener);
  return 0;
}
