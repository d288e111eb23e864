#pragma once
// The side of one client connection that a request handler sees: it can only write.

#include <string_view>

class RequestConnection {
public:
    virtual ~RequestConnection() = default;
    // Writes all bytes in one piece; throws std::system_error when the peer has gone.
    virtual void Write(std::string_view bytes) = 0;
};
