-- The card record store "Client.db".
-- Date-times are text "yyyy-MM-dd hh:mm:ss"; IsCopy is 0 or 1.

CREATE TABLE IF NOT EXISTS T_Room (
    RoomNo          TEXT,
    LastCheckInTime TEXT
);
-- Not unique: the store copes with two rows for one room.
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
