#pragma once
// The log as it may leave the computer: a copy without the account's
// secrets. Log lines are written not to hold tokens or addresses, but a
// message the user sends with the log must not depend on that.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pm {

// The text with every e-mail address, every bearer credential, every value
// of a query or JSON field whose name speaks of a token, secret, password,
// key, signature or code, and every occurrence of the given known secrets
// (the device token, the user's e-mail address, ...) replaced by
// "[removed]".
std::string redactLogText(const std::string& text, const std::vector<std::string>& knownSecrets = {});

// Writes the redacted copy of `log` into `folder` under the log's own file
// name (an empty file when `log` is none), private to the user. Returns the
// copy's path, or none with `error` set.
std::optional<std::filesystem::path> writeRedactedLogCopy(const std::optional<std::filesystem::path>& log,
                                                          const std::filesystem::path& folder,
                                                          const std::vector<std::string>& knownSecrets,
                                                          std::string* error = nullptr);

}  // namespace pm
