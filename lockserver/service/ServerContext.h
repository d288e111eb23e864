#pragma once
// The process-wide objects of one lockserver process. The entry creates them in start-up
// order and hands this context to the window, the dialogs and the request handlers.

#include <atomic>
#include <mutex>

class TOption;
class TLogFile;
class TSysOption;
class TDoorlockRecordManager;
class TBaseDoorlock;

enum class InterfaceKind { Doorlock = 1, Police = 2, Member = 3 };

struct ServerContext {
    InterfaceKind Kind = InterfaceKind::Doorlock;
    TOption* Option = nullptr;
    TLogFile* Log = nullptr;
    TSysOption* SysOption = nullptr;
    TDoorlockRecordManager* RecordStore = nullptr;  // never null once start-up ran
    std::atomic<TBaseDoorlock*> CurrentDoorlock{nullptr};  // not owned; none until installed
    // The encoder station: held for the whole device-and-store part of one card operation,
    // by the request handlers and by the test dialog alike.
    std::mutex StationLock;
};
