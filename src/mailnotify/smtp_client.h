// One mail over plain SMTP with optional AUTH LOGIN: connect, dialogue,
// header, text lines, base64 attachments, QUIT. Every failure throws
// ECSmtp carrying a positive error number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Declares the mail object, the exception it throws and the text helpers it shares with other
// code. A caller fills a CSmtp through its setters and Add methods, then calls Send, which blocks
// until the dialogue ends or an ECSmtp is thrown. Setters that check an address, and index or path
// checks, can throw before Send, so building a mail needs a handler as well. The Get methods stay
// usable after a failed Send, which lets the caller report which mail was lost.
class ECSmtp {
public:
    explicit ECSmtp(int error) : error_(error) {}
    int GetErrorNum() const { return error_; }
    std::string GetErrorText() const;

private:
    int error_;
};

// The values are the numbers written in the X-Priority header, for example "2 (High)".
enum CSmptXPriority { XPRIORITY_HIGH = 2, XPRIORITY_NORMAL = 3, XPRIORITY_LOW = 4 };

// Mail is what RCPT TO carries; Name appears only in the To and Cc headers.
struct Recipient {
    std::string Name;
    std::string Mail;
};

// Error numbers thrown by CSmtp.
enum SmtpError : int {
    SMTP_ERR_SEND = 102,
    SMTP_ERR_RECV = 103,
    SMTP_ERR_CONNECT = 104,
    SMTP_ERR_REMOTE_ADDRESS = 105,
    SMTP_ERR_SOCKET = 106,
    SMTP_ERR_HOSTNAME = 107,
    SMTP_ERR_NONBLOCKING = 108,
    SMTP_ERR_SELECT = 109,
    // Thrown for a malformed sender when it is set, and for a missing one when sending.
    SMTP_ERR_NO_SENDER = 201,
    SMTP_ERR_NO_RECIPIENTS = 203,
    SMTP_ERR_NO_LOGIN = 204,
    SMTP_ERR_NO_PASSWORD = 205,
    SMTP_ERR_BAD_RECIPIENT = 206,
    SMTP_ERR_MAIL_FROM = 300,
    SMTP_ERR_EHLO = 301,
    SMTP_ERR_AUTH_LOGIN = 302,
    SMTP_ERR_DATA = 303,
    SMTP_ERR_QUIT = 304,
    SMTP_ERR_RCPT_TO = 305,
    SMTP_ERR_MSG_BODY = 306,
    SMTP_ERR_CONNECTION_CLOSED = 400,
    SMTP_ERR_SERVER_NOT_READY = 401,
    SMTP_ERR_SERVER_NOT_RESPONDING = 402,
    SMTP_ERR_CONNECT_TIMEOUT = 403,
    // Also covers a null path and anything that is not a regular file.
    SMTP_ERR_FILE_NOT_EXIST = 404,
    // Either the header exceeds its 10240 bytes or the attachments together exceed their limit.
    SMTP_ERR_MSG_TOO_BIG = 405,
    SMTP_ERR_BAD_LOGIN_PASS = 406,
    // An AUTH reply after the first prompt that is neither the expected code nor 535.
    SMTP_ERR_UNDEF_XYZ_RESPONSE = 407,
    SMTP_ERR_LACK_OF_MEMORY = 408,
    SMTP_ERR_TIME = 409,
    SMTP_ERR_LINE_OUT_OF_RANGE = 412,
};

class CSmtp {
public:
    CSmtp();
    virtual ~CSmtp();
    // The object owns a socket that its destructor closes; a copy would close the same descriptor
    // a second time.
    CSmtp(const CSmtp&) = delete;
    CSmtp& operator=(const CSmtp&) = delete;

    void SetSMTPServer(const char* server, uint16_t port);
    void SetLogin(const char* login);
    void SetPassword(const char* password);
    void SetSenderName(const char* name);
    // Throws 201 for an address that is not a plain mailbox.
    void SetSenderMail(const char* mail);
    void SetSubject(const char* subject);
    void SetXMailer(const char* mailer);
    void SetReplyTo(const char* replyTo);
    void SetXPriority(CSmptXPriority priority);

    // The pointers returned here and below refer to the object's own strings: they are valid only
    // until that field is set again or the object is destroyed.
    const char* GetMailFrom() const { return senderMail_.c_str(); }
    const char* GetSenderName() const { return senderName_.c_str(); }
    const char* GetSubject() const { return subject_.c_str(); }
    const char* GetSMTPServer() const { return server_.c_str(); }
    uint16_t GetSMTPPort() const { return port_; }
    const char* GetXMailer() const { return xMailer_.c_str(); }
    const char* GetReplyTo() const { return replyTo_.c_str(); }
    CSmptXPriority GetXPriority() const { return priority_; }
    uint32_t GetRecipientCount() const { return static_cast<uint32_t>(recipients_.size()); }
    uint32_t GetCCRecipientCount() const { return static_cast<uint32_t>(ccRecipients_.size()); }
    uint32_t GetBCCRecipientCount() const { return static_cast<uint32_t>(bccRecipients_.size()); }
    uint32_t GetMsgLines() const { return static_cast<uint32_t>(msgLines_.size()); }

    // A null or malformed mail throws 206.
    void AddRecipient(const char* mail, const char* name = nullptr);
    void AddCCRecipient(const char* mail, const char* name = nullptr);
    void AddBCCRecipient(const char* mail, const char* name = nullptr);
    // Send needs a To recipient: with this list empty it throws 203 even if Cc or Bcc recipients
    // remain.
    void DelRecipients() { recipients_.clear(); }
    void DelCCRecipients() { ccRecipients_.clear(); }
    void DelBCCRecipients() { bccRecipients_.clear(); }

    void AddMsgLine(const char* text);
    void ModMsgLine(uint32_t index, const char* text);
    void DelMsgLine(uint32_t index);
    // The pointer may dangle once lines are added, changed or deleted.
    const char* GetMsgLineText(uint32_t index) const;
    void DelMsgLines() { msgLines_.clear(); }

    // A null path throws 404.
    void AddAttachment(const char* path);
    void DelAttachments() { attachments_.clear(); }

    void Send();

    // The complete header block, as sent after DATA.
    std::string FormatHeader() const;

private:
    void ConnectRemoteServer();
    void CloseSocket();
    void SendText(const std::string& text);
    int ReceiveReply();
    void ReceiveLine();
    void Authenticate();
    void SendRecipients();
    void SendBody();
    // totalSize is the running sum for the whole mail; start it at zero and pass the same variable
    // for each attachment.
    void SendAttachment(const std::string& path, uint64_t* totalSize);
    void Expect(int code, int error);

    // Filled by Send from the machine's host name, for EHLO.
    std::string localHostName_;
    std::string senderMail_;
    std::string senderName_;
    std::string subject_;
    std::string xMailer_;
    std::string replyTo_;
    // Empty means that Send skips authentication, whatever password_ holds.
    std::string login_;
    std::string password_;
    std::string server_;
    uint16_t port_;
    CSmptXPriority priority_;
    int socket_;
    std::string recvLine_;
    std::vector<Recipient> recipients_;
    std::vector<Recipient> ccRecipients_;
    // Used for RCPT TO only, never written into the header.
    std::vector<Recipient> bccRecipients_;
    std::vector<std::string> attachments_;
    std::vector<std::string> msgLines_;
};

std::string base64_encode(const uint8_t* data, uint32_t length);
std::string base64_decode(const std::string& text);

// Text checks shared with the settings: a plain mailbox (local@domain, no
// spaces, controls, angle brackets or separators), and header text with
// every control character (CR and LF among them) replaced by a space.
bool SmtpIsValidMailbox(const std::string& mail);
// Must accept null, since the Add methods pass on their default null name unchecked.
std::string SmtpHeaderText(const char* text);
