/*
 * Makes the HTTPS certificate and its key when at least one of the two files is absent.
 * EnsureCertificate looks for both files, makes their folders and calls gen_cert, which draws a
 * serial, makes the key, fills the certificate, signs it and writes both as PEM. Signing has to
 * follow the filling, since the signature covers the fields set before it. A helper that fails
 * returns false and leaves the reason in OpenSSL's error queue or an error string, which gen_cert
 * prints. gen_cert returns nothing, so true from EnsureCertificate means that the files existed or
 * that gen_cert was run, not that it succeeded.
 */
#include "console/web/self_signed_cert.h"

#include "console/web/front_log.h"
#include "console/web/path_text.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The subject's organisation: any fixed text of 11 characters.
constexpr const char* kCertOrganisation = "Morvanto Co";
// About 100 years. The count goes to X509_time_adj_ex as days, because the same span in seconds,
// 3,153,600,000, does not fit a 32-bit long.
constexpr long kValidityDays = 36500;
constexpr int kRsaBits = 2048;

// Deleters for std::unique_ptr, so that each early return below still frees what OpenSSL
// allocated.
struct FreeBio { void operator()(BIO* p) const { BIO_free(p); } };
struct FreeBn { void operator()(BIGNUM* p) const { BN_free(p); } };
struct FreeKey { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct FreeX509 { void operator()(X509* p) const { X509_free(p); } };
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;
using CertPtr = std::unique_ptr<X509, FreeX509>;

// Takes the oldest queued error, then empties the queue so that a later failure does not report a
// leftover of this one.
std::string OpenSslError()
{
    unsigned long code = ERR_get_error();
    if (code == 0)
        return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// The buffer has the IPv6 length, which also holds any IPv4 text. A failed conversion gives an
// empty string, which the caller leaves out.
std::string AddressText(int family, const void* address)
{
    char text[INET6_ADDRSTRLEN] = {0};
    return inet_ntop(family, address, text, sizeof text) ? text : std::string();
}

bool IsLoopback(const sockaddr* address)
{
    if (address->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
}

// 127.0.0.1, ::1, then every non-loopback interface address in the order
// the system lists them; only the two when the list cannot be read.
std::vector<std::string> CertificateAddresses()
{
    std::vector<std::string> addresses = {"127.0.0.1", "::1"};
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return addresses;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        const sockaddr* address = entry->ifa_addr;
        // An interface can be listed without an address, and other families can appear too. Both
        // must be skipped before IsLoopback reads the address.
        if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6))
            continue;
        if (IsLoopback(address))
            continue;
        std::string text =
            address->sa_family == AF_INET
                ? AddressText(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                : AddressText(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
        if (!text.empty())
            addresses.push_back(text);
    }
    // The entries were copied as text, so the system's list can go.
    freeifaddrs(list);
    return addresses;
}

// A random serial, uniform in 0 to 2^128 - 1.
bool SetRandomSerial(X509* cert, std::string& error)
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        error = OpenSslError();
        return false;
    }
    // The bytes are read as one big-endian number and written into the serial the certificate
    // already owns, so only the BIGNUM needs freeing here.
    std::unique_ptr<BIGNUM, FreeBn> serial(BN_bin2bn(bytes, sizeof bytes, nullptr));
    if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr) {
        error = OpenSslError();
        return false;
    }
    return true;
}

// The value is in OpenSSL's configuration syntax. The context names the certificate as both issuer
// and subject, as it signs itself, and "hash" is worked out from the subject's public key, so the
// key must be set before this is called for the key identifier.
bool AddExtension(X509* cert, int nid, const std::string& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr)
        return false;
    bool added = X509_add_ext(cert, extension, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed whether or not it was added.
    X509_EXTENSION_free(extension);
    return added;
}

std::string SubjectAltNames(const std::string& commonName)
{
    std::string names = "DNS:localhost,DNS:" + commonName;
    for (const std::string& address : CertificateAddresses())
        names += ",IP:" + address;
    return names;
}

bool FillTemplate(X509* cert, EVP_PKEY* key, const std::string& commonName)
{
    X509_NAME* name = X509_get_subject_name(cert);
    auto text = [](const std::string& value) { return reinterpret_cast<const unsigned char*>(value.c_str()); };
    return X509_set_version(cert, 2) == 1 &&
           X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, text(kCertOrganisation), -1, -1, 0) == 1 &&
           X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, text(commonName), -1, -1, 0) == 1 &&
           X509_set_issuer_name(cert, name) == 1 &&
           X509_gmtime_adj(X509_getm_notBefore(cert), 0) != nullptr &&
           X509_time_adj_ex(X509_getm_notAfter(cert), kValidityDays, 0, nullptr) != nullptr &&
           X509_set_pubkey(cert, key) == 1 &&
           AddExtension(cert, NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign") &&
           AddExtension(cert, NID_ext_key_usage, "serverAuth") &&
           AddExtension(cert, NID_basic_constraints, "critical,CA:TRUE") &&
           AddExtension(cert, NID_subject_key_identifier, "hash") &&
           AddExtension(cert, NID_subject_alt_name, SubjectAltNames(commonName));
}

// Writes the PEM text made by write into the open descriptor, then closes it.
template <typename Write>
void WritePem(int fd, Write write)
{
    // The PEM text is completed in memory first, so an encoder that fails writes nothing to the
    // descriptor.
    std::unique_ptr<BIO, FreeBio> memory(BIO_new(BIO_s_mem()));
    if (memory && write(memory.get())) {
        char* data = nullptr;
        // data points into the BIO's own buffer and is valid only while memory lives.
        long length = BIO_get_mem_data(memory.get(), &data);
        for (long offset = 0; offset < length;) {
            ssize_t n = ::write(fd, data + offset, length - offset);
            // A write may take only part of the text: the loop goes on from the new offset, tries
            // again after an interrupting signal and stops on other errors.
            if (n <= 0 && errno != EINTR)
                break;
            if (n > 0)
                offset += n;
        }
    }
    ::close(fd);
}

void Report(const std::string& text, const std::string& error)
{
    FrontPrint(text + " " + error + "\n");
}

}  // namespace

// Neither file is opened until the certificate is signed, so a failure in making the serial, key
// or certificate leaves files already on disk as they were.
void gen_cert(const std::string& commonName, const std::string& certFile, const std::string& keyFile)
{
    CertPtr cert(X509_new());
    std::string error;
    if (!cert || !SetRandomSerial(cert.get(), error)) {
        // The error is empty when X509_new itself failed, and the reason is then still in
        // OpenSSL's queue.
        Report("Failed to generate serial number:", error.empty() ? OpenSslError() : error);
        return;
    }
    KeyPtr key(EVP_RSA_gen(kRsaBits));
    if (!key) {
        Report("Failed to generate private key:", OpenSslError());
        return;
    }
    // X509_sign returns the signature's length, so 0 is its failure value.
    if (!FillTemplate(cert.get(), key.get(), commonName) || X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        Report("Failed to create certificate:", OpenSslError());
        return;
    }
    int certFd = ::open(certFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (certFd < 0) {
        Report("Failed to open selfsigned.pem for writing:", "open " + certFile + ": " + std::strerror(errno));
        return;
    }
    WritePem(certFd, [&](BIO* out) { return PEM_write_bio_X509(out, cert.get()) == 1; });

    int keyFd = ::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (keyFd < 0) {
        Report("failed to open server.key for writing:", "open " + keyFile + ": " + std::strerror(errno));
        return;
    }
    // A key file that existed with a wider mode is narrowed: it holds the secret key.
    ::fchmod(keyFd, 0600);
    // Writes the key in its traditional RSA form. The null cipher means no passphrase, so the file
    // mode is what limits who can read it.
    WritePem(keyFd, [&](BIO* out) {
        return PEM_write_bio_PrivateKey_traditional(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
}

bool EnsureCertificate(const std::string& certFile, const std::string& keyFile)
{
    struct stat info{};
    // Only existence is tested, not content or expiry. If one file is missing both are made anew,
    // since a new key would not match the old certificate.
    if (::stat(certFile.c_str(), &info) == 0 && ::stat(keyFile.c_str(), &info) == 0)
        return true;
    std::string error = MakeFolders(DirName(certFile), 0755);
    if (!error.empty()) {
        FrontLog("failed to create certificate directory: " + error);
        return false;
    }
    error = MakeFolders(DirName(keyFile), 0755);
    if (!error.empty()) {
        FrontLog("failed to create key directory: " + error);
        return false;
    }
    gen_cert(kCertCommonName, certFile, keyFile);
    return true;
}
