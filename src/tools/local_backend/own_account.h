#pragma once
// The local backend is its user's alone. Loopback is shared by every account
// of the machine, so each connection is looked up in the kernel's socket
// table: only one whose other end is a socket that a process of the
// backend's own account holds open is served (the user's browser and the
// application are the user's processes). Another account's connection is
// closed before a byte of it is read, and nothing is written to it.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/socket_owner.h"

namespace pm::localbackend {

// Whether each of these connections comes from a socket of the account that
// runs the backend, asked of the kernel's socket diagnostics alone (a
// connection they cannot tell is refused): `verdict` gets each one's index
// and answer as soon as it is known. Logs refusals (at most a few a minute).
void fromOwnAccount(const std::vector<net::ConnectionEnds>& connections,
                    const std::function<void(std::size_t, bool)>& verdict);

// Whether the machine tells the backend who connects: the socket
// diagnostics answer, and the owner of the socket listening on
// 127.0.0.1:`port` (the backend's own) is the backend's account. False with
// the reason in `why`.
bool canTellWhoConnects(int port, std::string* why = nullptr);

// Why the data of the backend at `database` may not be used: the data
// folder (the database's folder), the database, its journal files or its
// stored videos' folder is another account's, or a link (that account could
// read the user's e-mail, devices' tokens and videos, or hand the backend
// data of its own). Those of the user's own that others may read or change
// are narrowed to the user alone. None when all is well, or when they do
// not exist yet.
std::optional<std::string> dataNotOwn(const std::filesystem::path& database);

}  // namespace pm::localbackend
