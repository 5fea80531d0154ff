// The self-signed certificate and RSA key of the console's HTTPS listeners.
#pragma once

#include <string>

// Common name of the certificate made at start-up.
constexpr const char* kCertCommonName = "morvanto";

// Makes a new 2048-bit RSA key and a self-signed CA certificate for
// "localhost", the common name, the loopback addresses and the host's
// interface addresses, and writes them as PEM (the key with mode 0600).
// Failures are printed and end the step; the caller goes on either way.
void gen_cert(const std::string& commonName, const std::string& certFile, const std::string& keyFile);

// When either file is missing: makes their folders and calls gen_cert.
// False, with the log line written, when a folder cannot be made.
bool EnsureCertificate(const std::string& certFile, const std::string& keyFile);
