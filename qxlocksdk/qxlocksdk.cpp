// The exported C functions: each hands over to the process's simulated encoder.
// SimulatedEncoder never lets an exception out; the catch here keeps it that way for good.
#include "qxlocksdk.h"

#include "SimState.h"
#include "SimulatedEncoder.h"

namespace {

// Runs the call it is given on the one encoder that SimulatedEncoder::Instance() returns and
// passes its int32_t result back unchanged. The exported functions below differ only in the method
// they name; arguments, output pointers included, go through as received. Instance() is called
// inside the try, so an exception thrown while the encoder is being obtained is caught as well.
template <typename F>
int32_t Guarded(F call)
{
    try {
        return call(SimulatedEncoder::Instance());
    } catch (...) {
        // C callers cannot catch a C++ exception, so one of whatever type ends here as an ordinary
        // result code.
        return qxcode::EncoderError;
    }
}

}  // namespace

extern "C" {

int32_t QXLOCKSDK_CALL SDK_QXOpenCom(int32_t port)
{
    return Guarded([&](SimulatedEncoder& e) { return e.OpenCom(port); });
}

int32_t QXLOCKSDK_CALL SDK_QXCloseCom(void)
{
    return Guarded([&](SimulatedEncoder& e) { return e.CloseCom(); });
}

int32_t QXLOCKSDK_CALL SDK_QXScanReaderPort(int32_t* port, int32_t* reserved)
{
    return Guarded([&](SimulatedEncoder& e) { return e.ScanReaderPort(port, reserved); });
}

int32_t QXLOCKSDK_CALL SDK_QXHotelAuthID(const char* hotelId)
{
    return Guarded([&](SimulatedEncoder& e) { return e.HotelAuthID(hotelId); });
}

int32_t QXLOCKSDK_CALL SDK_QXWriteGuestCard(const char* roomCode, const char* startTime,
                                            int32_t timeUnit, int32_t timeLength, int32_t stopFlag,
                                            char* cardId)
{
    // Capturing by reference is enough, because Guarded runs the lambda before it returns, while
    // the parameters still exist.
    return Guarded([&](SimulatedEncoder& e) {
        return e.WriteGuestCard(roomCode, startTime, timeUnit, timeLength, stopFlag, cardId);
    });
}

int32_t QXLOCKSDK_CALL SDK_QXReadGuestCard(char* roomCode, char* startTime, int32_t* timeUnit,
                                           int32_t* timeLength, int32_t* stopFlag, char* cardId)
{
    return Guarded([&](SimulatedEncoder& e) {
        return e.ReadGuestCard(roomCode, startTime, timeUnit, timeLength, stopFlag, cardId);
    });
}

int32_t QXLOCKSDK_CALL SDK_QXClearGuestCard(void)
{
    return Guarded([&](SimulatedEncoder& e) { return e.ClearGuestCard(); });
}

int32_t QXLOCKSDK_CALL SDK_QXReadCardBuff(char* buffer, int32_t size)
{
    return Guarded([&](SimulatedEncoder& e) { return e.ReadCardBuff(buffer, size); });
}

}  // extern "C"
