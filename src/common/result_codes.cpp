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
