// The record committer on its own, over a store in memory whose commit can be held: issues
// handed over while a commit runs share the next one, nobody is told of an issue before its
// writes (and everything before them) are committed, and queued room times are read back.

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "doorlockservice/DoorlockRecordStoreUnit.h"
#include "doorlockservice/RecordCommitterUnit.h"
#include "service/LogFileUnit.h"
#include "support/TestSupport.h"

namespace {

// Rooms and records in memory. What a transaction writes becomes visible at its commit, which
// waits while the gate is closed.
class MemoryStore : public TDoorlockRecordStore {
public:
    explicit MemoryStore(TLogFile& log) : TDoorlockRecordStore(log) {}

    TDateTime GetLastCheckInTime(const std::string& roomNo) override
    {
        std::lock_guard lock(mutex_);
        auto room = rooms_.find(roomNo);
        return room == rooms_.end() ? TDateTime{} : room->second;
    }
    void UpdateLastCheckInTime(const std::string& roomNo, TDateTime time) override
    {
        Write([=, this] { rooms_[roomNo] = time; });
    }
    void InsertRoom(const std::string& roomNo, TDateTime time) override
    {
        Write([=, this] { rooms_.try_emplace(roomNo, time); });
    }
    void AddIssueCardRecord(const std::string&, const std::string& CardNo, const std::string&,
                            int32_t, TDateTime, TDateTime, TDateTime, bool, const std::string&,
                            TDateTime) override
    {
        Write([=, this] { records_.push_back(CardNo); });
    }

    void HoldCommits(bool hold)
    {
        std::lock_guard lock(mutex_);
        held_ = hold;
        changed_.notify_all();
    }
    // Blocks until a commit is waiting at the closed gate.
    void WaitForHeldCommit()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return waiting_; });
    }
    std::vector<std::string> Records() const
    {
        std::lock_guard lock(mutex_);
        return records_;
    }
    // The card numbers of each commit, in order.
    std::vector<std::vector<std::string>> Commits() const
    {
        std::lock_guard lock(mutex_);
        return commits_;
    }

protected:
    bool BeginTransaction() override
    {
        open_ = true;
        return true;
    }
    bool CommitTransaction() override
    {
        std::unique_lock lock(mutex_);
        waiting_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_; });
        waiting_ = false;
        const size_t before = records_.size();
        for (auto& write : pending_) write();
        commits_.emplace_back(records_.begin() + static_cast<std::ptrdiff_t>(before), records_.end());
        pending_.clear();
        open_ = false;
        return true;
    }
    void RollbackTransaction() override
    {
        pending_.clear();
        open_ = false;
    }
    const std::string& Where() const override { return where_; }

private:
    void Write(std::function<void()> write)
    {
        std::lock_guard lock(mutex_);
        if (open_)
            pending_.push_back(std::move(write));
        else
            write();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, TDateTime> rooms_;
    std::vector<std::string> records_;
    std::vector<std::vector<std::string>> commits_;
    std::vector<std::function<void()>> pending_;
    bool open_ = false;
    bool held_ = false;
    bool waiting_ = false;
    std::string where_ = "memory";
};

class RecordCommitterTest : public ::testing::Test {
protected:
    // One issue as the card workflow hands it over: the room's new time, the record, and the
    // question when both are kept.
    void Issue(const std::string& room, const std::string& cardNo, TDateTime time)
    {
        records.UpdateLastCheckInTime(room, time);
        records.AddIssueCardRecord("R", cardNo, room, 1, time, time, time, false, "G", time);
        records.WhenKept([this, cardNo] {
            std::lock_guard lock(mutex);
            kept.push_back(cardNo + (Committed(cardNo) ? "" : " before its commit"));
        });
    }
    bool Committed(const std::string& cardNo) const
    {
        const std::vector<std::string> all = committing.Records();
        return std::find(all.begin(), all.end(), cardNo) != all.end();
    }
    std::vector<std::string> Kept()
    {
        std::lock_guard lock(mutex);
        return kept;
    }

    TempDir dir;
    TLogFile log{dir.File("test.LOG")};
    MemoryStore atTurn{log};
    MemoryStore committing{log};
    TRecordCommitter records{atTurn, committing};
    std::mutex mutex;
    std::vector<std::string> kept;
};

const TDateTime kMonday = *TDateTime::FromParts(2026, 12, 14, 12, 0, 0);
const TDateTime kTuesday = *TDateTime::FromParts(2026, 12, 15, 12, 0, 0);

TEST_F(RecordCommitterTest, IssuesHandedOverDuringACommitShareTheNextOneAndAreKeptInOrder)
{
    committing.HoldCommits(true);
    Issue("0101", "1", kMonday);
    committing.WaitForHeldCommit();
    // The first commit is under way: the next issues go on meanwhile, and nobody is told yet.
    Issue("0102", "2", kMonday);
    Issue("0101", "3", kTuesday);
    Issue("0103", "4", kTuesday);
    EXPECT_TRUE(Kept().empty());
    // A later copy starts with the newest time handed over, committed or not.
    EXPECT_EQ(records.GetLastCheckInTime("0101"), kTuesday);
    EXPECT_EQ(records.GetLastCheckInTime("0102"), kMonday);
    EXPECT_TRUE(records.GetLastCheckInTime("0104").IsZero());

    committing.HoldCommits(false);
    records.WaitIdle();
    EXPECT_EQ(Kept(), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(committing.Commits(), (std::vector<std::vector<std::string>>{{"1"}, {"2", "3", "4"}}));
    EXPECT_EQ(records.Commits(), 2u);
    // Committed: read from the turn's store again (which in memory is not the same store).
    EXPECT_TRUE(records.GetLastCheckInTime("0101").IsZero());
}

TEST_F(RecordCommitterTest, AnIssueWithoutWritesIsToldOnlyAfterEverythingBeforeIt)
{
    committing.HoldCommits(true);
    Issue("0101", "1", kMonday);
    committing.WaitForHeldCommit();
    Issue("0102", "2", kMonday);
    records.WhenKept([this] {
        std::lock_guard lock(mutex);
        kept.push_back(std::string("nothing to write") + (Committed("2") ? "" : " before 2"));
    });
    committing.HoldCommits(false);
    records.WaitIdle();
    EXPECT_EQ(Kept(), (std::vector<std::string>{"1", "2", "nothing to write"}));
}

// A copy's new room is durable before the copy goes on to the device: InsertRoom returns only
// once it is committed, and it is written by the committer, never by the turn's connection.
TEST_F(RecordCommitterTest, ACopysNewRoomReturnsOnlyOnceCommitted)
{
    committing.HoldCommits(true);
    Issue("0101", "1", kMonday);
    committing.WaitForHeldCommit();
    std::atomic<bool> returned{false};
    std::thread copy([&] {
        records.InsertRoom("0102", kTuesday);
        returned = true;
    });
    // Queued: a later copy sees it at once, committed or not.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (records.GetLastCheckInTime("0102").IsZero() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(records.GetLastCheckInTime("0102"), kTuesday);
    EXPECT_FALSE(returned);
    committing.HoldCommits(false);
    copy.join();
    EXPECT_EQ(committing.GetLastCheckInTime("0102"), kTuesday);
    EXPECT_TRUE(atTurn.GetLastCheckInTime("0102").IsZero());
    EXPECT_EQ(records.Commits(), 2u);
}

TEST_F(RecordCommitterTest, CloseCommitsWhatIsQueuedAndLaterWritesGoStraightToTheStore)
{
    committing.HoldCommits(true);
    Issue("0101", "1", kMonday);
    committing.WaitForHeldCommit();
    Issue("0102", "2", kMonday);
    committing.HoldCommits(false);
    records.Close();
    EXPECT_EQ(Kept(), (std::vector<std::string>{"1", "2"}));

    // Whatever comes after (nothing should) is still kept, at once.
    Issue("0103", "3", kMonday);
    EXPECT_EQ(committing.Records(), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(Kept(), (std::vector<std::string>{"1", "2", "3"}));
}

}  // namespace
