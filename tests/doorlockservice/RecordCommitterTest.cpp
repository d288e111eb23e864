// The record committer on its own, over a store in memory whose commit can be held: issues
// handed over while a commit runs share the next one, nobody is told of an issue before its
// writes (and everything before them) are committed, and queued room times are read back.

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "doorlockservice/DoorlockRecordStoreUnit.h"
#include "doorlockservice/RecordCommitterUnit.h"
#include "service/LogFileUnit.h"
#include "ServiceFixture.h"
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
    bool UpdateLastCheckInTime(const std::string& roomNo, TDateTime time) override
    {
        return Write(roomNo, [=, this] { rooms_[roomNo] = time; });
    }
    bool InsertRoom(const std::string& roomNo, TDateTime time) override
    {
        return Write(roomNo, [=, this] { rooms_.try_emplace(roomNo, time); });
    }
    bool AddIssueCardRecord(const std::string&, const std::string& CardNo, const std::string&,
                            int32_t, TDateTime, TDateTime, TDateTime, bool, const std::string&,
                            TDateTime) override
    {
        return Write(CardNo, [=, this] { records_.push_back(CardNo); });
    }
    // A record of the card, holding its number only, once one is kept.
    std::optional<TIssueCardRecord> LastIssueCardRecord(const std::string& cardNo) override
    {
        std::lock_guard lock(mutex_);
        if (std::find(records_.begin(), records_.end(), cardNo) == records_.end())
            return std::nullopt;
        TIssueCardRecord record;
        record.CardNo = cardNo;
        return record;
    }

    // Every write of this card number or room fails from now on (a row the store refuses).
    void FailWritesOf(const std::string& key)
    {
        std::lock_guard lock(mutex_);
        failing_.push_back(key);
    }
    // Every write fails (a full disk).
    void FailEveryWrite()
    {
        std::lock_guard lock(mutex_);
        failAll_ = true;
    }
    // The next `count` commits fail and roll back (a lock that another writer held a while).
    void FailCommits(int count)
    {
        std::lock_guard lock(mutex_);
        failCommits_ = count;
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
        // Decided on entry: a fault set while this commit waits is for the next ones.
        const bool fail = failCommits_ > 0;
        if (fail) --failCommits_;
        waiting_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_; });
        waiting_ = false;
        if (fail) {
            pending_.clear();
            open_ = false;
            return false;
        }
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
    bool Write(const std::string& key, std::function<void()> write)
    {
        std::lock_guard lock(mutex_);
        if (failAll_ || std::find(failing_.begin(), failing_.end(), key) != failing_.end())
            return false;
        if (open_)
            pending_.push_back(std::move(write));
        else
            write();
        return true;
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
    std::vector<std::string> failing_;
    bool failAll_ = false;
    int failCommits_ = 0;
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

// A card read goes to the turn's store, which a commit in progress does not hold up. What is
// still queued is not seen; nor is what the committing store holds (in memory, another store).
TEST_F(RecordCommitterTest, ACardReadGoesToTheTurnsStore)
{
    committing.HoldCommits(true);
    Issue("0101", "1", kMonday);
    committing.WaitForHeldCommit();
    EXPECT_FALSE(records.LastIssueCardRecord("1"));
    committing.HoldCommits(false);
    records.WaitIdle();
    EXPECT_TRUE(committing.LastIssueCardRecord("1"));
    EXPECT_FALSE(records.LastIssueCardRecord("1"));

    atTurn.AddIssueCardRecord("R", "1", "0101", 1, kMonday, kMonday, kMonday, false, "G", kMonday);
    const std::optional<TIssueCardRecord> read = records.LastIssueCardRecord("1");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->CardNo, "1");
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

// A batch that cannot be committed whole is tried again write by write: a commit that failed
// once costs nothing; a write that keeps failing costs only itself and is logged with every
// column; every issue is still told (its card exists). Nothing is logged as lost that was kept.
TEST_F(RecordCommitterTest, AFailedBatchIsRetriedWriteByWriteAndWhatIsLostIsLoggedInFull)
{
    const auto lostLines = [this] {
        std::vector<std::string> lost;
        for (const std::string& line : ReadLogEntries(log.FileName))
            if (line.find("未保存") != std::string::npos) lost.push_back(line);
        return lost;
    };
    const std::string lost13 =
        "发卡记录未保存: RegisterId='R', CardNo='13', RoomNo='0103', CardType=1, "
        "LastCheckInTime='2026-12-14 12:00:00', CheckInTime='2026-12-14 12:00:00', "
        "CheckOutTime='2026-12-14 12:00:00', IsCopy=0, GuestName='G', "
        "OpratingTime='2026-12-14 12:00:00'";
    struct Case {
        const char* name;
        std::function<void(MemoryStore&)> fault;
        std::vector<std::string> stored;  // the records kept, in order
        std::vector<std::string> lost;    // the log's lines
    };
    const std::vector<Case> cases = {
        {"a commit that fails once", [](MemoryStore& s) { s.FailCommits(1); }, {"11", "12", "13"}, {}},
        {"one record refused", [](MemoryStore& s) { s.FailWritesOf("13"); }, {"11", "12"}, {lost13}},
        {"a full store", [](MemoryStore& s) { s.FailEveryWrite(); }, {},
         {"房间时间未保存: 房间0101 时间2026-12-14 12:00:00",
          "房间时间未保存: 房间0102 时间2026-12-14 12:00:00",
          "房间时间未保存: 房间0103 时间2026-12-14 12:00:00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log.FileName);
        MemoryStore store(log);
        TRecordCommitter committer(atTurn, store);
        // One batch ahead, held, so that the three issues share the next one.
        store.HoldCommits(true);
        committer.UpdateLastCheckInTime("0100", kMonday);
        committer.WhenKept([] {});
        store.WaitForHeldCommit();
        c.fault(store);
        std::vector<std::string> told;
        for (const std::string card : {"11", "12", "13"}) {
            const std::string room = "010" + card.substr(1);
            committer.UpdateLastCheckInTime(room, kMonday);
            committer.AddIssueCardRecord("R", card, room, 1, kMonday, kMonday, kMonday, false, "G", kMonday);
            committer.WhenKept([&told, card] { told.push_back(card); });
        }
        store.HoldCommits(false);
        committer.WaitIdle();
        EXPECT_EQ(told, (std::vector<std::string>{"11", "12", "13"}));
        EXPECT_EQ(store.Records(), c.stored);
        std::vector<std::string> expected = c.lost;
        if (std::string(c.name) == "a full store")
            for (const std::string card : {"11", "12", "13"})
                expected.push_back(lost13.substr(0, lost13.find("CardNo=")) + "CardNo='" + card +
                                   "', RoomNo='010" + card.substr(1) +
                                   lost13.substr(lost13.find("', CardType=")));
        EXPECT_EQ(lostLines(), expected);
    }
}

}  // namespace
