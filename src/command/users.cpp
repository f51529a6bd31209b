/*
 * Makes and checks the stored form of a user's secret, and answers what a user may run and reach.
 * makeSecretHash joins scheme, rounds, salt and key with '$'; readHash takes that text apart again
 * for both validSecretHash and secretMatches, so the two agree on what an acceptable hash is. A
 * sign-in is checked by deriving a key anew from the offered secret and comparing keys, not by
 * turning the hash back. The rights questions go through listHas over the User's lists. Nothing
 * here keeps state between calls.
 */
#include "command/users.h"

#include <algorithm>

#include "platform/platform.h"
#include "text/text.h"

namespace command {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;
// A digit's place in this string is its six-bit value; base64 indexes it and fromBase64 searches
// it, so the order must not change.
constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// More rounds than this are refused: a hash that would hold the sign-in
// thread for minutes is a mistake.
constexpr unsigned long long kMostHashRounds = 100000000;

// Three bytes become four digits of six bits. A rest of one or two bytes is filled up with zero
// bits and marked with '=': the single byte 0x4D gives 19 and 16, so "TQ==".
std::string base64(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kDigits[v >> 18 & 63];
        out += kDigits[v >> 12 & 63];
        out += kDigits[v >> 6 & 63];
        out += kDigits[v & 63];
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kDigits[v >> 18 & 63];
        out += kDigits[v >> 12 & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kDigits[v >> 18 & 63];
        out += kDigits[v >> 12 & 63];
        out += kDigits[v >> 6 & 63];
        out += '=';
    }
    return out;
}

// Strict base64 (padding as base64 writes it); false for anything else.
bool fromBase64(std::string_view text, std::string* bytes) {
    if (text.empty() || text.size() % 4 != 0) return false;
    bytes->clear();
    unsigned v = 0;
    int have = 0;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            // Padding may stand in the last two places only; a digit after it is refused below. So
            // "A===" fails at its first '='.
            if (i + 2 < text.size()) return false;
            ++padding;
            v <<= 6;
        } else {
            if (padding != 0) return false;
            const std::size_t digit = kDigits.find(c);
            if (digit == std::string_view::npos) return false;
            v = v << 6 | static_cast<unsigned>(digit);
        }
        if (++have == 4) {
            bytes->push_back(static_cast<char>(v >> 16 & 0xff));
            bytes->push_back(static_cast<char>(v >> 8 & 0xff));
            bytes->push_back(static_cast<char>(v & 0xff));
            v = 0;
            have = 0;
        }
    }
    // Padding was decoded as zero bits, so its bytes come off again: "TQ==" decodes to 4D 00 00
    // and two padding signs leave 4D.
    bytes->resize(bytes->size() - padding);
    return true;
}

struct HashParts {
    unsigned rounds = 0;
    std::string salt;
    std::string key;
};

// Splits at each '$' and checks the fields from left to right. An extra '$' at the end makes a
// fifth, empty field and so fails. After a false return *parts may be partly filled and must not
// be used.
bool readHash(std::string_view hash, HashParts* parts) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = hash.find('$', start);
        fields.push_back(hash.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (fields.size() != 4 || fields[0] != kScheme) return false;
    const std::string_view rounds = fields[1];
    // Nine digits at most keep the number small before it is read, but still allow 999999999, so
    // the range is checked as well. Signs, blanks and leading zeros are refused.
    if (rounds.empty() || rounds.size() > 9 || rounds[0] == '0' ||
        !std::all_of(rounds.begin(), rounds.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const long long count = text::readNumber(rounds);
    if (count < kLeastHashRounds || static_cast<unsigned long long>(count) > kMostHashRounds) return false;
    parts->rounds = static_cast<unsigned>(count);
    // The least sizes, 8 bytes of salt and 16 of key, are below the 16 and 32 that makeSecretHash
    // writes: hashes with other sizes are accepted too.
    return fromBase64(fields[2], &parts->salt) && parts->salt.size() >= 8 && fromBase64(fields[3], &parts->key) &&
           parts->key.size() >= 16;
}

// "*" matches whatever is asked, an empty word included; an empty list matches nothing.
bool listHas(const std::vector<std::string>& list, std::string_view word) {
    return std::any_of(list.begin(), list.end(),
                       [word](const std::string& held) { return held == "*" || text::equalsIgnoreCase(held, word); });
}

}  // namespace

// The salt is drawn anew on each call, so the same secret gives a different text each time and two
// hashes can't be compared as text. The rounds are not checked here: outside kLeastHashRounds to
// kMostHashRounds, readHash refuses the result.
std::string makeSecretHash(std::string_view secret, unsigned rounds) {
    std::string salt;
    std::string key;
    if (!platform::randomBytes(kSaltBytes, &salt) || !platform::pbkdf2Sha256(secret, salt, rounds, kKeyBytes, &key)) {
        return std::string();
    }
    return std::string(kScheme) + "$" + text::toText(static_cast<long long>(rounds)) + "$" + base64(salt) + "$" +
           base64(key);
}

bool validSecretHash(std::string_view hash) {
    HashParts parts;
    return readHash(hash, &parts);
}

bool secretMatches(std::string_view secret, std::string_view hash) {
    HashParts parts;
    if (!readHash(hash, &parts)) return false;
    std::string key;
    // Salt, rounds and key size come from the stored hash, not from the constants, so hashes made
    // with other rounds keep working after kHashRounds changes. A failure of the library counts as
    // no match.
    if (!platform::pbkdf2Sha256(secret, parts.salt, parts.rounds, parts.key.size(), &key)) return false;
    return platform::equalBytesConstantTime(key, parts.key);
}

bool validUserName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    // Compares bytes with ASCII ranges, so letters outside ASCII are refused whatever the locale.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_' || c == '@';
    });
}

// The pointer leads into the vector: it holds only while the vector lives and is not changed.
const User* findUser(const std::vector<User>& users, std::string_view name) {
    for (const User& user : users) {
        if (user.name == name) return &user;
    }
    return nullptr;
}

bool userMayRun(const User& user, std::string_view word, std::string_view action) {
    // A plain "action" in the list is matched here and so allows every manager action. With
    // {"ping", "action:Hangup"} the word "action" goes on to the test below, where action "hangup"
    // passes and "Originate" does not.
    if (listHas(user.commands, word)) return true;
    if (!text::equalsIgnoreCase(word, "action") || action.empty()) return false;
    const std::string named = "action:" + std::string(action);
    return listHas(user.commands, named);
}

bool userMayReach(const User& user, std::string_view server) { return listHas(user.servers, server); }

// Tabs separate too, and a run of separators counts as one: " ping,, stats " gives "ping" and
// "stats". Case and duplicates are kept.
std::vector<std::string> readNameList(std::string_view text) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == ',' || text[pos] == '\t')) ++pos;
        std::size_t end = pos;
        while (end < text.size() && text[end] != ' ' && text[end] != ',' && text[end] != '\t') ++end;
        // After separators at the end of the text no word follows; without this test an empty one
        // would be added.
        if (end > pos) words.emplace_back(text.substr(pos, end - pos));
        pos = end;
    }
    return words;
}

}  // namespace command
