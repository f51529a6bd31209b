// Inputs that once got through where they should not: found by the fuzz
// targets, kept here as plain cases.
#include <gtest/gtest.h>

#include <string>

#include "command/masking.h"
#include "platform/platform.h"

using namespace std::string_literals;

TEST(InputEdges, MaskHidesThePasswordTheOptionLoopTakes) {
    struct Case {
        const char* line;
        const char* logged;
    };
    const Case cases[] = {
        {"login -u admin -p pw", "login -u admin -p ****"},
        {"LOGIN -P pw -u admin", "LOGIN -P **** -u admin"},
        // "-u" takes "-p" as the user name; the second "-p" takes the password.
        {"login -u -p -p pw", "login -u -p **** ****"},
        {"login -s -p -p pw -u admin", "login -s -p **** **** -u admin"},
        {"login -p -u -u admin -p pw", "login -p **** -u admin -p ****"},
        {"login -u admin -p", "login -u admin -p"},
        // Tabs part words as spaces do, before the command word too.
        {"login\t-u\tadmin\t-p\tpw", "login\t-u\tadmin\t-p\t****"},
        {"\t LoGiN -p\tpw\t", "\t LoGiN -p\t****\t"},
        {"login\t-u -p\t-p pw", "login\t-u -p\t**** ****"},
        {"login -p pw\r\n-p rest", "login -p ****\r\n-p rest"},
        {"loginx -p pw", "loginx -p pw"},
        {"ping -p pw", "ping -p pw"},
        // A quoted password is masked whole, closed or not.
        {"login -u admin -p \"two words\" -s a", "login -u admin -p **** -s a"},
        {"login -p \"unclosed runs on", "login -p ****"},
        {"login -u \"a b\" -p\t\"c d\"", "login -u \"a b\" -p\t****"},
        // The secret the catalogue marks for addserver lines runs to the line's end.
        {"addserver -s a -secret s p a c e", "addserver -s a -secret ****"},
        {"ADDSERVER -secret x\r\nnext", "ADDSERVER -secret ****\r\nnext"},
    };
    for (const Case& c : cases) EXPECT_EQ(command::maskSecrets(c.line), c.logged) << c.line;
}

TEST(InputEdges, AnAddressIsReadFromTheWholeTextOnly) {
    std::uint32_t address = 0;
    EXPECT_TRUE(platform::parseIPv4("127.0.0.1", &address));
    EXPECT_EQ(address, 0x7F000001u);
    EXPECT_FALSE(platform::parseIPv4("127.0.0.1\0x"s, &address));
    EXPECT_FALSE(platform::parseIPv4("1.2.3.4\0"s, &address));
    int error = 0;
    EXPECT_FALSE(platform::resolveIPv4("127.0.0.1\0x"s, &address, &error));
    EXPECT_NE(error, 0);
}
