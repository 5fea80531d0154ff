// Texts and small rules of the failover device shared by its files: error
// texts, the name hash, the tie-break between partners, the alert mail.
#pragma once

#include "common/application_records.h"
#include "common/result_codes.h"

#include <cstdint>


// A code's text, at most 256 characters with the terminator.
struct FailOverErrorText {
    char text[256];
};
void FormatFailOverError(uint32_t code, char* text);
FailOverErrorText FailOverErrorString(int code);

// 32-bit FNV-1a of a zero-terminated text (null counts as empty).
uint32_t FailOverNameHash(const char* text);

// Of two partners that lost sight of each other, TRUE for the one that
// must stop taking host writes: the one whose target name hashes higher.
// Equal names cannot be ranked, so both sides yield.
BOOL FailOverShouldYieldPrOnlyService(const char* local, const char* partner);

// Builds and queues the alert mail that the partner stopped answering.
uint32_t SendFialNotify(const char* localTargetName, const FAIL_OVER* params);
// Builds and queues the alert mail that the pair split (both nodes took
// host writes apart) and waits for the administrator's choice.
uint32_t SendSplitNotify(const char* localTargetName, const FAIL_OVER* params);
// The closing line of the alert mail; neutral by default.
extern "C" void TakeoverSetMailSignature(const char* signature);
