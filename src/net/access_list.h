// Who may use the command port: the local address it listens on (setting
// cmd_bind) and the peers whose connections it accepts (setting cmd_allow).
// Pure functions over the two setting values; the command port keeps the
// result and asks it for every connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// The IPv4 addresses whose first prefixLength bits equal those of network.
// Addresses are in host byte order.
struct AddressRange {
    std::uint32_t network = 0;  // bits beyond the prefix are cleared
    int prefixLength = 32;      // 0..32
    bool operator==(const AddressRange& other) const {
        return network == other.network && prefixLength == other.prefixLength;
    }
};

// Reads "a.b.c.d" (one address, /32) or "a.b.c.d/n" with n from 0 to 32 in
// decimal; address bits beyond the prefix are ignored ("10.1.2.3/8" is
// 10.0.0.0/8). False for anything else (nothing is stored then).
bool parseAddressRange(std::string_view text, AddressRange* range);
bool rangeContains(const AddressRange& range, std::uint32_t address);
// True for 127.0.0.0/8.
bool isLoopbackAddress(std::uint32_t address);

// What cmd_bind and cmd_allow make of the command port.
struct CommandAccess {
    std::uint32_t bindAddress = 0;      // the local address listened on; 0: every interface
    std::vector<AddressRange> allowed;  // empty (and refuseAll false): every peer is accepted
    bool refuseAll = false;             // cmd_allow had a bad entry: no peer is accepted
    std::vector<std::string> errors;    // for the start-up log, one ERROR each
};

// Reads the two setting values as config.txt gives them (empty: not set).
// cmd_allow is a list of addresses and ranges separated by spaces or commas.
// A bad cmd_allow entry makes the port refuse every connection. A bad
// cmd_bind falls back to every interface only when a good, non-empty
// cmd_allow guards the port, and to 127.0.0.1 otherwise.
CommandAccess readCommandAccess(std::string_view bindText, std::string_view allowText);

// True when a connection from peerAddress is to be served.
bool accessAllows(const CommandAccess& access, std::uint32_t peerAddress);

// The start-up warning for a port that listens beyond loopback and accepts
// every peer, naming the two settings; empty when no warning is due.
std::string openPortWarning(const CommandAccess& access, int port);

}  // namespace net
