#pragma once
// Reports events to the backend (sent and forgotten) and counts exports.
#include <memory>
#include <string>

#include "platform/http/http_client.h"

namespace pm {

class PelmarotEventLogger {
public:
    static PelmarotEventLogger& shared();
    // "User exported clip <clip> to <destination>".
    void logExport(const std::string& clip, const std::string& destination);
    void send(const std::string& deviceName, const std::string& message);

private:
    http::Session& session();
    std::unique_ptr<http::Session> session_;
};

}  // namespace pm
