#include "doorlockservice/RecordCommitterUnit.h"

#include <algorithm>
#include <future>
#include <utility>
#include <vector>

#include "doorlockservice/DoorlockRecordStoreUnit.h"

namespace {

// A text value as SQL writes it, so that a lost record's line can be entered as it stands.
std::string Quoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += '\'';
        quoted += c;
    }
    return quoted + "'";
}

std::string Quoted(TDateTime time)
{
    return Quoted(time.ToString());
}

std::string RoomNotKept(const std::string& roomNo, TDateTime time)
{
    return "房间时间未保存: 房间" + roomNo + " 时间" + time.ToString();
}

}  // namespace

TRecordCommitter::TRecordCommitter(TDoorlockRecordStore& turnStore,
                                   TDoorlockRecordStore& commitStore,
                                   std::chrono::milliseconds lockWait)
    : turnStore_(turnStore), commitStore_(commitStore), lockWait_(lockWait)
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

std::optional<TIssueCardRecord> TRecordCommitter::LastIssueCardRecord(const std::string& cardNo)
{
    return turnStore_.LastIssueCardRecord(cardNo);
}

void TRecordCommitter::InsertRoom(const std::string& roomNo, TDateTime lastCheckInTime)
{
    // Durable before the caller goes on to the device: a card may carry this time from then
    // on. Written by the committer's connection all the same, as the one writer of the store
    // never waits for a lock of the database. Rare (a copy for a room never issued).
    Queue([roomNo, lastCheckInTime](TDoorlockRecordStore& store) {
        return store.InsertRoom(roomNo, lastCheckInTime);
    }, RoomNotKept(roomNo, lastCheckInTime), &roomNo, lastCheckInTime);
    std::promise<void> stored;
    WhenKept([&stored] { stored.set_value(); });
    stored.get_future().wait();
}

void TRecordCommitter::UpdateLastCheckInTime(const std::string& roomNo, TDateTime lastCheckInTime)
{
    Queue([roomNo, lastCheckInTime](TDoorlockRecordStore& store) {
        return store.UpdateLastCheckInTime(roomNo, lastCheckInTime);
    }, RoomNotKept(roomNo, lastCheckInTime), &roomNo, lastCheckInTime);
}

void TRecordCommitter::AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                                          const std::string& RoomNo, int32_t CardType,
                                          TDateTime LastCheckInTime, TDateTime CheckInTime,
                                          TDateTime CheckOutTime, bool IsCopy,
                                          const std::string& GuestName, TDateTime OpratingTime)
{
    // Every column, as the table names them.
    std::string lost = "发卡记录未保存: RegisterId=" + Quoted(RegisterId) + ", CardNo=" +
                       Quoted(CardNo) + ", RoomNo=" + Quoted(RoomNo) +
                       ", CardType=" + std::to_string(CardType) +
                       ", LastCheckInTime=" + Quoted(LastCheckInTime) +
                       ", CheckInTime=" + Quoted(CheckInTime) +
                       ", CheckOutTime=" + Quoted(CheckOutTime) + ", IsCopy=" + (IsCopy ? "1" : "0") +
                       ", GuestName=" + Quoted(GuestName) + ", OpratingTime=" + Quoted(OpratingTime);
    Queue([=](TDoorlockRecordStore& store) {
        return store.AddIssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime,
                                        CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime);
    }, std::move(lost));
}

void TRecordCommitter::Queue(StoreWrite write, std::string lost, const std::string* roomNo,
                             TDateTime roomTime)
{
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            if (roomNo) pendingRooms_[*roomNo] = PendingRoom{roomTime, nextSeq_};
            queue_.push_back({std::move(write), {}, nextSeq_++, roomNo ? *roomNo : std::string(),
                              std::move(lost)});
            return;
        }
    }
    Item item{std::move(write), {}, 0, {}, std::move(lost)};
    bool began = true;
    if (!CommitTogether({&item}, began)) commitStore_.LogNotKept(item.Lost);
}

void TRecordCommitter::WhenKept(Kept kept)
{
    bool queued = false;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            queue_.push_back({{}, std::move(kept), nextSeq_++, {}, {}});
            ++keptQueued_;
            queued = true;
            wake = wakeup_.Claim();
        }
    }
    if (wake) wakeup_.Wake();
    if (!queued) CallKept(kept);
}

void TRecordCommitter::Run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        while (!closing_ && keptQueued_ == 0) wakeup_.Sleep(lock);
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
    // Rooms first, in the order of their keys (each room's writes in the order given), then the
    // records in the order given. Stations that share one database then lock room rows in the
    // same order, so that two of their transactions cannot wait for each other.
    std::vector<Item*> writes;
    for (Item& item : batch)
        if (item.Write) writes.push_back(&item);
    if (writes.empty()) return;
    std::stable_sort(writes.begin(), writes.end(), [](const Item* a, const Item* b) {
        if (a->Room.empty() != b->Room.empty()) return !a->Room.empty();
        return a->Room < b->Room;
    });
    const auto deadline = std::chrono::steady_clock::now() + lockWait_;
    commitStore_.WaitForLocksUntil(deadline);
    bool began = true;
    if (!CommitTogether(writes, began)) {
        // Rolled back whole: each write once more on its own, while the wait allows it (a
        // store that is still locked then fails them at once) and a transaction can be begun.
        for (Item* item : writes) {
            if (began && std::chrono::steady_clock::now() < deadline && CommitTogether({item}, began))
                continue;
            commitStore_.LogNotKept(item->Lost);
        }
    }
    commitStore_.WaitForLocksUntil({});
    std::lock_guard lock(mutex_);
    ++commits_;
}

bool TRecordCommitter::CommitTogether(const std::vector<Item*>& writes, bool& began)
{
    TDoorlockRecordStore::Transaction transaction(commitStore_);
    began = transaction.Open();
    if (!began) return false;
    for (Item* item : writes) {
        bool done = false;
        try {
            done = item->Write(commitStore_);
        } catch (...) {
            // The store logs its own failures; nothing else may end the committer.
        }
        if (!done) return false;  // the transaction rolls back
    }
    return transaction.Commit();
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

bool TRecordCommitter::WaitIdleFor(std::chrono::milliseconds within)
{
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, within, [this] { return closed_ || (keptQueued_ == 0 && !busy_); });
}

void TRecordCommitter::Close()
{
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        wake = wakeup_.Claim();
    }
    if (wake) wakeup_.Wake();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

uint64_t TRecordCommitter::Commits() const
{
    std::lock_guard lock(mutex_);
    return commits_;
}
