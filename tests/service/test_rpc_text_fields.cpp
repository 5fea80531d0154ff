// Name and secret fields of management requests with a zero byte inside
// their text, or more text than the server reads: refused in words with
// nothing stored, while a field padded with zeros after its text (what real
// clients send) is taken as its text.
#include "rpc_test_server.h"

#include "common/result_codes.h"
#include "configdb/access.h"
#include "configdb/users.h"

#include <fstream>

namespace {

using rpc_test::PrivateStore;
using rpc_test::RawConnection;
using rpc_test::TestServer;

// A u16-prefixed field of exactly these bytes.
void Field(RpcWriter& params, const std::string& bytes)
{
    params.U16(static_cast<uint16_t>(bytes.size()));
    params.Raw(bytes.data(), bytes.size());
}

struct TextCase {
    const char* what;
    std::string user;    // bytes of the user name field
    std::string secret;  // bytes of the CHAP secret field
    int result;          // of the add
    const char* stored;  // the secret the store then holds for "bob", null: no user
};

void PrintTo(const TextCase& c, std::ostream* out) { *out << c.what; }

class AddUserFields : public testing::TestWithParam<TextCase> {};

TEST_P(AddUserFields, AreStoredWholeOrRefusedWithNothingStored)
{
    const TextCase& c = GetParam();
    PrivateStore store;
    TestServer server;
    ASSERT_TRUE(server.Start());
    RawConnection client(server.port);
    ASSERT_TRUE(client.Login(server.User(), server.Password()));

    RpcWriter params;
    params.U32(kRpcNoId);
    Field(params, c.user);
    Field(params, c.secret);
    params.I32(0);
    params.String("");
    params.U32(0);
    ASSERT_TRUE(client.Send(RPC_ADD_EDIT_USER, params));
    const int result = client.ReadResult();
    EXPECT_EQ(result, c.result) << ResultWords(result, ResultContext::Management);
    const uint32_t id = client.ReadU32();

    DWORD stored = 0;
    char secret[256] = {};
    if (c.stored == nullptr) {
        EXPECT_EQ(id, kRpcNoId);
        EXPECT_NE(getuserid("bob", &stored), 0) << "a user was stored";
        EXPECT_NE(getuserid("b", &stored), 0) << "a user was stored under the name cut at the zero";
        EXPECT_NE(getuserid(std::string(kRpcNameCap, 'b').c_str(), &stored), 0) << "a user was stored under a cut name";
    } else {
        ASSERT_EQ(getuserid("bob", &stored), 0);
        EXPECT_EQ(id, stored);
        EXPECT_GE(checkuseraccess("bob", secret), 0);
        EXPECT_STREQ(secret, c.stored);
    }
    server.Stop();
    if (c.result == RC_TEXT_HOLDS_ZERO_BYTE || c.result == RC_TEXT_TOO_LONG) {
        std::ifstream log(store.dir.path() + "/Quarvell.log");
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        const char* why = c.result == RC_TEXT_TOO_LONG ? "longer than the server takes" : "with a zero byte inside its text";
        EXPECT_NE(text.find(why), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Fields, AddUserFields,
    testing::Values(TextCase{"SecretWithTextAfterAZero", std::string("bob\0", 4),
                        std::string("a\0bcdefghijkl\0", 15), RC_TEXT_HOLDS_ZERO_BYTE, nullptr},
        TextCase{"UserNameWithTextAfterAZero", std::string("b\0ob\0", 5), std::string("abcdefghijkl\0", 13),
            RC_TEXT_HOLDS_ZERO_BYTE, nullptr},
        TextCase{"SecretPaddedWithZeros", std::string("bob\0", 4), std::string("abcdefghijkl\0\0\0\0\0", 17), 0,
            "abcdefghijkl"},
        TextCase{"SecretLongerThanTheFieldTakes", std::string("bob\0", 4), std::string(300, 's') + '\0',
            RC_TEXT_TOO_LONG, nullptr},
        TextCase{"UserNameLongerThanTheFieldTakes", std::string(300, 'b') + '\0', std::string("abcdefghijkl\0", 13),
            RC_TEXT_TOO_LONG, nullptr}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.what); });

// A login whose password holds more text after a zero is not the stored
// password, even when its part before the zero is.
TEST(RpcTextFields, ALoginPasswordWithTextAfterAZeroIsRefused)
{
    PrivateStore store;
    TestServer server;
    ASSERT_TRUE(server.Start());
    RawConnection client(server.port);
    RpcWriter params;
    params.String(server.User().c_str());
    Field(params, server.Password() + std::string("\0x", 2) + std::string(1, '\0'));
    ASSERT_TRUE(client.Send(RPC_CHECK_PASSWORD, params));
    EXPECT_EQ(client.ReadResult(), 0);
    EXPECT_EQ(client.ReadU32(), 0u);
}

}  // namespace
