#pragma once
// The local backend's own channel: a Unix socket in the user's runtime
// folder, beside its port on 127.0.0.1. Loopback is every account's: a flood
// of another account's connections fills the port's queue, and the user's
// connection would wait its turn behind them. The channel's folder is the
// user's alone (0700), so no other account reaches the socket at all; the
// application sends its requests to the backend over it, the same bytes it
// would send to the port, and the browser keeps the port. Both ends check
// the account at the other end (SO_PEERCRED). Plain C++, no Qt: the
// backend's program uses it too. Any thread.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace pm::net {

// The folder of the channels: "pelmarot" in $XDG_RUNTIME_DIR, when that is
// an absolute path to a folder of the user's own that only the user may use
// (0700). `make` makes "pelmarot" (0700) when it is missing, and narrows one
// of the user's own to 0700. None, with the reason in `why`, when either
// folder is missing, a link, another account's or open to others.
std::optional<std::filesystem::path> ownChannelFolder(bool make, std::string* why = nullptr);

// Where the channel of the backend on 127.0.0.1:`port` is, in `folder`.
std::filesystem::path ownChannelPath(const std::filesystem::path& folder, int port);

// The backend's side: listens on the channel of `port` (the socket 0600, any
// socket left there by a backend that ended replaced; one that a live
// program listens on is left alone). The listening socket (non-blocking),
// or -1 with the reason in `why`; `path` gets where it is.
int listenOnOwnChannel(int port, std::filesystem::path* path, std::string* why = nullptr);

// The application's side: the channel of the backend on 127.0.0.1:`port`,
// when its folder is the user's alone and the socket there is the user's
// own; else none (the port is used, and checked as ever).
std::optional<std::filesystem::path> ownChannelFor(int port);

// The account of the process at the other end of a connected Unix socket,
// or none when the kernel does not say.
std::optional<uid_t> unixPeerAccount(int fd);

}  // namespace pm::net
