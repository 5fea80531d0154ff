// Alert mails of the replication devices.
#include "replication/replication_alerts.h"

#include "eventlog/eventlog.h"
#include "mailnotify/mailnotify.h"
#include "platform/winbase.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Composes an alert mail from fixed wording chosen by the alert's kind, queues it with the mail
// notifier and logs the outcome. SendReplicationAlert takes the current time, has
// ReplicationAlertText join the reason, the caller's detail, the advice and the partner's place
// into one body, and adds the subject. Apart from the mails, CAwayClock measures how long a
// partner has been away, and ReplicationSetting reads numbers from the environment.
const char* Subject(ReplicationAlert kind)
{
    switch (kind) {
    case ReplicationAlert::MirrorDegraded: return "Quarvell X Alert: mirror degraded";
    case ReplicationAlert::MirrorRecovered: return "Quarvell X: mirror synchronous again";
    case ReplicationAlert::AsyncPartnerAway: return "Quarvell X Alert: replication partner away";
    case ReplicationAlert::AsyncRecovered: return "Quarvell X: replication partner back";
    case ReplicationAlert::SnapshotFailed: return "Quarvell X Alert: scheduled snapshot failed";
    case ReplicationAlert::PartnerDiskFull: return "Quarvell X Alert: the partner's disk is full";
    }
    // Reached only by a value outside the enumerators; the mail then still has a subject, while
    // its reason and advice stay empty.
    return "Quarvell X Alert";
}

const char* Reason(ReplicationAlert kind)
{
    switch (kind) {
    case ReplicationAlert::MirrorDegraded:
        return "The partner of a synchronous mirror does not answer. Host writes go on locally and are recorded; "
               "they are copied to the partner when it answers again.";
    case ReplicationAlert::MirrorRecovered:
        return "The partner of the mirror answers again and holds every recorded write: the mirror is synchronous "
               "again.";
    case ReplicationAlert::AsyncPartnerAway:
        return "The partner of an asynchronous replication has been away longer than the alert threshold. Writes "
               "are kept for it and sent when it returns.";
    case ReplicationAlert::AsyncRecovered:
        return "The partner of the asynchronous replication is back and holds every write.";
    case ReplicationAlert::SnapshotFailed:
        return "A scheduled snapshot run on the partner failed; the next run tries again.";
    case ReplicationAlert::PartnerDiskFull:
        return "The partner's disk is full: it refuses the full copy's writes for want of space. The copy is tried "
               "again by itself, less and less often (at most a minute apart), and goes on once space is freed on "
               "the partner's disk.";
    }
    return "";
}

// What the administrator does about it, in a sentence.
const char* Advice(ReplicationAlert kind)
{
    switch (kind) {
    case ReplicationAlert::MirrorDegraded:
    // Both kinds share one advice because the recorded or kept writes are copied without the
    // administrator once the partner answers.
    case ReplicationAlert::AsyncPartnerAway:
        return "Check that the partner server is running and that this server reaches it over the network; "
               "nothing else is needed: the writes are copied once it answers.";
    case ReplicationAlert::MirrorRecovered:
    case ReplicationAlert::AsyncRecovered:
        return "Nothing: this mail closes the earlier alert.";
    case ReplicationAlert::SnapshotFailed:
        return "Check that the partner server is running and has space on its disk; the error above says why the "
               "run failed.";
    case ReplicationAlert::PartnerDiskFull:
        return "Free space on the partner's disk (or give the partner target a larger one).";
    }
    return "";
}

}  // namespace

std::string ReplicationAlertText(ReplicationAlert kind, const char* targetName, const char* partner,
                                 const char* detail, ULONG partnerHost, ULONG partnerPort, time_t when)
{
    // Stands in the mail when the time cannot be broken down into a date; the alert goes out all
    // the same.
    char time[64] = "unknown";
    struct tm utc {};
    if (gmtime_r(&when, &utc) != nullptr) strftime(time, sizeof time, "%Y-%m-%d %H:%M:%S UTC", &utc);
    std::string body = "Dear Administrator,\n\nThis mail was sent by Morvanto Quarvell X automatically.\n\nTime: ";
    body += time;
    body += "\nReason: ";
    body += Reason(kind);
    // The detail gets a line of its own between the reason and the advice; the advice for a failed
    // snapshot points to it as the error above.
    if (detail != nullptr && detail[0] != '\0') body += std::string("\n") + detail;
    body += "\nWhat to do: ";
    body += Advice(kind);
    body += "\nTarget IQN: ";
    // Appending a null pointer to a std::string is undefined, so a missing name becomes an empty
    // one.
    body += targetName != nullptr ? targetName : "";
    body += "\nPartner: ";
    body += partner != nullptr ? partner : "";
    // The partner's target name alone does not say which server holds it.
    char address[INET_ADDRSTRLEN] = {};
    // inet_ntop reads the four bytes as they lie in memory, so partnerHost must be in network byte
    // order, whereas the port is printed as a plain number. A file partner (host 0) or a failed
    // conversion leaves just the name.
    if (partnerHost != 0 && inet_ntop(AF_INET, &partnerHost, address, sizeof address) != nullptr)
        body += std::string(" on ") + address + " port " + std::to_string(partnerPort);
    body += "\n\nMorvanto Team.\n";
    return body;
}

bool SendReplicationAlert(ReplicationAlert kind, const char* targetName, const char* partner, const char* detail,
                          ULONG partnerHost, ULONG partnerPort)
{
    const std::string body =
        ReplicationAlertText(kind, targetName, partner, detail, partnerHost, partnerPort, time(nullptr));
    const bool queued = SendNotifyMail(Subject(kind), body.c_str()) != 0;
    // Logged whether or not the mail was queued, so the event log shows the alert even while
    // notification is off. Only the subject is logged; the detail is in the mail alone.
    SysLog(targetName != nullptr ? targetName : "", kLogInfo, "Replication alert \"%s\" %s.", Subject(kind),
           queued ? "queued for mail" : "not mailed (notification off or no recipient)");
    return queued;
}

// The first call after a Reset starts the clock, so it answers true only for a threshold of 0.
// Later calls go on answering true once the threshold is passed: a caller that wants one mail per
// absence has to remember that it sent it.
bool CAwayClock::AwayFor(DWORD now, DWORD thresholdMs)
{
    // The low bit keeps a first look at tick 0 from reading as not away. A first look at 1000 is
    // kept as 1001, so a threshold of 5000 is reached at 6001, one millisecond late at worst.
    if (m_since == 0) m_since = now | 1;
    // The mark may lie one millisecond ahead of now: that is no time away,
    // not a wrapped tick's four billion.
    return TickElapsed(now, m_since) >= thresholdMs;
}

unsigned long ReplicationSetting(const char* name, unsigned long fallback)
{
    const char* text = name != nullptr ? getenv(name) : nullptr;
    // An empty value needs its own test: strtoul would stop at once on the terminator, and the
    // check at the end would take that for a valid 0.
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    // Base 10 is fixed, so a leading zero does not mean octal: "010" is ten.
    const unsigned long value = strtoul(text, &end, 10);
    // The number must run to the end of the text: "30" gives 30, while "30s" or a lone blank gives
    // the fallback and not a part of the value.
    return end != nullptr && *end == '\0' ? value : fallback;
}
