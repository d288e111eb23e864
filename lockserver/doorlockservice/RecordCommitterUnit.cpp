#include "doorlockservice/RecordCommitterUnit.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "doorlockservice/DoorlockRecordStoreUnit.h"

TRecordCommitter::TRecordCommitter(TDoorlockRecordStore& turnStore,
                                   TDoorlockRecordStore& commitStore)
    : turnStore_(turnStore), commitStore_(commitStore)
{
    thread_ = std::thread([this] { Run(); });
}

TRecordCommitter::~TRecordCommitter()
{
    Close();
}

TDateTime TRecordCommitter::GetLastCheckInTime(const std::string& roomNo)
{
    {
        std::lock_guard lock(mutex_);
        auto pending = pendingRooms_.find(roomNo);
        if (pending != pendingRooms_.end()) return pending->second.Time;
    }
    // Not queued: only the caller's turn could queue it, so the store has the room's time.
    return turnStore_.GetLastCheckInTime(roomNo);
}

void TRecordCommitter::InsertRoom(const std::string& roomNo, TDateTime lastCheckInTime)
{
    // At once, before the device is called: a card may carry this time from now on. Rare (a
    // copy for a room never issued), so waiting for the disk here costs little.
    turnStore_.InsertRoom(roomNo, lastCheckInTime);
}

void TRecordCommitter::UpdateLastCheckInTime(const std::string& roomNo, TDateTime lastCheckInTime)
{
    Queue([roomNo, lastCheckInTime](TDoorlockRecordStore& store) {
        store.UpdateLastCheckInTime(roomNo, lastCheckInTime);
    }, &roomNo, lastCheckInTime);
}

void TRecordCommitter::AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                                          const std::string& RoomNo, int32_t CardType,
                                          TDateTime LastCheckInTime, TDateTime CheckInTime,
                                          TDateTime CheckOutTime, bool IsCopy,
                                          const std::string& GuestName, TDateTime OpratingTime)
{
    Queue([=](TDoorlockRecordStore& store) {
        store.AddIssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime,
                                 CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime);
    });
}

void TRecordCommitter::Queue(std::function<void(TDoorlockRecordStore&)> write,
                             const std::string* roomNo, TDateTime roomTime)
{
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            if (roomNo) pendingRooms_[*roomNo] = PendingRoom{roomTime, nextSeq_};
            queue_.push_back({std::move(write), {}, nextSeq_++});
            return;
        }
    }
    write(commitStore_);
}

void TRecordCommitter::WhenKept(Kept kept)
{
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            queue_.push_back({{}, std::move(kept), nextSeq_++});
            ++keptQueued_;
            queued_.notify_one();
            return;
        }
    }
    CallKept(kept);
}

void TRecordCommitter::Run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return closing_ || keptQueued_ > 0; });
        if (queue_.empty()) break;  // closing, and nothing left
        // Whole issues only: up to the last WhenKept, or everything when closing.
        std::deque<Item> batch;
        if (closing_) {
            batch.swap(queue_);
        } else {
            auto last = std::find_if(queue_.rbegin(), queue_.rend(),
                                     [](const Item& item) { return bool(item.Done); });
            const auto end = last.base();
            batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(end));
            queue_.erase(queue_.begin(), end);
        }
        keptQueued_ = 0;
        busy_ = true;
        lock.unlock();
        Commit(batch);
        lock.lock();
        // Committed: the store gives these times now, unless a later write is still queued.
        const uint64_t lastSeq = batch.back().Seq;
        std::erase_if(pendingRooms_, [lastSeq](const auto& room) { return room.second.Seq <= lastSeq; });
        lock.unlock();
        for (Item& item : batch)
            if (item.Done) CallKept(item.Done);
        batch.clear();  // whatever a `kept` held goes before the batch counts as done
        lock.lock();
        busy_ = false;
        idle_.notify_all();
    }
    closed_ = true;
    pendingRooms_.clear();
    idle_.notify_all();
}

void TRecordCommitter::Commit(std::deque<Item>& batch)
{
    const bool writes = std::any_of(batch.begin(), batch.end(),
                                    [](const Item& item) { return bool(item.Write); });
    if (!writes) return;
    std::optional<TDoorlockRecordStore::Transaction> transaction;
    transaction.emplace(commitStore_);
    for (Item& item : batch) {
        if (!item.Write) continue;
        try {
            item.Write(commitStore_);
        } catch (...) {
            // The store logs its own failures; nothing else may end the committer.
        }
    }
    transaction->Commit();
    std::lock_guard lock(mutex_);
    ++commits_;
}

void TRecordCommitter::CallKept(Kept& kept)
{
    try {
        kept();
    } catch (...) {
        // One failing answer must not end the committer.
    }
}

void TRecordCommitter::WaitIdle()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return closed_ || (keptQueued_ == 0 && !busy_); });
}

void TRecordCommitter::Close()
{
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        queued_.notify_all();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

uint64_t TRecordCommitter::Commits() const
{
    std::lock_guard lock(mutex_);
    return commits_;
}
