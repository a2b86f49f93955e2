// The layer rule, checked over the #include "…/…" lines of src/ and tools/ against the allow-list
// beside this file (layers.txt).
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
    std::map<std::string, std::set<std::string>> allowed;  // folder -> include folders it may name
    std::vector<std::string> errors;                       // about the list itself
};

// "src/shell: core platform" -> "src/shell" may include "core/…" and "platform/…".
Layers read_layers(const fs::path& file) {
    Layers l;
    std::ifstream in(file);
    if (!in) l.errors.push_back("cannot read " + file.string());
    std::string line;
    std::set<std::string> seen;  // include names of the folders above so far
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        auto colon = line.find(':');
        if (colon == std::string::npos) {
            l.errors.push_back("no colon: " + line);
            continue;
        }
        std::string folder = line.substr(0, colon);
        std::set<std::string> names;
        std::istringstream rest(line.substr(colon + 1));
        for (std::string name; rest >> name;) {
            if (!seen.count(name)) l.errors.push_back(folder + " names " + name + ", which is not on a line above it");
            names.insert(name);
        }
        if (l.allowed.count(folder)) l.errors.push_back("twice: " + folder);
        l.order.push_back(folder);
        l.allowed[folder] = std::move(names);
        // The name other folders include it by: its path under src/.
        if (folder.starts_with("src/")) seen.insert(folder.substr(4));
    }
    return l;
}

bool is_code(const fs::path& p) {
    auto ext = p.extension();
    return ext == ".hpp" || ext == ".cpp" || ext == ".h" || ext == ".cc";
}

// Every include that breaks the rule, as "file:line: include (why)".
std::vector<std::string> violations(const fs::path& root, const Layers& layers) {
    std::vector<std::string> out;
    for (const char* top : {"src", "tools"}) {
        if (!fs::exists(root / top)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            if (!entry.is_regular_file() || !is_code(entry.path())) continue;
            std::string rel = fs::relative(entry.path(), root).generic_string();
            if (rel.find("/node_modules/") != std::string::npos) continue;
            std::string folder = fs::path(rel).parent_path().generic_string();
            auto rule = layers.allowed.find(folder);
            std::string own = folder.starts_with("src/") ? folder.substr(4) : folder;
            std::ifstream in(entry.path());
            std::string line;
            for (int n = 1; std::getline(in, line); ++n) {
                auto start = line.find_first_not_of(" \t");
                if (start == std::string::npos || line.compare(start, 10, "#include \"") != 0) continue;
                auto open = line.find('"', start);
                auto close = line.find('"', open + 1);
                if (close == std::string::npos) continue;
                std::string target = line.substr(open + 1, close - open - 1);
                auto slash = target.rfind('/');
                if (slash == std::string::npos) continue;  // a file beside it
                std::string to = target.substr(0, slash);
                if (to == own) continue;
                std::string where = rel + ":" + std::to_string(n) + ": " + target;
                if (rule == layers.allowed.end())
                    out.push_back(where + " (" + folder + " has no line in the allow-list)");
                else if (!rule->second.count(to))
                    out.push_back(where + " (" + folder + " may not include " + to + ")");
            }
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
    // And every folder of src/ holding code has its line.
    for (const auto& entry : fs::recursive_directory_iterator(root / "src")) {
        if (!entry.is_regular_file() || !is_code(entry.path())) continue;
        std::string folder = fs::relative(entry.path().parent_path(), root).generic_string();
        EXPECT_TRUE(layers.allowed.count(folder)) << folder << " has no line in the allow-list";
    }
}

TEST(Layers, UpwardSidewaysAndUnlistedIncludesAreFound) {
    orvik::testing::PrivateDir dir("orvik-layers");
    const fs::path root = dir.path();
    write(root / "layers.txt",
          "# bottom up\nsrc/core:\nsrc/shell: core\nsrc/box: core\nsrc/auth: core box\n");
    write(root / "src/core/a.hpp", "#include \"core/b.hpp\"\n#include <vector>\n#include \"b.hpp\"\n");
    write(root / "src/core/up.cpp", "#include \"shell/x.hpp\"\n");              // up
    write(root / "src/shell/ok.cpp", "  #include \"core/a.hpp\"\n");            // down
    write(root / "src/shell/side.cpp", "#include \"box/y.hpp\"\n");             // sideways
    write(root / "src/auth/ok.cpp", "#include \"box/y.hpp\"\n#include \"core/a.hpp\"\n");
    write(root / "src/new/n.cpp", "#include \"core/a.hpp\"\n");                 // no line of its own
    Layers layers = read_layers(root / "layers.txt");
    EXPECT_TRUE(layers.errors.empty()) << joined(layers.errors);
    auto bad = violations(root, layers);
    std::sort(bad.begin(), bad.end());
    EXPECT_EQ(bad, (std::vector<std::string>{
                       "src/core/up.cpp:1: shell/x.hpp (src/core may not include shell)",
                       "src/new/n.cpp:1: core/a.hpp (src/new has no line in the allow-list)",
                       "src/shell/side.cpp:1: box/y.hpp (src/shell may not include box)",
                   }));

    // The list itself only points down.
    write(root / "bad.txt", "src/core: shell\nsrc/shell: core\nsrc/shell: core\n");
    Layers wrong = read_layers(root / "bad.txt");
    EXPECT_EQ(wrong.errors, (std::vector<std::string>{"src/core names shell, which is not on a line above it",
                                                      "twice: src/shell"}));
}
