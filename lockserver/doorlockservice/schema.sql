-- The card record store "Client.db".
-- Date-times are text "yyyy-MM-dd hh:mm:ss"; IsCopy is 0 or 1.
-- The PostgreSQL store creates the same tables from this text, with its own types for the
-- date-times and IsCopy and a unique room key (lockserver/CMakeLists.txt).

CREATE TABLE IF NOT EXISTS T_Room (
    RoomNo          TEXT,
    LastCheckInTime TEXT
);
-- Not unique in "Client.db": files from before may hold two rows for one room, and the store
-- copes with them (it adds no second one). The PostgreSQL store makes the key unique.
CREATE INDEX IF NOT EXISTS IX_Room_RoomNo ON T_Room (RoomNo);

CREATE TABLE IF NOT EXISTS T_IssueCardRecord (
    RegisterId      TEXT,
    CardNo          TEXT,
    RoomNo          TEXT,
    CardType        INTEGER,
    LastCheckInTime TEXT,
    CheckInTime     TEXT,
    CheckOutTime    TEXT,
    IsCopy          INTEGER,
    GuestName       TEXT,
    OpratingTime    TEXT
);
