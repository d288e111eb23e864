#pragma once
// The encoder driver's own settings in "Option.ini": serial port name and hotel identifier.

#include <mutex>
#include <string>

class TOption {
public:
    explicit TOption(std::string fileName) : FileName(std::move(fileName)) {}

    void Load();
    // Throws std::runtime_error("Unable to write to <path>") on failure.
    void Save();
    // 1 to 8 for exactly "COM1" to "COM8", 0 for anything else.
    int PortNumber() const;

    // Read by connection threads while the dialog may change them: use the accessors.
    std::string PortName() const;
    std::string HotelId() const;
    void SetPortName(std::string value);
    void SetHotelId(std::string value);

    const std::string FileName;

    // Which encoder library the driver works through, read at start only (no dialog writes
    // them): empty, the bundled simulated library; a .so, that library; a .dll, that Windows
    // DLL in the encoder host under Wine. ComDevice: the Linux serial device that the DLL's
    // COM port reaches (empty: Wine's own mapping). EncoderCallSeconds: a DLL call's deadline.
    // RequireConfinement: a Windows DLL is not loaded where the encoder host's walls do not
    // all hold (by default it is, and what is missing is logged and said on standard error).
    std::string EncoderLibrary;
    std::string ComDevice;
    int EncoderCallSeconds = 30;
    bool RequireConfinement = false;

private:
    mutable std::mutex mutex_;
    std::string portName_ = "COM1";
    std::string hotelId_ = "FFFF";
};
