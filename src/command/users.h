// Who may use the command port when it asks its clients to sign in: the
// users of config.txt's [user] sections, each with a stored secret (a salted
// PBKDF2-HMAC-SHA-256 hash, never the secret itself), the command words it may
// run and the servers it may reach. Pure but for the hash, which the
// platform's cryptographic library computes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace command {

struct User {
    std::string name;
    std::string hash;                   // as makeSecretHash writes it
    std::vector<std::string> commands;  // command words, "action:NAME", or "*" for every command
    std::vector<std::string> servers;   // server names, or "*" for every server
};

using UserList = std::shared_ptr<const std::vector<User>>;

// The rounds a new hash takes: a sign-in costs a fraction of a second of one
// core, a guess at a stolen hash as much.
constexpr unsigned kHashRounds = 600000;
// Fewer rounds than this make no acceptable hash.
constexpr unsigned kLeastHashRounds = 1000;

// "pbkdf2-sha256$ROUNDS$SALT$KEY" (salt and key in base64): a fresh random
// salt of 16 bytes and a key of 32. "" when the system's library failed.
std::string makeSecretHash(std::string_view secret, unsigned rounds = kHashRounds);
// Whether text has that form, with at least kLeastHashRounds rounds.
bool validSecretHash(std::string_view hash);
// Whether the secret gives the hash (the comparison takes the same time
// wherever the keys differ). False for a hash of another form.
bool secretMatches(std::string_view secret, std::string_view hash);

// A user name: 1 to 64 letters, digits, '.', '-', '_' or '@'.
bool validUserName(std::string_view name);
// The user of that name (exact), or null.
const User* findUser(const std::vector<User>& users, std::string_view name);

// Whether the user may run the command word; for "action", action is the
// manager action the line sends ("action:NAME" allows that one alone).
bool userMayRun(const User& user, std::string_view word, std::string_view action);
// Whether the user may reach the server of that name.
bool userMayReach(const User& user, std::string_view server);

// Words or names separated by spaces or commas.
std::vector<std::string> readNameList(std::string_view text);

}  // namespace command
