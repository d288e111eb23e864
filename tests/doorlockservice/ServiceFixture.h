#pragma once
// Shared pieces of the door-lock service tests: the log read back entry by entry, and a real
// record store in a temporary folder (the fake devices are in support/FakeDevices.h).

#include <cctype>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "doorlock/BaseDoorlockUnit.h"
#include "doorlockservice/DoorlockMessageHandlerUnit.h"
#include "doorlockservice/DoorlockRecordManagerUnit.h"
#include "doorlockservice/EncoderStationUnit.h"
#include "doorlockservice/RecordCommitterUnit.h"
#include "net/RequestConnection.h"
#include "platform/GbkCodec.h"
#include "service/LogFileUnit.h"
#include "service/SysOptionUnit.h"
#include "support/FakeDevices.h"
#include "support/TestSupport.h"

// The log's entries in UTF-8 without their time stamps; an entry may span lines.
inline std::vector<std::string> ReadLogEntries(const std::string& fileName)
{
    std::string text = GbkToUtf8(ReadFileBytes(fileName));
    auto isStamp = [](const std::string& line) {
        if (line.size() < 20) return false;
        for (size_t i = 0; i < 19; ++i) {
            char expected = "dddd-dd-dd dd:dd:dd"[i];
            if (expected == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i]))
                                : line[i] != expected)
                return false;
        }
        return line[19] == ' ';
    };
    std::vector<std::string> entries;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 2;
        if (isStamp(line)) entries.push_back(line.substr(20));
        else if (!entries.empty()) entries.back() += "\r\n" + line;
        else throw std::runtime_error("log does not start with a time stamp");
    }
    return entries;
}

// Rows of a query on its own connection, each value as text ("<null>" for NULL).
inline std::vector<std::vector<std::string>> QueryRows(const std::string& dbPath,
                                                       const std::string& sql)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + dbPath);
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        std::string message = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error(message);
    }
    std::vector<std::vector<std::string>> rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            auto text = sqlite3_column_text(statement, i);
            row.push_back(text ? reinterpret_cast<const char*>(text) : "<null>");
        }
        rows.push_back(row);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

inline TDateTime At(const char* text) { return *TDateTime::ParseStored(text); }

// An IssueCard request; element names are whatever the front desk likes.
struct IssueRequest {
    std::string Type = "IssueCard";
    std::string RegisterId = "R001";
    std::string Building = "00";
    std::string Floor = "01";
    std::string Room = "01";
    std::string Guest = "张三";
    std::string InDate = "2024-05-01";
    std::string InTime = "14:00:00";
    std::string OutDate = "2024-05-03";
    std::string OutTime = "12:00:00";
    std::string Copy = "0";

    std::string Xml() const
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DoorRequest type=\"" + Type +
               "\"><RequestID>1</RequestID><RegisterId>" + RegisterId + "</RegisterId><BuildNo>" +
               Building + "</BuildNo><FloorNo>" + Floor + "</FloorNo><RoomNo>" + Room +
               "</RoomNo><GuestName>" + Guest + "</GuestName><CheckInDate>" + InDate +
               "</CheckInDate><CheckInTime>" + InTime + "</CheckInTime><CheckOutDate>" + OutDate +
               "</CheckOutDate><CheckOutTime>" + OutTime + "</CheckOutTime><IsCopy>" + Copy +
               "</IsCopy></DoorRequest>";
    }
};

class ServiceFixture : public ::testing::Test {
protected:
    ServiceFixture()
    {
        std::string reason = TDoorlockRecordManager::CreateDatabase(DbPath);
        if (!reason.empty()) throw std::runtime_error(reason);
        Store.Open(DbPath);
        ReadingStore.Open(DbPath);
    }

    // Waits until every card operation has had its turn and its records are committed.
    void Settle()
    {
        Station.WaitIdle();
        Records.WaitIdle();
    }

    // Runs one request to its end (its turn at the station included) and gives back
    // everything written to the connection.
    std::string Handle(const std::string& text) { return Handle(text, Services); }
    std::string Handle(const std::string& text, const DoorlockServices& services)
    {
        RecordingConnection connection;
        TDoorlockMessageHandler handler(Log, services);
        handler.HandleRequest(connection, text);
        Station.WaitIdle();
        services.Records.WaitIdle();
        return connection.Bytes;
    }

    std::vector<std::string> LogEntries() const { return ReadLogEntries(Log.FileName); }
    std::vector<std::vector<std::string>> Rows(const std::string& sql) const
    {
        return QueryRows(DbPath, sql);
    }

    TempDir Dir;
    std::string DbPath = Dir.File("Client.db");
    TLogFile Log{Dir.File("20240501.LOG")};
    TSysOption Option{Dir.File("Option.ini")};
    TDoorlockRecordManager Store{Log};         // the committer's writing side, and the tests'
    TDoorlockRecordManager ReadingStore{Log};  // read at the operations' turns
    FakeDoorlock Device;
    TRecordCommitter Records{ReadingStore, Store};
    TEncoderStation Station;  // closed before anything it runs with is destroyed
    // The clock of the card workflow stands still, so that times are checked to the second.
    TDateTime Clock = *TDateTime::FromParts(2026, 12, 15, 9, 30, 15);
    DoorlockServices Services{Option, Records, &Device, &Station, [this] { return Clock; }};
};
