#pragma once
// A real PostgreSQL server for tests and benchmarks: its own cluster in a temporary folder,
// listening on a free port of 127.0.0.1 with trust authentication, stopped and removed with
// the object. Under root it runs as "nobody", since PostgreSQL refuses to run as root.

#include <string>
#include <vector>

#include "support/TestSupport.h"

class PgServer {
public:
    // durable: the server flushes every commit as a production one does (benchmarks); tests
    // leave it off to run fast.
    explicit PgServer(bool durable = false) : durable_(durable) {}
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // The folder of initdb and pg_ctl; empty when PostgreSQL is not installed.
    static std::string BinFolder();

    // Creates the cluster on the first call, then starts the server and waits until it
    // accepts connections. Returns an empty text on success, else the reason.
    std::string Start();
    // Stops the server (fast shutdown: connections are ended); the cluster stays.
    std::string Stop();

    int Port() const { return port_; }
    // A libpq connection string for the database (default: the one every cluster has).
    std::string ConnectionString(const std::string& database = "postgres") const;

    // Runs SQL on the database; the rows as texts (NULL as "<null>"). Throws on failure.
    using Rows = std::vector<std::vector<std::string>>;
    Rows Query(const std::string& sql, const std::string& database = "postgres") const;
    // A new empty database, named uniquely within this server.
    std::string NewDatabase();

private:
    std::string Run(const std::string& tool, const std::vector<std::string>& args);
    // A fresh cluster at target, copied from one made by initdb once.
    std::string CopyTemplateCluster(const std::string& target);

    TempDir dir_;
    std::string bin_;
    int port_ = 0;
    bool durable_ = false;
    bool created_ = false;
    bool running_ = false;
    int databases_ = 0;
};
