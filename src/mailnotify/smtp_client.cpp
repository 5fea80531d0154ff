// Building the mail and running the SMTP dialogue.
#include "mailnotify/smtp_client.h"

#include <cstdio>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs one SMTP conversation per mail. The setters fill the CSmtp fields, cleaning header text and
// checking mailboxes on the way in, and Send then works through connect, greeting, login,
// envelope, DATA and QUIT, reading the server's answer before the next command. Between DATA and
// the closing dot it writes the header, the text lines and the attachments without reading
// replies. Failures are thrown as ECSmtp, and Send closes the socket before passing them on.
// Server, sender and at least one To recipient must be set before Send.
constexpr const char* kBoundary = "__MESSAGE__ID__54yg6f6h6y456345";
constexpr size_t kSendBufferSize = 10240;
// Total attachment bytes a mail may carry.
constexpr uint64_t kAttachmentsMax = 5243903;
// A multiple of three, so a full piece encodes to 72 base64 characters without padding; padding
// may only appear at the end of the attachment.
constexpr size_t kAttachmentPiece = 54;
constexpr size_t kAttachmentGroup = 5119;
// RFC 5321 text line limit without CR LF; longer body lines are wrapped.
constexpr size_t kBodyLineMax = 998;
// Longest AUTH continuation the client follows.
constexpr int kAuthContinuationsMax = 8;

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The comma test works because an entry adds at least "<>", so out is empty only before the first
// one.
std::string AddressList(const std::vector<Recipient>& list) {
    std::string out;
    for (const Recipient& r : list) {
        if (!out.empty()) out += ",";
        out += r.Name + "<" + r.Mail + ">";
    }
    return out;
}

// Throws before anything is stored, so a refused address leaves the caller's list as it was.
Recipient MakeRecipient(const char* mail, const char* name) {
    if (mail == nullptr || !SmtpIsValidMailbox(mail)) throw ECSmtp(SMTP_ERR_BAD_RECIPIENT);
    return Recipient{SmtpHeaderText(name), mail};
}

// The file name shown in the part header: after the last folder separator,
// without quotes or controls that would end the header parameter.
std::string AttachmentName(const std::string& path) {
    // Both separators count: "logs\day/a.txt" gives "a.txt", and a path without either is used
    // whole.
    size_t cut = path.find_last_of("\\/");
    std::string name = SmtpHeaderText((cut == std::string::npos ? path : path.substr(cut + 1)).c_str());
    for (char& c : name) {
        if (c == '"') c = '_';
    }
    return name;
}

// Splits text at any line break, wraps long lines and doubles a leading
// dot, so body text can neither end the DATA phase nor start a command.
void AppendBodyLines(const std::string& text, std::string* out) {
    size_t start = 0;
    // The "<=" lets empty text, and the empty rest after a final break, still produce a line:
    // "a\n" becomes "a", then an empty line.
    while (start <= text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Runs at least once so that an empty line is kept. A line of 1000 characters leaves as
        // 998 and 2.
        do {
            std::string piece = line.substr(0, kBodyLineMax);
            line.erase(0, piece.size());
            // Tested per piece, not per line, because wrapping can also bring a dot to the front.
            // The receiving server strips the added dot again.
            if (!piece.empty() && piece[0] == '.') piece.insert(0, ".");
            *out += piece + "\r\n";
        } while (!line.empty());
        if (end == std::string::npos) break;
        // CR LF is one break and is skipped as a pair; a lone CR or LF is skipped singly.
        start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
}

}  // namespace

CSmtp::CSmtp() : port_(0), priority_(XPRIORITY_NORMAL), socket_(-1) {}

// Send has already closed the socket on both of its ways out, so CloseSocket must tolerate being
// called again.
CSmtp::~CSmtp() { CloseSocket(); }

void CSmtp::SetSMTPServer(const char* server, uint16_t port) {
    server_ = server != nullptr ? server : "";
    port_ = port;
}
// Login and password are kept byte for byte, unlike the header texts: they travel base64-encoded,
// so line breaks in them cannot split a command.
void CSmtp::SetLogin(const char* login) { login_ = login != nullptr ? login : ""; }
void CSmtp::SetPassword(const char* password) { password_ = password != nullptr ? password : ""; }
void CSmtp::SetSenderName(const char* name) { senderName_ = SmtpHeaderText(name); }
void CSmtp::SetSenderMail(const char* mail) {
    if (mail == nullptr || !SmtpIsValidMailbox(mail)) throw ECSmtp(SMTP_ERR_NO_SENDER);
    senderMail_ = mail;
}
// Cleaned here because FormatHeader joins the stored values unchecked; a line break left in one
// would start a new header.
void CSmtp::SetSubject(const char* subject) { subject_ = SmtpHeaderText(subject); }
void CSmtp::SetXMailer(const char* mailer) { xMailer_ = SmtpHeaderText(mailer); }
void CSmtp::SetReplyTo(const char* replyTo) { replyTo_ = SmtpHeaderText(replyTo); }
void CSmtp::SetXPriority(CSmptXPriority priority) { priority_ = priority; }

void CSmtp::AddRecipient(const char* mail, const char* name) {
    recipients_.push_back(MakeRecipient(mail, name));
}
void CSmtp::AddCCRecipient(const char* mail, const char* name) {
    ccRecipients_.push_back(MakeRecipient(mail, name));
}
void CSmtp::AddBCCRecipient(const char* mail, const char* name) {
    bccRecipients_.push_back(MakeRecipient(mail, name));
}

// One call may carry several lines, as AppendBodyLines splits the text when it is sent. Null adds
// an empty line.
void CSmtp::AddMsgLine(const char* text) { msgLines_.emplace_back(text != nullptr ? text : ""); }

// The index is checked first, so a bad one throws even with null text; null with a good index
// leaves the line unchanged.
void CSmtp::ModMsgLine(uint32_t index, const char* text) {
    if (index >= msgLines_.size()) throw ECSmtp(SMTP_ERR_LINE_OUT_OF_RANGE);
    if (text != nullptr) msgLines_[index] = text;
}

// Later lines move down by one, so delete several from the highest index downwards.
void CSmtp::DelMsgLine(uint32_t index) {
    if (index >= msgLines_.size()) throw ECSmtp(SMTP_ERR_LINE_OUT_OF_RANGE);
    msgLines_.erase(msgLines_.begin() + index);
}

const char* CSmtp::GetMsgLineText(uint32_t index) const {
    if (index >= msgLines_.size()) throw ECSmtp(SMTP_ERR_LINE_OUT_OF_RANGE);
    return msgLines_[index].c_str();
}

// Only the path is kept. The file is opened during Send, so it must still exist then.
void CSmtp::AddAttachment(const char* path) {
    if (path == nullptr) throw ECSmtp(SMTP_ERR_FILE_NOT_EXIST);
    attachments_.emplace_back(path);
}

std::string CSmtp::FormatHeader() const {
    time_t now = time(nullptr);
    // In UTC with its zone, as mail readers need to place it in time.
    struct tm utc {};
    // gmtime_r fills a local struct, which matters because the sender thread and a caller sending
    // a test mail can format headers at the same time.
    if (now == static_cast<time_t>(-1) || gmtime_r(&now, &utc) == nullptr) {
        throw ECSmtp(SMTP_ERR_TIME);
    }
    if (recipients_.empty()) throw ECSmtp(SMTP_ERR_NO_RECIPIENTS);
    if (senderMail_.empty()) throw ECSmtp(SMTP_ERR_NO_SENDER);

    char date[96];
    snprintf(date, sizeof(date), "Date: %d %s %d %02d:%02d:%02d +0000\r\n", utc.tm_mday, kMonths[utc.tm_mon],
             utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    std::string header = date;
    header += "From: " + senderName_ + " <" + senderMail_ + ">\r\n";
    if (!xMailer_.empty()) header += "X-Mailer: " + xMailer_ + "\r\n";
    if (!replyTo_.empty()) header += "Reply-To: " + replyTo_ + "\r\n";
    if (priority_ == XPRIORITY_HIGH) {
        header += "X-Priority: 2 (High)\r\n";
    } else if (priority_ == XPRIORITY_LOW) {
        header += "X-Priority: 4 (Low)\r\n";
    } else {
        header += "X-Priority: 3 (Normal)\r\n";
    }
    header += "To: " + AddressList(recipients_) + "\r\n";
    if (!ccRecipients_.empty()) header += "Cc: " + AddressList(ccRecipients_) + "\r\n";
    // Blind copies get RCPT TO only: a Bcc header would show them to everyone.
    header += "Subject: " + (subject_.empty() ? std::string(" ") : subject_) + "\r\n";
    header += "MIME-Version: 1.0\r\n";
    if (!attachments_.empty()) {
        header += std::string("Content-Type: multipart/mixed; boundary=\"") + kBoundary + "\"\r\n";
        // This boundary opens the first part, so the two content lines below describe the text
        // part. Without attachments they belong to the mail's own header.
        header += std::string("\r\n--") + kBoundary + "\r\n";
    }
    header += "Content-type: text/plain; charset=US-ASCII\r\n";
    header += "Content-Transfer-Encoding: 7bit\r\n\r\n";
    // The address lists count too, so a long enough To or Cc list ends here; exactly 10240 bytes
    // still pass.
    if (header.size() > kSendBufferSize) throw ECSmtp(SMTP_ERR_MSG_TOO_BIG);
    return header;
}

// Consumes one reply, so call it once per command; a skipped or extra call would pair later
// commands with the wrong answers.
void CSmtp::Expect(int code, int error) {
    if (ReceiveReply() != code) throw ECSmtp(error);
}

void CSmtp::Authenticate() {
    // Without a configured login the server is used as an open relay.
    if (login_.empty()) return;
    // The server prompts with 334 for the login name and again for the password, and answers 235
    // on success.
    SendText("AUTH LOGIN\r\n");
    Expect(334, SMTP_ERR_AUTH_LOGIN);
    SendText(base64_encode(reinterpret_cast<const uint8_t*>(login_.data()),
                           static_cast<uint32_t>(login_.size())) + "\r\n");
    Expect(334, SMTP_ERR_UNDEF_XYZ_RESPONSE);
    if (password_.empty()) throw ECSmtp(SMTP_ERR_NO_PASSWORD);
    SendText(base64_encode(reinterpret_cast<const uint8_t*>(password_.data()),
                           static_cast<uint32_t>(password_.size())) + "\r\n");
    int code = ReceiveReply();
    // Further 334 replies are read without sending anything. If the last permitted one is still
    // 334, the check for 235 below throws.
    for (int i = 0; code == 334 && i < kAuthContinuationsMax; ++i) code = ReceiveReply();
    if (code == 535) throw ECSmtp(SMTP_ERR_BAD_LOGIN_PASS);
    if (code != 235) throw ECSmtp(SMTP_ERR_UNDEF_XYZ_RESPONSE);
}

void CSmtp::SendRecipients() {
    if (recipients_.empty()) throw ECSmtp(SMTP_ERR_NO_RECIPIENTS);
    // Pointers, because a list of the vectors themselves would copy them.
    for (const auto* list : {&recipients_, &ccRecipients_, &bccRecipients_}) {
        for (const Recipient& r : *list) {
            SendText("RCPT TO:<" + r.Mail + ">\r\n");
            int code = ReceiveReply();
            // 251 means the server will forward the mail. Any other code abandons the mail for all
            // recipients, as DATA has not been sent yet.
            if (code != 250 && code != 251) throw ECSmtp(SMTP_ERR_RCPT_TO);
        }
    }
}

void CSmtp::SendBody() {
    std::string body;
    for (const std::string& line : msgLines_) AppendBodyLines(line, &body);
    // A mail without lines still gets a body of one space.
    if (msgLines_.empty()) body = " \r\n";
    SendText(body);
}

void CSmtp::SendAttachment(const std::string& path, uint64_t* totalSize) {
    std::string name = AttachmentName(path);
    SendText(std::string("--") + kBoundary + "\r\n" +
             "Content-Type: application/x-msdownload; name=\"" + name + "\"\r\n" +
             "Content-Transfer-Encoding: base64\r\n" +
             "Content-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n");
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) throw ECSmtp(SMTP_ERR_FILE_NOT_EXIST);
    struct stat st {};
    // Checks the opened handle rather than the path, so the file measured is the one read. Folders
    // and devices are refused.
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        fclose(file);
        throw ECSmtp(SMTP_ERR_FILE_NOT_EXIST);
    }
    *totalSize += static_cast<uint64_t>(st.st_size);
    // The sum runs over all attachments of the mail: 3,000,000 and then 2,500,000 bytes make
    // 5,500,000, so the second file throws after the first was sent.
    if (*totalSize > kAttachmentsMax) {
        fclose(file);
        throw ECSmtp(SMTP_ERR_MSG_TOO_BIG);
    }
    // Only the measured size is sent, even if the file grows meanwhile.
    uint64_t left = static_cast<uint64_t>(st.st_size);
    std::string group;
    size_t groupRaw = 0;
    uint8_t piece[kAttachmentPiece];
    while (left > 0) {
        size_t want = left < kAttachmentPiece ? static_cast<size_t>(left) : kAttachmentPiece;
        size_t got = fread(piece, 1, want, file);
        // A file that shrank after it was measured would otherwise keep this loop running forever.
        if (got == 0) break;
        left -= got;
        group += base64_encode(piece, static_cast<uint32_t>(got)) + "\r\n";
        groupRaw += got + 2;
        // A full piece counts 54 + 2 = 56, so the group goes out after 92 pieces (5152); 91 give
        // 5096, still below the limit.
        if (groupRaw > kAttachmentGroup) {
            SendText(group);
            group.clear();
            groupRaw = 0;
        }
    }
    fclose(file);
    if (!group.empty()) SendText(group);
}

void CSmtp::Send() {
    try {
        ConnectRemoteServer();
        Expect(220, SMTP_ERR_SERVER_NOT_READY);
        char host[256] = {};
        if (gethostname(host, sizeof(host) - 1) != 0) throw ECSmtp(SMTP_ERR_HOSTNAME);
        localHostName_ = SmtpHeaderText(host);
        SendText("EHLO " + localHostName_ + "\r\n");
        Expect(250, SMTP_ERR_EHLO);
        Authenticate();
        // An empty sender would send "MAIL FROM:<>", which SMTP reads as the null sender used for
        // bounces.
        if (senderMail_.empty()) throw ECSmtp(SMTP_ERR_NO_SENDER);
        SendText("MAIL FROM:<" + senderMail_ + ">\r\n");
        Expect(250, SMTP_ERR_MAIL_FROM);
        SendRecipients();
        SendText("DATA\r\n");
        // From here the server takes everything as mail text, so a later failure cannot be
        // followed by another command and ends the connection.
        Expect(354, SMTP_ERR_DATA);
        SendText(FormatHeader());
        SendBody();
        uint64_t total = 0;
        for (const std::string& path : attachments_) SendAttachment(path, &total);
        if (!attachments_.empty()) SendText(std::string("\r\n--") + kBoundary + "--\r\n");
        // The leading CR LF guarantees that the dot stands alone on its line, whatever was sent
        // before it.
        SendText("\r\n.\r\n");
        Expect(250, SMTP_ERR_MSG_BODY);
        SendText("QUIT\r\n");
        Expect(221, SMTP_ERR_QUIT);
        CloseSocket();
    } catch (...) {
        CloseSocket();
        throw;
    }
}
