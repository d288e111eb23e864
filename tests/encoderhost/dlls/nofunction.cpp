// nofunction.dll: an encoder DLL that lacks SDK_QXClearGuestCard. Every function it has
// succeeds and does nothing; the tests only look at what is exported.
#include "qxlocksdk.h"

extern "C" {

int32_t QXLOCKSDK_CALL SDK_QXOpenCom(int32_t) { return 0; }
int32_t QXLOCKSDK_CALL SDK_QXCloseCom(void) { return 0; }
int32_t QXLOCKSDK_CALL SDK_QXScanReaderPort(int32_t*, int32_t*) { return 0; }
int32_t QXLOCKSDK_CALL SDK_QXHotelAuthID(const char*) { return 0; }
int32_t QXLOCKSDK_CALL SDK_QXWriteGuestCard(const char*, const char*, int32_t, int32_t, int32_t,
                                            char*)
{
    return 0;
}
int32_t QXLOCKSDK_CALL SDK_QXReadGuestCard(char*, char*, int32_t*, int32_t*, int32_t*, char*)
{
    return 0;
}
int32_t QXLOCKSDK_CALL SDK_QXReadCardBuff(char*, int32_t) { return 0; }

}  // extern "C"
