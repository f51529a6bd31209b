/*
 * Turns the two setting texts into one CommandAccess value and answers questions about it.
 * readCommandAccess parses the allow list first, because the fallback for a bad bind address
 * depends on whether that list came out usable. The result then goes to accessAllows for each peer
 * and to openPortWarning for the start-up text. Nothing here keeps state between calls; bad input
 * comes back as texts in errors, not as a failure.
 */
#include "net/access_list.h"

#include "platform/platform.h"
#include "text/text.h"

namespace net {

namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;  // 127.0.0.1

// The ends are handled apart because shifting a 32-bit value by 32 is undefined in C++. A prefix
// of 8 shifts by 24 and gives 0xFF000000; 0 gives an empty mask, so a /0 range matches every
// address.
std::uint32_t prefixMask(int prefixLength) {
    if (prefixLength <= 0) return 0;
    if (prefixLength >= 32) return 0xFFFFFFFFu;
    return 0xFFFFFFFFu << (32 - prefixLength);
}

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == ','; }

}  // namespace

bool parseAddressRange(std::string_view text, AddressRange* range) {
    std::string_view addressText = text;
    int prefixLength = 32;
    std::size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        addressText = text.substr(0, slash);
        std::string_view digits = text.substr(slash + 1);
        // At most two digits keeps the sum below 100, so it cannot overflow; "/08" still reads as
        // 8.
        if (digits.empty() || digits.size() > 2) return false;
        prefixLength = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            prefixLength = prefixLength * 10 + (c - '0');
        }
        if (prefixLength > 32) return false;
    }
    std::uint32_t address = 0;
    if (!platform::parseIPv4(addressText, &address)) return false;
    if (range != nullptr) {
        range->network = address & prefixMask(prefixLength);
        range->prefixLength = prefixLength;
    }
    return true;
}

bool rangeContains(const AddressRange& range, std::uint32_t address) {
    return (address & prefixMask(range.prefixLength)) == range.network;
}

bool isLoopbackAddress(std::uint32_t address) { return (address >> 24) == 127; }

CommandAccess readCommandAccess(std::string_view bindText, std::string_view allowText) {
    CommandAccess access;

    std::size_t pos = 0;
    while (pos < allowText.size()) {
        while (pos < allowText.size() && isSeparator(allowText[pos])) ++pos;
        std::size_t end = pos;
        while (end < allowText.size() && !isSeparator(allowText[end])) ++end;
        if (end == pos) break;
        std::string_view item = allowText.substr(pos, end - pos);
        AddressRange range;
        if (parseAddressRange(item, &range)) {
            access.allowed.push_back(range);
        } else {
            access.errors.push_back("Bad cmd_allow entry \"" + std::string(item) +
                                    "\": not an IPv4 address or address/prefix range");
            // The loop goes on after a bad entry, so that each one gets its own error text.
            access.refuseAll = true;
        }
        pos = end;
    }
    if (access.refuseAll) {
        // Dropping the good entries too makes a bad cmd_bind below fall back to loopback.
        access.allowed.clear();
        access.errors.emplace_back("cmd_allow is not valid: the command port refuses every connection "
                                   "until it is corrected");
    }

    std::string_view bind = text::trimBlanks(bindText);
    if (!bind.empty()) {
        std::uint32_t address = 0;
        if (platform::parseIPv4(bind, &address)) {
            access.bindAddress = address;
        } else if (!access.allowed.empty()) {
            access.bindAddress = 0;
            access.errors.push_back("Bad cmd_bind value \"" + std::string(bind) +
                                    "\": not an IPv4 address; the command port listens on all "
                                    "interfaces, limited by cmd_allow");
        } else {
            access.bindAddress = kLoopback;
            access.errors.push_back("Bad cmd_bind value \"" + std::string(bind) +
                                    "\": not an IPv4 address; the command port listens on 127.0.0.1 only");
        }
    }
    return access;
}

bool accessAllows(const CommandAccess& access, std::uint32_t peerAddress) {
    // Must come before the empty-list test: refuseAll leaves the list empty, which would otherwise
    // admit every peer.
    if (access.refuseAll) return false;
    if (access.allowed.empty()) return true;
    for (const AddressRange& range : access.allowed) {
        if (rangeContains(range, peerAddress)) return true;
    }
    return false;
}

std::string openPortWarning(const CommandAccess& access, int port) {
    if (access.refuseAll || !access.allowed.empty() ||
        (access.bindAddress != 0 && isLoopbackAddress(access.bindAddress))) {
        return std::string();
    }
    std::string where = access.bindAddress == 0 ? std::string("all interfaces")
                                                : platform::ipv4ToText(access.bindAddress);
    // Only the low 16 bits of port are shown, so 70536 would print as 5000.
    return "Command port " + std::to_string(port & 0xFFFF) + " listens on " + where +
           " and accepts every connection: anyone who reaches it can place calls. "
           "Set cmd_bind (e.g. 127.0.0.1) or cmd_allow in config.txt to restrict it";
}

}  // namespace net
