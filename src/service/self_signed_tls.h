#pragma once

#include "config.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvan::service {

// HTTPS on a home network, where no certificate authority vouches for the machine: the service makes its
// own key pair and a self-signed certificate once, keeps both owner-only in the data folder ("tls/") and
// serves with them from then on. Players show the certificate's SHA-256 fingerprint and ask their user
// to compare it with the one this service prints; once trusted, a player accepts only that certificate
// at that address, so the certificate is never replaced by the service itself.
struct SelfSignedTls {
    std::filesystem::path certificateFile;
    std::filesystem::path keyFile;
    // SHA-256 of the certificate's DER form: 32 bytes as upper-case hex pairs joined by ":".
    std::string fingerprint;
    // The host names and addresses the certificate names (when it was made).
    std::vector<std::string> names;
    bool madeNow = false;
};

class TlsSetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether the service serves with a certificate of its own: no certificate is configured and either
// `tls = self-signed`, or `tls = auto` (the default) while the listen address is not a loopback address.
bool wantsSelfSignedTls(const Config& config);

// Makes the key pair and certificate at the first start (files written owner-only, atomically) or loads
// them at every later start (checking that the key belongs to the certificate), and points
// `config.tlsCert` and `config.tlsKey` at them. Throws TlsSetupError with a message for the operator,
// also when only one of the two files is there or they do not belong together (nothing is replaced:
// players that trusted the certificate would refuse a new one).
SelfSignedTls prepareSelfSignedTls(Config& config);

// What a new certificate names: the listen address (every interface address when it is a wildcard, with
// this machine's host name and its ".local" name), the public URL's host, and the loopback names.
std::vector<std::string> certificateNames(const Config& config);

// The SHA-256 fingerprint of the first certificate in a PEM file, as above. Throws TlsSetupError.
std::string certificateFingerprint(const std::filesystem::path& pemFile);

// The lines that say which certificate is in use: every start logs the first; the first start, which
// made it, adds how players will ask about it.
std::vector<std::string> describeSelfSignedTls(const SelfSignedTls& tls);

}  // namespace corvan::service
