// The encoder station on its own: one operation at a time in the order posted, always on the
// station's thread, the wait bound, and closing.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "doorlockservice/EncoderStationUnit.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(EncoderStation, RunsOperationsOneAtATimeInTheOrderTheyWerePosted)
{
    TEncoderStation station;
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // Posted one after another: arrival order is posting order.
    for (int i = 0; i < 30; ++i) {
        TEncoderStation::Operation operation = [&, i](StationTurn turn) {
            ASSERT_EQ(turn, StationTurn::Run);
            EXPECT_TRUE(station.InTurn());
            if (inside.fetch_add(1) != 0) overlapped = true;
            std::this_thread::sleep_for(1ms);  // long enough for an overlap to show
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            inside.fetch_sub(1);
        };
        station.Post(std::move(operation));
    }
    station.WaitIdle();
    std::vector<int> expected(30);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(overlapped);
}

// However quick the encoder has been, an operation runs on the station's thread, never on
// its poster's (the listener's I/O thread): the next card call may take a second or hang.
TEST(EncoderStation, NoOperationRunsOnThePostersThreadHoweverQuickTheTurnsBefore)
{
    TEncoderStation station;
    const auto caller = std::this_thread::get_id();
    for (int i = 0; i < 100; ++i) {
        std::thread::id on;
        station.Post([&](StationTurn turn) {
            EXPECT_EQ(turn, StationTurn::Run);
            EXPECT_TRUE(station.InTurn());
            on = std::this_thread::get_id();
        });
        station.WaitIdle();
        ASSERT_NE(on, caller) << "turn " << i;
        EXPECT_FALSE(station.InTurn());
    }
    // The poster goes on while a slow turn runs.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> ran{false};
    const auto start = Clock::now();
    station.Post([&, released](StationTurn) {
        released.wait_for(3s);
        ran = true;
    });
    EXPECT_LT(MsSince(start), 500);
    EXPECT_FALSE(ran);
    release.set_value();
    station.WaitIdle();
    EXPECT_TRUE(ran);
}

TEST(EncoderStation, AnOperationPastItsWaitBoundIsToldSoAtTheBoundNotAtItsTurn)
{
    TEncoderStation station;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    station.Post([released](StationTurn) { released.wait_for(3s); });
    const auto start = Clock::now();
    std::promise<std::pair<StationTurn, long long>> told;
    station.Post([&](StationTurn turn) { told.set_value({turn, MsSince(start)}); }, 300ms);
    auto result = told.get_future();
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
    const auto [turn, ms] = result.get();
    EXPECT_EQ(turn, StationTurn::WaitedTooLong);
    EXPECT_GE(ms, 280);
    EXPECT_LT(ms, 1500);
    release.set_value();
    station.WaitIdle();
}

TEST(EncoderStation, ClosingCancelsWhatWaitsAndLetsTheRunningOneFinish)
{
    auto station = std::make_unique<TEncoderStation>();
    std::atomic<bool> finished{false};
    std::promise<void> started;
    station->Post([&](StationTurn) {
        started.set_value();
        std::this_thread::sleep_for(200ms);  // still running when Close is called
        finished = true;
    });
    std::atomic<int> cancelled{0};
    for (int i = 0; i < 3; ++i)
        station->Post([&](StationTurn turn) { if (turn == StationTurn::Closing) ++cancelled; });
    started.get_future().wait();
    station->Close();
    EXPECT_TRUE(finished);
    EXPECT_EQ(cancelled, 3);
    station->Post([&](StationTurn turn) { if (turn == StationTurn::Closing) ++cancelled; });
    EXPECT_EQ(cancelled, 4);
}

}  // namespace
