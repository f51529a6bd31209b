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
        // The line is also read with tabs as spaces: a password parted by tabs
        // is hidden in both readings.
        {"login\t-u\tadmin\t-p\tpw", "login\t-u\tadmin\t-p\t****"},
        {"\t LoGiN -p\tpw\t", "\t LoGiN -p\t****\t"},
        {"login\t-u -p\t-p pw", "login\t-u -p\t**** ****"},
        // The loop takes the tabs as the password; with tabs as spaces it is "p-*".
        {"login -p \t\t p-*\t\tet -u admin", "login -p **** ****\t\tet -u admin"},
        {"login -p \tpw\tx -u admin", "login -p **** -u admin"},
        {"login -u admin -p \t\t\r\nnext", "login -u admin -p ****\r\nnext"},  // tabs to the line end
        {"login -u admin -p \t", "login -u admin -p ****"},
        {"login -u a -p \"4\"-p s", "login -u a -p **** -p ****"},  // the loop reads on after a quote
        {"login -u -p \" -P \"x", "login -u -p **** -P ****"},  // a lone quote where no value stands
        // Text after a CR or LF is read as more arguments of the same command.
        {"login -p pw\r\n-p rest", "login -p ****\r\n-p ****"},
        {"login -u admin\r-p pw", "login -u admin\r-p ****"},
        {"ping\r-p pw", "ping\r-p pw"},
        // Found by the fuzz check: a quoted value that starts with a tab and
        // runs past a second secret option word.
        {"login -p \"\t -IPct edirect -c SIP/100login -p \"\t -IPct edirect -x\t\tEt -u admin\r\n",
         "login -p **** -IPct edirect -x\t\tEt -u admin\r\n"},
        // A password of one tab, beside a tab that is no password.
        {"login -u admin -p pw -a -p \t -*\t secr", "login -u admin -p **** -a -p **** ****\t secr"},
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
    for (const Case& c : cases) {
        EXPECT_EQ(command::maskSecrets(c.line), c.logged) << c.line;
        EXPECT_EQ(command::maskSecrets(c.logged), c.logged) << "masked twice: " << c.line;
    }
}

TEST(InputEdges, MaskHidesTheValuesOfSecretNamedFields) {
    struct Case {
        const char* line;
        const char* logged;
    };
    const Case cases[] = {
        {"action -a Login -f Username=admin -f Secret=pw", "action -a Login -f Username=admin -f Secret=****"},
        {"ACTION -F secret=pw -a Login", "ACTION -F secret=**** -a Login"},
        {"action -a PJSIPQualify -f AuthPassword=pw -f Passwd=x -f MD5SECRET=y",
         "action -a PJSIPQualify -f AuthPassword=**** -f Passwd=**** -f MD5SECRET=****"},
        {"action -a X -f \"Secret=two words\" -f A=b", "action -a X -f \"Secret=**** \" -f A=b"},
        {"action -a X -f \"Secret=unclosed -f A=b", "action -a X -f \"Secret=****"},
        {"action -a Login -f Username=admin -f Secret=secret -f \"AuthPassword=pass word\" -f md5secret=s3",
         "action -a Login -f Username=admin -f Secret=**** -f \"AuthPassword=**** \" -f md5secret=****"},
        {"action -a X -f Secret=a=b", "action -a X -f Secret=****"},
        {"action -a X -f\tPassword=pw", "action -a X -f\tPassword=****"},
        // A secret name without "=" (refused, but logged first) is hidden whole.
        {"action -a X -f Secret:pw", "action -a X -f ****"},
        {"action -a X -f Secret=", "action -a X -f Secret="},
        {"action -a Secret -f Secretary=x", "action -a Secret -f Secretary=****"},
        {"action -a X -f Channel=SIP/1 -f Value=secret", "action -a X -f Channel=SIP/1 -f Value=secret"},
        {"originate -c SIP/1 -v Secret=x", "originate -c SIP/1 -v Secret=x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(command::maskSecrets(c.line), c.logged) << c.line;
        EXPECT_EQ(command::maskSecrets(c.logged), c.logged) << "masked twice: " << c.line;
    }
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
