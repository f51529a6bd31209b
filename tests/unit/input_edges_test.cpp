// Inputs that once got through where they should not: found by the fuzz
// targets, kept here as plain cases.
#include <gtest/gtest.h>

#include <string>

#include "command/masking.h"
#include "platform/platform.h"

using namespace std::string_literals;

// Whatever else a login line holds, one **** stands for it at the end. The word keeps its case and
// the blanks ahead of it, and the user is shown only when there is no doubt which text is the
// name.
TEST(InputEdges, LoginLinesShowOnlyTheWordAndTheUser) {
    struct Case {
        const char* line;
        const char* logged;
    };
    // Order does not matter: with -s, -p and then -u, the server and the password both go and the
    // user moves up behind the word. Where tabs or vertical tabs stand between the options, even
    // the user is hidden. A -p with nothing after it still gives ****, while a line with only a
    // user stays as it was.
    const Case cases[] = {
        {"login -u admin -p Zq9Pw", "login -u admin ****"},
        {"LOGIN -P Zq9Pw -u admin", "LOGIN -u admin ****"},
        {"login -s 127.0.0.1 -p Zq9Pw -u admin", "login -u admin ****"},
        // Mistyped password options: the rest is masked whatever it is.
        {"login -u admin -pZq9Pw", "login -u admin ****"},
        {"login -u admin --p Zq9Pw", "login -u admin ****"},
        {"login -u admin -password Zq9Pw", "login -u admin ****"},
        {"login -u admin -p \"\" Zq9Pw", "login -u admin ****"},
        {"login -p\"Zq9Pw\"", "login ****"},
        {"login\v-u admin\v-p\vZq9Pw", "login ****"},
        {"login -u admin\v-p\vZq9Pw", "login ****"},
        {"login\t-u\tadmin\t-p\tZq9Pw", "login ****"},
        {"\t LoGiN -p\tZq9Pw\t", "\t LoGiN ****"},
        {"login -u admin\r\n-p Zq9Pw", "login -u admin ****"},
        // A user name that may be the password is not shown either.
        {"login -u -pZq9Pw", "login ****"},
        {"login -u admin -u Zq9Pw", "login ****"},
        {"login -u -p -p Zq9Pw", "login ****"},
        {"login -u \"Zq9 Pw\"", "login ****"},
        // Nothing to hide.
        {"login", "login"},
        {"login -u admin", "login -u admin"},
        {"login -u admin -p", "login -u admin ****"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(command::maskSecrets(c.line), c.logged) << c.line;
        // Masking its own output must change nothing. "login -u admin ****" has to keep the user
        // on the second pass and gain no second mask.
        EXPECT_EQ(command::maskSecrets(c.logged), c.logged) << "masked twice: " << c.line;
    }
}

// The command word decides what is hidden: -p means nothing secret after ping, and "loginx" is not
// login, since the whole word has to match.
TEST(InputEdges, MaskHidesTheSecretTheOptionLoopTakes) {
    struct Case {
        const char* line;
        const char* logged;
    };
    // For addserver everything after -secret becomes one ****, however many blanks it holds. The
    // mask stops at the CR LF, so a following line is kept, and the tab ahead of the value stays a
    // tab.
    const Case cases[] = {
        {"loginx -p pw", "loginx -p pw"},
        {"ping -p pw", "ping -p pw"},
        {"ping\r-p pw", "ping\r-p pw"},
        // The secret the catalogue marks for addserver lines runs to the line's end.
        {"addserver -s a -secret s p a c e", "addserver -s a -secret ****"},
        {"ADDSERVER -secret x\r\nnext", "ADDSERVER -secret ****\r\nnext"},
        {"addserver\t-secret\tx", "addserver\t-secret\t****"},
        {"addserver -s a -secret \"two words\"", "addserver -s a -secret ****"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(command::maskSecrets(c.line), c.logged) << c.line;
        // Here the **** is itself the value of -secret on the second pass, and it must be replaced
        // by the same four characters.
        EXPECT_EQ(command::maskSecrets(c.logged), c.logged) << "masked twice: " << c.line;
    }
}

// Only the -f fields of an action line are looked at, and the field's name decides, in any case of
// letters. The name need not be an exact match: AuthPassword and Secretary are hidden, while
// Value=secret and "-a Secret" stay.
TEST(InputEdges, MaskHidesTheValuesOfSecretNamedFields) {
    struct Case {
        const char* line;
        const char* logged;
    };
    // The first "=" ends the name, so the value "a=b" goes as a whole, and an empty value gets no
    // mask. A quoted field is hidden up to its closing quote, with a blank left ahead of that
    // quote. An unclosed quote takes the rest of the line, including the "-f A=b" behind it.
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
        // Matters most for the quoted fields: the blank ahead of the closing quote must not grow
        // with each pass.
        EXPECT_EQ(command::maskSecrets(c.logged), c.logged) << "masked twice: " << c.line;
    }
}

TEST(InputEdges, AnAddressIsReadFromTheWholeTextOnly) {
    std::uint32_t address = 0;
    EXPECT_TRUE(platform::parseIPv4("127.0.0.1", &address));
    // The first number lands in the highest byte: 127 is 0x7F and the final 1 is the lowest byte.
    EXPECT_EQ(address, 0x7F000001u);
    // The s suffix keeps the NUL and the x inside the string. A plain literal would end at the NUL
    // and read as a good address.
    EXPECT_FALSE(platform::parseIPv4("127.0.0.1\0x"s, &address));
    // A NUL at the very end is refused too, though nothing follows it.
    EXPECT_FALSE(platform::parseIPv4("1.2.3.4\0"s, &address));
    // Starts at 0, so the non-zero value expected below can only come from the call.
    int error = 0;
    EXPECT_FALSE(platform::resolveIPv4("127.0.0.1\0x"s, &address, &error));
    EXPECT_NE(error, 0);
    // Dotted text reads the same through the resolver's door, with no error.
    error = -1;
    // Cleared so that the address checked below cannot be one left by an earlier call.
    address = 0;
    EXPECT_TRUE(platform::resolveIPv4("192.0.2.7", &address, &error));
    // 192 is 0xC0, then 0x00, 0x02 and 0x07.
    EXPECT_EQ(address, 0xC0000207u);
    EXPECT_EQ(error, 0);
}
