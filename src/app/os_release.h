#pragma once
// The release name of the running operating system, for the device
// description sent to the backend.
#include <optional>
#include <string>

namespace pm {

// The marketing name for a minor version of the Mac system (0 "Kodiak" ...
// 15 "Catalina"); none above 15 or below 0. Kept for records made there.
std::optional<std::string> macReleaseNameForMinorVersion(int minor);

// The running system's name from an os-release text: PRETTY_NAME, else NAME;
// none when neither is there.
std::optional<std::string> releaseNameFromOsRelease(const std::string& osReleaseText);
// From /etc/os-release (else /usr/lib/os-release); none when unreadable.
std::optional<std::string> osReleaseName();

}  // namespace pm
