/*
 * Fetches the PostgreSQL store's function table from its module, by the entry's name.
 */
#include "doorlockservice/PgStoreModuleUnit.h"

#include "platform/PrivateModuleUnit.h"

const PgStoreFunctions* LoadPgStore(std::string& error)
{
    return LoadPrivateModuleFunctions<PgStoreFunctions>(kPgStoreModule, kPgStoreEntry, error);
}
