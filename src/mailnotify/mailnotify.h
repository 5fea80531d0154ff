// The exported entry points of libmailnotify: the mail settings (one
// SMTP_HEADER, kept in "Smtp.xml" beside the executable) and the
// notification queue with its sender thread.
#pragma once

#include <cstdint>

#include "common/smtp_records.h"

// The settings file's name in the executable's folder.
constexpr const char* kMailSettingsFileName = "Smtp.xml";

extern "C" {

// The settings in memory; all zero before MailNotifyInit.
extern SMTP_HEADER SmtpMessage;

uint32_t MailNotifyInit();
uint32_t MailNotifyDeInit();
int DllMain(void* module, uint32_t reason, void* reserved);

// 87 when length < 1808. The copy handed out has its password blanked; a
// record set with an empty password keeps the stored one.
uint32_t smtpgetheader(void* buffer, uint32_t length);
uint32_t smtpsetheader(const void* buffer, uint32_t length);

uint32_t SmtpLoad();
uint32_t SmtpSave();

// 1 when a mail was queued, 0 when notifications are off or the mail could
// not be built (bad sender or recipient address).
uint32_t SendNotifyMail(const char* subject, const char* body);

// Sends one mail now, in the caller's thread, rather than queueing it: 0
// when the SMTP server accepted it, -1 when notifications are off (or not
// started) or the
// mail could not be built (bad sender or recipient address), else
// the SmtpError number of the step that failed (smtp_client.h).
int SendTestMail(const char* subject, const char* body);

// The same with the settings given rather than the stored ones (whether
// notification is on or not; an empty password takes the stored one): how
// an administrator tries settings before saving them.
int SendTestMailWith(const SMTP_HEADER* settings, const char* subject, const char* body);

// Names the storage server every mail is about (its host, address and
// ports): the first line of each mail's text says it. Null or empty: none.
void SetMailOrigin(const char* text);

// Where the settings file lives; null or empty restores the default
// ("Smtp.xml" in the executable's folder). For hosts and tests that keep
// their settings elsewhere.
void SmtpSetSettingsFile(const char* path);

}  // extern "C"
