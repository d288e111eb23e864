#pragma once
// PostgreSQL support is a module of its own (liblockserver-pg.so, which links libpq), loaded
// only when "RecordStore" names a PostgreSQL database: a station on "Client.db" never loads
// libpq and what it pulls in (TLS, Kerberos, LDAP).

#include <memory>
#include <string>

class TDoorlockRecordStore;
class TLogFile;

struct PgStoreFunctions {
    // A store on the database, connected (a failure is logged when tellFailure; see
    // TPgRecordManager::Open).
    std::unique_ptr<TDoorlockRecordStore> (*Open)(const std::string& connectionString, TLogFile& log,
                                                  bool tellFailure);
    // TPgRecordManager::CreateSchema and MaskedConnectionString.
    std::string (*CreateSchema)(const std::string& connectionString);
    std::string (*Masked)(const std::string& connectionString);
};

// The module's entry, looked up by this name.
extern "C" const PgStoreFunctions* LockserverPgStore();
inline constexpr const char* kPgStoreModule = "liblockserver-pg.so";
inline constexpr const char* kPgStoreEntry = "LockserverPgStore";

// The module's functions, loaded at the first call; null with the reason when it cannot be.
const PgStoreFunctions* LoadPgStore(std::string& error);
