// Placeholder until the encoder library lands: every call fails with "encoder not found".
#include <cstdint>
extern "C" {
int32_t SDK_QXOpenCom(int32_t) { return 20; }
int32_t SDK_QXCloseCom(void) { return 20; }
int32_t SDK_QXScanReaderPort(int32_t*, int32_t*) { return 20; }
int32_t SDK_QXHotelAuthID(const char*) { return 20; }
int32_t SDK_QXWriteGuestCard(const char*, const char*, int32_t, int32_t, int32_t, char*) { return 20; }
int32_t SDK_QXReadGuestCard(char*, char*, int32_t*, int32_t*, int32_t*, char*) { return 20; }
int32_t SDK_QXClearGuestCard(void) { return 20; }
}
