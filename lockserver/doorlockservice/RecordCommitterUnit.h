#pragma once
// The record committer: the one owner of the record store's committing connection.
//
// A card issue hands it what the issue leaves behind (the room's new time, the issue record)
// and then asks to be told when that is kept (WhenKept). The issue's turn at the
// encoder ends there: the next card operation works the encoder while the committer's thread
// commits. Everything handed over while a commit runs waits and then shares the next
// transaction, one flush to disk for all of them (group commit). A batch always ends at a
// WhenKept, so the writes of one issue are never split between two transactions, and each
// `kept` runs after the transaction that holds everything handed over before it, in the order
// given: an answer never gets ahead of its record, nor of an earlier one.
//
// Room times handed over and not yet committed are what GetLastCheckInTime gives (a later copy
// starts with them); any other room is read through a second connection, the turn's store,
// which a commit in progress does not hold up. The turn's store is only read, at the encoder
// station's turns; the committing store is written by the committer's thread only.
//
// A batch that cannot be committed whole (a store locked by another writer, a full disk) is
// tried once more write by write, each in a transaction of its own, so that one write that
// fails costs no other. A write that still fails is logged in full ("发卡记录未保存: ..."), for
// an administrator to enter by hand: the card exists, and its answer still says so. Waiting
// for another writer's lock is bounded per batch, retries included (lockWait), so that an
// answer never waits for the store much longer than that.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "doorlockservice/DoorlockRecordStoreUnit.h"
#include "platform/DateTime.h"
#include "platform/Wakeup.h"

class TRecordCommitter {
public:
    using Kept = std::function<void()>;

    static constexpr std::chrono::milliseconds kLockWait{5000};

    TRecordCommitter(TDoorlockRecordStore& turnStore, TDoorlockRecordStore& commitStore,
                     std::chrono::milliseconds lockWait = kLockWait);
    ~TRecordCommitter();  // Close()
    TRecordCommitter(const TRecordCommitter&) = delete;
    TRecordCommitter& operator=(const TRecordCommitter&) = delete;

    // As the store's operations of the same names (DoorlockRecordStoreUnit.h), done on the
    // committer's thread. InsertRoom returns once the room is committed (with whatever was
    // queued before it); the other writes are queued. Failures are logged, as the store does,
    // and whatever is lost for good, in full.
    TDateTime GetLastCheckInTime(const std::string& roomNo);
    void InsertRoom(const std::string& roomNo, TDateTime lastCheckInTime);
    void UpdateLastCheckInTime(const std::string& roomNo, TDateTime lastCheckInTime);
    void AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                            const std::string& RoomNo, int32_t CardType, TDateTime LastCheckInTime,
                            TDateTime CheckInTime, TDateTime CheckOutTime, bool IsCopy,
                            const std::string& GuestName, TDateTime OpratingTime);
    // As the store's, read through the turn's store at the encoder station's turn. Records
    // handed over and not yet committed are not seen: a card read just after it was made may
    // still show the card's record before.
    std::optional<TIssueCardRecord> LastIssueCardRecord(const std::string& cardNo);

    // Calls kept on the committer's thread once everything queued before it has been committed
    // (or its commit has failed, which the store logs). After Close, at once on this thread.
    // An exception that leaves kept is swallowed.
    void WhenKept(Kept kept);

    // Blocks until everything queued so far has been committed and its `kept` has returned.
    void WaitIdle();
    // As WaitIdle, for at most `within`; false when something was still queued or running then.
    bool WaitIdleFor(std::chrono::milliseconds within);
    // Commits what is queued, runs its `kept`, and ends the thread. Later writes are done at
    // once on the calling thread.
    void Close();

    // Transactions committed so far (tests and diagnostics).
    uint64_t Commits() const;

private:
    // A write to the store; false when it failed.
    using StoreWrite = std::function<bool(TDoorlockRecordStore&)>;
    struct Item {
        StoreWrite Write;  // or
        Kept Done;
        uint64_t Seq;
        std::string Room;  // the room a write changes, if any
        std::string Lost;  // what the log says when the write is lost for good
    };

    // With a room: the write gives it roomTime, which GetLastCheckInTime gives until committed.
    void Queue(StoreWrite write, std::string lost, const std::string* roomNo = nullptr,
               TDateTime roomTime = {});
    void Run();
    void Commit(std::deque<Item>& batch);
    // The writes in one transaction; true when all of them are kept. began: whether a
    // transaction could be begun at all.
    bool CommitTogether(const std::vector<Item*>& writes, bool& began);
    static void CallKept(Kept& kept);

    TDoorlockRecordStore& turnStore_;
    TDoorlockRecordStore& commitStore_;
    const std::chrono::milliseconds lockWait_;

    mutable std::mutex mutex_;
    TWakeup wakeup_;                  // the thread: a WhenKept queued, or closing
    std::condition_variable idle_;    // WaitIdle: a batch done
    std::deque<Item> queue_;
    size_t keptQueued_ = 0;           // WhenKept items in queue_
    bool busy_ = false;               // the thread holds a batch
    bool closing_ = false;
    bool closed_ = false;             // the thread has ended: writes go straight to the store
    uint64_t nextSeq_ = 1;
    uint64_t commits_ = 0;
    // Room times queued and not yet committed, with the Seq of the last write of each.
    struct PendingRoom {
        TDateTime Time;
        uint64_t Seq;
    };
    std::map<std::string, PendingRoom> pendingRooms_;
    std::thread thread_;
};
