// The start-time check of the files a stored target is served from: a
// medium whose file is missing, unreadable or shorter than its record is
// refused with a line naming the file, never made again or served as zeros.
#pragma once

#include "common/records.h"

#include <cstdint>
#include <string>

// What is wrong with one file of a medium, in words naming it, and the
// error it answers (0 and "" when the file can be served).
struct MediumFileProblem {
    int error = 0;
    std::string words;
};

// True when the unit may make missing files: the record asks to create
// (createOption), or the target is being added and has no stored row yet.
bool MediumMayBeMade(const _ISCSI_TARGET* target, bool createOption);

// Checks that path exists, opens for reading and, for a regular file,
// holds at least minimumBytes. `role` names the file in the words ("image",
// "data file", "journal").
MediumFileProblem CheckMediumFile(const char* path, uint64_t minimumBytes, const char* role);

// What an image library's open answer (a negated errno) says of the file,
// in words that follow its name: "is cut short: ...", "is damaged: ...".
std::string MediumOpenWords(int rc);
