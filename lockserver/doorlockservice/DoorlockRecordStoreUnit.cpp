#include "doorlockservice/DoorlockRecordStoreUnit.h"

#include "doorlockservice/DoorlockRecordManagerUnit.h"
#include "doorlockservice/PgRecordManagerUnit.h"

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

std::unique_ptr<TDoorlockRecordStore> OpenRecordStore(const std::string& setting,
                                                      const std::string& dataDir, TLogFile& log)
{
    if (setting.empty()) {
        auto store = std::make_unique<TDoorlockRecordManager>(log);
        store->Open(dataDir + "Client.db");
        return store;
    }
    auto store = std::make_unique<TPgRecordManager>(log);
    store->Open(setting);
    return store;
}

std::string CreateRecordStoreSchema(const std::string& setting, const std::string& dataDir,
                                    std::string& where)
{
    if (setting.empty()) {
        where = dataDir + "Client.db";
        return TDoorlockRecordManager::CreateDatabase(where);
    }
    where = TPgRecordManager::MaskedConnectionString(setting);
    return TPgRecordManager::CreateSchema(setting);
}
