// The console's configuration file "depotline.conf": the record it fills,
// the INI-style reader and the rewriting of one key.
#pragma once

#include "common/console_files.h"

#include <cstdint>
#include <string>

// Port without TLS when the file sets 0, and the port of TLS (and of a
// console whose file cannot be read).
constexpr int64_t default_port = 80;
constexpr int64_t default_ports = 3262;

// The section [Config] of the file.
struct ConfigSection {
    bool Https = false;
    int64_t Port = 0;
    std::string BindAddr;
    std::string Home;
    std::string Token;  // read for compatibility only; the live token is the login's
    std::string ServerKeyFile;
    std::string ServerCertFile;
};

struct Configure {
    ConfigSection Config;
};

// Reads the file into config. False, with the reason in error, for a file
// that cannot be read, a syntax error (reading stops there) or a section or
// key the record does not have (reading goes on, so later keys still apply).
bool ReadConfigFile(const std::string& path, Configure& config, std::string& error);

// The same over text already read; name is used in error texts.
bool ParseConfigText(const std::string& text, const std::string& name, Configure& config,
                     std::string& error);

// The content with key set to value in section: the first line of the key in
// the first matching section is replaced, a missing key goes to the end of
// its section, a missing section is added at the end. Every other line stays.
std::string updateConfField(const std::string& content, const std::string& section,
                            const std::string& key, const std::string& value);
