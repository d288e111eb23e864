#pragma once
// The process-wide objects of one lockserver process. The entry creates them in start-up
// order and hands this context to the window, the dialogs and the request handlers.

#include <atomic>
#include <mutex>

#include "service/InterfaceKindUnit.h"

class TOption;
class TLogFile;
class TSysOption;
class TDoorlockRecordStore;
class TBaseDoorlock;
class TBaseMember;
class TBasePolice;
class TEncoderStation;

struct ServerContext {
    InterfaceKind Kind = InterfaceKind::Doorlock;  // set once, before anything reads it
    TOption* Option = nullptr;
    TLogFile* Log = nullptr;
    TSysOption* SysOption = nullptr;
    TDoorlockRecordStore* RecordStore = nullptr;  // never null once start-up ran
    std::atomic<TBaseDoorlock*> CurrentDoorlock{nullptr};  // not owned; none until installed
    // The encoder station: the one lock owner of the encoder (CurrentDoorlock's card
    // operations) and of the record store. Request handlers and the test dialog queue their
    // card operations there. Not owned; the entry closes it before it frees the driver, the
    // store and the log.
    TEncoderStation* Station = nullptr;

    // Not owned; none unless "Option.ini" names a device. Each device is called by one
    // thread at a time: its lock is held for every call (request workers and the window).
    std::atomic<TBaseMember*> CurrentMember{nullptr};
    std::mutex MemberLock;
    std::atomic<TBasePolice*> CurrentPolice{nullptr};
    std::mutex PoliceLock;
};
