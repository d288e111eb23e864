#pragma once
// Pieces shared by the fuzz targets: a connection that keeps what is written, and the check
// that an answer is framed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "net/RequestConnection.h"
#include "service/AnswerUnit.h"
#include "service/LogFileUnit.h"
#include "service/SysOptionUnit.h"

class MemoryConnection : public RequestConnection {
public:
    void Write(std::string_view bytes) override
    {
        ++Writes;
        Bytes.append(bytes);
    }
    bool ClientGone() override { return false; }
    // The target waits for the station before the connection goes away.
    std::shared_ptr<RequestConnection> Hold() override
    {
        return std::shared_ptr<RequestConnection>(this, [](RequestConnection*) {});
    }
    std::string Bytes;
    int Writes = 0;
};

// An answer is one piece that ends in its only 0x00.
inline void CheckAnswer(const MemoryConnection& connection)
{
    if (connection.Writes > 1) std::abort();
    if (connection.Writes == 1 &&
        (connection.Bytes.empty() || connection.Bytes.find('\0') != connection.Bytes.size() - 1))
        std::abort();
}

inline std::string_view AsText(const uint8_t* data, size_t size)
{
    return std::string_view(reinterpret_cast<const char*>(data), size);
}
