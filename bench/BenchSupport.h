#pragma once
// What the IssueCard benchmarks share: scratch folders, the pre-filled history, the requests.

#include <functional>
#include <string>
#include <vector>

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

// Runs `requests` requests on each side in alternating batches of kBatch (which side goes first
// alternates too, so that drift of the machine's load reaches both alike) and prints the cost
// per request of both and the ratio B/A. run(first, count) returns the seconds taken.
using BatchRun = std::function<double(int first, int count)>;
// The labels name the two sides in the printout.
void CompareAlternating(int requests, const BatchRun& runA, const BatchRun& runB,
                        const char* labelA = "A empty store:", const char* labelB = "B 1M records:");
