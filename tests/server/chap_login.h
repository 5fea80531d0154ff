// A CHAP login over a raw initiator, with the target's name and the user
// the case gives: the server tests' one client of the CHAP exchange.
#pragma once

#include "server_fixture.h"

#include "iscsi/chap.h"
#include "iscsi/chap_codec.h"

#include <sstream>
#include <string>

namespace server_test {

constexpr int kNoAnswer = -1;

// The value of a key in a login answer's text, "" when absent.
inline std::string KeyValue(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    for (std::string pair; std::getline(in, pair, '\0');)
        if (pair.compare(0, key.size() + 1, key + "=") == 0) return pair.substr(key.size() + 1);
    return "";
}

// A CHAP login through the security stage and, when it passes and `full`,
// the operational stage: the status of the last answer, or kNoAnswer.
inline int ChapLogin(RawInitiator& ini, const std::string& initiator, const std::string& secret, bool full,
                     const std::string& target = kTargetName, const std::string& user = "alice") {
    uint8_t bhs[RawInitiator::kBhsBytes] = {};
    bhs[0] = 0x43;
    bhs[8] = 0x40;
    bhs[13] = 0x01;
    RawInitiator::SetBe32(bhs + 16, ini.NextItt());
    uint8_t rsp[RawInitiator::kBhsBytes];
    std::string data;
    auto status = [&] { return (rsp[36] << 8) | rsp[37]; };
    // Security stage, staying in it while CHAP runs.
    if (!ini.Send(bhs, RawInitiator::Keys({"InitiatorName=" + initiator, "SessionType=Normal",
                                           "TargetName=" + target, "AuthMethod=CHAP"})) ||
        !ini.Receive(rsp, &data))
        return kNoAnswer;
    if (status() != 0) return status();
    RawInitiator::SetBe32(bhs + 16, ini.NextItt());
    if (!ini.Send(bhs, RawInitiator::Keys({"CHAP_A=5"})) || !ini.Receive(rsp, &data)) return kNoAnswer;
    if (status() != 0) return status();
    const std::string challengeText = KeyValue(data, "CHAP_C");
    uint8_t challenge[1024];
    const int length = chap_decoded_length(challengeText.c_str(), CHAP_ENCODING_HEX);
    if (length < 1 || length > static_cast<int>(sizeof challenge) ||
        chap_decode_string(challengeText.c_str(), challenge, static_cast<size_t>(length), CHAP_ENCODING_HEX) != 0)
        return kNoAnswer;
    uint8_t digest[CHAP_MD5_LENGTH];
    chap_calc_digest_md5(static_cast<uint32_t>(std::stoul(KeyValue(data, "CHAP_I"))), secret.c_str(), secret.size(),
                         challenge, static_cast<size_t>(length), digest);
    char response[2 + 2 * CHAP_MD5_LENGTH + 1];
    chap_encode_string(digest, sizeof digest, response, CHAP_ENCODING_HEX);
    bhs[1] = 0x81;  // to the operational stage
    RawInitiator::SetBe32(bhs + 16, ini.NextItt());
    if (!ini.Send(bhs, RawInitiator::Keys({"CHAP_N=" + user, std::string("CHAP_R=") + response})) ||
        !ini.Receive(rsp, &data))
        return kNoAnswer;
    if (status() != 0 || !full) return status();
    bhs[1] = 0x87;
    RawInitiator::SetBe32(bhs + 16, ini.NextItt());
    if (!ini.Send(bhs, RawInitiator::Keys({"HeaderDigest=None", "DataDigest=None"})) || !ini.Receive(rsp, &data))
        return kNoAnswer;
    return status();
}

}  // namespace server_test
