// The mail settings record. It crosses the RemoteCall protocol as it is
// (read and replace the mail settings), so its layout is fixed.
#pragma once

#include <cstddef>

#include "platform/wintypes.h"

constexpr size_t SMTP_TEXT_LENGTH = 256;
constexpr USHORT SMTP_DEFAULT_PORT = 25;

#pragma pack(push, 1)

struct SMTP_HEADER {
    LONG EnableNotify;   // 0 = notifications off
    LONG Authorization;  // stored and returned; sending does not use it
    USHORT SmtpPort;     // 0 is read back as 25
    UCHAR Padding[6];
    CHAR SmtpServer[SMTP_TEXT_LENGTH];  // host name or dotted IPv4 address
    CHAR LoginName[SMTP_TEXT_LENGTH];   // empty = no login
    CHAR Password[SMTP_TEXT_LENGTH];    // secret: never logged, blanked in answers
    CHAR From[SMTP_TEXT_LENGTH];        // sender address and display name
    CHAR To[SMTP_TEXT_LENGTH];
    CHAR Cc[SMTP_TEXT_LENGTH];   // empty = none
    CHAR Bcc[SMTP_TEXT_LENGTH];  // empty = none
};

#pragma pack(pop)

static_assert(sizeof(SMTP_HEADER) == 1808);
static_assert(offsetof(SMTP_HEADER, Authorization) == 4);
static_assert(offsetof(SMTP_HEADER, SmtpPort) == 8);
static_assert(offsetof(SMTP_HEADER, SmtpServer) == 16);
static_assert(offsetof(SMTP_HEADER, LoginName) == 272);
static_assert(offsetof(SMTP_HEADER, Password) == 528);
static_assert(offsetof(SMTP_HEADER, From) == 784);
static_assert(offsetof(SMTP_HEADER, To) == 1040);
static_assert(offsetof(SMTP_HEADER, Cc) == 1296);
static_assert(offsetof(SMTP_HEADER, Bcc) == 1552);
