// Building blocks of the software RAID tests: members over files (each a
// disk unit with its I/O worker, as a volume target is), sets over them, and
// waits for the journal threads.
#pragma once

#include "scsi/raid_failover_helper.h"
#include "scsi/soft_raid.h"
#include "platform/winthread.h"
#include "unit_fixture.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// Small members: 1 MiB of data behind 192 KiB of metadata and map.
constexpr LONGLONG kMemberBytes = 0x130000;
// Tests add this to row offsets when they read chunks directly from a member file, so it must
// match the data start that the geometry computes for kMemberBytes and kStripe.
constexpr LONGLONG kMemberDataStart = 0x30000;
// Small on purpose of the tests' sizes: 1 MiB of data per member gives 256 rows, and a few
// kilobytes already cross row boundaries.
constexpr ULONG kStripe = 4096;

// Truncating first and then extending leaves a file of zeros, even where one with old content
// existed; this is how tests turn a member into a blank disk. ASSERT leaves only this helper, so
// the calling test carries on after a failure here.
inline void MakeMemberFile(const std::string& path, LONGLONG bytes)
{
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, bytes), 0);
    ::close(fd);
}

// The result has the requested length in every case. If the file cannot be opened or is too short,
// the bytes not read stay zero, so a comparison fails but indexing stays in range.
inline std::vector<UCHAR> ReadFileBytes(const std::string& path, LONGLONG offset, size_t length)
{
    std::vector<UCHAR> out(length, 0);
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        ssize_t got = ::pread(fd, out.data(), length, offset);
        (void)got;
        ::close(fd);
    }
    return out;
}

inline void WriteFileBytes(const std::string& path, LONGLONG offset, const void* data,
                           size_t length)
{
    // Opened without O_CREAT or O_TRUNC: the file must exist already, and the bytes around the
    // written range stay as they are.
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data, length, offset), static_cast<ssize_t>(length));
    ::close(fd);
}

// A member device over a file. While away it says so and fails every
// request, as a volume whose disk went missing.
class FileMember : public IDeviceImpl {
public:
    FileMember(const std::string& path, UCHAR serialSeed)
        : m_unit(ISCSI_TARGET_MEDIA_TYPE_DISK, ISCSI_TARGET_TYPE_DISK, path, 0)
    {
        // Seed 1 gives the bytes 0x10 to 0x17, seed 2 gives 0x20 to 0x27. The seeds must stay
        // within 1 to 15 to be distinct and not zero, as 16 * 16 wraps to 0 in a byte.
        for (int i = 0; i < 8; ++i)
            m_serial[i] = static_cast<BYTE>(serialSeed * 16 + i);
        m_unit->StartRaid();
    }
    // The constructor cannot return an error, so OpenMembers asks here before the member is used.
    bool opened() const { return m_unit.initResult == 0; }
    void SetAway(bool away) { m_away.store(away); }
    // Reads answer success with half the bytes, the rest of the buffer
    // left with bytes that are not the member's.
    void SetShortReads(bool shortReads) { m_shortReads.store(shortReads); }

    int CheckStatus() override { return m_away.load() ? -1 : 0; }
    LONGLONG GetCapacity() override { return m_unit->GetDeviceSize(); }
    int GetHardSerial(BYTE* serial) override
    {
        memcpy(serial, m_serial, 8);
        return 0;
    }
    int SetHardSerial(BYTE*) override { return -1; }
    int DeviceRead(LARGE_INTEGER offset, ULONG length, void* buffer, ASYNC_CONTEXT* context) override
    {
        return Transfer(true, offset, length, buffer, context);
    }
    int DeviceWrite(LARGE_INTEGER offset, ULONG length, void* buffer, ASYNC_CONTEXT* context) override
    {
        return Transfer(false, offset, length, buffer, context);
    }

private:
    // Returns 0 in every case; the outcome is in IoStatus and arrives with the event. The status
    // is stored before the event is set, because a waiting caller may look at the context as soon
    // as it wakes.
    int Transfer(bool read, LARGE_INTEGER offset, ULONG length, void* buffer, ASYNC_CONTEXT* context)
    {
        HANDLE event = context->CompletionEvent;
        if (m_away.load()) {
            context->IoStatus = 30;
            if (event != nullptr)
                SetEvent(event);
            return 0;
        }
        if (read && m_shortReads.load()) {
            ULONG moved = 0;
            // Called without an event, so the result is used right after the call and the caller's
            // event is set only once the answer has been altered.
            const UCHAR answer = m_unit->ReadDevice(offset, length, buffer, &moved, nullptr, nullptr);
            context->IoStatus = answer == SCSI_CMD_FAILED ? 30 : 0;
            context->BytesTransferred = moved / 2;
            // For a full 4096-byte read the count says 2048 and bytes 2048 to 4095 become 0xEE. A
            // set that ignored the count would return them, and the pattern comparison would catch
            // it.
            memset(static_cast<UCHAR*>(buffer) + moved / 2, 0xEE, length - moved / 2);
            if (event != nullptr)
                SetEvent(event);
            return 0;
        }
        // The context's own fields are passed on, so a request that finishes later can still fill
        // them. The context and buffer must therefore live until the event is set.
        UCHAR answer = read ? m_unit->ReadDevice(offset, length, buffer, &context->BytesTransferred,
                                                 event, &context->IoStatus)
                            : m_unit->WriteDevice(offset, length, buffer, &context->BytesTransferred,
                                                  event, &context->IoStatus);
        // The event belongs to the pending request now. Setting it here would wake the caller
        // before its buffer is filled.
        if (answer == SCSI_CMD_PENDING)
            return 0;
        // A failure that left the status at 0 would look like success to the set, so it gets the
        // same status as an absent member. A status already given is kept.
        if (answer == SCSI_CMD_FAILED && context->IoStatus == 0)
            context->IoStatus = 30;
        if (event != nullptr)
            SetEvent(event);
        return 0;
    }

    TestUnit m_unit;
    BYTE m_serial[8];
    // Atomic because a test flips the flags while the set's rebuild and journal threads may be
    // using the member.
    std::atomic<bool> m_away{false};
    std::atomic<bool> m_shortReads{false};
};

// Member files in a temporary folder, and sets built over them.
class RaidFixture : public ::testing::Test {
protected:
    // Declared before the members, so it is destroyed after them and the units close their files
    // before the folder goes.
    TempDir dir{"raid"};
    // Sets are built over plain pointers to these objects, so a set has to be gone before
    // OpenMembers replaces them.
    std::vector<std::unique_ptr<FileMember>> members;

    std::string MemberPath(size_t i) const { return dir.file("member" + std::to_string(i) + ".img"); }

    // Fresh member files, each with its own serial.
    void MakeMembers(size_t count, LONGLONG bytes = kMemberBytes)
    {
        for (size_t i = 0; i < count; ++i)
            MakeMemberFile(MemberPath(i), bytes);
        OpenMembers(count);
    }
    // (Re)opens the files as members; earlier member objects go.
    void OpenMembers(size_t count)
    {
        members.clear();
        for (size_t i = 0; i < count; ++i) {
            // The seed depends only on the position, so a reopened member, or a blank one put in
            // its place, reports the same serial as before.
            members.push_back(std::make_unique<FileMember>(MemberPath(i), static_cast<UCHAR>(i + 1)));
            ASSERT_TRUE(members.back()->opened());
        }
    }
    std::unique_ptr<CSoftRaid> NewSet(const char* name = "iqn.2026-01.test:raid")
    {
        std::vector<IDeviceImpl*> list;
        for (auto& member : members)
            list.push_back(member.get());
        auto set = std::make_unique<CSoftRaid>(const_cast<char*>(name), list.data(),
                                               static_cast<ULONG>(list.size()));
        // Set before Initialize runs. A reopened set gets the same folder and so meets the
        // journals of the set before it.
        set->SetJournalFolder(dir.path().c_str());
        return set;
    }
    std::unique_ptr<CSoftRaid> CreateSet(UCHAR type, ULONG stripe = kStripe)
    {
        auto set = NewSet();
        // EXPECT and not ASSERT, as ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(set->Initialize(stripe, type, 0, 1), 0);
        return set;
    }
    std::unique_ptr<CSoftRaid> OpenSet(int* result = nullptr)
    {
        auto set = NewSet();
        // The final 0 opens the stored set instead of creating one. The stripe and type match the
        // parity sets that the tests reopen with this.
        int rc = set->Initialize(kStripe, RAID_TYPE_PARITY, 0, 0);
        // A caller that passes result expects a failure, or wants to check the code itself;
        // without it, anything but 0 fails the test.
        if (result != nullptr)
            *result = rc;
        else
            EXPECT_EQ(rc, 0);
        return set;
    }
};

inline int WriteAt(CSoftRaid& set, LONGLONG offset, std::vector<UCHAR>& data)
{
    LARGE_INTEGER at;
    at.QuadPart = offset;
    return set.VirtualWrite(at, static_cast<ULONG>(data.size()), data.data());
}

// The size of the vector is the length of the read, so the caller must size it first.
inline int ReadAt(CSoftRaid& set, LONGLONG offset, std::vector<UCHAR>& data)
{
    LARGE_INTEGER at;
    at.QuadPart = offset;
    return set.VirtualRead(at, static_cast<ULONG>(data.size()), data.data());
}

// The same seed gives the same bytes again, and the tests use a different seed for each write so
// that mixed-up ranges show.
inline std::vector<UCHAR> Pattern(size_t length, ULONG seed)
{
    std::vector<UCHAR> data(length);
    FillPattern(data.data(), length, seed);
    return data;
}

// Runs journal rounds until the condition holds; bounded in count.
inline bool DriveJournalsUntil(CSoftRaid& set, ULONG members, const std::function<bool()>& done)
{
    // The condition is tested before any journal is woken, so one that already holds costs
    // nothing. 400 rounds of 10 ms bound the wait to about four seconds, and the last line tests
    // once more after the final sleep.
    for (int round = 0; round < 400; ++round) {
        if (done())
            return true;
        for (ULONG i = 0; i < members; ++i)
            if (CRaidFailoverHelper* journal = set.GetJournal(i))
                journal->WakeUp();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Waits for the rebuild thread to leave status 1; bounded in count.
inline ULONG WaitForRebuild(CSoftRaid& set)
{
    // Up to 3000 rounds of 10 ms, about 30 seconds. When they run out, the last status seen is
    // returned and the caller's comparison decides.
    ULONG status = RAID_STATUS_REBUILDING;
    for (int round = 0; round < 3000; ++round) {
        ULONG detail = 0;
        status = set.GetRaidStatus(&detail);
        // Both parts are needed: a set whose rebuild has not begun yet may still be degraded,
        // which is also a status other than rebuilding.
        if (status != RAID_STATUS_REBUILDING && set.GetRebuildProgress() == 100)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}
