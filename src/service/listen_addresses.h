#pragma once

#include "config.h"

#include <optional>
#include <string>
#include <vector>

namespace corvan::service {

// True for "0.0.0.0" and "::": every address of the machine.
bool isWildcardHost(const std::string& host);

// The addresses of this machine's interfaces that are up, as text (IPv4 first, then IPv6; loopback and
// link-local addresses left out), in the order the system lists them.
std::vector<std::string> interfaceAddresses();

// The address other machines most likely reach this one at: the IPv4 address of the interface that
// carries the default route (read from /proc/net/route; no traffic is sent), else the first IPv4 address
// of an interface that is up and is not a container or virtual-machine bridge. Nothing when there is none.
std::optional<std::string> primaryAddress();

// With no --public-url and a wildcard --listen address with a fixed port, pre-signed URLs would name
// 0.0.0.0, which no other machine can reach: the public URL becomes http[s]://<primary address>:<port>
// (https when `tls` is on). Gives the line to log about the choice, or nothing when nothing was changed.
std::optional<std::string> resolvePublicUrl(Config& config, bool tls);

}  // namespace corvan::service
