// TSendQueue's rules with time passed in: the window, the queue's cap, the
// rate cap and the resubmits after throttling answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "smppclient/pdu/pdu.h"
#include "smppclient/pdu/smpp.h"
#include "smppclient/sender.h"

namespace smpp {
namespace {

using O = TQueuedOutcome;

// The parts of one request; each PDU is a bare 16-octet header with its part
// number in command_status, so a test can tell them apart.
std::vector<TQueuedPart> Request(uint64_t request, int count) {
  std::vector<TQueuedPart> parts;
  for (int i = 1; i <= count; ++i) {
    TQueuedPart& p = parts.emplace_back();
    p.request = request;
    p.part = i;
    p.parts = count;
    p.destination = "555";
    p.pdu.assign(16, 0);
    WriteBE32(p.pdu.data() + 8, static_cast<uint32_t>(request * 100 + i));
  }
  return parts;
}

uint32_t Tag(const TQueuedPart& p) { return ReadBE32(p.pdu.data() + 8); }

TEST(SendQueue, WaitTellsWhenTheNextPartMayLeave) {
  struct Row {
    const char* name;
    int window;
    double rate;
    int waiting;   // parts queued
    int launched;  // of them sent at t=0, unanswered
    int64_t at;    // when Wait is asked
    int64_t wait;
  } rows[] = {
      {"nothing queued", 1, 0, 0, 0, 0, -1},
      {"window 1 free", 1, 0, 2, 0, 0, 0},
      {"window 1 full", 1, 0, 2, 1, 0, -1},
      {"window 3 with two out", 3, 0, 4, 2, 0, 0},
      {"window 3 full", 3, 0, 4, 3, 0, -1},
      {"window 0 acts as 1", 0, 0, 2, 1, 0, -1},
      {"all sent: nothing waits", 5, 0, 2, 2, 0, -1},
      {"10/s: one part, then 100 ms", 5, 10, 3, 1, 0, 100},
      {"10/s: 40 ms later", 5, 10, 3, 1, 40, 60},
      {"10/s: 100 ms later", 5, 10, 3, 1, 100, 0},
      {"100/s: a burst of 5, then 10 ms", 10, 100, 8, 5, 0, 10},
      {"100/s: four of the burst", 10, 100, 8, 4, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TSendSettings s;
    s.Window = row.window;
    s.MaxPerSecond = row.rate;
    TSendQueue q(s);
    if (row.waiting > 0) {
      ASSERT_TRUE(q.Add(Request(1, row.waiting)));
    }
    for (int i = 0; i < row.launched; ++i) {
      ASSERT_EQ(q.Wait(0), 0);
      q.Launch(0, static_cast<uint32_t>(i + 1));
    }
    EXPECT_EQ(q.Wait(row.at), row.wait);
  }
}

TEST(SendQueue, TheCapRefusesAWholeRequestAndCountsOnlyWhatWaits) {
  TSendSettings s;
  s.QueueLimit = 5;
  s.Window = 2;
  TSendQueue q(s);
  EXPECT_TRUE(q.Add(Request(1, 3)));
  EXPECT_FALSE(q.Add(Request(2, 3)));  // all or none
  EXPECT_EQ(q.Waiting(), 3u);
  EXPECT_TRUE(q.Add(Request(3, 2)));
  EXPECT_FALSE(q.Add(Request(4, 1)));
  EXPECT_FALSE(q.Add({}));
  // What is in flight makes room.
  q.Launch(0, 10);
  q.Launch(0, 11);
  EXPECT_EQ(q.Waiting(), 3u);
  EXPECT_EQ(q.InFlight(), 2u);
  EXPECT_TRUE(q.Add(Request(5, 2)));
  // What left went in order, with its number written into the PDU.
  const auto rest = q.TakeWaiting();
  std::vector<uint32_t> tags;
  for (const auto& p : rest) tags.push_back(Tag(p));
  EXPECT_EQ(tags, (std::vector<uint32_t>{103, 301, 302, 501, 502}));
  EXPECT_EQ(q.Waiting(), 0u);
}

// One part, answered attempt after attempt as the row says.
TEST(SendQueue, ThrottlingAnswersResubmitUnderNewNumbersABoundedNumberOfTimes) {
  struct Answer {
    O outcome;
    uint32_t status;
  };
  struct Row {
    const char* name;
    int retries;
    std::vector<Answer> answers;
    std::vector<O> reported;
    uint32_t final_status;
  } rows[] = {
      {"accepted at once", 3, {{O::Accepted, 0}}, {O::Accepted}, 0},
      {"throttled once, then accepted",
       3,
       {{O::Refused, ESME_RTHROTTLED}, {O::Accepted, 0}},
       {O::Throttled, O::Accepted},
       0},
      {"queue full until the retries are used up",
       2,
       {{O::Refused, ESME_RMSGQFUL},
        {O::Refused, ESME_RMSGQFUL},
        {O::Refused, ESME_RMSGQFUL}},
       {O::Throttled, O::Throttled, O::Refused},
       ESME_RMSGQFUL},
      {"no retries: the first throttling is final",
       0,
       {{O::Refused, ESME_RTHROTTLED}},
       {O::Refused},
       ESME_RTHROTTLED},
      {"a generic_nack that throttles goes again",
       1,
       {{O::Nacked, ESME_RTHROTTLED}, {O::Accepted, 0}},
       {O::Throttled, O::Accepted},
       0},
      {"another refusal is final",
       3,
       {{O::Refused, ESME_RSUBMITFAIL}},
       {O::Refused},
       ESME_RSUBMITFAIL},
      {"no answer is final: it may have arrived",
       3,
       {{O::TimedOut, 0}},
       {O::TimedOut},
       0},
      {"a lost link is final",
       3,
       {{O::Refused, ESME_RTHROTTLED}, {O::LinkLost, 0}},
       {O::Throttled, O::LinkLost},
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TSendSettings s;
    s.ThrottleRetries = row.retries;
    s.ThrottleDelayMs = 500;
    TSendQueue q(s);
    ASSERT_TRUE(q.Add(Request(7, 1)));
    int64_t now = 1000;
    uint32_t sequence = 40;
    std::vector<O> reported;
    std::vector<uint32_t> sent;
    TQueuedResult last;
    for (const Answer& a : row.answers) {
      ASSERT_EQ(q.Wait(now), 0);
      const TQueuedPart& p = q.Launch(now, ++sequence);
      EXPECT_EQ(ReadBE32(p.pdu.data() + 12), sequence);
      EXPECT_EQ(Tag(p), 701u);  // the same part every time
      sent.push_back(sequence);
      EXPECT_FALSE(q.Answer(sequence + 1000, O::Accepted, 0, "", now));
      const auto r = q.Answer(sequence, a.outcome, a.status, "m", now);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->sequence_number, sequence);
      EXPECT_EQ(r->attempt, static_cast<int>(sent.size()));
      EXPECT_EQ(r->request, 7u);
      // Every attempt's result names the part, the retry's too.
      EXPECT_EQ(r->destination, "555");
      EXPECT_EQ(r->message_id, "m");
      reported.push_back(r->outcome);
      last = *r;
      if (r->outcome == O::Throttled) {
        // Paused for the delay, then free again.
        EXPECT_EQ(q.Wait(now), 500);
        EXPECT_EQ(q.Wait(now + 499), 1);
        now += 500;
      }
    }
    EXPECT_EQ(reported, row.reported);
    EXPECT_TRUE(last.Final());
    EXPECT_EQ(last.command_status, row.final_status);
    // Settled: nothing waits and nothing is in flight.
    EXPECT_EQ(q.Waiting() + q.InFlight(), 0u);
    EXPECT_EQ(q.Wait(now), -1);
  }
}

TEST(SendQueue, ThrottledOnesGoBackInTheirPlace) {
  TSendSettings s;
  s.Window = 3;
  s.ThrottleDelayMs = 100;
  TSendQueue q(s);
  ASSERT_TRUE(q.Add(Request(1, 5)));
  for (uint32_t seq = 1; seq <= 3; ++seq) q.Launch(0, seq);
  // Answers out of order: the second and first throttled, the third taken.
  EXPECT_EQ(q.Answer(2, O::Refused, ESME_RTHROTTLED, "", 0)->outcome,
            O::Throttled);
  EXPECT_EQ(q.Answer(1, O::Refused, ESME_RTHROTTLED, "", 10)->outcome,
            O::Throttled);
  EXPECT_EQ(q.Answer(3, O::Accepted, 0, "", 10)->outcome, O::Accepted);
  // The later throttling answer pushes the pause out.
  EXPECT_EQ(q.Wait(50), 60);
  std::vector<uint32_t> order;
  for (uint32_t seq = 10; seq < 100 && q.Wait(110) == 0; ++seq)
    order.push_back(Tag(q.Launch(110, seq)));
  EXPECT_EQ(order, (std::vector<uint32_t>{101, 102, 104}));
}

// The queue driven as the component drives it, against an SMSC that
// answers at once: no one-second span carries more than the rate plus the
// 50 ms burst, and the rate is reached.
TEST(SendQueue, TheRateCapHoldsOverAnyOneSecond) {
  struct Row {
    double rate;
    int window;
  } rows[] = {{5, 1}, {50, 10}, {400, 100}, {1000, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rate);
    TSendSettings s;
    s.MaxPerSecond = row.rate;
    s.Window = row.window;
    s.QueueLimit = 100000;
    TSendQueue q(s);
    ASSERT_TRUE(q.Add(Request(1, 20000)));
    std::deque<int64_t> times;
    std::size_t most = 0;
    int sent = 0;
    uint32_t seq = 0;
    // 5 s in steps of 3 ms, as a late timer would see it.
    for (int64_t now = 0; now < 5000; now += 3) {
      for (int guard = 0; guard < 1000 && q.Wait(now) == 0; ++guard) {
        q.Launch(now, ++seq);
        ASSERT_TRUE(q.Answer(seq, O::Accepted, 0, "", now));
        times.push_back(now);
        ++sent;
      }
      while (!times.empty() && now - times.front() >= 1000) times.pop_front();
      most = std::max(most, times.size());
    }
    EXPECT_LE(most, static_cast<std::size_t>(row.rate +
                                             std::max(1.0, row.rate / 20)));
    EXPECT_GE(sent, static_cast<int>(row.rate * 5 * 0.97));
  }
}

}  // namespace
}  // namespace smpp
