// The encoder station on its own: one operation at a time in the order posted, the caller's
// turn when nothing is ahead of it, the wait bound, and closing.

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
    std::vector<std::thread> posters;
    // Posted one after another, either way: arrival order is posting order, whichever thread
    // ends up running an operation.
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
        if (i % 3 == 0)
            station.RunHereOrPost(std::move(operation));
        else
            station.Post(std::move(operation));
    }
    station.WaitIdle();
    std::vector<int> expected(30);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(overlapped);
}

// A caller that finds the encoder free (and quick) runs its operation itself, at once; one that
// finds anything running or queued leaves it to the station's thread and goes on.
TEST(EncoderStation, RunHereOrPostRunsOnTheCallerOnlyWhenNothingIsAheadOfIt)
{
    auto station = std::make_unique<TEncoderStation>();
    const auto caller = std::this_thread::get_id();
    // Until enough turns have shown the encoder to be quick, operations go to the station's
    // thread.
    for (int i = 0; i < TEncoderStation::kQuickStreak; ++i) {
        std::thread::id on;
        station->RunHereOrPost([&](StationTurn) { on = std::this_thread::get_id(); });
        station->WaitIdle();
        EXPECT_NE(on, caller);
    }
    std::thread::id ranOn;
    station->RunHereOrPost([&](StationTurn turn) {
        EXPECT_EQ(turn, StationTurn::Run);
        EXPECT_TRUE(station->InTurn());
        ranOn = std::this_thread::get_id();
    });
    EXPECT_EQ(ranOn, caller);  // already done when the call returned
    EXPECT_FALSE(station->InTurn());

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::string> order;
    std::mutex orderMutex;
    auto note = [&](const std::string& what) {
        std::lock_guard lock(orderMutex);
        order.push_back(what);
    };
    station->Post([&, released](StationTurn) {
        released.wait_for(3s);
        note("first");
    });
    std::atomic<bool> secondRan{false};
    std::thread::id secondOn;
    station->RunHereOrPost([&](StationTurn) {
        secondOn = std::this_thread::get_id();
        note("second");
        secondRan = true;
    });
    EXPECT_FALSE(secondRan);  // queued behind the running one; the caller went on
    station->Post([&](StationTurn) { note("third"); });
    release.set_value();
    station->WaitIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_NE(secondOn, caller);

    // An operation that its caller runs keeps the station open until it has ended.
    std::promise<void> inside;
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        station->RunHereOrPost([&](StationTurn) {
            inside.set_value();
            std::this_thread::sleep_for(200ms);  // still running when Close is called
            finished = true;
        });
    });
    inside.get_future().wait();
    station->Close();
    EXPECT_TRUE(finished);
    worker.join();
    StationTurn told = StationTurn::Run;
    station->RunHereOrPost([&](StationTurn turn) { told = turn; });
    EXPECT_EQ(told, StationTurn::Closing);
}

// A slow turn (a real encoder takes about a second a card) sends the next operations to the
// station's thread, so that the caller (the listener's I/O thread) does not wait for one;
// only a whole streak of quick turns there lets callers run their own again.
TEST(EncoderStation, AfterASlowTurnTheCallerDoesNotRunTheNextOperationItself)
{
    TEncoderStation station;
    const auto caller = std::this_thread::get_id();
    auto ranOn = [&station](std::chrono::microseconds lasting) {
        std::thread::id on;
        station.RunHereOrPost([&](StationTurn) {
            on = std::this_thread::get_id();
            std::this_thread::sleep_for(lasting);
        });
        station.WaitIdle();
        return on;
    };
    auto streak = [&] {
        for (int i = 0; i < TEncoderStation::kQuickStreak; ++i) EXPECT_NE(ranOn(0us), caller);
    };
    streak();  // the station's thread: nothing known yet
    EXPECT_EQ(ranOn(0us), caller);
    EXPECT_EQ(ranOn(TEncoderStation::kQuickTurn + 1ms), caller);  // slow, but not known before
    streak();                                                     // after the slow one
    EXPECT_EQ(ranOn(0us), caller);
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
