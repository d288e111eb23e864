#pragma once
// System settings in "Option.ini": ports, administrator password, door-lock margins and switches.

#include <cstdint>
#include <string>

class TSysOption {
public:
    explicit TSysOption(std::string fileName) : FileName(std::move(fileName)) {}

    void Load();
    // Writes all nine keys; throws std::runtime_error("Unable to write to <path>") on failure.
    void Save();
    // entry is already trimmed by the caller.
    bool VerifyPassword(const std::string& entry) const;
    // Stores the hash of the text with a new salt, then saves.
    void SetPassword(const std::string& text);

    // True when the value is a password hash rather than a plain password.
    static bool IsPasswordHash(const std::string& stored);
    static std::string DefaultAdminPassword();

    int32_t DoorlockPortNo = 8886;
    bool UseNativeDoorlockDb = false;
    bool SaveDoorlockRecord = false;
    int32_t PolicePortNo = 8885;
    int32_t MemberPortNo = 8883;
    int32_t ScanPortNo = 8881;
    const std::string FileName;
    std::string Password;  // stored form: a hash, or a plain password read from the file
    int32_t DelayMinutes = 0;
    int32_t DelayMinutes2 = 0;
    // The longest a card operation may wait for the encoder, in seconds ("DoorlockOption",
    // "EncoderWaitSeconds"); 0 or less: no bound. Read only: Save leaves the key as it is.
    int32_t EncoderWaitSeconds = 0;
    // The clients allowed to connect, comma-separated addresses and networks
    // ("SysOption", "AllowedClients"; empty: everyone), and the address to listen on
    // ("SysOption", "ListenAddress"; empty: all IPv4 addresses). Read only, like the above.
    std::string AllowedClients;
    std::string ListenAddress;
    // Set when the value was longer than the settings reader takes and was cut: a cut list
    // or address may mean something else than the one written, so it is not used as it is.
    bool AllowedClientsCut = false;
    bool ListenAddressCut = false;
    // How long a client has to deliver its whole request, and again to take its whole
    // answer, in seconds ("SysOption", "RequestTimeoutSeconds"; 0 or less: no limit).
    // Read only, like the above.
    int32_t RequestTimeoutSeconds = 30;
    // Daily logs more than this many days old are deleted ("SysOption", "LogKeepDays"; 0 or
    // less: all are kept). Read only, like the above.
    int32_t LogKeepDays = 0;
    // Where the card records are kept ("DoorlockOption", "RecordStore"): empty, the local
    // file "Client.db"; otherwise a PostgreSQL connection string that may hold a password,
    // so it is never logged as it stands. Read only: Save leaves the key as it is.
    std::string RecordStore;
    bool RecordStoreCut = false;  // as AllowedClientsCut

    // The line that says a cut value of this key is not used and what follows from that.
    static std::string CutValueLine(const std::string& key, const std::string& outcome);
};
