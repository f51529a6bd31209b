// The documentation cannot drift from the commands the service runs: the
// README's command reference, the manual page's command words and help.txt
// are the catalogue rendered, and the README's settings table is the
// settings table rendered.
//
// After a change to the catalogue, rewrite them with
//     TOLVANE_UPDATE_DOCS=1 build/tests/unit_tests --gtest_filter='Docs.*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/settings.h"
#include "command/catalogue.h"
#include "command/dispatcher.h"
#include "command/help.h"
#include "command/stats.h"
#include "test_service.h"

namespace {

using command::CommandSpec;
using command::isServerCommand;
using command::OptionKind;
using command::TestKind;
using WordOptions = std::map<std::string, std::set<std::string>>;

// Renders the expected documentation from command::catalogue and app::settingsTable and compares
// it with the files in the source tree. For the README and the manual page a test reads the file,
// finds the two markers, cuts out the text between them and compares it with the rendering. Both
// command sections are built from optionsCell and requiredCell, so they state the same facts in
// two notations. With TOLVANE_UPDATE_DOCS set, a text that differs is written back first and the
// exact comparison then passes. The remaining tests search the texts for the names that the tables
// hold.
const char* const kReadme = TOLVANE_SOURCE_DIR "/README.md";
const char* const kHelp = TOLVANE_SOURCE_DIR "/run/help.txt";
const char* const kManPage = TOLVANE_SOURCE_DIR "/packaging/tolvane.8";
// Written as roff comments, so the markers do not print. The line end belongs to each marker here
// and below, and files are read in binary mode, so a marker line that ends in \r\n is not found.
const std::string kManBegin = ".\\\" command words: begin\n";
const std::string kManEnd = ".\\\" command words: end\n";
const std::string kBegin = "<!-- command reference: begin -->\n";
const std::string kEnd = "<!-- command reference: end -->\n";
const std::string kSettingsBegin = "<!-- settings: begin -->\n";
const std::string kSettingsEnd = "<!-- settings: end -->\n";

// Binary mode keeps the line ends as they are, so text that is written back outside a section
// stays the same byte for byte. A file that cannot be opened reads as an empty string, which the
// callers then report as a missing marker or a difference.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Drops the rest of a \r\n line end, so lists of lines compare equal whichever line end
        // the file has.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

// Commands that reach a server take "-s" besides their own options.

std::string code(const std::string& text) { return "`" + text + "`"; }

// A bare | would end the table cell, so a backslash goes before it. readmeOptions takes it off
// again when it splits a row.
std::string cell(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '|') out += '\\';
        out += c;
    }
    return out;
}

// There is no default branch, so a compiler that warns about unhandled enumerators can point at a
// new kind; until it has a case here it reads "?".
std::string kindName(OptionKind kind) {
    switch (kind) {
        case OptionKind::Text: return "text";
        case OptionKind::Number: return "number";
        case OptionKind::Flag: return "flag";
        case OptionKind::Rest: return "rest of the line";
        case OptionKind::List: return "text, repeatable";
        case OptionKind::Field: return "NAME=VALUE, repeatable";
    }
    return "?";
}

// The Message of the Reply a command gives when run with no options at all,
// for the commands the service answers itself (addserver).
std::string messageWithoutOptions(const CommandSpec& entry) {
    // The text is not looked up in the catalogue: the command really runs, with empty options, on
    // a service made for this call, and what it answers is what the documents have to say.
    TestService service;
    std::string reply = service.run(entry.word, "");
    const std::string head = "Response:Failure\r\nMessage:";
    // A reply that is not a failure of this form gives an empty string, and requiredCell then adds
    // no item.
    if (reply.compare(0, head.size(), head) != 0) return std::string();
    // Cuts off the head and the last four characters of the reply. The head has 26 characters, so
    // a reply of 50 leaves a message of 20.
    return reply.substr(head.size(), reply.size() - head.size() - 4);
}

std::string optionsCell(const CommandSpec& entry) {
    std::vector<std::string> items;
    // -s is not among a server command's own options in the catalogue, so it is added here, in
    // front of them. catalogueOptions adds it too, and the two have to agree or the README test
    // fails.
    if (isServerCommand(entry)) items.push_back(code("-s") + " text: server name, or an address only one server has (default: the first by name)");
    for (const command::OptionSpec& option : entry.options) {
        if (option.configOnly) continue;  // config.txt's own, described with its keys
        std::string item = code(option.word) + " " + kindName(option.kind) + ": " + option.meaning;
        // Only a number shows its default, and only if it has one. initial is dereferenced, so a
        // number without a default needs an empty string there and not a null pointer.
        if (option.kind == OptionKind::Number && *option.initial != '\0') {
            item += std::string(", default ") + option.initial;
        }
        items.push_back(item);
    }
    if (items.empty()) return "none";
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : "<br>") + item;
    return out;
}

std::string requiredCell(const CommandSpec& entry) {
    std::vector<std::string> items;
    for (const command::RequiredTest& test : entry.required) {
        std::string words;
        // Used by the last branch alone: the options of AllEmpty are alternatives and are joined
        // with "or", those of the kinds that have no branch of their own with commas.
        const char* joiner = test.kind == TestKind::AllEmpty ? " or " : ", ";
        if (test.kind == TestKind::GivenThenEmpty) {
            // The order is turned round: the option that was given is at index 0, the one then
            // missing at index 1, so the pair -a, -b reads "-b with -a". at() throws if the row
            // holds fewer options than its kind needs.
            words = code(test.options.at(1)) + " with " + code(test.options.at(0));
        } else if (test.kind == TestKind::NotAName) {
            words = code(test.options.at(0)) + " not a name (letters, digits, - and _)";
        } else if (test.kind == TestKind::NotAServerName) {
            words = code(test.options.at(0)) + " not a server name";
        } else if (test.kind == TestKind::NotAField) {
            words = code(test.options.at(0)) + " not NAME=VALUE with such a name";
        } else if (test.kind == TestKind::NamesField) {
            // words is used twice: here it gathers the field names, joined by "or", and the next
            // line puts the option in front of them.
            for (const char* name : test.fields) words += (words.empty() ? "" : " or ") + code(name);
            words = code(test.options.at(0)) + " naming " + words;
        } else {
            for (const char* word : test.options) words += (words.empty() ? "" : joiner) + code(word);
        }
        items.push_back(words + ": " + code(test.message));
    }
    // For a server command the Options cell already names a default server, so nothing is listed
    // for a missing -s. For the others, a failure of the run without options is shown as the
    // message for -s.
    if (!isServerCommand(entry)) {
        std::string message = messageWithoutOptions(entry);
        if (!message.empty()) items.push_back(code("-s") + ": " + code(message));
    }
    if (items.empty()) return "none";
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : "<br>") + item;
    return out;
}

std::string actionCell(const CommandSpec& entry) {
    if (*entry.action == '\0') return "none";
    // An action that begins with "-" is an option word and not the name of an action: the action
    // is then the one the user gives with that option, and the cell says so.
    const std::string name = entry.action[0] == '-' ? "the one " + code(entry.action) + " names" : code(entry.action);
    return name + (entry.list ? " (event list)" : "");
}

// The README's command reference, made from the catalogue.
std::string renderCommandReference() {
    // readmeOptions relies on this order of columns: it takes the command word from the first and
    // the options from the third, so a column moved here has to be moved there too.
    std::string out =
        "| Command | What it does | Options (kind: meaning) | Required: failure Message | Action | Example |\n"
        "|---|---|---|---|---|---|\n";
    for (const CommandSpec& entry : command::catalogue()) {
        out += "| " + code(entry.word) + " | " + cell(entry.summary) + " | " + cell(optionsCell(entry)) + " | " +
               cell(requiredCell(entry)) + " | " + actionCell(entry) + " | " + code(entry.example) + " |\n";
    }
    return out;
}

// A README cell as roff text: code spans in bold with their minus signs
// escaped, line breaks as .br requests, backslashes escaped.
std::string roffFromCell(const std::string& cellText) {
    // As an example, a cell with -s in backquotes followed by a word becomes \fB\-s\fR and the
    // word. The callers hand over text that has not been through cell(), because | needs no escape
    // in the manual page.
    std::string out;
    bool inCode = false;
    for (std::size_t i = 0; i < cellText.size(); ++i) {
        const char c = cellText[i];
        // The break is four characters long: i moves on by three here and by one more in the loop
        // itself.
        if (cellText.compare(i, 4, "<br>") == 0) {
            out += "\n.br\n";
            i += 3;
        } else if (c == '`') {
            // Each backquote switches between bold and roman, so they have to come in pairs; after
            // an odd one the rest of the cell would be bold and its minus signs escaped.
            out += inCode ? "\\fR" : "\\fB";
            inCode = !inCode;
        } else if (c == '\\') {
            out += "\\e";
        } else if (c == '-' && inCode) {
            // A plain "-" may be set as a hyphen, which does not work when copied to a command
            // line; \- is the minus sign that option words need.
            out += "\\-";
        } else {
            out += c;
        }
    }
    return out;
}

// The manual page's command words, made from the catalogue: one tagged
// paragraph per command, the same facts as the README's table.
std::string renderManCommands() {
    std::string out;
    for (const CommandSpec& entry : command::catalogue()) {
        out += ".TP\n.B " + std::string(entry.word) + "\n";
        std::string body = roffFromCell(std::string(entry.summary)) + "\n.br\nOptions: " +
                           roffFromCell(optionsCell(entry)) + "\n.br\nRequired: " +
                           roffFromCell(requiredCell(entry)) + "\n.br\nAction: " +
                           roffFromCell(actionCell(entry)) + "\n.br\nExample: " +
                           roffFromCell(code(entry.example)) + "\n";
        // A line that starts with a dot or a quote would be a request.
        for (const std::string& line : lines(body)) {
            // The .br lines come from the rendering and have to stay requests. Another line that
            // begins with a dot or a quote gets \& in front, which has no width and makes roff
            // take the line as text.
            const bool request = line.rfind(".br", 0) == 0;
            out += (!request && !line.empty() && (line[0] == '.' || line[0] == '\'') ? "\\&" : "") + line + "\n";
        }
    }
    return out;
}

// Every command word with its option words as the code knows them.
WordOptions catalogueOptions() {
    WordOptions out;
    for (const CommandSpec& entry : command::catalogue()) {
        // Taking the reference creates the entry, so a command without options is in the table as
        // well and is missed if a document lacks it.
        std::set<std::string>& options = out[entry.word];
        if (isServerCommand(entry)) options.insert("-s");
        for (const command::OptionSpec& option : entry.options) {
            // Options meant for config.txt alone are left out here as in optionsCell; otherwise
            // the README would seem to lack them.
            if (!option.configOnly) options.insert(option.word);
        }
    }
    return out;
}

// The words in backquotes that begin with "-".
std::set<std::string> quotedOptionWords(const std::string& text) {
    std::set<std::string> words;
    std::size_t pos = 0;
    // Backquotes are taken in pairs: pos moves past the closing one, so the text between two code
    // spans is not read as a word. An opening one without a partner ends the search.
    while ((pos = text.find('`', pos)) != std::string::npos) {
        std::size_t end = text.find('`', pos + 1);
        if (end == std::string::npos) break;
        std::string word = text.substr(pos + 1, end - pos - 1);
        if (!word.empty() && word[0] == '-') words.insert(word);
        pos = end + 1;
    }
    return words;
}

// The table rows between the markers: command word -> option words of its
// Options column.
WordOptions readmeOptions(const std::string& section) {
    WordOptions out;
    for (const std::string& line : lines(section)) {
        // Command rows begin with a bar, a space and a backquote. The heading and the row of
        // dashes do not, so they are passed over.
        if (line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> cells;
        std::string current;
        // Starts behind the first bar, which would otherwise close an empty cell and move the
        // others along by one.
        for (std::size_t i = 1; i < line.size(); ++i) {
            // Undoes cell(): the character after a backslash is taken as it is, so an escaped bar
            // stays inside its cell and does not end it.
            if (line[i] == '\\' && i + 1 < line.size()) {
                current += line[++i];
            } else if (line[i] == '|') {
                cells.push_back(current);
                current.clear();
            } else {
                current += line[i];
            }
        }
        // The options are read from index 2, so a row with fewer than three cells is not a command
        // row.
        if (cells.size() < 3) continue;
        std::string word = cells[0];
        // Cuts the first cell down to its word: what stands up to and including the first
        // backquote goes here, the rest from the next backquote on goes in the line after.
        word.erase(0, word.find('`') + 1);
        word.erase(word.find('`'));
        out[word] = quotedOptionWords(cells[2]);
    }
    return out;
}

// Every command word with the option words its help syntax names.
WordOptions usageOptions() {
    WordOptions out;
    for (const CommandSpec& entry : command::catalogue()) {
        // Creates the entry even if the usage names no option, as catalogueOptions does, so that
        // the two tables have the same commands.
        std::set<std::string>& options = out[entry.word];
        std::string usage = entry.usage;
        for (char& c : usage) {
            if (c == '\n') c = ' ';
        }
        std::istringstream words(usage);
        std::string word;
        while (words >> word) {
            while (!word.empty() && (word[0] == '[' || word[0] == '(')) word.erase(0, 1);
            while (!word.empty() && (word.back() == ']' || word.back() == ')' || word.back() == '.')) word.pop_back();
            // From "[-x <n>]." the first word loses its bracket and gives -x, while the second
            // does not begin with "-" and is passed over. Words are split at blanks only, so two
            // options written without a blank between them would count as one.
            if (!word.empty() && word[0] == '-') options.insert(word);
        }
    }
    return out;
}

// The map and its sets are sorted, so two equal tables give the same text whatever order the
// documents use, and a failure shows the command whose options differ.
std::string describe(const WordOptions& table) {
    std::string out;
    for (const auto& [word, options] : table) {
        out += word + ":";
        for (const std::string& option : options) out += " " + option;
        out += "\n";
    }
    return out;
}

// The lines only one of the texts has: "- " the README's, "+ " the catalogue's.
std::string lineDifferences(const std::string& readme, const std::string& expected) {
    std::vector<std::string> have = lines(readme);
    std::vector<std::string> want = lines(expected);
    // Lines are looked up by their presence and listed in the order of their own text, so one
    // changed table row shows up as one "- " line and one "+ " line.
    std::multiset<std::string> haveSet(have.begin(), have.end());
    std::multiset<std::string> wantSet(want.begin(), want.end());
    std::string out;
    for (const std::string& line : have) {
        if (wantSet.count(line) == 0) out += "- " + line + "\n";
    }
    for (const std::string& line : want) {
        if (haveSet.count(line) == 0) out += "+ " + line + "\n";
    }
    if (out.empty()) out = "(the same lines in another order)\n";
    return out;
}

}  // namespace

TEST(Docs, EveryCommandWordOnceAndDispatchedToItsEntry) {
    std::set<std::string> seen;
    for (const CommandSpec& entry : command::catalogue()) {
        std::string lower = entry.word;
        // Changes A to Z alone and does not ask the locale.
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        // The lower-case form goes into the set, so two words that differ only in letter case
        // count as the same word twice.
        EXPECT_TRUE(seen.insert(lower).second) << entry.word << " twice";
        // Comparing addresses shows that the lookup by the lower-case word ends at this very entry
        // and not at another with equal contents.
        EXPECT_EQ(command::findCommand(lower), &entry);
    }
}

TEST(Docs, ReadmeCommandReferenceIsTheCatalogue) {
    std::string readme = readFile(kReadme);
    std::size_t begin = readme.find(kBegin);
    std::size_t end = readme.find(kEnd);
    // A missing marker has to stop the test: the positions are used for cutting and replacing
    // below, and npos is no place in the text.
    ASSERT_NE(begin, std::string::npos) << kReadme << " lacks the line " << kBegin;
    ASSERT_NE(end, std::string::npos) << kReadme << " lacks the line " << kEnd;
    ASSERT_LT(begin, end);
    // Moves past the marker, so that both markers stay in the file when the section is replaced.
    begin += kBegin.size();
    std::string section = readme.substr(begin, end - begin);
    std::string expected = renderCommandReference();

    // The offsets found above still fit, because readme has not changed since. Only the part
    // between the markers is replaced, and section is set to the new text, or the checks below
    // would judge the old one.
    if (section != expected && std::getenv("TOLVANE_UPDATE_DOCS") != nullptr) {
        readme.replace(begin, end - begin, expected);
        std::ofstream(kReadme, std::ios::binary | std::ios::trunc) << readme;
        section = expected;
    }
    // Same words and options first, for a readable failure; then every cell.
    EXPECT_EQ(describe(readmeOptions(section)), describe(catalogueOptions()));
    // The check is on a bool, not on the two strings, so a failure prints the lines that differ
    // and not both sections in full.
    EXPECT_TRUE(section == expected) << "The README's command reference differs from the catalogue:\n"
                                     << lineDifferences(section, expected)
                                     << "Rewrite it with\n"
                                        "  TOLVANE_UPDATE_DOCS=1 build/tests/unit_tests --gtest_filter='Docs.*'";
}

TEST(Docs, ManPageCommandWordsAreTheCatalogue) {
    std::string page = readFile(kManPage);
    std::size_t begin = page.find(kManBegin);
    std::size_t end = page.find(kManEnd);
    ASSERT_NE(begin, std::string::npos) << kManPage << " lacks the line " << kManBegin;
    ASSERT_NE(end, std::string::npos) << kManPage << " lacks the line " << kManEnd;
    ASSERT_LT(begin, end);
    begin += kManBegin.size();
    std::string section = page.substr(begin, end - begin);
    std::string expected = renderManCommands();

    if (section != expected && std::getenv("TOLVANE_UPDATE_DOCS") != nullptr) {
        page.replace(begin, end - begin, expected);
        std::ofstream(kManPage, std::ios::binary | std::ios::trunc) << page;
        section = expected;
    }
    // Every command word has its paragraph, in the catalogue's order.
    std::vector<std::string> words;
    // A line that begins with ".B " is the heading of a command: bold text in the body is written
    // with \fB, and a body line that begins with a dot has \& before it.
    for (const std::string& line : lines(section)) {
        if (line.rfind(".B ", 0) == 0) words.push_back(line.substr(3));
    }
    std::vector<std::string> catalogueWords;
    for (const CommandSpec& entry : command::catalogue()) catalogueWords.push_back(entry.word);
    // Comparing lists instead of sets makes the order count too, and a word that is missing or out
    // of place shows by name before the exact comparison.
    EXPECT_EQ(words, catalogueWords);
    EXPECT_TRUE(section == expected) << "The manual page's command words differ from the catalogue:\n"
                                     << lineDifferences(section, expected)
                                     << "Rewrite them with\n"
                                        "  TOLVANE_UPDATE_DOCS=1 build/tests/unit_tests --gtest_filter='Docs.*'";
}

TEST(Docs, HelpTxtIsTheCatalogue) {
    std::string help = readFile(kHelp);
    const std::string expected = command::renderHelp();
    // help.txt has no markers, as the whole file is the rendering and is replaced as one. A
    // missing file reads as empty, so it counts as different and an update run creates it.
    if (help != expected && std::getenv("TOLVANE_UPDATE_DOCS") != nullptr) {
        std::ofstream(kHelp, std::ios::binary | std::ios::trunc) << expected;
        help = expected;
    }
    EXPECT_TRUE(help == expected) << kHelp << " differs from the catalogue's rendering:\n"
                                  << lineDifferences(help, expected)
                                  << "Rewrite it with\n"
                                     "  TOLVANE_UPDATE_DOCS=1 build/tests/unit_tests --gtest_filter='Docs.*'";
}

TEST(Docs, HelpSyntaxNamesEveryOptionOfItsCommand) {
    // "-s" is named once for every server command, not on each line.
    ASSERT_NE(command::renderHelp().find("Every server command also takes \"-s <server>\""), std::string::npos);
    WordOptions expected = catalogueOptions();
    for (const CommandSpec& entry : command::catalogue()) {
        // catalogueOptions has added -s to these commands, while their usage does not repeat it.
        // Erasing it leaves an entry with a possibly empty set, which is what usageOptions gives
        // for a usage without options.
        if (isServerCommand(entry)) expected[entry.word].erase("-s");
    }
    EXPECT_EQ(describe(usageOptions()), describe(expected));
}

TEST(Docs, ReadmeSettingsTableIsTheSettingsTable) {
    std::string readme = readFile(kReadme);
    std::size_t begin = readme.find(kSettingsBegin);
    std::size_t end = readme.find(kSettingsEnd);
    ASSERT_NE(begin, std::string::npos) << kReadme << " lacks the line " << kSettingsBegin;
    ASSERT_NE(end, std::string::npos) << kReadme << " lacks the line " << kSettingsEnd;
    ASSERT_LT(begin, end);
    begin += kSettingsBegin.size();
    std::string section = readme.substr(begin, end - begin);
    // This rendering comes from the application's own code, so the test adds no wording of its own
    // and only compares what stands between the markers.
    const std::string expected = app::renderSettingsTable();
    if (section != expected && std::getenv("TOLVANE_UPDATE_DOCS") != nullptr) {
        readme.replace(begin, end - begin, expected);
        std::ofstream(kReadme, std::ios::binary | std::ios::trunc) << readme;
        section = expected;
    }
    EXPECT_TRUE(section == expected) << "The README's settings table differs from the settings table:\n"
                                     << lineDifferences(section, expected)
                                     << "Rewrite it with\n"
                                        "  TOLVANE_UPDATE_DOCS=1 build/tests/unit_tests --gtest_filter='Docs.*'";
}

// This test has no update run: a new key, or a changed default of a number or port, has to be
// entered in the manual page and the sample file by hand.
TEST(Docs, ManPageAndSampleNameEverySetting) {
    const std::string page = readFile(kManPage);
    const std::string sample = readFile(TOLVANE_SOURCE_DIR "/run/config.txt");
    for (const app::Setting& setting : app::settingsTable()) {
        const std::string key = setting.key;
        if (setting.place == app::SettingPlace::Server) {
            // A server key has to stand as a bold word in a request of its own, either alone on
            // the line or with more text after it; the name somewhere in a sentence is not enough.
            EXPECT_TRUE(page.find(".B " + key + "\n") != std::string::npos ||
                        page.find(".BR " + key + " ") != std::string::npos)
                << key;
        } else if (setting.type == app::SettingType::Number || setting.type == app::SettingType::Port) {
            // The manual page names the default beside the key.
            EXPECT_NE(page.find(".BR " + key + " \" (" + setting.initial + ")\""), std::string::npos) << key;
        } else {
            // For the other types it is enough that the key occurs somewhere in the page.
            EXPECT_NE(page.find(key), std::string::npos) << key;
        }
        // The sample configuration explains every key (a section's keys in its comments).
        EXPECT_NE(sample.find(key), std::string::npos) << key;
    }
}

// The README's table of live figures names every field stats shows and
// every metric /metrics gives, for the service and for a server.
TEST(Docs, ReadmeLiveFiguresNameEveryFigure) {
    // Declared before the service that connects to it: local objects are destroyed in reverse
    // order, so the service goes first and the server is still there until then.
    LoopbackServer server;
    TestService service;
    service.add("east", service.connect(server));
    // One command sent to the server and, after it, one word that is no command give the figures
    // something to count, since the last check expects groups for commands, outcomes and servers.
    service.run("ping", "-s east");
    service.run("nonsense", "");
    std::vector<command::Figure> figures;
    // The figures are collected on the service's own loop. The lambda writes to a local variable
    // that is read right afterwards, so this relies on runOnLoop returning only when the lambda
    // has run.
    net::runOnLoop(service.loop(), [&] { figures = command::collectFigures(service.context, 0); });
    const std::string readme = readFile(kReadme);
    const std::size_t begin = readme.find("## Live figures");
    ASSERT_NE(begin, std::string::npos);
    // The section ends at the next heading of the same level. If there is none, find gives npos,
    // and substr stops at the end of the text.
    const std::string section = readme.substr(begin, readme.find("\n## ", begin + 1) - begin);
    std::set<std::string> groups;
    for (const command::Figure& figure : figures) {
        if (figure.field != nullptr) {
            EXPECT_NE(section.find(std::string("`") + figure.field + "`"), std::string::npos) << figure.field;
        }
        if (figure.metric != nullptr) {
            // Only the opening backquote is part of the search, so the README may go on after the
            // metric's name, while a field above has to fill its code span alone.
            EXPECT_NE(section.find(std::string("`") + figure.metric), std::string::npos) << figure.metric;
        }
        // Keeps what stands before the first colon, so groups that differ only behind it count
        // once. Without a colon find gives npos and the name stays whole.
        groups.insert(figure.group.substr(0, figure.group.find(':')));
    }
    // The set has to match exactly, so a new kind of group fails here until it is added to the
    // list.
    EXPECT_EQ(groups, (std::set<std::string>{"", "Command", "Outcome", "Server"}));
}
