#pragma once
// Public C interface of the encoder library libqxlocksdk.so.
// Every function returns 0 on success or a result code (see README.md).
// Texts are NUL-terminated single-byte strings.

#include <stdint.h>

#define QXLOCKSDK_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

QXLOCKSDK_API int32_t SDK_QXOpenCom(int32_t port);
QXLOCKSDK_API int32_t SDK_QXCloseCom(void);
QXLOCKSDK_API int32_t SDK_QXScanReaderPort(int32_t* port, int32_t* reserved);
QXLOCKSDK_API int32_t SDK_QXHotelAuthID(const char* hotelId);
QXLOCKSDK_API int32_t SDK_QXWriteGuestCard(const char* roomCode, const char* startTime,
                                           int32_t timeUnit, int32_t timeLength,
                                           int32_t stopFlag, char* cardId);
QXLOCKSDK_API int32_t SDK_QXReadGuestCard(char* roomCode, char* startTime, int32_t* timeUnit,
                                          int32_t* timeLength, int32_t* stopFlag, char* cardId);
QXLOCKSDK_API int32_t SDK_QXClearGuestCard(void);
// Copies the raw content of the card on the encoder, as one line of text, into buffer.
QXLOCKSDK_API int32_t SDK_QXReadCardBuff(char* buffer, int32_t size);

#ifdef __cplusplus
}
#endif
