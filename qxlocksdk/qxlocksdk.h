#pragma once
// Public C interface of the encoder library libqxlocksdk.so (QXLOCKSDK.dll on Windows).
// Every function returns 0 on success or a result code (see README.md).
// Texts are NUL-terminated single-byte strings.

#include <stdint.h>

// On Windows the library is a DLL of standard-call (__stdcall) functions, as its callers there
// expect. A build that names its exports in a .def file defines QXLOCKSDK_API empty.
#ifndef QXLOCKSDK_API
#ifdef _WIN32
#define QXLOCKSDK_API __declspec(dllexport)
#else
#define QXLOCKSDK_API __attribute__((visibility("default")))
#endif
#endif

#ifdef _WIN32
#define QXLOCKSDK_CALL __stdcall
#else
#define QXLOCKSDK_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

QXLOCKSDK_API int32_t QXLOCKSDK_CALL SDK_QXOpenCom(int32_t port);
QXLOCKSDK_API int32_t QXLOCKSDK_CALL SDK_QXCloseCom(void);
QXLOCKSDK_API int32_t QXLOCKSDK_CALL SDK_QXScanReaderPort(int32_t* port, int32_t* reserved);
QXLOCKSDK_API int32_t QXLOCKSDK_CALL SDK_QXHotelAuthID(const char* hotelId);
QXLOCKSDK_API int32_t QXLOCKSDK_CALL SDK_QXWriteGuestCard(const char* roomCode,
                                                          const char* startTime, int32_t timeUnit,
                                                          int32_t timeLength, int32_t stopFlag,
                                                          char* cardId);
QXLOCKSDK_API int32_t QXLOCKSDK_CALL SDK_QXReadGuestCard(char* roomCode, char* startTime,
                                                         int32_t* timeUnit, int32_t* timeLength,
                                                         int32_t* stopFlag, char* cardId);
QXLOCKSDK_API int32_t QXLOCKSDK_CALL SDK_QXClearGuestCard(void);
// Copies the raw content of the card on the encoder, as one line of text, into buffer.
QXLOCKSDK_API int32_t QXLOCKSDK_CALL SDK_QXReadCardBuff(char* buffer, int32_t size);

#ifdef __cplusplus
}
#endif
