#pragma once
// What the IssueCard benchmarks share: scratch folders, the pre-filled history, the requests.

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
