// The notification queue: SendNotifyMail builds a mail from the settings
// and queues it; one sender thread sends the queued mails in order.
#include "mailnotify/mailnotify.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "eventlog/eventlog.h"
#include "mailnotify/smtp_client.h"
#include "platform/winbase.h"
#include "platform/winthread.h"

namespace {

struct MailQueue {
    CRITICAL_SECTION lock;  // guards mails; nothing is taken under it
    std::deque<std::unique_ptr<CSmtp>> mails;
    HANDLE wake = nullptr;  // auto-reset: a mail was queued, or the sender is to stop
    HANDLE thread = nullptr;
    std::atomic<bool> stop{false};
};

MailQueue g_queue;

// The storage server the mails are about, set once at start.
std::mutex g_originLock;  // guards g_origin; nothing is taken under it
std::string g_origin;

std::string Origin() {
    std::lock_guard lock(g_originLock);
    return g_origin;
}

std::unique_ptr<CSmtp> TakeNext() {
    std::unique_ptr<CSmtp> mail;
    CriticalSectionGuard hold(&g_queue.lock);
    if (!g_queue.mails.empty()) {
        mail = std::move(g_queue.mails.front());
        g_queue.mails.pop_front();
    }
    return mail;
}

DWORD SmtpSendThread(LPVOID) {
    for (;;) {
        WaitForSingleObject(g_queue.wake, -1);
        if (g_queue.stop) return 0;
        while (std::unique_ptr<CSmtp> mail = TakeNext()) {
            try {
                mail->Send();
            } catch (const ECSmtp& e) {
                SysLog("", kLogError,
                       "An error '%d' occurred while sending mail, please check your SMTP settings.",
                       e.GetErrorNum());
                // The number alone does not say which mail was lost nor why.
                SysLog("", kLogError, "The mail \"%s\" was not sent through the SMTP server %s port %u and is dropped: %s.",
                       mail->GetSubject(), mail->GetSMTPServer(), static_cast<unsigned>(mail->GetSMTPPort()),
                       e.GetErrorText().c_str());
            }
        }
    }
}

std::unique_ptr<CSmtp> BuildMail(const SMTP_HEADER& settings, const char* subject,
                                 const char* body) {
    auto mail = std::make_unique<CSmtp>();
    mail->SetSMTPServer(settings.SmtpServer, settings.SmtpPort);
    if (settings.LoginName[0] != '\0') mail->SetLogin(settings.LoginName);
    if (settings.Password[0] != '\0') mail->SetPassword(settings.Password);
    mail->SetSenderName(settings.From);
    mail->SetSenderMail(settings.From);
    mail->SetSubject(subject);
    mail->AddRecipient(settings.To);
    if (settings.Cc[0] != '\0') mail->AddCCRecipient(settings.Cc);
    if (settings.Bcc[0] != '\0') mail->AddBCCRecipient(settings.Bcc);
    mail->SetXPriority(XPRIORITY_NORMAL);
    mail->SetXMailer("Morvanto");
    // Several servers may mail one administrator: each mail says whose it is.
    const std::string origin = Origin();
    if (!origin.empty()) mail->AddMsgLine(("Storage server: " + origin).c_str());
    mail->AddMsgLine(body != nullptr ? body : "");
    return mail;
}

}  // namespace

extern "C" void SetMailOrigin(const char* text) {
    std::lock_guard lock(g_originLock);
    g_origin = text != nullptr ? text : "";
}

extern "C" uint32_t MailNotifyInit() {
    SmtpLoad();
    // A second call (DllMain and the host both initialising) keeps the one
    // sender thread.
    if (g_queue.thread != nullptr) return 0;
    InitializeCriticalSection(&g_queue.lock);
    g_queue.stop = false;
    g_queue.wake = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    g_queue.thread = CreateThread(nullptr, 0, SmtpSendThread, nullptr, 0, nullptr);
    return 0;
}

extern "C" uint32_t MailNotifyDeInit() {
    if (g_queue.thread == nullptr) return 0;
    g_queue.stop = true;
    SetEvent(g_queue.wake);
    WaitForSingleObject(g_queue.thread, -1);
    CloseHandle(g_queue.thread);
    CloseHandle(g_queue.wake);
    g_queue.thread = nullptr;
    g_queue.wake = nullptr;
    g_queue.mails.clear();
    DeleteCriticalSection(&g_queue.lock);
    return 0;
}

extern "C" int DllMain(void*, uint32_t reason, void*) {
    if (reason == 1) MailNotifyInit();
    if (reason == 0) MailNotifyDeInit();
    return 1;
}

extern "C" uint32_t SendNotifyMail(const char* subject, const char* body) {
    if (SmtpMessage.EnableNotify == 0 || g_queue.thread == nullptr) return 0;
    std::unique_ptr<CSmtp> mail;
    try {
        mail = BuildMail(SmtpMessage, subject, body);
    } catch (const ECSmtp&) {
        return 0;
    }
    {
        CriticalSectionGuard hold(&g_queue.lock);
        g_queue.mails.push_back(std::move(mail));
    }
    SetEvent(g_queue.wake);
    return 1;
}

namespace {

// Builds and sends one mail in the caller's thread; 0 or the failure as
// SendTestMail answers it.
int SendNow(const SMTP_HEADER& settings, const char* subject, const char* body)
{
    std::unique_ptr<CSmtp> mail;
    try {
        mail = BuildMail(settings, subject, body);
    } catch (const ECSmtp&) {
        return -1;
    }
    try {
        mail->Send();
    } catch (const ECSmtp& e) {
        SysLog("", kLogError, "The test mail to %s through %s port %u was not sent: %s (%d).", settings.To,
            settings.SmtpServer, static_cast<unsigned>(settings.SmtpPort), e.GetErrorText().c_str(), e.GetErrorNum());
        return e.GetErrorNum() > 0 ? e.GetErrorNum() : -1;
    }
    SysLog("", kLogInfo, "The SMTP server %s accepted the test mail to %s.", settings.SmtpServer, settings.To);
    return 0;
}

}  // namespace

extern "C" int SendTestMail(const char* subject, const char* body) {
    if (SmtpMessage.EnableNotify == 0 || g_queue.thread == nullptr) return -1;
    return SendNow(SmtpMessage, subject, body);
}

extern "C" int SendTestMailWith(const SMTP_HEADER* settings, const char* subject, const char* body) {
    if (settings == nullptr) return -1;
    SMTP_HEADER given = *settings;
    if (given.Password[0] == '\0') std::memcpy(given.Password, SmtpMessage.Password, sizeof given.Password);
    // Fields from outside are terminated before anything uses them.
    for (char* field : {given.SmtpServer, given.LoginName, given.Password, given.From, given.To, given.Cc, given.Bcc})
        field[SMTP_TEXT_LENGTH - 1] = '\0';
    const int result = SendNow(given, subject, body);
    explicit_bzero(given.Password, sizeof given.Password);
    return result;
}
