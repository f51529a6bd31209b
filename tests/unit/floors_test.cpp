// The house's floors hold: every source file includes only its own folder and
// the floors below it, and only the platform floor includes system headers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;

// Folder of src/ and its floor; a folder may include the floors below its own.
const std::map<std::string, int> kFloors = {
    {"platform", 1}, {"text", 1}, {"version", 1}, {"log", 2}, {"net", 3},
    {"ami", 4},      {"command", 5}, {"app", 6},
};

// An include of the standard C++ library: a bare name such as <string>.
bool standardHeader(const std::string& name) {
    return name.find('.') == std::string::npos && name.find('/') == std::string::npos;
}

}  // namespace

TEST(Floors, EachFolderIncludesOnlyItselfAndTheFloorsBelow) {
    const fs::path src = fs::path(TOLVANE_SOURCE_DIR) / "src";
    int files = 0;
    for (const fs::directory_entry& file : fs::recursive_directory_iterator(src)) {
        if (!file.is_regular_file()) continue;
        const std::string folder = fs::relative(file.path(), src).begin()->string();
        auto own = kFloors.find(folder);
        if (own == kFloors.end()) {
            if (file.path().parent_path() == src) continue;  // files at the top of src/
            ADD_FAILURE() << "a folder with no floor: " << folder;
            continue;
        }
        ++files;
        std::ifstream in(file.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            const std::string where = file.path().string() + ":" + std::to_string(number);
            const std::size_t at = line.find("#include ");
            if (at != 0) continue;
            const char open = line[9];
            const std::size_t end = line.find(open == '<' ? '>' : '"', 10);
            ASSERT_NE(end, std::string::npos) << where;
            const std::string name = line.substr(10, end - 10);
            if (open == '<') {
                EXPECT_TRUE(folder == "platform" || standardHeader(name))
                    << where << ": a system header outside the platform floor: " << name;
                continue;
            }
            const std::string target = name.substr(0, name.find('/'));
            auto floor = kFloors.find(target);
            ASSERT_NE(floor, kFloors.end()) << where << ": " << name;
            EXPECT_TRUE(target == folder || floor->second < own->second)
                << where << ": " << folder << " may not include " << name;
        }
    }
    EXPECT_GT(files, 20);
}
