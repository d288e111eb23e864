#pragma once
// What the IssueCard benchmarks share: scratch folders, the pre-filled history, the requests.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class BackgroundProcess;
class TempDir;

constexpr int kRooms = 10000;
constexpr int kHistoryRecords = 1000000;
constexpr int kBatch = 100;  // requests per store before switching to the other

// Room i as building "01", floor and room from its number.
std::string RoomKey(int room);
std::string IssueRequestXml(int room, bool copy);
// Fills an existing store with kRooms rooms and kHistoryRecords issue records in one transaction.
void FillHistory(const std::string& path);
int CountRows(const std::string& path, const char* sql);
double Median(std::vector<double> values);

// The request count per side from the first argument (else fallback), in whole batches.
int BatchedRequests(int argc, char** argv, int fallback);

// Runs `requests` requests on each side in alternating batches of kBatch (which side goes first
// alternates too, so that drift of the machine's load reaches both alike) and prints the cost
// per request of both and the ratio B/A. run(first, count) returns the seconds taken.
using BatchRun = std::function<double(int first, int count)>;
// The labels name the two sides in the printout.
void CompareAlternating(int requests, const BatchRun& runA, const BatchRun& runB,
                        const char* labelA = "A empty store:", const char* labelB = "B 1M records:");

// A `program --headless` (lockserver) in a data folder of its own, named `name` inside folder,
// on a free port, with the simulated encoder in <data folder>/sim; stopped when destroyed.
// "Option.ini" sets the port and, in [DoorlockOption], doorlockOptions (lines ending in CR LF);
// prepare runs on the data folder before the start (to create a record store, say).
class BenchServer {
public:
    BenchServer(const std::string& program, const TempDir& folder, const std::string& name,
                const std::string& doorlockOptions,
                const std::function<void(const std::string& dir)>& prepare = {});
    ~BenchServer();
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;

    // IssueCard requests first .. first + count - 1 (rooms spread over kRooms, every fourth a
    // copy), one connection each; every answer must be "200". Returns the seconds taken.
    double IssueCards(int first, int count) const;

    const std::string Dir;
    const int Port;
    pid_t Pid() const;

private:
    std::unique_ptr<BackgroundProcess> process_;
};
