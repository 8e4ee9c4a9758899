// The texts of the source tree a user reads: no tracked text file holds a
// merge-conflict marker, and the host's pages and examples call no `Lib...`
// member (the host page says those are the library's own).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#ifdef RDR_SOURCE_DIR
namespace {

namespace fs = std::filesystem;

const fs::path kSource = RDR_SOURCE_DIR;

std::string ReadBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The tracked files, from git; without a repository (a source archive) every
// file below the source directory except build trees.
std::vector<fs::path> SourceFiles() {
    std::vector<fs::path> files;
    const std::string cmd = "git -C '" + kSource.string() + "' ls-files -z 2>/dev/null";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        std::string out;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        const bool ok = ::pclose(p) == 0;
        if (ok) {
            std::istringstream in(out);
            for (std::string name; std::getline(in, name, '\0');)
                if (!name.empty()) files.push_back(kSource / name);
            return files;
        }
    }
    for (auto it = fs::recursive_directory_iterator(kSource); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (it->is_directory() && (name == ".git" || name.rfind("build", 0) == 0)) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) files.push_back(it->path());
    }
    return files;
}

// The lines of `text` that open, split or close a conflict.
std::vector<std::string> ConflictMarkers(const std::string& text) {
    // Built from parts so that this file holds no marker itself.
    const std::string markers[] = {std::string(7, '<'), std::string(7, '|'), std::string(7, '>')};
    std::vector<std::string> found;
    std::istringstream in(text);
    size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        for (const std::string& m : markers) {
            if (line.compare(0, m.size(), m) == 0 && (line.size() == m.size() || line[m.size()] == ' '))
                found.push_back(std::to_string(number) + ": " + line);
        }
    }
    return found;
}

TEST(DocsText, ConflictMarkersAreFoundWhereverALineStartsWithOne) {
    const std::string open = std::string(7, '<') + " HEAD\n";
    const std::string close = std::string(7, '>') + " topic\n";
    EXPECT_EQ(ConflictMarkers("a\n" + open + "b\n=======\nc\n" + close).size(), 2u);
    EXPECT_EQ(ConflictMarkers(std::string(7, '|') + " base\n").size(), 1u);
    EXPECT_TRUE(ConflictMarkers("a << b\n <<<<<<< indented\n>>> quoted\n").empty());
}

TEST(DocsText, NoTrackedTextFileHoldsAConflictMarker) {
    const std::vector<fs::path> files = SourceFiles();
    ASSERT_FALSE(files.empty());
    size_t text = 0;
    for (const fs::path& f : files) {
        const std::string bytes = ReadBytes(f);
        if (bytes.find('\0') != std::string::npos) continue;  // not a text file
        ++text;
        for (const std::string& hit : ConflictMarkers(bytes))
            ADD_FAILURE() << fs::relative(f, kSource).string() << ":" << hit;
    }
    EXPECT_GT(text, 50u);
}

TEST(DocsText, HostPagesAndExamplesCallNoLibraryInternalMember) {
    // A call or a named member: `.LibX(`, `->LibX(`, `::LibX` or `LibX` in
    // backticks.
    const std::regex call(R"((\.|->|::|`)Lib[A-Z][A-Za-z]*)");
    std::vector<fs::path> files = {kSource / "docs" / "host-api.md", kSource / "docs" / "quick-start.md",
                                   kSource / "docs" / "line-options.md", kSource / "README.md"};
    for (const auto& e : fs::directory_iterator(kSource / "examples")) files.push_back(e.path());
    for (const fs::path& f : files) {
        if (!fs::is_regular_file(f)) continue;
        const std::string text = ReadBytes(f);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it)
            ADD_FAILURE() << fs::relative(f, kSource).string() << ": " << it->str();
    }
}

}  // namespace
#endif
