// Every kind the add forms offer, made from the forms in headless Chromium
// on a folder laid out as scripts/run lays it (so relative paths are taken
// as the service takes them), then used by an initiator: it logs in, the
// unit answers INQUIRY with its kind's device type and READ CAPACITY with
// its block size, and data written reads back (qemu-io for disks, records
// and 2048-byte blocks through a raw initiator for tapes and recorders).
// After each add `iscsi-ls -s` still lists every target. One targetd and
// one console serve the whole table.
#include "console_api.h"
#include "scripts_run_folder.h"

#include "support/cdb.h"
#include "support/raw_initiator.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

using test_support::Cdb10;
using test_support::RawInitiator;
using test_support::ScsiAnswer;
using web_test::Browser;
using web_test::CommandResult;
using web_test::Exists;
using web_test::kBin;
using web_test::RunTool;
using web_test::ScriptsRunFolder;

// How the data of a kind is written and read back.
enum class DataCheck { Disk, Disc, Tape };

struct TargetKind {
    const char* name;        // the case's name
    const char* medium;      // the value of the Medium field
    const char* path;        // as an administrator types it; "" for memory
    const char* listedAs;    // the Medium column of the Targets page
    const char* deviceType;  // iscsi-inq's "Peripheral Device Type"
    int blockSize;           // READ CAPACITY's block length; 0: a tape has none
    DataCheck data;
};

void PrintTo(const TargetKind& kind, std::ostream* out)
{
    *out << kind.name;
}

const TargetKind kKinds[] = {
    {"ImageFile", "65537", "run/images/image1.img", "Image file", "DIRECT_ACCESS", 512, DataCheck::Disk},
    {"Vhd", "65544", "images/vhd1.vhd", "VHD", "DIRECT_ACCESS", 512, DataCheck::Disk},
    {"Vhdx", "131072", "images/vhdx1.vhdx", "VHDX", "DIRECT_ACCESS", 512, DataCheck::Disk},
    {"CdpDisk", "65548", "images/cdp1.cdp", "CDP", "DIRECT_ACCESS", 512, DataCheck::Disk},
    {"Memory", "65536", "", "Memory", "DIRECT_ACCESS", 512, DataCheck::Disk},
    {"VirtualTape", "65545", "run/images/tape1.tape", "Virtual tape", "SEQUENTIAL_ACCESS", 0, DataCheck::Tape},
    {"CdRecorder", "65546", "images/cd1.iso", "CD-RW", "MMC", 2048, DataCheck::Disc},
    {"DvdRecorder", "65547", "images/dvd1.iso", "DVD-RW", "MMC", 2048, DataCheck::Disc},
};

constexpr int kSizeMiB = 32;

std::string TargetName(const std::string& kind)
{
    std::string name = "iqn.2026-01.test.kinds:";
    for (char c : kind) name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return name;
}

// Bytes of a recognisable pattern.
std::string Pattern(size_t length, char seed)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(seed + i * 7 + (i >> 8));
    return bytes;
}

std::vector<uint8_t> Cdb6(uint8_t op, uint32_t count)
{
    return {op, 0, uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count), 0};
}

class ConsoleTargetKindsTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!web_test::HaveTools() || !Exists("/usr/bin/iscsi-ls") || !Exists("/usr/bin/iscsi-inq") ||
            !Exists("/usr/bin/iscsi-readcapacity16") || !Exists("/usr/bin/qemu-io"))
            return;
        for (const char* program : {"webconsole", "targetd", "targetd_seed"})
            if (!Exists(kBin + program)) return;
        run_ = new ScriptsRunFolder();
        if (!run_->Ready()) return;
        browser_ = new Browser(run_->Folder());
        if (!browser_->Open("root", "quillfen") || browser_->Load(run_->Url("/servers.shtml")) != "\"loaded\"") return;
        browser_->Submit("add-server", {{"ServerName", "127.0.0.1"},
                                        {"Port", std::to_string(run_->ManagementPort())},
                                        {"UserName", "root"},
                                        {"Password", "quillfen"}});
        ready_ = browser_->WaitFor("!!document.querySelector('#servers-body tr[data-server]')") == "true";
    }
    static void TearDownTestSuite()
    {
        delete browser_;
        browser_ = nullptr;
        delete run_;
        run_ = nullptr;
    }
    void SetUp() override
    {
        if (run_ == nullptr) GTEST_FAIL() << "chromium, the libiscsi tools, qemu-io or the programs are missing";
        ASSERT_TRUE(ready_) << run_->Diagnostics();
    }

    static std::string Message() { return browser_->Text("document.getElementById('message').textContent"); }

    // Adds a target from the Targets page's form; the page's message.
    static std::string AddFromForm(const std::string& name, const std::string& medium, const std::string& path,
                                   int sizeMiB)
    {
        if (browser_->Load(run_->Url("/targets.shtml")) != "\"loaded\"") return "the page did not load";
        browser_->Evaluate("document.getElementById('message').textContent = ''");
        browser_->Submit("add-target", {{"TargetName", name}, {"MediaType", medium}, {"DevicePath", path},
                                        {"SizeMiB", std::to_string(sizeMiB)}});
        return browser_->WaitFor("document.getElementById('message').textContent");
    }

    static std::string Lun(const std::string& name, int lun = 0)
    {
        return run_->Portal() + name + "/" + std::to_string(lun);
    }
    static CommandResult Tool(const std::vector<std::string>& arguments)
    {
        return RunTool(arguments, run_->Folder());
    }
    static std::string DeviceType(const std::string& name, int lun = 0)
    {
        const CommandResult inq = Tool({"/usr/bin/iscsi-inq", Lun(name, lun)});
        const size_t at = inq.output.find("Peripheral Device Type:");
        if (inq.status != 0 || at == std::string::npos) return "no answer: " + inq.output;
        return inq.output.substr(at + 23, inq.output.find('\n', at) - at - 23);
    }
    static int BlockSize(const std::string& name, int lun = 0)
    {
        const CommandResult read = Tool({"/usr/bin/iscsi-readcapacity16", Lun(name, lun)});
        const size_t at = read.output.find("LOGICAL BLOCK LENGTH IN BYTES:");
        return read.status != 0 || at == std::string::npos ? -1 : std::atoi(read.output.c_str() + at + 30);
    }
    // qemu-io writes a pattern at 1 MiB and reads it back; "" when it did.
    static std::string DiskRoundTrip(const std::string& name, int lun = 0)
    {
        const CommandResult written = Tool({"/usr/bin/qemu-io", "-f", "raw", "-c", "write -P 0x5a 1M 256k",
                                            Lun(name, lun)});
        if (written.status != 0) return written.output;
        const CommandResult read = Tool({"/usr/bin/qemu-io", "-f", "raw", "-c", "read -P 0x5a 1M 256k",
                                         Lun(name, lun)});
        if (read.status != 0 || read.output.find("verification failed") != std::string::npos ||
            read.output.find("read 262144/262144 bytes") == std::string::npos)
            return read.output;
        return "";
    }
    // Two 2048-byte blocks written at block 16 and read back; "" when they were.
    static std::string DiscRoundTrip(const std::string& name)
    {
        RawInitiator ini(static_cast<uint16_t>(run_->IscsiPort()));
        if (!ini.Login("Normal", name)) return "no login";
        ini.Command({0x00, 0, 0, 0, 0, 0}, 0, false);  // takes a pending unit attention
        const std::string blocks = Pattern(2 * 2048, 'c');
        const ScsiAnswer written = ini.Command(Cdb10(0x2A, 16, 2), blocks.size(), true, blocks);
        if (!written.complete || written.status != 0) return "WRITE(10) status " + std::to_string(written.status);
        const ScsiAnswer read = ini.Command(Cdb10(0x28, 16, 2), blocks.size(), false);
        if (!read.complete || read.status != 0) return "READ(10) status " + std::to_string(read.status);
        return read.data == blocks ? "" : "the blocks read differ from those written";
    }
    // A record and a file mark written, the tape rewound, the record read
    // back and the mark met; "" when all of it went as a tape goes.
    static std::string TapeRoundTrip(const std::string& name)
    {
        RawInitiator ini(static_cast<uint16_t>(run_->IscsiPort()));
        if (!ini.Login("Normal", name)) return "no login";
        ini.Command({0x00, 0, 0, 0, 0, 0}, 0, false);
        const std::string record = Pattern(3000, 't');
        if (ini.Command(Cdb6(0x0A, record.size()), record.size(), true, record).status != 0) return "WRITE(6)";
        if (ini.Command(Cdb6(0x10, 1), 0, false).status != 0) return "WRITE FILEMARKS";
        if (ini.Command(Cdb6(0x01, 0), 0, false).status != 0) return "REWIND";
        const ScsiAnswer read = ini.Command(Cdb6(0x08, record.size()), record.size(), false);
        if (read.status != 0 || read.data != record) return "READ(6) gave another record";
        const ScsiAnswer mark = ini.Command(Cdb6(0x08, record.size()), record.size(), false);
        if (mark.status != 0x02 || mark.sense.size() < 3 || (uint8_t(mark.sense[2]) & 0x80) == 0)
            return "no file mark after the record";
        return "";
    }
    // iscsi-ls -s lists every target, the named one with its type.
    static void ExpectListed(const std::string& name, const std::string& type)
    {
        const CommandResult listed = Tool({"/usr/bin/iscsi-ls", "-s", run_->Portal()});
        EXPECT_EQ(listed.status, 0) << listed.output;
        const size_t at = listed.output.find("Target:" + name + " ");
        ASSERT_NE(at, std::string::npos) << listed.output;
        EXPECT_NE(listed.output.find("Type:" + type, at), std::string::npos) << listed.output;
    }

    static ScriptsRunFolder* run_;
    static Browser* browser_;
    static bool ready_;
};

ScriptsRunFolder* ConsoleTargetKindsTest::run_ = nullptr;
Browser* ConsoleTargetKindsTest::browser_ = nullptr;
bool ConsoleTargetKindsTest::ready_ = false;

class ConsoleTargetKindTest : public ConsoleTargetKindsTest, public testing::WithParamInterface<TargetKind> {};

TEST_P(ConsoleTargetKindTest, MadeFromTheFormServedAsItsKind)
{
    const TargetKind& kind = GetParam();
    const std::string name = TargetName(kind.name);
    const std::string added = AddFromForm(name, kind.medium, kind.path, kSizeMiB);
    ASSERT_NE(added.find(name + " added"), std::string::npos) << added << run_->Diagnostics();
    if (kind.path[0] != '\0') {
        // A relative path lands inside the run folder, whether or not it
        // starts with that folder's own name.
        const std::string inside = std::string(kind.path).rfind("run/", 0) == 0 ? kind.path + 4 : kind.path;
        EXPECT_TRUE(Exists(run_->Top("run/" + inside))) << inside;
    }

    EXPECT_EQ(browser_->WaitFor("document.querySelector(\"#targets-body tr[data-target] a[href]\") && [...document"
                                ".querySelectorAll('#targets-body tr[data-target]')].find(r => r.cells[1].textContent"
                                " === '" + name + "')?.cells[3].textContent"),
              web_test::CompactJson(Json::Value(kind.listedAs)));
    EXPECT_EQ(DeviceType(name), kind.deviceType);
    if (kind.blockSize != 0) {
        EXPECT_EQ(BlockSize(name), kind.blockSize);
    }
    switch (kind.data) {
    case DataCheck::Disk: EXPECT_EQ(DiskRoundTrip(name), ""); break;
    case DataCheck::Disc: EXPECT_EQ(DiscRoundTrip(name), ""); break;
    case DataCheck::Tape: EXPECT_EQ(TapeRoundTrip(name), ""); break;
    }
    ExpectListed(name, kind.deviceType);
}

INSTANTIATE_TEST_SUITE_P(EveryMedium, ConsoleTargetKindTest, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<TargetKind>& info) { return info.param.name; });

// A disk whose file was cut while served, once a read meets the cut, shows
// "not served" on the Targets page with why (the file named), not
// "enabled"; once the file is whole again its Enable starts it anew.
TEST_F(ConsoleTargetKindsTest, ATargetWhoseFileWasCutShowsNotServedAndWhy)
{
    const std::string name = TargetName("CutWhileServed");
    const std::string added = AddFromForm(name, "65537", "images/cut1.img", kSizeMiB);
    ASSERT_NE(added.find(name + " added"), std::string::npos) << added << run_->Diagnostics();
    const std::string file = run_->Top("run/images/cut1.img");
    const off_t whole = static_cast<off_t>(kSizeMiB) << 20;
    // Its last page goes: the next read anywhere meets the cut.
    ASSERT_EQ(::truncate(file.c_str(), whole - 8192), 0);
    {
        RawInitiator ini(static_cast<uint16_t>(run_->IscsiPort()));
        ASSERT_TRUE(ini.Login("Normal", name));
        ini.Command({0x00, 0, 0, 0, 0, 0}, 0, false);  // takes a pending unit attention
        EXPECT_EQ(ini.Command(Cdb10(0x28, 0, 1), 512, false).status, 0x02) << "the read meets the cut";
    }
    const std::string row = "[...document.querySelectorAll('#targets-body tr[data-target]')].find(r => "
                            "r.cells[1].textContent === '" + name + "')";
    ASSERT_EQ(browser_->Load(run_->Url("/targets.shtml")), "\"loaded\"");
    browser_->WaitFor(row + "?.cells[2].textContent.startsWith('not served')");
    const std::string shown = browser_->Text(row + "?.cells[2].textContent");
    EXPECT_EQ(shown.rfind("not served", 0), 0u) << shown;
    EXPECT_NE(shown.find(file + " was cut short while it was served"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("enabled"), std::string::npos) << shown;

    ASSERT_EQ(::truncate(file.c_str(), whole), 0);
    browser_->Evaluate(row + "?.querySelector('button').click()");
    EXPECT_EQ(browser_->WaitFor(row + "?.cells[2].textContent === 'enabled'"), "true") << Message();
    ExpectListed(name, "DIRECT_ACCESS");
}

// A relative path is asked about where an add puts it: its free space
// shows as it is typed, an image larger than that asks first, and an
// ordinary add leaves no refused free-space probe in the service's log.
TEST_F(ConsoleTargetKindsTest, ARelativePathHasItsFreeSpaceShownAndCheckedBeforeTheAdd)
{
    struct statvfs space {};
    ASSERT_EQ(::statvfs(run_->Top("run").c_str(), &space), 0);
    // Larger than the whole file system: its free space moves with whatever
    // else shares the disk, its size does not.
    const long long totalMiB = static_cast<long long>(space.f_blocks) * space.f_frsize / web_test::kMiB;
    ASSERT_EQ(browser_->Load(run_->Url("/targets.shtml")), "\"loaded\"");
    browser_->Evaluate("window.confirmTexts = []; window.confirm = (t) => { window.confirmTexts.push(t); return false; }");
    browser_->Evaluate("{ const p = document.querySelector('#add-target input[name=DevicePath]');"
                       " p.value = 'images/big1.img'; p.dispatchEvent(new Event('input')); }");
    EXPECT_NE(browser_->WaitFor("document.getElementById('path-space').textContent"), "\"\"");
    const std::string name = "iqn.2026-01.test.kinds:big1";
    browser_->Submit("add-target", {{"TargetName", name}, {"MediaType", "65537"}, {"DevicePath", "images/big1.img"},
                                    {"SizeMiB", std::to_string(totalMiB + 1024)}});
    const std::string message = browser_->WaitFor("document.getElementById('message').textContent");
    EXPECT_NE(message.find("was not added"), std::string::npos) << message;
    EXPECT_NE(browser_->Text("window.confirmTexts[0] || ''").find("images/big1.img has only"), std::string::npos);
    EXPECT_FALSE(Exists(run_->Top("run/images/big1.img")));

    const std::string added = AddFromForm("iqn.2026-01.test.kinds:small1", "65537", "images/small1.img", 8);
    EXPECT_NE(added.find("added"), std::string::npos) << added;
    EXPECT_EQ(run_->Diagnostics().find("free-space probe refused"), std::string::npos) << run_->Diagnostics();
}

// With an existing file a plain image and a VHD keep their own size
// (the size field is off), while a CDP disk and a recorder's disc are served
// at the size given: the field stays open and says what it sets, and a CDP
// disk added over an existing file is served at the size typed, its data kept.
TEST_F(ConsoleTargetKindsTest, TheSizeFieldIsOpenForAnExistingFileServedAtTheSizeGiven)
{
    std::filesystem::create_directories(run_->Top("run/images"));
    {
        std::ofstream file(run_->Top("run/images/old.cdp"), std::ios::binary);
        file << std::string(64 * 1024, '\x3c');
        file.seekp(8 * web_test::kMiB - 1);
        file.put('\0');
    }
    ASSERT_EQ(browser_->Load(run_->Url("/targets.shtml")), "\"loaded\"");
    struct Case {
        const char* medium;
        const char* field;
    };
    const Case cases[] = {{"65537", "off: An existing image keeps its own size."},
                          {"65544", "off: An existing image keeps its own size."},
                          {"65548", "open: An existing CDP disk is served at the size given here"},
                          {"65546", "open: The disc's capacity"},
                          {"65547", "open: The disc's capacity"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.medium);
        browser_->Evaluate(std::string("{ const f = document.getElementById('add-target'); f.elements.MediaType.value = '") +
                           c.medium + "'; f.elements.MediaType.dispatchEvent(new Event('change'));"
                           " f.elements.CreateNew.checked = false; f.elements.CreateNew.dispatchEvent(new Event('change')); }");
        const std::string field = browser_->Text(
            "(f => (f.disabled ? 'off: ' : 'open: ') + f.title)(document.querySelector('#add-target input[name=SizeMiB]'))");
        EXPECT_EQ(field.rfind(c.field, 0), 0u) << field;
    }

    const std::string name = "iqn.2026-01.test.kinds:old-cdp";
    browser_->Evaluate("document.getElementById('message').textContent = ''; { const f = "
                       "document.getElementById('add-target'); f.elements.TargetName.value = '" + name +
                       "'; f.elements.DevicePath.value = 'images/old.cdp'; f.elements.SizeMiB.value = '8';"
                       " f.requestSubmit(); }");
    const std::string added = browser_->WaitFor("document.getElementById('message').textContent");
    ASSERT_NE(added.find(name + " added"), std::string::npos) << added << run_->Diagnostics();
    const CommandResult capacity = Tool({"/usr/bin/iscsi-readcapacity16", Lun(name)});
    EXPECT_NE(capacity.output.find("Total size:8388608"), std::string::npos) << capacity.output;
    const CommandResult kept = Tool({"/usr/bin/qemu-io", "-f", "raw", "-c", "read -P 0x3c 0 64k", Lun(name)});
    EXPECT_EQ(kept.status, 0) << kept.output;
    EXPECT_EQ(kept.output.find("verification failed"), std::string::npos) << kept.output;
}

// Member targets made from the Targets page; the super target from its own
// page's form with those members ticked.
class ConsoleSuperTargetKindTest : public ConsoleTargetKindsTest {
protected:
    // Image targets made from the Targets page; "" or what the page said.
    static std::string AddMembers(const std::vector<std::string>& members)
    {
        for (const std::string& member : members) {
            const std::string added = AddFromForm(member, "65537",
                                                  "images/" + member.substr(member.rfind(':') + 1) + ".img", 16);
            if (added.find(member + " added") == std::string::npos) return added;
        }
        return "";
    }
    // The super target from its page's form with the members ticked; a
    // question before it is kept in window.asked and answered yes (or no).
    static std::string SubmitSuperTarget(const std::string& name, const std::string& kind,
                                         const std::vector<std::string>& members, bool yes)
    {
        if (browser_->Load(run_->Url("/supertargets.shtml")) != "\"loaded\"") return "the page did not load";
        browser_->WaitFor("document.querySelectorAll('input[name=member]').length > 0");
        for (const std::string& member : members)
            browser_->Evaluate("document.querySelector(\"input[name=member][value='" + member + "']\").checked = true");
        browser_->Evaluate(std::string("document.getElementById('message').textContent = ''; window.asked = [];"
                                       " window.confirm = (text) => { window.asked.push(text); return ") +
                           (yes ? "true" : "false") + "; }");
        browser_->Submit("add-supertarget", {{"TargetName", name}, {"ConfigurationType", kind}});
        return browser_->WaitFor("document.getElementById('message').textContent");
    }
    static std::string AddSuperTarget(const std::string& name, const std::string& kind,
                                      const std::vector<std::string>& members)
    {
        const std::string failed = AddMembers(members);
        return failed.empty() ? SubmitSuperTarget(name, kind, members, true) : failed;
    }
};

TEST_F(ConsoleSuperTargetKindTest, RaidFiveSetFromTheFormIsOneDiskOfAllMembersButOne)
{
    const std::string name = "iqn.2026-01.test.kinds:raid5";
    const std::string made = AddSuperTarget(name, "1", {"iqn.2026-01.test.kinds:r1", "iqn.2026-01.test.kinds:r2",
                                                        "iqn.2026-01.test.kinds:r3"});
    ASSERT_NE(made.find(name + " created"), std::string::npos) << made << run_->Diagnostics();
    EXPECT_NE(browser_->Text("window.asked.join('|')").find("iqn.2026-01.test.kinds:r3"), std::string::npos);
    EXPECT_EQ(DeviceType(name), "DIRECT_ACCESS");
    EXPECT_EQ(BlockSize(name), 512);
    EXPECT_EQ(DiskRoundTrip(name), "");
    ExpectListed(name, "DIRECT_ACCESS");
}

// A RAID 5 set writes its layout over its members: the page asks first,
// naming them, and a no keeps their data; several LUNs asks nothing.
TEST_F(ConsoleSuperTargetKindTest, ARaidFiveSetAsksBeforeItOverwritesItsMembers)
{
    const std::string name = "iqn.2026-01.test.kinds:raid5-no";
    const std::vector<std::string> members = {"iqn.2026-01.test.kinds:n1", "iqn.2026-01.test.kinds:n2"};
    ASSERT_EQ(AddMembers(members), "");
    const std::string own = "the member's own data";
    {
        std::fstream image(run_->Top("run/images/n1.img"), std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(image.is_open());
        image << own;
    }
    const std::string refused = SubmitSuperTarget(name, "1", members, false);
    EXPECT_NE(refused.find("was not created; " + members[0] + ", " + members[1] + " keep their data"),
              std::string::npos)
        << refused;
    const std::string asked = browser_->Text("window.asked.join('|')");
    for (const std::string& named : {members[0], members[1], std::string("is lost")})
        EXPECT_NE(asked.find(named), std::string::npos) << named << " not in: " << asked;
    EXPECT_EQ(web_test::ReadFile(run_->Top("run/images/n1.img")).substr(0, own.size()), own);
    EXPECT_EQ(browser_->Text("document.getElementById('supertargets-body').textContent").find(name), std::string::npos);
}

TEST_F(ConsoleSuperTargetKindTest, SeveralLunsFromTheFormServeEachMemberAsALun)
{
    const std::string name = "iqn.2026-01.test.kinds:luns";
    const std::string made = AddSuperTarget(name, "0", {"iqn.2026-01.test.kinds:l1", "iqn.2026-01.test.kinds:l2"});
    ASSERT_NE(made.find(name + " created"), std::string::npos) << made << run_->Diagnostics();
    for (int lun : {0, 1}) {
        EXPECT_EQ(DeviceType(name, lun), "DIRECT_ACCESS") << lun;
        EXPECT_EQ(BlockSize(name, lun), 512) << lun;
    }
    EXPECT_EQ(DiskRoundTrip(name, 1), "");
    EXPECT_EQ(browser_->Text("window.asked.join('|')"), "");
    ExpectListed(name, "DIRECT_ACCESS");
}

}  // namespace
