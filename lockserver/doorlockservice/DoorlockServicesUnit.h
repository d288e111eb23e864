#pragma once
// What the door-lock kind's card operations work with, shared by the request handler and the
// test dialog. The entry owns each part; none is freed while the station runs.

#include <functional>

#include "platform/DateTime.h"

class TBaseDoorlock;
class TEncoderStation;
class TLinkStatus;
class TRecordCommitter;
class TSysOption;

struct DoorlockServices {
    const TSysOption& SysOption;       // read when used, like every setting
    // The card records: read at the turn, written by the committer after it.
    TRecordCommitter& Records;
    TBaseDoorlock* Doorlock;           // none when no driver is installed
    // The one owner of the encoder and the store: card operations take their turn there.
    // Without one (tests), an operation runs at once on the calling thread.
    TEncoderStation* Station;
    // The wall clock: the start of validity of a new card and the test dialog's first stay.
    std::function<TDateTime()> Now = &TDateTime::Now;
    // The FIAS link's state, for the window to show; none in tests.
    TLinkStatus* Link = nullptr;
};
