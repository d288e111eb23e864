/*
 * What both record stores share, and the choice between them. A Transaction drives the store's
 * virtual begin, commit and rollback steps and switches inTransaction_, which makes LogNewRoom
 * collect room numbers in newRooms_ instead of logging them; Commit then logs that list, while the
 * destructor drops it. The two free functions at the end take the SQLite path for an empty setting
 * and otherwise go through the PostgreSQL module's function table.
 */
#include "doorlockservice/DoorlockRecordStoreUnit.h"

#include "doorlockservice/DoorlockRecordManagerUnit.h"
#include "doorlockservice/PgStoreModuleUnit.h"

#include <iostream>

#include "service/LogFileUnit.h"

TDoorlockRecordStore::Transaction::Transaction(TDoorlockRecordStore& store) : store_(store)
{
    open_ = store_.BeginTransaction();
    store_.inTransaction_ = open_;
    store_.newRooms_.clear();
}

TDoorlockRecordStore::Transaction::~Transaction()
{
    if (!open_) return;
    store_.RollbackTransaction();
    store_.inTransaction_ = false;
    store_.newRooms_.clear();
}

bool TDoorlockRecordStore::Transaction::Commit()
{
    if (!open_) return false;
    // Cleared before the commit is tried: whatever the outcome, the destructor then does nothing,
    // so cleaning up after a failed commit falls to CommitTransaction itself.
    open_ = false;
    const bool kept = store_.CommitTransaction();
    // Must be false before the loop below, or LogNewRoom would push each room back into newRooms_
    // and log nothing.
    store_.inTransaction_ = false;
    std::vector<std::string> newRooms;
    newRooms.swap(store_.newRooms_);
    // Only now are the new rooms there: a rolled-back one was never stored.
    if (kept)
        for (const std::string& room : newRooms) store_.LogNewRoom(room);
    return kept;
}

void TDoorlockRecordStore::WaitForLocksUntil(std::chrono::steady_clock::time_point)
{
}

void TDoorlockRecordStore::LogNotKept(const std::string& what)
{
    log_.WriteLog(TLogFile::OutsideText(what));
}

void TDoorlockRecordStore::ReportFailure(const std::string& message, bool namingStore)
{
    if (muted_) return;
    log_.WriteLog(TLogFile::OutsideText(namingStore ? Where() + ": " + message : message));
    // Set once and not reset, so standard error gets one line per store object while the log gets
    // each unmuted failure.
    if (failureReported_) return;
    failureReported_ = true;
    std::cerr << "lockserver: card record store " << Where() << ": " << message << std::endl;
}

void TDoorlockRecordStore::LogNewRoom(const std::string& roomNo)
{
    if (inTransaction_) {
        newRooms_.push_back(roomNo);
        return;
    }
    log_.WriteLog("新建房间" + TLogFile::OutsideText(roomNo));
}

std::unique_ptr<TDoorlockRecordStore> OpenRecordStore(const std::string& setting,
                                                      const std::string& dataDir, TLogFile& log,
                                                      std::string& error, bool tellOpenFailure)
{
    if (setting.empty()) {
        auto store = std::make_unique<TDoorlockRecordManager>(log);
        // Muting covers the opening alone; it is lifted before the store is handed out, so later
        // failures are logged.
        store->MuteFailures(!tellOpenFailure);
        store->Open(dataDir + "Client.db");
        store->MuteFailures(false);
        return store;
    }
    const PgStoreFunctions* pg = LoadPgStore(error);
    if (!pg) return nullptr;
    return pg->Open(setting, log, tellOpenFailure);
}

std::string CreateRecordStoreSchema(const std::string& setting, const std::string& dataDir,
                                    std::string& where)
{
    if (setting.empty()) {
        where = dataDir + "Client.db";
        return TDoorlockRecordManager::CreateDatabase(where);
    }
    std::string error;
    const PgStoreFunctions* pg = LoadPgStore(error);
    if (!pg) {
        where = "PostgreSQL";
        return "PostgreSQL support cannot be loaded: " + error;
    }
    where = pg->Masked(setting);
    return pg->CreateSchema(setting);
}
