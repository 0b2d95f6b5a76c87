#pragma once
// Reports events to the backend (sent and forgotten) and counts exports.
#include <memory>
#include <string>

#include "platform/http/http_client.h"

namespace pm {

class DeviceInfo;

class PelmarotEventLogger {
public:
    // Over the shared device information.
    static PelmarotEventLogger& shared();
    // Reports name `device`.
    explicit PelmarotEventLogger(const DeviceInfo& device) : device_(device) {}
    // "User exported clip <clip> to <destination>".
    void logExport(const std::string& clip, const std::string& destination);
    void send(const std::string& deviceName, const std::string& message);

private:
    http::Session& session();
    const DeviceInfo& device_;
    std::unique_ptr<http::Session> session_;
};

}  // namespace pm
