/*
 * Exercises CXml against real files: settings are loaded from a path, changed through the root
 * element, saved, and in the round-trip tests loaded again by a second object. Each test works in
 * a directory of its own below TEST_BINARY_DIR, emptied at its start. Output variables are mostly
 * preset to a recognisable value, so that a call that writes nothing can be told from one that
 * delivers a result. Besides ordinary values, the tests pin down what happens with absent files,
 * malformed numbers, overlong text and nodes that are not elements.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <tinyxml.h>

#include "common/xml_settings.h"

namespace fs = std::filesystem;

namespace {

fs::path TempDir(const std::string& name) {
    fs::path dir = fs::path(TEST_BINARY_DIR) / "tmp-mailnotify" / name;
    // Clearing first keeps files of an earlier run out of the test. Two tests using the same name
    // would delete each other's files, and what a test leaves behind stays for inspection.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string ReadFile(const fs::path& path) {
    // A file that cannot be opened reads as empty text, so a caller sees a failed search rather
    // than an error.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text has been handed to the
    // file before the test loads it.
    std::ofstream(path) << text;
}

}  // namespace

TEST(CXml, MissingFileGivesEmptyServicesRootAndSavesIt) {
    fs::path file = TempDir("missing") / "none.xml";
    std::string path = file.string();
    CXml xml(path.data(), nullptr);
    EXPECT_EQ(xml.GetReady(), 1);
    TiXmlElement* root = nullptr;
    xml.GetRoot(&root);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->Value(), "services");
    EXPECT_EQ(xml.GetChildCount(root), 0u);
    xml.Save(path.c_str());
    CXml again(path.data(), nullptr);
    TiXmlElement* root2 = nullptr;
    again.GetRoot(&root2);
    ASSERT_NE(root2, nullptr);
    EXPECT_STREQ(root2->Value(), "services");
    // FirstChild() sees nodes of any kind, so this rules out comments and text as well as
    // elements.
    EXPECT_EQ(root2->FirstChild(), nullptr);
}

// The name serves both as the attribute's name in the file and as the label of a failure, so it
// must be unique and a valid XML name.
struct TextCase {
    const char* name;
    const char* value;
};

// The values include characters XML reserves, control characters, bytes that are not valid UTF-8,
// and text that merely looks like an entity: "&#65;" must come back as those five characters, not
// as "A".
TEST(CXml, TextAttributesRoundTripThroughSave) {
    const TextCase cases[] = {
        {"Plain", "value"},         {"Empty", ""},
        {"Quotes", "a \"b\" 'c'"},  {"Markup", "<x>&amp;</x>"},
        {"Path", "/var/lib/a b/c.vhd"}, {"Long", "0123456789abcdef0123456789abcdef"},
        {"Control", "I\x03"},       {"EntityText", "&#x03; &#65; &lt;"},
        {"Whitespace", " a\tb\r\nc  "}, {"Utf8", "caf\xc3\xa9 \xe2\x82\xac"},
        {"HighBytes", "\xff\xfe\x80"}, {"AllControls", "\x01\x02\x1f\x7f"},
    };
    fs::path file = TempDir("text") / "a.xml";
    std::string path = file.string();
    {
        // The inner scope destroys this object before the file is loaded again, so the values
        // checked below can come only from what Save wrote.
        CXml xml(path.data(), nullptr);
        TiXmlElement* root = nullptr;
        xml.GetRoot(&root);
        for (const TextCase& c : cases) xml.SetAttribute(root, c.name, c.value);
        xml.Save(path.c_str());
    }
    CXml xml(path.data(), nullptr);
    TiXmlElement* root = nullptr;
    xml.GetRoot(&root);
    ASSERT_NE(root, nullptr);
    for (const TextCase& c : cases) {
        // With this preset, an attribute that was lost fails even the "Empty" case, whose expected
        // result is "".
        char out[CXML_TEXT_LENGTH] = "untouched";
        xml.GetAttribute(root, c.name, out);
        EXPECT_STREQ(out, c.value) << c.name;
    }
}

struct LongCase {
    const char* text;
    bool present;
    int expected;  // the preset 77 when the value is refused
};

// A number is read up to the first character that does not belong to it, so "12abc" gives 12. Text
// without a leading number, or a number too large for an int, leaves the caller's variable alone:
// "99999999999" keeps the 77.
TEST(CXml, IntegerAttributesReadAsDecimal) {
    const LongCase cases[] = {
        {"-25", true, -25}, {"0", true, 0},       {"2147483647", true, 2147483647},
        {"abc", true, 77},  {"12abc", true, 12},  {"", true, 77},
        {nullptr, false, 77}, {"99999999999", true, 77}, {" 7", true, 7},
    };
    fs::path file = TempDir("long") / "b.xml";
    std::string path = file.string();
    CXml xml(path.data(), nullptr);
    TiXmlElement* root = nullptr;
    xml.GetRoot(&root);
    for (const LongCase& c : cases) {
        // All cases share the attribute "N"; without the removal the nullptr case would find the
        // value of the case before it.
        root->RemoveAttribute("N");
        if (c.present) xml.SetAttribute(root, "N", c.text);
        int value = 77;
        xml.GetAttributeLong(root, "N", &value);
        EXPECT_EQ(value, c.expected) << (c.text ? c.text : "(missing)");
    }
    // The smallest int is written as a subtraction because 2147483648 does not fit an int; the
    // plain literal would have a wider type and the list would no longer deduce as int.
    for (int v : {0, -1, 42, -2147483647 - 1}) {
        xml.SetAttributeLong(root, "V", v);
        int got = 5;
        xml.GetAttributeLong(root, "V", &got);
        EXPECT_EQ(got, v);
        EXPECT_EQ(std::string(root->Attribute("V")), std::to_string(v));
    }
}

TEST(CXml, GetAttributeCopyIsBounded) {
    fs::path file = TempDir("bounded") / "c.xml";
    std::string path = file.string();
    CXml xml(path.data(), nullptr);
    TiXmlElement* root = nullptr;
    xml.GetRoot(&root);
    std::string longText(1000, 'x');
    xml.SetAttribute(root, "L", longText.c_str());
    // The eight extra bytes are a guard area. The terminator may stand at CXML_TEXT_LENGTH - 1 at
    // the latest, so the '#' at CXML_TEXT_LENGTH must survive.
    char out[CXML_TEXT_LENGTH + 8];
    memset(out, '#', sizeof(out));
    xml.GetAttribute(root, "L", out);
    EXPECT_EQ(strlen(out), CXML_TEXT_LENGTH - 1);
    EXPECT_EQ(out[CXML_TEXT_LENGTH], '#');
    char small[8];
    // The size counts the terminator: 8 bytes hold seven characters.
    xml.GetAttribute(root, "L", small, sizeof(small));
    EXPECT_EQ(std::string(small), "xxxxxxx");
}

// The comment node takes up an index although it is no element: the count is 3, and index 1 yields
// a null pointer. Code that walks children by index must therefore expect null in the middle.
TEST(CXml, ChildrenCountEveryNodeKind) {
    fs::path file = TempDir("children") / "d.xml";
    WriteFile(file, "<?xml version=\"1.0\"?><root><a/><!-- note --><b x=\"1\"/></root>");
    std::string path = file.string();
    CXml xml(path.data(), nullptr);
    TiXmlElement* root = nullptr;
    xml.GetRoot(&root);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->Value(), "root");
    EXPECT_EQ(xml.GetChildCount(root), 3u);
    const char* expected[] = {"a", nullptr, "b"};
    for (uint32_t i = 0; i < 3; ++i) {
        // The non-null preset makes the check for the comment node meaningful: GetChildNode has to
        // store the null itself.
        TiXmlElement* child = reinterpret_cast<TiXmlElement*>(1);
        xml.GetChildNode(root, i, &child);
        if (expected[i] == nullptr) {
            EXPECT_EQ(child, nullptr);
        } else {
            ASSERT_NE(child, nullptr);
            EXPECT_STREQ(child->Value(), expected[i]);
        }
    }
}

TEST(CXml, AppendRemoveAndSaveKeepStructure) {
    fs::path file = TempDir("edit") / "e.xml";
    std::string path = file.string();
    {
        CXml xml(path.data(), nullptr);
        TiXmlElement* root = nullptr;
        xml.GetRoot(&root);
        char names[3][8] = {"one", "two", "three"};
        TiXmlElement* made[3] = {};
        for (int i = 0; i < 3; ++i) {
            xml.AppendChild(root, names[i], &made[i]);
            ASSERT_NE(made[i], nullptr);
            xml.SetAttributeLong(made[i], "Index", i);
        }
        // Removing the middle child shows that the right node went and the order held: "one" and
        // "three" remain with their stored Index values 0 and 2, though "three" now sits at
        // position 1.
        xml.RemoveChild(root, made[1]);
        xml.Save(path.c_str());
    }
    CXml xml(path.data(), nullptr);
    TiXmlElement* root = nullptr;
    xml.GetRoot(&root);
    ASSERT_EQ(xml.GetChildCount(root), 2u);
    const char* names[] = {"one", "three"};
    const int indexes[] = {0, 2};
    for (uint32_t i = 0; i < 2; ++i) {
        TiXmlElement* child = nullptr;
        xml.GetChildNode(root, i, &child);
        ASSERT_NE(child, nullptr);
        EXPECT_STREQ(child->Value(), names[i]);
        int index = -1;
        xml.GetAttributeLong(child, "Index", &index);
        EXPECT_EQ(index, indexes[i]);
    }
}

// The byte-array forms report -1 and leave no attribute behind, whereas SetNodeValue and
// DeleteAllNode report 0. A caller cannot take that 0 as proof of a change.
TEST(CXml, UnsupportedFormsDoNothing) {
    fs::path file = TempDir("unsupported") / "f.xml";
    std::string path = file.string();
    CXml xml(path.data(), nullptr);
    TiXmlElement* root = nullptr;
    xml.GetRoot(&root);
    uint8_t bytes[4] = {1, 2, 3, 4};
    uint32_t length = 4;
    EXPECT_EQ(xml.GetAttribute(root, "B", bytes, &length), -1);
    EXPECT_EQ(xml.SetAttribute(root, "B", bytes, 4), -1);
    EXPECT_EQ(root->Attribute("B"), nullptr);
    EXPECT_EQ(xml.SetNodeValue(root, "x"), 0);
    EXPECT_EQ(xml.DeleteAllNode(root), 0);
}

TEST(CXml, SaveWithModeCreatesPrivateFileAndTightensOld) {
    fs::path dir = TempDir("mode");
    fs::path file = dir / "secret.xml";
    WriteFile(file, "<services A=\"1\"/>");
    // Sets the starting mode explicitly, so that it does not depend on the umask of the test run.
    chmod(file.c_str(), 0644);
    std::string path = file.string();
    CXml xml(path.data(), nullptr);
    xml.Save(path.c_str(), 0600);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(ReadFile(file).find("A=\"1\""), std::string::npos);
    // No temporary file under this name may remain beside the saved one.
    EXPECT_FALSE(fs::exists(dir / "secret.xml.tmp"));
}
