/*
 * Runs a private PostgreSQL cluster with the installed command-line tools and queries it through
 * libpq. The first Start finds the tools, copies a cached template cluster into the object's
 * temporary folder and picks a port; later ones only launch the server again on the same data and
 * port. Tool failures come back as texts, while failed SQL throws. Start must have succeeded
 * before Query or NewDatabase can connect.
 */
#include "support/PgServer.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "support/Process.h"

namespace {

// These must be the ids of the names "nobody" and "nogroup" that Run gives to setpriv, or the
// tools could not use the files handed over to them.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

void ChownTree(const std::filesystem::path& path)
{
    ::chown(path.c_str(), kNobody, kNoGroup);
    // The iterator does not yield the starting folder itself, hence the separate call before it.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
        ::chown(entry.path().c_str(), kNobody, kNoGroup);
}

}  // namespace

// With the error_code, a missing folder gives an empty loop and so an empty result instead of an
// exception. Among several installations the greatest path as text wins: .../16/bin over
// .../15/bin.
std::string PgServer::BinFolder()
{
    std::error_code ec;
    std::string best;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::filesystem::path bin = entry.path() / "bin";
        if (std::filesystem::exists(bin / "initdb") && std::filesystem::exists(bin / "pg_ctl") &&
            bin.string() > best)
            best = bin.string();
    }
    return best;
}

// This body runs before dir_ is destroyed, so the server is stopped while its data folder still
// exists.
PgServer::~PgServer()
{
    if (running_) Stop();
}

// Under root the tool becomes an argument of setpriv, which drops to nobody and then executes it
// with the remaining arguments. The limit of 60 s is longer than the 30 s given to pg_ctl, so
// pg_ctl can report its own timeout first.
std::string PgServer::Run(const std::string& tool, const std::vector<std::string>& args)
{
    std::string program = bin_ + "/" + tool;
    std::vector<std::string> all = args;
    if (::geteuid() == 0) {
        all.insert(all.begin(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups", program});
        program = "/usr/bin/setpriv";
    }
    ProcessResult result = RunProgram(program, all, "", {{"LC_ALL", "C"}}, 60000);
    if (result.exitCode == 0) return "";
    return tool + " failed (" + std::to_string(result.exitCode) + "): " + result.err + result.out;
}

std::string PgServer::CopyTemplateCluster(const std::string& target)
{
    // initdb takes seconds on a loaded machine; one cluster made once per PostgreSQL version
    // and user is copied for every server. It is made beside its final name and renamed into
    // place, so that test programs running at once never see half of one.
    const std::string version = std::filesystem::path(bin_).parent_path().filename().string();
    // For a bin_ of /usr/lib/postgresql/16/bin, version is "16". With user id 1000 the folder's
    // name is lockserver-test-pgdata-16-1000.
    const std::filesystem::path cache = std::filesystem::temp_directory_path() /
                                        ("lockserver-test-pgdata-" + version + "-" +
                                         std::to_string(::geteuid()));
    if (!std::filesystem::exists(cache / "PG_VERSION")) {
        TempDir scratch;
        std::filesystem::permissions(scratch.Path(), std::filesystem::perms::owner_all);
        // Under root initdb runs as nobody, who must be able to write here.
        if (::geteuid() == 0) ChownTree(scratch.Path());
        // No fsync: a test cluster need not survive a power cut, and it must be made fast.
        std::string error = Run("initdb", {"-D", scratch.File("data"), "-A", "trust", "-U",
                                           "postgres", "-E", "UTF8", "--locale=C", "--no-sync"});
        if (!error.empty()) return error;
        std::error_code ec;
        // rename refuses a target folder that is not empty. The error is dropped because cp then
        // copies the cluster that got there first, or reports that there is none.
        std::filesystem::rename(scratch.File("data"), cache, ec);  // another one's may have won
    }
    // -a keeps owner and modes, so under root the copy belongs to nobody as the template does. If
    // target already existed, cp would put the cluster in a folder inside it.
    ProcessResult copy = RunProgram("/bin/cp", {"-a", cache.string(), target});
    if (copy.exitCode != 0) return "cannot copy " + cache.string() + ": " + copy.err;
    return "";
}

std::string PgServer::Start()
{
    if (running_) return "";
    if (!created_) {
        bin_ = BinFolder();
        if (bin_.empty()) return "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin)";
        std::filesystem::permissions(dir_.Path(), std::filesystem::perms::owner_all);
        if (::geteuid() == 0) ChownTree(dir_.Path());
        std::string error = CopyTemplateCluster(dir_.File("data"));
        if (!error.empty()) return error;
        created_ = true;
        // Chosen once, so connection strings stay valid when a test stops the server and starts it
        // again.
        port_ = FreePort();
    }
    // -w returns only when the server is ready, or fails after 30 s. The text after -o is a single
    // argument that pg_ctl hands on to the server; its -k puts the Unix socket into the object's
    // own folder.
    std::string error =
        Run("pg_ctl", {"-D", dir_.File("data"), "-l", dir_.File("server.log"), "-w", "-t", "30",
                       "-o",
                       "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) + " -k " +
                           dir_.Path().string() +
                           (durable_ ? "" : " -c fsync=off -c full_page_writes=off"),
                       "start"});
    // pg_ctl reports little more than that the start failed; the reason is in the server's log.
    if (!error.empty()) return error + ReadFileBytes(dir_.File("server.log"));
    running_ = true;
    return "";
}

std::string PgServer::Stop()
{
    if (!running_) return "";
    // Cleared before pg_ctl runs, so the destructor does not try again after a failed stop.
    running_ = false;
    return Run("pg_ctl", {"-D", dir_.File("data"), "-m", "fast", "-w", "-t", "30", "stop"});
}

std::string PgServer::ConnectionString(const std::string& database) const
{
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=" + database;
}

PgServer::Rows PgServer::Query(const std::string& sql, const std::string& database) const
{
    // PQconnectdb returns an object for a failed connection too; it holds the error message and
    // must be finished like any other.
    std::unique_ptr<PGconn, decltype(&PQfinish)> connection(
        PQconnectdb(ConnectionString(database).c_str()), &PQfinish);
    if (PQstatus(connection.get()) != CONNECTION_OK)
        throw std::runtime_error(PQerrorMessage(connection.get()));
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection.get(), sql.c_str()),
                                                         &PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    // A statement without rows, such as CREATE DATABASE, ends with PGRES_COMMAND_OK and gives
    // empty Rows.
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        throw std::runtime_error(sql + ": " + PQerrorMessage(connection.get()));
    Rows rows;
    for (int r = 0; r < PQntuples(result.get()); ++r) {
        rows.emplace_back();
        // PQgetvalue gives an empty text for NULL, so only PQgetisnull tells the two apart.
        for (int c = 0; c < PQnfields(result.get()); ++c)
            rows.back().push_back(PQgetisnull(result.get(), r, c) ? "<null>"
                                                                  : PQgetvalue(result.get(), r, c));
    }
    return rows;
}

std::string PgServer::NewDatabase()
{
    // The counter is raised first and outlives Stop and Start: store1, store2 and so on.
    const std::string name = "store" + std::to_string(++databases_);
    Query("CREATE DATABASE " + name);
    return name;
}
