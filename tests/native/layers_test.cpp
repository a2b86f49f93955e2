// The layer rule, checked over the #include lines of src/, tools/ and tests/ against the
// allow-list beside this file (layers.txt). An include is found as the compiler finds it: beside
// the file first, then in the folders of the list's search path; the folder it is found in is
// the one it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

struct Layers {
    std::vector<std::string> order;                        // folders, bottom up
    std::map<std::string, std::set<std::string>> allowed;  // folder -> folders it may include
    std::vector<std::string> search;                       // where an include not beside its file is looked for
    std::vector<std::string> errors;                       // about the list itself
};

// A folder's name in the list: its path under src/, or the whole path for a folder elsewhere.
std::string name_of(const std::string& folder) { return folder.starts_with("src/") ? folder.substr(4) : folder; }

// "src/shell: core platform" -> "src/shell" may include "src/core/…" and "src/platform/…";
// "search path: src tests/support" -> the folders an include is looked for in.
Layers read_layers(const fs::path& file) {
    Layers l;
    std::ifstream in(file);
    if (!in) l.errors.push_back("cannot read " + file.string());
    std::string line;
    std::map<std::string, std::string> seen;  // names of the folders above so far -> folder
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        auto colon = line.find(':');
        if (colon == std::string::npos) {
            l.errors.push_back("no colon: " + line);
            continue;
        }
        std::string folder = line.substr(0, colon);
        std::istringstream rest(line.substr(colon + 1));
        if (folder == "search path") {
            for (std::string dir; rest >> dir;) l.search.push_back(dir);
            continue;
        }
        std::set<std::string> folders;
        for (std::string name; rest >> name;) {
            auto it = seen.find(name);
            if (it == seen.end())
                l.errors.push_back(folder + " names " + name + ", which is not on a line above it");
            else
                folders.insert(it->second);
        }
        if (l.allowed.count(folder)) l.errors.push_back("twice: " + folder);
        l.order.push_back(folder);
        l.allowed[folder] = std::move(folders);
        seen[name_of(folder)] = folder;
    }
    return l;
}

bool is_code(const fs::path& p) {
    auto ext = p.extension();
    return ext == ".hpp" || ext == ".cpp" || ext == ".h" || ext == ".cc";
}

// The code files of src/, tools/ and tests/, relative to the root.
std::vector<std::string> code_files(const fs::path& root) {
    std::vector<std::string> out;
    for (const char* top : {"src", "tools", "tests"}) {
        if (!fs::exists(root / top)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            if (!entry.is_regular_file() || !is_code(entry.path())) continue;
            std::string rel = fs::relative(entry.path(), root).generic_string();
            if (rel.find("/node_modules/") == std::string::npos) out.push_back(rel);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// An include line in any form the preprocessor reads: "#", blanks, "include", blanks, then
// "name" or <name>. Sets the name and whether it is in angle brackets; false for other lines.
bool include_of(const std::string& line, std::string& target, bool& angled) {
    auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size() || line[i] != '#') return false;
    ++i;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (line.compare(i, 7, "include") != 0) return false;
    i += 7;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size() || (line[i] != '"' && line[i] != '<')) return false;
    angled = line[i] == '<';
    auto close = line.find(angled ? '>' : '"', i + 1);
    if (close == std::string::npos) return false;
    target = line.substr(i + 1, close - i - 1);
    return true;
}

// The folder (relative to the root) holding the file an include names; "" when it is nowhere.
// A quoted name is looked for beside the file first; one in angle brackets only in the search
// path (not found there, it is a system header).
std::string found_in(const fs::path& root, const std::string& folder, const std::string& target,
                     const std::vector<std::string>& search, bool angled = false) {
    std::vector<fs::path> places;
    if (!angled) places.push_back(root / folder);
    for (const auto& dir : search) places.push_back(root / dir);
    for (const auto& place : places) {
        fs::path file = (place / target).lexically_normal();
        if (fs::is_regular_file(file)) return fs::relative(file.parent_path(), root).generic_string();
    }
    return "";
}

// Every include that breaks the rule, as "file:line: include (why)".
std::vector<std::string> violations(const fs::path& root, const Layers& layers) {
    std::vector<std::string> out;
    for (const auto& rel : code_files(root)) {
        std::string folder = fs::path(rel).parent_path().generic_string();
        auto rule = layers.allowed.find(folder);
        std::ifstream in(root / rel);
        std::string line;
        for (int n = 1; std::getline(in, line); ++n) {
            std::string target;
            bool angled = false;
            if (!include_of(line, target, angled)) continue;
            std::string where = rel + ":" + std::to_string(n) + ": " + target;
            std::string to = found_in(root, folder, target, layers.search, angled);
            if (to.empty() && angled)
                continue;  // a system header
            if (to.empty())
                out.push_back(where + " (found neither beside it nor in the search path)");
            else if (to == folder)
                continue;
            else if (rule == layers.allowed.end())
                out.push_back(where + " (" + folder + " has no line in the allow-list)");
            else if (!rule->second.count(to))
                out.push_back(where + " (" + folder + " may not include " + name_of(to) + ")");
        }
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += "  " + l + "\n";
    return s;
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

}  // namespace

TEST(Layers, EveryIncludePointsDownTheAllowList) {
    const fs::path root = ORVIK_SOURCE_DIR;
    Layers layers = read_layers(root / "tests/native/layers.txt");
    EXPECT_TRUE(layers.errors.empty()) << joined(layers.errors);
    auto bad = violations(root, layers);
    EXPECT_TRUE(bad.empty()) << "includes outside the layer rule:\n" << joined(bad);
    // No stale lines: every folder listed exists; and each folder of src/ is its own CMake target.
    for (const auto& folder : layers.order) {
        EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
        if (!folder.starts_with("src/")) continue;
        std::ifstream cmake(root / folder / "CMakeLists.txt");
        std::stringstream text;
        text << cmake.rdbuf();
        EXPECT_NE(text.str().find("add_library(orvik_"), std::string::npos) << folder << " has no target of its own";
    }
    for (const auto& dir : layers.search) EXPECT_TRUE(fs::is_directory(root / dir)) << dir;
    // And every folder holding code has its line.
    for (const auto& rel : code_files(root)) {
        std::string folder = fs::path(rel).parent_path().generic_string();
        EXPECT_TRUE(layers.allowed.count(folder)) << folder << " has no line in the allow-list";
    }
}

TEST(Layers, UpwardSidewaysHiddenAndUnlistedIncludesAreFound) {
    orvik::testing::PrivateDir dir("orvik-layers");
    const fs::path root = dir.path();
    write(root / "layers.txt",
          "# bottom up\nsearch path: src tests/support\nsrc/core:\nsrc/shell: core\nsrc/box: core\n"
          "src/auth: core box\ntests/support: core\ntools/t: core\ntests/native: core shell tests/support\n");
    write(root / "src/core/a.hpp", "#include \"core/b.hpp\"\n#include <vector>\n#include \"b.hpp\"\n");
    write(root / "src/core/b.hpp", "");
    write(root / "src/core/up.cpp", "#include \"shell/x.hpp\"\n");              // up
    write(root / "src/core/up_beside.cpp", "#include \"../shell/x.hpp\"\n");    // up, without a folder of its own
    write(root / "src/core/nowhere.cpp", "#include \"x.hpp\"\n");                // no such file on the path
    write(root / "src/core/angled.cpp", "#include <shell/x.hpp>\n#include <string>\n");  // up, in angle brackets
    write(root / "src/core/spaced.cpp", "#  include \"shell/x.hpp\"\n# include<shell/x.hpp>\n\t#\tinclude \"core/b.hpp\"\n");
    write(root / "src/shell/x.hpp", "");
    write(root / "src/shell/ok.cpp", "  #include \"core/a.hpp\"\n#include \"x.hpp\"\n");  // down, and beside
    write(root / "src/shell/side.cpp", "#include \"box/y.hpp\"\n");             // sideways
    write(root / "src/box/y.hpp", "");
    write(root / "src/auth/ok.cpp", "#include \"box/y.hpp\"\n#include \"core/a.hpp\"\n");
    write(root / "src/new/n.cpp", "#include \"core/a.hpp\"\n");                 // no line of its own
    write(root / "tests/support/fake.hpp", "#include \"core/a.hpp\"\n");
    write(root / "tests/native/ok_test.cpp", "#include \"fake.hpp\"\n#include \"shell/x.hpp\"\n#include \"core/a.hpp\"\n");
    write(root / "tools/t/main.cpp", "#include \"fake.hpp\"\n#include \"core/a.hpp\"\n");  // a tool on test code
    Layers layers = read_layers(root / "layers.txt");
    EXPECT_TRUE(layers.errors.empty()) << joined(layers.errors);
    EXPECT_EQ(layers.search, (std::vector<std::string>{"src", "tests/support"}));
    auto bad = violations(root, layers);
    std::sort(bad.begin(), bad.end());
    EXPECT_EQ(bad, (std::vector<std::string>{
                       "src/core/angled.cpp:1: shell/x.hpp (src/core may not include shell)",
                       "src/core/nowhere.cpp:1: x.hpp (found neither beside it nor in the search path)",
                       "src/core/spaced.cpp:1: shell/x.hpp (src/core may not include shell)",
                       "src/core/spaced.cpp:2: shell/x.hpp (src/core may not include shell)",
                       "src/core/up.cpp:1: shell/x.hpp (src/core may not include shell)",
                       "src/core/up_beside.cpp:1: ../shell/x.hpp (src/core may not include shell)",
                       "src/new/n.cpp:1: core/a.hpp (src/new has no line in the allow-list)",
                       "src/shell/side.cpp:1: box/y.hpp (src/shell may not include box)",
                       "tools/t/main.cpp:1: fake.hpp (tools/t may not include tests/support)",
                   }));

    // The list itself only points down.
    write(root / "bad.txt", "src/core: shell\nsrc/shell: core\nsrc/shell: core\n");
    Layers wrong = read_layers(root / "bad.txt");
    EXPECT_EQ(wrong.errors, (std::vector<std::string>{"src/core names shell, which is not on a line above it",
                                                      "twice: src/shell"}));
}
