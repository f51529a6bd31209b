// Any bytes as config.txt: the reader turns them into entries, the settings
// are taken from those entries as at start-up, and every entry stays one
// line ("key value" or "addserver -s a -p n") whatever the file held.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ami/exchange.h"
#include "app/config.h"
#include "fuzz_quiet.h"
#include "app/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::quietLogger();
    std::istringstream file(std::string(reinterpret_cast<const char*>(data), size));
    app::ConfigFile read = app::readConfig(file);
    std::vector<std::string>& entries = read.entries;

    std::size_t lineEnds = 0;
    for (std::size_t i = 0; i < size; ++i) lineEnds += data[i] == '\n';
    if (entries.size() > lineEnds + 1) fuzzing::fail("more entries than lines");
    for (const std::string& entry : entries) {
        if (entry.find_first_of("\r\n") != std::string::npos) fuzzing::fail("an entry holds a line end");
    }

    // The settings as start-up applies them; the logger is silenced again
    // afterwards, since the file may have switched it on.
    const app::Settings settings = app::applySettings(read);
    fuzzing::quietLogger();
    if (settings.port.pauseMs < 0) fuzzing::fail("a negative command pause");
    if (settings.links.sessions < 1) fuzzing::fail("no session per server");

    // The check of --check-config: each problem names the file and a line
    // that exists, and holds no control byte of the file.
    std::istringstream again(std::string(reinterpret_cast<const char*>(data), size));
    for (const std::string& problem : app::checkConfig(again, "config.txt")) {
        if (problem.compare(0, 11, "config.txt:") != 0) fuzzing::fail("a problem without the file name");
        const long long line = std::atoll(problem.c_str() + 11);
        if (line < 1 || static_cast<std::size_t>(line) > lineEnds + 1) fuzzing::fail("a problem on no line");
        for (char c : problem) {
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
                fuzzing::fail("a problem holds a control byte");
            }
        }
    }
    return 0;
}
