/*
 * Reads the settings file into public fields, writes some of them back, and checks and replaces
 * the administrator password. Load fills every setting, with a fallback for each; Save writes the
 * current fields, so calling it before Load would put the defaults over the stored keys. Password
 * can be plain text after Load, so VerifyPassword handles both forms, while Save and SetPassword
 * leave a hash in the field.
 */
#include "service/SysOptionUnit.h"

#include <sodium.h>
#include <stdexcept>

#include "platform/IniFile.h"

namespace {

const char* const kSysSection = "SysOption";
const char* const kDoorlockSection = "DoorlockOption";

void InitSodium()
{
    // sodium_init is itself safe to call from several threads; the static keeps it to one call.
    static const int result = sodium_init();
    // sodium_init gives 1 when the library was already initialised, so only negative results are
    // failures. The stored result makes later calls throw as well.
    if (result < 0) throw std::runtime_error("Unable to initialise the password hashing library");
}

// A new random salt every time, so equal passwords never give equal stored forms.
std::string HashPassword(const std::string& text)
{
    // libsodium must be initialised before its hashing functions are used.
    InitSodium();
    char hash[crypto_pwhash_STRBYTES];
    // The output is text that holds the salt and the cost limits next to the hash, so verifying
    // needs no other stored value. Hashing can fail when the memory it asks for is not available.
    if (crypto_pwhash_str(hash, text.data(), text.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("Unable to hash the password");
    return hash;
}

}  // namespace

void TSysOption::Load()
{
    const IniFile ini = IniFile::Snapshot(FileName);
    Password = ini.ReadString(kSysSection, "Password", DefaultAdminPassword());
    DoorlockPortNo = ini.ReadInteger(kSysSection, "DoorlockPortNo", 8886);
    PolicePortNo = ini.ReadInteger(kSysSection, "PolicePortNo", 8885);
    MemberPortNo = ini.ReadInteger(kSysSection, "MemberPortNo", 8883);
    ScanPortNo = ini.ReadInteger(kSysSection, "ScanPortNo", 8881);
    AllowedClients = ini.ReadString(kSysSection, "AllowedClients", "", AllowedClientsCut);
    ListenAddress = ini.ReadString(kSysSection, "ListenAddress", "", ListenAddressCut);
    LogKeepDays = ini.ReadInteger(kSysSection, "LogKeepDays", 0);
    RequestTimeoutSeconds = ini.ReadInteger(kSysSection, "RequestTimeoutSeconds", 30);
    DelayMinutes = ini.ReadInteger(kDoorlockSection, "DelayMinutes", 0);
    DelayMinutes2 = ini.ReadInteger(kDoorlockSection, "DelayMinutes2", 0);
    EncoderWaitSeconds = ini.ReadInteger(kDoorlockSection, "EncoderWaitSeconds", 0);
    UseNativeDoorlockDb = ini.ReadBool(kDoorlockSection, "UseNativeDoorlockDb", false);
    SaveDoorlockRecord = ini.ReadBool(kDoorlockSection, "SaveDoorlockRecord", false);
    RecordStore = ini.ReadString(kDoorlockSection, "RecordStore", "", RecordStoreCut);
}

void TSysOption::Save()
{
    // A plain password never reaches the file: it is stored as its hash.
    if (!IsPasswordHash(Password)) Password = HashPassword(Password);

    // The file is opened only after hashing, so a hashing failure throws before any key is
    // written.
    IniFile ini(FileName);
    ini.WriteString(kSysSection, "Password", Password);
    ini.WriteInteger(kSysSection, "DoorlockPortNo", DoorlockPortNo);
    ini.WriteInteger(kSysSection, "PolicePortNo", PolicePortNo);
    ini.WriteInteger(kSysSection, "MemberPortNo", MemberPortNo);
    ini.WriteInteger(kSysSection, "ScanPortNo", ScanPortNo);
    ini.WriteInteger(kDoorlockSection, "DelayMinutes", DelayMinutes);
    ini.WriteInteger(kDoorlockSection, "DelayMinutes2", DelayMinutes2);
    ini.WriteBool(kDoorlockSection, "UseNativeDoorlockDb", UseNativeDoorlockDb);
    ini.WriteBool(kDoorlockSection, "SaveDoorlockRecord", SaveDoorlockRecord);
}

bool TSysOption::VerifyPassword(const std::string& entry) const
{
    // A password typed into the file by hand stays plain until the next Save, so it is compared
    // directly.
    if (!IsPasswordHash(Password)) return entry == Password;
    InitSodium();
    return crypto_pwhash_str_verify(Password.c_str(), entry.data(), entry.size()) == 0;
}

void TSysOption::SetPassword(const std::string& text)
{
    // Hashes without asking IsPasswordHash, so a new password that happens to look like a hash is
    // still hashed. The field changes before Save runs and keeps the new value if Save throws.
    Password = HashPassword(text);
    Save();
}

bool TSysOption::IsPasswordHash(const std::string& stored)
{
    // Only the prefix is checked, not whether the rest is a complete hash.
    return stored.starts_with("$argon2id$");
}

std::string TSysOption::CutValueLine(const std::string& key, const std::string& outcome)
{
    // Names the key but not the value, because a RecordStore value may hold a password.
    return key + ": the value is longer than 2047 characters and was cut; " + outcome + ".";
}

std::string TSysOption::DefaultAdminPassword()
{
    return LOCKSERVER_DEFAULT_ADMIN_PASSWORD;
}
