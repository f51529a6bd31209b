// The one place where a command word becomes an action.
#pragma once

#include <string>
#include <vector>

namespace command {

using CommandHandler = std::string (*)(const std::string& arguments);

struct DispatchEntry {
    const char* word;
    CommandHandler handler;  // null: "version", answered here
};

// The command words in their order of comparison.
const std::vector<DispatchEntry>& dispatchTable();

std::string dispatchCommand(const std::string& word, const std::string& arguments);

}  // namespace command
