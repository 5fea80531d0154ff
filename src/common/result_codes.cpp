/*
 * Turns a numeric result into its constant's name or into a sentence an administrator can read.
 * One number can have several meanings, so ResultWords takes the context of the call and asks the
 * tables in a fixed order, and the first one that has words wins. The helper tables answer null
 * for a number they do not hold, which passes the question on to the next. Nothing here changes
 * state; the meaning lies in the order of the lookups, so moving one changes what an overlapping
 * code says.
 */
#include "common/result_codes.h"

#include <cerrno>
#include <cstring>

namespace {

struct NamedCode {
    int code;
    const char* name;
    const char* words;
};

// Turns one list entry into one initialiser, with #name keeping the constant's spelling as text:
// RC_EXISTS becomes {-160, "RC_EXISTS", "it exists already"}. A code added to the list in the
// header therefore gets its name and words here without another edit.
#define RESULT_CODE_ENTRY(name, value, words) {value, #name, words},
constexpr NamedCode kNamedCodes[] = {RESULT_CODE_LIST(RESULT_CODE_ENTRY)};
#undef RESULT_CODE_ENTRY

const NamedCode* FindCode(int code)
{
    // A linear search in list order, so if two entries shared a number the earlier one would
    // answer for both. The pointer returned stays valid, since the table is static.
    for (const NamedCode& entry : kNamedCodes)
        if (entry.code == code) return &entry;
    return nullptr;
}

// The system errors a management call meets most, in the words of what
// was asked (files, images, folders); others take the system's text.
const char* SystemErrorWords(int number)
{
    // Takes the positive errno value; callers negate their code first.
    switch (number) {
    case ENOENT: return "the file or folder does not exist";
    case EACCES:
    case EPERM: return "the path is outside the folders the storage server may use (or holds a \"..\" element, which "
                       "is not followed while they are limited), or access to it is denied";
    case EEXIST: return "the file exists already";
    case EISDIR: return "the path names a folder, not a file";
    case ENOTDIR: return "a part of the path is not a folder";
    case EINVAL: return "the file is not an image of that kind, or a value is out of range";
    case EFBIG: return "the size is beyond what the image or the file system can hold";
    case ENOSPC: return "no space is left on the storage server's disk";
    case ENAMETOOLONG: return "the path is too long";
    case EIO: return "an input/output error on the storage server's disk";
    case EBUSY: return "the file or device is in use";
    case ENODATA: return "the file is cut short: its size or tables reach past its end (the storage server's log names the file and what is missing)";
    case EROFS: return "the file system is read-only";
    case ENOMEM: return "the storage server ran out of memory";
    case ELOOP: return "the path leads through a symbolic link";
    case ERANGE: return "the size is beyond what the medium can address (a VHD image at most 2040 GiB, a VHDX image at most 64 TiB)";
    case ECONNREFUSED: return "the storage server is unreachable (connection refused)";
    case ETIMEDOUT: return "the storage server is unreachable (no answer in time)";
    case EHOSTUNREACH: return "the storage server is unreachable (no route to it)";
    case ENETUNREACH: return "the storage server is unreachable (network unreachable)";
    case ECONNRESET:
    case EPIPE: return "the storage server closed the connection";
    // Null lets ResultWords go on: to the service's own codes for a connection, or to the system's
    // text as the last resort.
    default: return nullptr;
    }
}

std::string SystemText(int number)
{
    char buffer[256];
    // Relies on the GNU strerror_r, which returns the text's address, either in buffer or in
    // static storage. Returning std::string copies the text before buffer goes away.
    return strerror_r(number, buffer, sizeof buffer);
}

// The console's own codes of a connection to a storage server.
const char* ConnectionWords(int code)
{
    switch (code) {
    case -2: return "the storage server's name is not known";
    case -3: return "the console is connecting to the storage server; try again in a moment";
    case -4: return "the storage server closed the connection";
    case -321: return "the user name or password is wrong";
    case -322: return "the peer is not a storage server";
    case -323: return "the storage server speaks another protocol version";
    case -330: return "the storage server is not answering (it takes the connection but sends nothing back: it may be stopped, hung or overloaded)";
    case -331: return "the storage server has not yet answered an earlier request of this console; try again in a moment";
    case -332: return "the storage server's name could not be resolved; check its spelling or use its address";
    case -333: return "refused: paused after wrong passwords from this address";
    case -334: return "refused: the password was changed on the server; give the new one with Change";
    default: return nullptr;
    }
}

// The console's own answers in place of a storage server's code.
const char* ConsoleAnswerWords(int code)
{
    switch (code) {
    case 406:
    case 408:
    case 501: return "the storage server is not managed by this console";
    case 401: return "the console could not read the request (no method or no path)";
    case 500: return "the storage server could not read the object";
    case 502: return "the storage server could not be asked; check that targetd runs, then try again";
    default: return nullptr;
    }
}

}  // namespace

const char* ResultCodeName(int code)
{
    const NamedCode* entry = FindCode(code);
    // Null for an unlisted code, so a caller has to test the result before printing it as a
    // string.
    return entry ? entry->name : nullptr;
}

// The context settles overlapping numbers. For -2, Management gives "the file or folder does not
// exist", Replication "the synchronisation has not started", and Connection "the storage server's
// name is not known".
std::string ResultWords(int code, ResultContext context)
{
    // A connection's failures are the console's codes and system errors; the
    // server's own codes come after them (-160: stored already).
    if (context == ResultContext::Connection) {
        // Asked before the system errors, because -2, -3 and -4 are also negated errno values. On
        // Linux -111 is not in this table, so the next step reads it as a refused connection and
        // not as RC_NAME_EXISTS.
        if (const char* words = ConnectionWords(code)) return words;
        if (code < 0 && code > -4096)
            if (const char* words = SystemErrorWords(-code)) return words;
    }
    // A lost or silent connection ends any call the same way.
    if (code == -4 || code == -330 || code == -331) return ConnectionWords(code);
    // These numbers are positive and none of them is in the result code list, so asking here first
    // hides no service code.
    if (const char* words = ConsoleAnswerWords(code)) return words;
    const NamedCode* entry = FindCode(code);
    // Below -99 the service's own codes; above it a management call's
    // small codes are system errors, except the general failure.
    const bool systemError = context == ResultContext::Management && code < -1 && code > -100;
    // A listed code can still be passed over: in a Management call -11 has an entry for a partner
    // not logged on, but it lies between -100 and -1 and so is read as errno 11 below.
    if (entry != nullptr && !systemError) return entry->words;
    // The lower bound matches the range Linux uses for negated errno values, 1 to 4095, and also
    // keeps the negation from overflowing. A Replication code without an entry arrives here too:
    // -28 gives the words for a full disk.
    if (code < 0 && code > -4096) {
        if (const char* words = SystemErrorWords(-code)) return words;
        return SystemText(-code);
    }
    // Reached by unlisted positive numbers, such as 5, and by unlisted codes of -4096 and below.
    return "the storage server answered an unknown code";
}

bool IsSocketErrorCode(int code)
{
    // Compares the negated code, so a positive errno value does not match. The caller must know
    // that the code came from a partner connection, since the number alone cannot tell -111 from
    // RC_NAME_EXISTS.
    switch (-code) {
    case ECONNREFUSED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ECONNRESET: return true;
    default: return false;
    }
}

// The codes are negative, so each range runs downwards: -140 to -149 and -166 to -169, with -156,
// -165, -172 and -173 named singly. A new code numbered inside a range counts as such an outcome
// without a change here.
const char* ReplicationResultWords(int code)
{
    // The outcomes of a replication run that are not plain failures.
    const bool listed = (code <= RC_VERIFY_FOUND_DIFFERENCES && code >= RC_PARTNER_KIND_INCOMPLETE) ||
                        code == RC_PARTNER_TARGET_CLAIMED || code == RC_PARTNER_LOGIN_REFUSED || code == RC_PARTNER_DISK_FULL ||
                        code == RC_FAILOVER_SPLIT ||
                        (code <= RC_FAILOVER_NOT_SPLIT && code >= RC_FAILOVER_CHOICE_AGREED);
    if (!listed) return nullptr;
    const NamedCode* entry = FindCode(code);
    return entry ? entry->words : nullptr;
}
