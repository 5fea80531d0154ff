#include "takeover/failover_text.h"

#include "mailnotify/mailnotify.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace {

// The failover device's own codes keep their names ("app=PELLARIX_...").
bool IsFailOverTableCode(const char* name)
{
    return name != nullptr && std::strncmp(name, "PELLARIX_ERR_", 13) == 0;
}

// The first clause of a code's words (up to a colon or semicolon outside
// brackets), so that a long explanation leaves room in a 256-byte text.
std::string Headline(std::string words)
{
    int depth = 0;
    for (size_t i = 0; i < words.size(); ++i) {
        const char c = words[i];
        if (c == '(') ++depth;
        if (c == ')' && depth > 0) --depth;
        if (depth == 0 && (c == ':' || c == ';')) {
            words.resize(i);
            break;
        }
    }
    return words;
}

std::mutex g_signatureLock;  // guards g_signature; nothing is taken under it
// No web address: the mail names the product only.
std::string g_signature = "Quarvell X failover service";

}  // namespace

void FormatFailOverError(uint32_t code, char* text)
{
    const int value = static_cast<int>(code);
    const char* name = ResultCodeName(value);
    if (IsFailOverTableCode(name)) {
        snprintf(text, 256, "ret=%d (hex=0x%08x, app=%s)", value, code, name);
        return;
    }
    // The replication engine's codes (-11: the partner is not logged on)
    // share numbers with system errors; they are said in their own words.
    // A partner's socket errors are system errors whatever else they name.
    if (name != nullptr && value < 0 && !IsSocketErrorCode(value)) {
        snprintf(text, 256, "ret=%d (hex=0x%08x, %s)", value, code,
                 Headline(ResultWords(value, ResultContext::Replication)).c_str());
        return;
    }
    if (value >= -4095 && value <= -1) {
        char buffer[128];
        const char* message = strerror_r(-value, buffer, sizeof buffer);
        snprintf(text, 256, "ret=%d (hex=0x%08x, errno=%d: %s)", value, code, -value, message);
        return;
    }
    snprintf(text, 256, "ret=%d (hex=0x%08x)", value, code);
}

FailOverErrorText FailOverErrorString(int code)
{
    FailOverErrorText out;
    FormatFailOverError(static_cast<uint32_t>(code), out.text);
    return out;
}

uint32_t FailOverNameHash(const char* text)
{
    uint32_t hash = 0x811C9DC5u;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
         *p != 0; ++p) {
        hash ^= *p;
        hash *= 16777619u;
    }
    return hash;
}

BOOL FailOverShouldYieldPrOnlyService(const char* local, const char* partner)
{
    if (partner == nullptr || partner[0] == '\0')
        return FALSE;
    if (local == nullptr)
        local = "";
    const uint32_t localHash = FailOverNameHash(local);
    const uint32_t partnerHash = FailOverNameHash(partner);
    if (localHash == partnerHash) {
        // Equal names give neither side a rank: both stop, so that the two
        // can never both write while they cannot see each other.
        const int order = strcmp(local, partner);
        return order != 0 ? (order > 0 ? TRUE : FALSE) : TRUE;
    }
    return localHash > partnerHash ? TRUE : FALSE;
}

extern "C" void TakeoverSetMailSignature(const char* signature)
{
    std::lock_guard<std::mutex> hold(g_signatureLock);
    g_signature = signature != nullptr ? signature : "";
    // A signature is one line: a line break could add mail headers' look-alikes.
    for (char& c : g_signature)
        if (c == '\r' || c == '\n')
            c = ' ';
}

namespace {

// One alert mail about the pair of localTargetName; reason is its own line.
uint32_t SendPairAlert(const char* localTargetName, const FAIL_OVER* params, const char* reason)
{
    constexpr size_t kTextBytes = 65536;
    std::unique_ptr<char[]> text(new (std::nothrow) char[kTextBytes]());
    if (text == nullptr)
        return 0;
    std::string signature;
    {
        std::lock_guard<std::mutex> hold(g_signatureLock);
        signature = g_signature;
    }
    char partner[sizeof params->iSCSI.TargetName + 1] = {};
    memcpy(partner, params->iSCSI.TargetName, sizeof params->iSCSI.TargetName);
    snprintf(text.get(), kTextBytes,
             "Dear Administrator,\n\n"
             "This mail was sent by Morvanto Quarvell X automatically because there are some wrong "
             "with the product that need manually Maintenance. \n"
             "\nReason: %s\n"
             "Target IQN: %s\n"
             "Partner Target IQN: %s\n"
             "\n\n\nThank you for your attention.\n\n"
             "Best Regards.\n"
             "Morvanto Team.\n"
             "%s\n",
             reason, localTargetName != nullptr ? localTargetName : "", partner, signature.c_str());
    return SendNotifyMail("Quarvell X Alert", text.get());
}

}  // namespace

uint32_t SendFialNotify(const char* localTargetName, const FAIL_OVER* params)
{
    return SendPairAlert(localTargetName, params, "Quarvell X Failover, the partner server is no longer working.");
}

uint32_t SendSplitNotify(const char* localTargetName, const FAIL_OVER* params)
{
    const std::string reason = std::string("Quarvell X Failover, ") + ReplicationResultWords(RC_FAILOVER_SPLIT) + ".";
    return SendPairAlert(localTargetName, params, reason.c_str());
}
