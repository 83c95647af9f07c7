/*
 * Checks TSimpleTimer and the dispatcher it shares, TSimpleTimerHandler, reached through the
 * global TimerHandler. That pointer is set by the first live timer and cleared with the last, and
 * each timer is counted in RefCount. A timer calls a plain function pointer with a void* context;
 * Counter supplies one that counts ticks and one that counts and then throws. Ticks come only from
 * the event loop, pumped through WaitUntil and Pump, and platform::SetTimeScale stretches or
 * shrinks every interval.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <stdexcept>

#include "smppclient/platform/platform.h"
#include "smppclient/platform/simpletimer.h"
#include "wait.h"

namespace smpp {
namespace {

struct Counter {
  int ticks = 0;
  static void Tick(void* p) { ++static_cast<Counter*>(p)->ticks; }
  static void Throw(void* p) {
    ++static_cast<Counter*>(p)->ticks;
    throw std::runtime_error("callback failure");
  }
};

TEST(SimpleTimer, DispatcherLivesExactlyAsLongAsItsTimers) {
  // Holds only when no timer from another test is still alive.
  ASSERT_EQ(TimerHandler, nullptr);
  {
    TSimpleTimer a(nullptr, nullptr);
    ASSERT_NE(TimerHandler, nullptr);
    EXPECT_EQ(TimerHandler->RefCount, 1u);
    {
      TSimpleTimer b(nullptr, nullptr), c(nullptr, nullptr),
          d(nullptr, nullptr), e(nullptr, nullptr);
      EXPECT_EQ(TimerHandler->RefCount, 5u);
    }
    EXPECT_EQ(TimerHandler->RefCount, 1u);
  }
  EXPECT_EQ(TimerHandler, nullptr);
  {
    TSimpleTimer again(nullptr, nullptr);
    EXPECT_NE(TimerHandler, nullptr);
  }
  EXPECT_EQ(TimerHandler, nullptr);
}

// Release on a count of 0, even twice after a matching AddRef, leaves 0 rather than wrapping the
// unsigned count.
TEST(SimpleTimer, ReleaseAtZeroStaysZero) {
  TSimpleTimerHandler handler;
  handler.Release();
  EXPECT_EQ(handler.RefCount, 0u);
  handler.AddRef();
  handler.Release();
  handler.Release();
  EXPECT_EQ(handler.RefCount, 0u);
}

TEST(SimpleTimer, RepeatsUntilStopped) {
  Counter c;
  TSimpleTimer t(&c, &Counter::Tick);
  EXPECT_FALSE(t.Running());
  EXPECT_FALSE(t.Stop());  // never set
  ASSERT_TRUE(t.Start(5));
  EXPECT_TRUE(t.Running());
  EXPECT_TRUE(test::WaitUntil([&] { return c.ticks >= 3; }, 2000));
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Running());
  const int stopped_at = c.ticks;
  // Pumping 50 ms after Stop adds no ticks.
  test::Pump(50);
  EXPECT_EQ(c.ticks, stopped_at);
}

TEST(SimpleTimer, StartRestartsTheRunningPeriod) {
  Counter c;
  TSimpleTimer t(&c, &Counter::Tick);
  // Restarting with 20 ms replaces the 5000 ms period; a first tick within 2 s proves the old
  // period was dropped.
  ASSERT_TRUE(t.Start(5000));
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(t.Start(20));
  EXPECT_EQ(t.Interval(), 20);
  ASSERT_TRUE(test::WaitUntil([&] { return c.ticks >= 1; }, 2000));
  EXPECT_LT(clock.elapsed(), 2000);
}

// The throwing callback still ticks at least 3 times, its timer stays running, and the other timer
// keeps ticking too.
TEST(SimpleTimer, ThrowingCallbackKeepsItsTimerAndOthersRunning) {
  Counter failing, healthy;
  TSimpleTimer bad(&failing, &Counter::Throw);
  TSimpleTimer good(&healthy, &Counter::Tick);
  bad.Start(5);
  good.Start(5);
  EXPECT_TRUE(test::WaitUntil(
      [&] { return failing.ticks >= 3 && healthy.ticks >= 3; }, 2000));
  EXPECT_TRUE(bad.Running());
}

TEST(SimpleTimer, FreeingARunningTimerRemovesItsEvent) {
  Counter c;
  auto t = std::make_unique<TSimpleTimer>(&c, &Counter::Tick);
  t->Start(1);
  // Destroying the only timer while it runs drops the dispatcher, and its pending event never
  // calls the callback.
  t.reset();  // the dispatcher goes with it
  EXPECT_EQ(TimerHandler, nullptr);
  test::Pump(20);
  EXPECT_EQ(c.ticks, 0);
}

TEST(SimpleTimer, TimeScaleShortensIntervals) {
  // At scale 0.01 the 5000 ms interval becomes 50 ms, so two ticks arrive well inside 2 s; scale
  // 1.0 leaves 1000 unchanged.
  platform::SetTimeScale(0.01);
  Counter c;
  TSimpleTimer t(&c, &Counter::Tick);
  t.Start(5000);
  EXPECT_TRUE(test::WaitUntil([&] { return c.ticks >= 2; }, 2000));
  platform::SetTimeScale(1.0);
  EXPECT_EQ(platform::ScaledInterval(1000), 1000);
}

}  // namespace
}  // namespace smpp
