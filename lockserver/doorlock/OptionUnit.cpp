#include "doorlock/OptionUnit.h"

#include <filesystem>
#include <stdexcept>

#include "platform/IniFile.h"

namespace {

const char* const kSection = "DoorlockOption";

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

}  // namespace

void TOption::Load()
{
    const IniFile ini = IniFile::Snapshot(FileName);
    std::string portName = ini.ReadString(kSection, "PortName", "COM1");
    std::string hotelId = ini.ReadString(kSection, "HotelId", "FFFF");
    EncoderLibrary = ini.ReadString(kSection, "EncoderLibrary", "");
    ComDevice = ini.ReadString(kSection, "ComDevice", "");
    EncoderCallSeconds = ini.ReadInteger(kSection, "EncoderCallSeconds", 30);
    if (EncoderCallSeconds <= 0) EncoderCallSeconds = 30;
    RequireConfinement = ini.ReadInteger(kSection, "RequireConfinement", 0) != 0;
    std::lock_guard lock(mutex_);
    portName_ = std::move(portName);
    hotelId_ = std::move(hotelId);
}

void TOption::Save()
{
    // Copy under the lock, write without it: readers are never held up by the disk.
    std::string portName = PortName();
    std::string hotelId = HotelId();
    // The file refuses such a value; refuse it before the other key is written, so that a
    // failed save changes nothing on disk.
    if (HasLineBreak(portName) || HasLineBreak(hotelId))
        throw std::runtime_error("Unable to write to " + std::filesystem::absolute(FileName).string());
    IniFile ini(FileName);
    ini.WriteString(kSection, "PortName", portName);
    ini.WriteString(kSection, "HotelId", hotelId);
}

int TOption::PortNumber() const
{
    std::string name = PortName();
    if (name.size() == 4 && name.starts_with("COM") && name[3] >= '1' && name[3] <= '8')
        return name[3] - '0';
    return 0;
}

std::string TOption::PortName() const
{
    std::lock_guard lock(mutex_);
    return portName_;
}

std::string TOption::HotelId() const
{
    std::lock_guard lock(mutex_);
    return hotelId_;
}

void TOption::SetPortName(std::string value)
{
    std::lock_guard lock(mutex_);
    portName_ = std::move(value);
}

void TOption::SetHotelId(std::string value)
{
    std::lock_guard lock(mutex_);
    hotelId_ = std::move(value);
}
