/*
 * Finds the addresses of this machine and, when none is configured, picks a public URL that other
 * machines can use. listAddresses asks the system on each call, and both interfaceAddresses and
 * primaryAddress filter its result; nothing is cached. resolvePublicUrl writes its choice into the
 * Config, so it has to run before the URL is read from there, as main does before it creates the
 * server.
 */
#include "listen_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <fstream>
#include <sstream>

namespace corvan::service {

namespace {

// Interfaces whose addresses no other machine on the home network reaches: bridges of containers and
// virtual machines.
bool isVirtualBridge(const std::string& name)
{
    for (const char* prefix : {"docker", "br-", "veth", "virbr", "lxc", "lxd", "podman", "cni", "flannel"}) {
        // Searching backwards from position 0 can match only at the start, so "docker0" matches
        // "docker" while "br0" does not match "br-".
        if (name.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// One address of one interface; an interface with several addresses gives several entries with the
// same name.
struct InterfaceAddress {
    std::string interfaceName;
    std::string address;
    bool v6 = false;
};

std::vector<InterfaceAddress> listAddresses()
{
    std::vector<InterfaceAddress> found;
    ifaddrs* list = nullptr;
    // A failure looks the same to callers as a machine with no addresses.
    if (::getifaddrs(&list) != 0) {
        return found;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // Some interfaces have no address at all and come with a null pointer, so this is tested
        // before the family is read.
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0
            || (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        std::array<char, INET6_ADDRSTRLEN> text {};
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            // In host order the first octet is the highest byte, so the shifts below compare
            // leading octets: 0xA9FE is 169 and 254.
            const std::uint32_t host = ntohl(v4->sin_addr.s_addr);
            // 169.254.0.0/16: link-local, given when no address could be obtained.
            if ((host >> 16) == 0xA9FE || (host >> 24) == 127) {
                continue;
            }
            ::inet_ntop(AF_INET, &v4->sin_addr, text.data(), text.size());
            // Name and text are copied into strings here, because the system's list is freed
            // before the return.
            found.push_back({entry->ifa_name, text.data(), false});
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) {
                continue;
            }
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text.data(), text.size());
            found.push_back({entry->ifa_name, text.data(), true});
        }
    }
    ::freeifaddrs(list);
    return found;
}

// The interface of the IPv4 default route, from the kernel's routing table.
std::optional<std::string> defaultRouteInterface()
{
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);  // the heading
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string name;
        std::string destination;
        // The table holds addresses in hex, and a destination of all zeros marks the default
        // route. The first such row wins. If the file cannot be opened, the loop never runs and
        // the result is empty.
        if ((fields >> name >> destination) && destination == "00000000") {
            return name;
        }
    }
    return std::nullopt;
}

std::string hostForUrl(const std::string& host)
{
    // A colon means IPv6, which needs brackets in a URL to keep it apart from the port: "::1"
    // becomes "[::1]".
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

bool isWildcardHost(const std::string& host)
{
    // Compares the text as given and parses nothing, so only these three spellings count.
    return host == "0.0.0.0" || host == "::" || host == "0:0:0:0:0:0:0:0";
}

std::vector<std::string> interfaceAddresses()
{
    // Two lists keep the system's order within each family while putting IPv4 first. Container
    // bridges are included here, unlike in the fallback of primaryAddress.
    std::vector<std::string> v4;
    std::vector<std::string> v6;
    for (const InterfaceAddress& entry : listAddresses()) {
        (entry.v6 ? v6 : v4).push_back(entry.address);
    }
    v4.insert(v4.end(), v6.begin(), v6.end());
    return v4;
}

std::optional<std::string> primaryAddress()
{
    const std::vector<InterfaceAddress> addresses = listAddresses();
    if (const std::optional<std::string> routed = defaultRouteInterface()) {
        for (const InterfaceAddress& entry : addresses) {
            // The bridge names are not consulted here: an interface that carries the default route
            // is taken even if it is called "br-lan".
            if (!entry.v6 && entry.interfaceName == *routed) {
                return entry.address;
            }
        }
    }
    // Reached when there is no default route, or when its interface has no usable IPv4 address.
    for (const InterfaceAddress& entry : addresses) {
        if (!entry.v6 && !isVirtualBridge(entry.interfaceName)) {
            return entry.address;
        }
    }
    return std::nullopt;
}

std::optional<std::string> resolvePublicUrl(Config& config, bool tls)
{
    // Port 0 means the system picks one at bind time, so no URL can be built yet. A URL already
    // set is kept, which also makes a second call do nothing.
    if (!config.publicUrl.empty() || !isWildcardHost(config.listenHost) || config.listenPort == 0) {
        return std::nullopt;
    }
    const std::optional<std::string> address = primaryAddress();
    if (!address) {
        // The config stays unchanged here although a line is returned, so a result does not prove
        // that a URL was set.
        return "Warning: no public URL is set and this machine has no address other machines reach; "
               "pre-signed URLs will not work from them until public-url is set";
    }
    config.publicUrl = std::string(tls ? "https://" : "http://") + hostForUrl(*address) + ":"
        + std::to_string(config.listenPort);
    return "No public URL is set: devices are sent to " + config.publicUrl
        + " (this machine's address); set public-url when they reach it under another name";
}

}  // namespace corvan::service
