// The platform's secrets: PBKDF2-HMAC-SHA-256 gives the published test
// vectors, the random source gives what was asked and never the same twice,
// the byte compare tells equal from unequal, and a secret line is read
// without its line end.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"

namespace {

std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string toHex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (char c : bytes) {
        const unsigned byte = static_cast<unsigned char>(c);
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 15]);
    }
    return hex;
}

struct Pbkdf2Case {
    std::string secret;
    std::string salt;
    unsigned iterations;
    std::string derivedHex;
};

}  // namespace

TEST(Secret, Pbkdf2Sha256GivesThePublishedVectors) {
    using namespace std::string_literals;
    const std::vector<Pbkdf2Case> cases = {
        // RFC 7914, section 11.
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
        // The SHA-256 counterparts of RFC 6070's cases: a length that is no
        // whole block, and zero bytes inside the secret and the salt.
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
        {"pass\0word"s, "sa\0lt"s, 4096, "89b69d0516f829893c696226650a8687"},
    };
    for (const Pbkdf2Case& c : cases) {
        const std::string expected = fromHex(c.derivedHex);
        std::string derived = "left over";
        ASSERT_TRUE(platform::pbkdf2Sha256(c.secret, c.salt, c.iterations, expected.size(), &derived))
            << c.secret << " / " << c.iterations;
        EXPECT_EQ(toHex(derived), c.derivedHex) << c.secret << " / " << c.iterations;
    }
}

TEST(Secret, Pbkdf2Sha256RefusesNoRoundsAndGivesNothingForNoLength) {
    std::string derived = "left over";
    EXPECT_FALSE(platform::pbkdf2Sha256("secret", "salt", 0, 32, &derived));
    EXPECT_EQ(derived, "");
    derived = "left over";
    EXPECT_TRUE(platform::pbkdf2Sha256("secret", "salt", 1, 0, &derived));
    EXPECT_EQ(derived, "");
    // An empty secret and an empty salt are texts like any other.
    EXPECT_TRUE(platform::pbkdf2Sha256("", "", 1, 32, &derived));
    EXPECT_EQ(derived.size(), 32u);
}

TEST(Secret, RandomBytesGivesTheCountAskedAndNeverTheSameTwice) {
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{33},
                              std::size_t{3} << 20}) {
        std::string bytes = "left over";
        ASSERT_TRUE(platform::randomBytes(count, &bytes)) << count;
        EXPECT_EQ(bytes.size(), count);
    }
    std::string first;
    std::string second;
    ASSERT_TRUE(platform::randomBytes(32, &first));
    ASSERT_TRUE(platform::randomBytes(32, &second));
    EXPECT_NE(first, second);
    EXPECT_NE(first, std::string(32, '\0'));
}

TEST(Secret, EqualBytesConstantTimeTellsEqualFromUnequal) {
    using namespace std::string_literals;
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"", "", true},
        {"a", "a", true},
        {"secret", "secret", true},
        {"a\0b"s, "a\0b"s, true},
        {std::string(100, 'x'), std::string(100, 'x'), true},
        {"", "a", false},
        {"secret", "secreT", false},
        {"secret", "Secret", false},
        {"secret", "secret ", false},
        {"a\0b"s, "a\0c"s, false},
        {"\x80", "\x00"s, false},
        {std::string(100, 'x'), std::string(99, 'x') + "y", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::equalBytesConstantTime(c.a, c.b), c.equal) << toHex(c.a) << " / " << toHex(c.b);
        EXPECT_EQ(platform::equalBytesConstantTime(c.b, c.a), c.equal) << toHex(c.b) << " / " << toHex(c.a);
    }
}

// Standard input is a file here (the process's own: the test leaves it at
// the file's end, which reads like an empty input).
TEST(Secret, ReadSecretLineTakesOneLineAtATimeWithoutItsLineEnd) {
    std::random_device random;
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("tolvane-secret-test-" + std::to_string(random()) + std::to_string(random()));
    {
        std::ofstream file(path, std::ios::binary);
        file << "first secret\r\nsecond\n\n  spaces kept \r\nno line end";
    }
    ASSERT_NE(std::freopen(path.string().c_str(), "rb", stdin), nullptr);
    const std::vector<std::string> expected = {"first secret", "second", "", "  spaces kept ", "no line end"};
    for (const std::string& line : expected) {
        std::string read = "left over";
        ASSERT_TRUE(platform::readSecretLine(&read)) << line;
        EXPECT_EQ(read, line);
    }
    std::string read = "left over";
    EXPECT_FALSE(platform::readSecretLine(&read));
    EXPECT_EQ(read, "");
    std::error_code ignored;
    std::filesystem::remove(path, ignored);  // refused on Windows while open: the system's temp folder keeps it
}
