#include "doorlockservice/DoorlockRecordStoreUnit.h"

#include "doorlockservice/DoorlockRecordManagerUnit.h"
#include "doorlockservice/PgStoreModuleUnit.h"

#include <iostream>

#include "service/LogFileUnit.h"

TDoorlockRecordStore::Transaction::Transaction(TDoorlockRecordStore& store) : store_(store)
{
    open_ = store_.BeginTransaction();
}

TDoorlockRecordStore::Transaction::~Transaction()
{
    if (open_) store_.RollbackTransaction();
}

void TDoorlockRecordStore::Transaction::Commit()
{
    if (!open_) return;
    open_ = false;
    store_.CommitTransaction();
}

void TDoorlockRecordStore::ReportFailure(const std::string& message)
{
    log_.WriteLog(TLogFile::OutsideText(message));
    if (failureReported_) return;
    failureReported_ = true;
    std::cerr << "lockserver: card record store " << Where() << ": " << message << std::endl;
}

void TDoorlockRecordStore::LogNewRoom(const std::string& roomNo)
{
    log_.WriteLog("新建房间" + TLogFile::OutsideText(roomNo));
}

std::unique_ptr<TDoorlockRecordStore> OpenRecordStore(const std::string& setting,
                                                      const std::string& dataDir, TLogFile& log,
                                                      std::string& error)
{
    if (setting.empty()) {
        auto store = std::make_unique<TDoorlockRecordManager>(log);
        store->Open(dataDir + "Client.db");
        return store;
    }
    const PgStoreFunctions* pg = LoadPgStore(error);
    if (!pg) return nullptr;
    return pg->Open(setting, log);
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
