#pragma once
// Public C interface of libencoderhost.so: the encoder library's functions (the SDK_ names of
// qxlocksdk.h) served by a Windows DLL that runs in an encoder host program under Wine.
//
// A program loads libencoderhost.so, calls EncoderHost_Open with the DLL and its settings,
// then calls the SDK_ functions of libencoderhost.so as it would call any encoder library.
// Each call is forwarded to the host, which runs it in the DLL. Every call has a deadline; a
// call that passes it, or a host that dies (crash, killed), fails with code 20 (no encoder),
// the host is ended, the event is reported through the log callback, and a fresh host serves
// the next call (the port opened and the hotel identifier set again first).

#include <stdint.h>

#define ENCODERHOST_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Receives one line (UTF-8, no line break) for the program's log.
typedef void (*EncoderHostLogFn)(void* context, const char* line);

typedef struct EncoderHostSettings {
    const char* dllPath;       // the Windows DLL (a Linux path)
    const char* winePrefix;    // the Wine prefix folder; made when it does not exist
    const char* wineDir;       // Wine's loaders (wine64, wine) and wineserver; NULL or empty:
                               // $LOCKSERVER_WINE_DIR, else /usr/lib/wine
    int32_t comPort;           // 1 = COM1; with comDevice, dosdevices/comN is linked to it
    const char* comDevice;     // NULL or empty: the prefix's links are left as they are
    int32_t callSeconds;       // deadline of every call; 0 or less: 30
    uint32_t requiredFunctions;  // ENCODERHOST_FN_* bits the DLL must export
    EncoderHostLogFn log;      // may be NULL
    void* logContext;
    int32_t requireConfinement;  // 1: refuse to open when any of the host's walls does not hold
} EncoderHostSettings;

// Bits of requiredFunctions and of EncoderHost_Functions.
enum {
    ENCODERHOST_FN_OPENCOM = 1u << 0,
    ENCODERHOST_FN_CLOSECOM = 1u << 1,
    ENCODERHOST_FN_SCANREADERPORT = 1u << 2,
    ENCODERHOST_FN_HOTELAUTHID = 1u << 3,
    ENCODERHOST_FN_WRITEGUESTCARD = 1u << 4,
    ENCODERHOST_FN_READGUESTCARD = 1u << 5,
    ENCODERHOST_FN_CLEARGUESTCARD = 1u << 6,
    // What lockserver calls: all but the scan.
    ENCODERHOST_FN_SERVER = 0x7Bu,
};

// Makes the Wine prefix when it does not exist yet (this takes a while: tell the user first),
// links the serial port, starts the host and checks that the DLL loads and exports the required
// functions. 0 on success; otherwise error (UTF-8, NUL-terminated, cut to errorSize) says why:
// a missing DLL, a file that is no Windows DLL, no Wine for its architecture, a missing
// function, a prefix that cannot be made. A second call replaces the first.
ENCODERHOST_API int32_t EncoderHost_Open(const EncoderHostSettings* settings, char* error,
                                         int32_t errorSize);
// Ends the host (after the DLL's own calls, e.g. SDK_QXCloseCom, have been made).
ENCODERHOST_API void EncoderHost_Close(void);
// ENCODERHOST_FN_* bits of the functions that the open DLL exports (0 when none is open).
ENCODERHOST_API uint32_t EncoderHost_Functions(void);
// 1 when the last SDK_ call failed because the host passed its deadline or died (its result
// was 20 then); 0 when the DLL itself answered it.
ENCODERHOST_API int32_t EncoderHost_LastCallLost(void);
// For a program that is stopping; callable from any thread, also while another thread is in an
// SDK_ call. That call ends at once with 20 (lost), its host ended and one line logged. Until
// the next EncoderHost_Open no host is started any more: later calls fail with 20 at once or,
// while a host still runs, are given two seconds (enough to close the port).
ENCODERHOST_API void EncoderHost_Abandon(void);
// The DLL's architecture as the PE header gives it: 32 or 64; 0 when path is no Windows DLL.
ENCODERHOST_API int32_t EncoderHost_DllBits(const char* path);

// The encoder library's functions (qxlocksdk.h). Before EncoderHost_Open, or for a function the
// DLL does not export, they fail with 20.
ENCODERHOST_API int32_t SDK_QXOpenCom(int32_t port);
ENCODERHOST_API int32_t SDK_QXCloseCom(void);
ENCODERHOST_API int32_t SDK_QXScanReaderPort(int32_t* port, int32_t* reserved);
ENCODERHOST_API int32_t SDK_QXHotelAuthID(const char* hotelId);
ENCODERHOST_API int32_t SDK_QXWriteGuestCard(const char* roomCode, const char* startTime,
                                             int32_t timeUnit, int32_t timeLength,
                                             int32_t stopFlag, char* cardId);
ENCODERHOST_API int32_t SDK_QXReadGuestCard(char* roomCode, char* startTime, int32_t* timeUnit,
                                            int32_t* timeLength, int32_t* stopFlag,
                                            char* cardId);
ENCODERHOST_API int32_t SDK_QXClearGuestCard(void);

#ifdef __cplusplus
}
#endif
