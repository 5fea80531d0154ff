// The protocol library and the partner initiator read and build PDU headers
// through the named fields of iscsi/bhs_fields.h only: a raw byte offset
// into a header (bhs[1], bhs + 16, a rejected header's data + 16) outside
// that file and the codec fails here, so both sides keep one definition.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The files allowed to know the layout itself.
bool DefinesTheLayout(const fs::path& file) {
    const std::string name = file.filename().string();
    return name == "bhs_fields.h" || name == "pdu_codec.cpp";
}

// Lines that index or offset a header by a number.
std::vector<std::string> RawOffsets(const fs::path& file) {
    static const std::regex kRaw(
        R"((\b(bhs|header|h)|->(bhs|data))\s*(\[\s*[0-9]|\+\s*[0-9]))");
    std::ifstream in(file);
    std::vector<std::string> found;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string code = line.substr(0, line.find("//"));
        if (std::regex_search(code, kRaw)) found.push_back(file.string() + ":" + std::to_string(number) + ": " + line);
    }
    return found;
}

}  // namespace

TEST(HeaderFieldsByName, NoRawHeaderOffsetsInTheProtocolLibraryOrThePartnerInitiator) {
    const fs::path root = fs::path(SOURCE_ROOT) / "src";
    size_t read = 0;
    std::vector<std::string> found;
    for (const char* folder : {"iscsi", "partner"}) {
        ASSERT_TRUE(fs::is_directory(root / folder)) << "the sources are not at " << (root / folder);
        for (const fs::directory_entry& entry : fs::directory_iterator(root / folder)) {
            const fs::path& file = entry.path();
            if (file.extension() != ".cpp" && file.extension() != ".h") continue;
            ++read;
            if (DefinesTheLayout(file)) continue;
            for (std::string& hit : RawOffsets(file)) found.push_back(std::move(hit));
        }
    }
    EXPECT_GT(read, 20u) << "too few sources read to judge";
    std::ostringstream list;
    for (const std::string& hit : found) list << hit << "\n";
    EXPECT_TRUE(found.empty()) << "raw header offsets; read the field through iscsi/bhs_fields.h:\n" << list.str();
}
