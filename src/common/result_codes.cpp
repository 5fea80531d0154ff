#include "common/result_codes.h"

namespace {

struct NamedCode {
    int code;
    const char* name;
};

#define RESULT_CODE_ENTRY(name, value) {value, #name},
constexpr NamedCode kNamedCodes[] = {RESULT_CODE_LIST(RESULT_CODE_ENTRY)};
#undef RESULT_CODE_ENTRY

}  // namespace

const char* ResultCodeName(int code)
{
    for (const NamedCode& entry : kNamedCodes) {
        if (entry.code == code) {
            return entry.name;
        }
    }
    return nullptr;
}

const char* ReplicationResultWords(int code)
{
    switch (code) {
    case RC_VERIFY_FOUND_DIFFERENCES:
        return "the verification found blocks that differ on the partner; synchronise again";
    case RC_VERIFY_PARTNER_LOST:
        return "the verification could not finish: the partner stopped answering (a network error or no answer in "
               "time); nothing is known about differences. Check that the partner runs and is reachable, then verify "
               "again";
    case RC_VERIFY_PARTNER_REFUSED:
        return "the verification could not finish: the partner target refused to let its blocks be read; nothing is "
               "known about differences. Give the application a CHAP account with read-write access on the partner "
               "target, then verify again";
    case RC_FAILOVER_NEEDS_MULTIPLE_INITIATORS:
        return "a failover pair needs a target that allows several initiators; allow several initiators on the "
               "target first";
    default:
        return nullptr;
    }
}
