// The session's plain pieces, with time passed in: the table of requests
// waiting for an answer and the retry back-off.
#include <gtest/gtest.h>

#include "smppclient/pdu/smpp.h"
#include "smppclient/session.h"

namespace smpp {
namespace {

TEST(RequestTable, AnswersTakeTheirRequestAndDeadlinesExpireTheRest) {
  TRequestTable table;
  table.Add(3, SUBMIT_SM, 1000);
  table.Add(4, ENQUIRE_LINK, 500);
  table.Add(5, SUBMIT_MULTI, 1000);
  // An answer out of order finds its request; a second answer finds none.
  ASSERT_TRUE(table.Take(5));
  EXPECT_EQ(table.Take(5), std::nullopt);
  EXPECT_EQ(table.Take(99), std::nullopt);
  EXPECT_TRUE(table.Expire(499).empty());
  const auto at500 = table.Expire(500);
  ASSERT_EQ(at500.size(), 1u);
  EXPECT_EQ(at500[0].command_id, ENQUIRE_LINK);
  const auto rest = table.TakeAll();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].sequence_number, 3u);
  EXPECT_EQ(table.Size(), 0u);
}

TEST(Backoff, DoublesFromTheFirstDelayToTheCapAndStartsOver) {
  TSessionSettings s;
  TBackoff b;
  std::vector<int> seen;
  for (int i = 0; i < 7; ++i) seen.push_back(b.Next(s));
  EXPECT_EQ(seen,
            (std::vector<int>{5000, 10000, 20000, 40000, 60000, 60000, 60000}));
  b.Reset();
  EXPECT_EQ(b.Next(s), 5000);
  // Settings that make no sense still give a usable, bounded delay.
  s.RetryDelayMs = 0;
  s.RetryMaxMs = 0;
  b.Reset();
  EXPECT_EQ(b.Next(s), 1);
  EXPECT_EQ(b.Next(s), 1);
}

}  // namespace
}  // namespace smpp
