// Mail settings that send every alert to a test's SMTP server on loopback.
#pragma once

#include "mailnotify/mailnotify.h"

#include <cstdint>
#include <cstring>

namespace test_support {

inline SMTP_HEADER LoopbackMailSettings(uint16_t port)
{
    SMTP_HEADER h{};
    h.EnableNotify = 1;
    h.SmtpPort = port;
    strcpy(h.SmtpServer, "127.0.0.1");
    strcpy(h.From, "alerts@example.com");
    strcpy(h.To, "ops@example.com");
    return h;
}

}  // namespace test_support
