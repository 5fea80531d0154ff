// The self-signed certificate and key: their fields, that they belong
// together, the key's mode, and when they are made.
#include "console/web/self_signed_cert.h"
#include "support/temp_dir.h"
#include "web_test_support.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <sys/stat.h>

using web_test::ReadFile;
using web_test::WriteFile;

namespace {

struct Loaded {
    std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
};

Loaded Load(const std::string& certFile, const std::string& keyFile)
{
    Loaded loaded;
    if (FILE* f = fopen(certFile.c_str(), "r")) {
        loaded.cert.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
        fclose(f);
    }
    if (FILE* f = fopen(keyFile.c_str(), "r")) {
        loaded.key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
        fclose(f);
    }
    return loaded;
}

std::string NameEntry(X509_NAME* name, int nid)
{
    char text[256] = {0};
    X509_NAME_get_text_by_NID(name, nid, text, sizeof text);
    return text;
}

std::vector<std::string> AltNames(X509* cert, int type)
{
    std::vector<std::string> names;
    auto* list = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; list && i < sk_GENERAL_NAME_num(list); ++i) {
        GENERAL_NAME* name = sk_GENERAL_NAME_value(list, i);
        if (name->type != type)
            continue;
        if (type == GEN_DNS) {
            names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)));
        } else {
            ASN1_OCTET_STRING* ip = name->d.iPAddress;
            names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ip)), ASN1_STRING_length(ip));
        }
    }
    GENERAL_NAMES_free(list);
    return names;
}

}  // namespace

class CertTest : public testing::Test {
protected:
    std::string Cert() const { return dir_.file("state/certchain.pem"); }
    std::string Key() const { return dir_.file("keys/server.key"); }
    test_support::TempDir dir_{"web"};
};

TEST_F(CertTest, MadeWhenMissingWithTheExpectedFields)
{
    ASSERT_TRUE(EnsureCertificate(Cert(), Key()));
    Loaded loaded = Load(Cert(), Key());
    ASSERT_TRUE(loaded.cert && loaded.key);
    X509* cert = loaded.cert.get();
    EXPECT_EQ(X509_check_private_key(cert, loaded.key.get()), 1);
    EXPECT_EQ(X509_verify(cert, loaded.key.get()), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(loaded.key.get()), 2048);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(NameEntry(X509_get_subject_name(cert), NID_commonName), "morvanto");
    EXPECT_EQ(NameEntry(X509_get_subject_name(cert), NID_organizationName).size(), 11u);
    EXPECT_EQ(X509_check_ca(cert), 1);
    EXPECT_TRUE(X509_get_extended_key_usage(cert) & XKU_SSL_SERVER);
    EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_CERT_SIGN));
    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
    EXPECT_EQ(days, 36500);
    EXPECT_EQ(AltNames(cert, GEN_DNS), (std::vector<std::string>{"localhost", "morvanto"}));
    std::vector<std::string> ips = AltNames(cert, GEN_IPADD);
    ASSERT_GE(ips.size(), 2u);
    EXPECT_EQ(ips[0], std::string("\x7f\0\0\x01", 4));
    EXPECT_EQ(ips[1], std::string(15, '\0') + "\x01");
    for (size_t i = 2; i < ips.size(); ++i)
        EXPECT_NE(ips[i], ips[0]);  // loopback addresses are not repeated

    struct stat info{};
    ASSERT_EQ(::stat(Key().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile(Key()).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
}

TEST_F(CertTest, RemadeOnlyWhenAFileIsMissing)
{
    ASSERT_TRUE(EnsureCertificate(Cert(), Key()));
    std::string first = ReadFile(Cert());
    ASSERT_TRUE(EnsureCertificate(Cert(), Key()));
    EXPECT_EQ(ReadFile(Cert()), first);  // both present: kept, even unchecked

    ASSERT_EQ(::chmod(Cert().c_str(), 0640), 0);
    ASSERT_EQ(::unlink(Key().c_str()), 0);
    ASSERT_TRUE(EnsureCertificate(Cert(), Key()));
    EXPECT_NE(ReadFile(Cert()), first);
    struct stat info{};
    ASSERT_EQ(::stat(Cert().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);  // a truncated file keeps its mode
    Loaded loaded = Load(Cert(), Key());
    EXPECT_EQ(X509_check_private_key(loaded.cert.get(), loaded.key.get()), 1);

    // A key file that was readable by others is narrowed when rewritten.
    ASSERT_EQ(::chmod(Key().c_str(), 0644), 0);
    ASSERT_EQ(::unlink(Cert().c_str()), 0);
    ASSERT_TRUE(EnsureCertificate(Cert(), Key()));
    ASSERT_EQ(::stat(Key().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(CertTest, FolderThatCannotBeMadeEndsStartUp)
{
    WriteFile(dir_.file("plain"), "x");
    EXPECT_FALSE(EnsureCertificate(dir_.file("plain/sub/certchain.pem"), Key()));
    EXPECT_FALSE(EnsureCertificate(Cert(), dir_.file("plain/sub/server.key")));

    // A certificate path that cannot be opened: nothing is written, start-up goes on.
    ASSERT_EQ(::mkdir(dir_.file("dir.pem").c_str(), 0755), 0);
    EXPECT_TRUE(EnsureCertificate(dir_.file("dir.pem"), Key()));
    struct stat info{};
    EXPECT_NE(::stat(Key().c_str(), &info), 0);
}
