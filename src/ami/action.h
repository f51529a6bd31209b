// Framing of manager actions: the action line, the field lines, the ActionID
// line and the closing empty line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ami {

// What one exchange produced: the collected text (its own blocks), a
// status: 1 the first Response is Success, -1 anything else or nothing came,
// 0 no Response field at all; and the blocks of no request that went ahead
// of it (the greeting, events), each whole, in arrival order.
struct ActionResult {
    std::string text;
    int status = 0;
    std::vector<std::string> ahead;
    std::string_view server;  // the name of the link that answered, while the result is handed on
};

// "ACTION: " + name + "\r\n".
std::string actionLine(std::string_view name);
// Appends name + value + "\r\n" (the name carries its ": ").
void appendField(std::string& action, std::string_view name, std::string_view value);
// The sequence ActionIDs of one ActionID space (a link's) are numbered from.
struct ActionIds {
    std::uint64_t last = 0;  // 64 bits: it never wraps within any run
    // The eight leading digits change with the second: made once per second.
    std::int64_t digitsSecond = -1;
    std::uint32_t digits = 0;
};
// An ActionID of a sequence as a number: its text is the eight digits (zeros
// in front kept), the sequence number and ".Ast", e.g. "0412773912.Ast".
struct ActionId {
    std::uint64_t number = 0;  // 0: none
    std::uint32_t digits = 0;  // the eight leading digits
    bool valid() const { return number != 0; }
};
// Increments the sequence: its next ActionID.
ActionId takeActionId(ActionIds& ids);
// Appends the ActionID's text, no allocation once the text has room.
void appendActionIdText(std::string& out, ActionId id);
std::string actionIdText(ActionId id);
// The ActionID of that text when it has that form exactly; none otherwise.
ActionId readActionId(std::string_view text);
// Appends "ActionID: " + actionId + "\r\n" (a first generated one when
// actionId is empty: for framing alone, never for what a link sends).
void appendActionId(std::string& action, const std::string& actionId);
void appendActionId(std::string& action, ActionId id);
// Increments the sequence and returns 8 digits + n + "." + tag.
std::string makeActionId(ActionIds& ids, const std::string& tag);
// count decimal digits from a generator seeded with the current second.
std::string randomDigits(int count);
// The value of the first CR LF line that begins with key (e.g. "ActionID:"),
// spaces after the key skipped; nothing when no line begins with it.
std::optional<std::string_view> fieldValue(std::string_view text, std::string_view key);
// The ActionID carried by an action or block ("ActionID: x" line), or "".
std::string actionIdOf(std::string_view block);

// Whether an EVENTMASK value turns events on ("OFF", "0" and "" do not).
bool eventMaskOn(const std::string& mask);

// The actions a link sends by itself (word "login" with -u, -p and -events;
// "events" with -m 1 or 0; "logoff"), framed without the command language,
// for links that were handed no framer. "" for any other word.
std::string frameOwnAction(const char* word, const std::vector<std::pair<const char*, std::string>>& options,
                           const std::string& id);

}  // namespace ami
