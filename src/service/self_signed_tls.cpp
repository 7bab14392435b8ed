/*
 * Makes, stores and reloads the service's own TLS certificate and key, and points the
 * configuration at the two PEM files. wantsSelfSignedTls decides from the configuration alone.
 * prepareSelfSignedTls then either makes the pair, with the names certificateNames collects, or
 * loads the stored pair and checks it; describeSelfSignedTls turns its result into log lines. What
 * lasts between starts is the two files in the data folder. OpenSSL objects are held in Owned
 * pointers, and fail() turns the library's error queue into a TlsSetupError.
 */
#include "self_signed_tls.h"

#include "listen_addresses.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <memory>

namespace corvan::service {

namespace {

// Long enough never to run out under a home server: a player that trusted it pins exactly this
// certificate, so its dates are not what makes it trustworthy.
constexpr long validDays = 20 * 365;

// One overload for each OpenSSL type held here, so Owned<T> picks the matching free function at
// compile time. Owning a further type needs a further overload.
struct Free {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// ERR_get_error takes the oldest queued error as the reason; with an empty queue the message is
// `what` alone. The rest of the queue is cleared so that a later failure does not report a stale
// reason.
[[noreturn]] void fail(const std::string& what)
{
    std::string reason;
    if (const unsigned long code = ERR_get_error(); code != 0) {
        std::array<char, 256> text {};
        ERR_error_string_n(code, text.data(), text.size());
        reason = std::string(": ") + text.data();
    }
    ERR_clear_error();
    throw TlsSetupError(what + reason);
}

bool isIpAddress(const std::string& host)
{
    in_addr v4 {};
    in6_addr v6 {};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// A name a certificate may carry as a DNS name: letters, digits, "-" and "." only.
bool isDnsName(const std::string& name)
{
    // 253 is the longest a DNS name can be in text form. Commas and colons do not pass, so an
    // accepted name cannot start a second entry in the comma-separated list that makeCertificate
    // builds.
    return !name.empty() && name.size() <= 253 && name.front() != '.' && name.front() != '-'
        && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
                   || c == '.';
           });
}

// The host of an http(s) URL ("https://[::1]:8787/x" gives "::1").
std::string hostOfUrl(const std::string& url)
{
    const auto start = url.find("://");
    if (start == std::string::npos) {
        return {};
    }
    std::string rest = url.substr(start + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (!rest.empty() && rest.front() == '[') {
        const auto end = rest.find(']');
        // For "[::1]:8787" the bracket closes at index 4, so three characters from index 1 are
        // kept. An unclosed bracket gives an empty host, which certificateNames drops.
        return end == std::string::npos ? std::string() : rest.substr(1, end - 1);
    }
    return rest.substr(0, rest.find(':'));
}

std::string fingerprintOf(const X509& certificate)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    if (X509_digest(&certificate, EVP_sha256(), digest.data(), &length) != 1) {
        fail("cannot compute the certificate's fingerprint");
    }
    static const char* hex = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) {
            text += ':';
        }
        // High half first: the byte 0xA7 gives "A", then "7". A SHA-256 digest of 32 bytes becomes
        // 95 characters, 64 digits and 31 colons.
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xF];
    }
    return text;
}

Owned<X509> readCertificate(const std::filesystem::path& file)
{
    const Owned<BIO> bio(BIO_new_file(file.c_str(), "r"));
    if (!bio) {
        fail("cannot read " + file.string());
    }
    Owned<X509> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) {
        fail(file.string() + " holds no PEM certificate");
    }
    return certificate;
}

// No passphrase callback is passed, as makeCertificate writes the key unencrypted.
Owned<EVP_PKEY> readKey(const std::filesystem::path& file)
{
    const Owned<BIO> bio(BIO_new_file(file.c_str(), "r"));
    if (!bio) {
        fail("cannot read " + file.string());
    }
    Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        fail(file.string() + " holds no PEM private key");
    }
    return key;
}

// Runs `write` against a memory buffer; it must return 1 on success, as the PEM_write_bio
// functions do. The buffer belongs to the BIO, so the text is copied out before the BIO is freed.
std::string pemOf(const std::function<int(BIO*)>& write)
{
    const Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) {
        fail("cannot encode the certificate");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Written to a temporary file (owner-only, synced), then renamed into place.
void writeOwnerOnly(const std::filesystem::path& file, const std::string& text)
{
    // In the same folder as the target, so the rename stays within one file system and replaces
    // the name in one step.
    const std::filesystem::path temporary = file.string() + ".new";
    // A leftover from an interrupted start would make the O_EXCL open below fail. O_EXCL in turn
    // ensures the file is new, and the mode 0600 only applies to a file that open creates.
    std::filesystem::remove(temporary);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw TlsSetupError("cannot write " + temporary.string());
    }
    // A short write counts as a failure. The sync comes before the rename, so the final name does
    // not point at contents that have yet to reach the disk.
    const bool written
        = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || std::rename(temporary.c_str(), file.c_str()) != 0) {
        std::filesystem::remove(temporary);
        throw TlsSetupError("cannot write " + file.string());
    }
}

// `value` uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. X509_add_ext appends (-1) a copy, so the extension made here is still freed here.
void addExtension(X509& certificate, X509V3_CTX& context, int nid, const std::string& value)
{
    const Owned<X509_EXTENSION> extension(X509V3_EXT_nconf_nid(nullptr, &context, nid, value.c_str()));
    if (!extension || X509_add_ext(&certificate, extension.get(), -1) != 1) {
        fail("cannot add the certificate extension " + value);
    }
}

SelfSignedTls makeCertificate(const std::filesystem::path& certificateFile,
    const std::filesystem::path& keyFile, const std::vector<std::string>& names)
{
    const Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    if (!key) {
        fail("cannot make a key pair");
    }
    const Owned<X509> certificate(X509_new());
    if (!certificate) {
        fail("cannot make a certificate");
    }
    X509_set_version(certificate.get(), X509_VERSION_3);
    // A random positive 127-bit serial number.
    std::array<unsigned char, 16> serial {};
    if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) {
        fail("cannot draw a serial number");
    }
    // Clearing the top bit (0xFF becomes 0x7F) keeps the DER integer within 16 bytes, with no
    // extra leading zero byte.
    serial[0] &= 0x7F;
    const Owned<BIGNUM> number(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
    if (!number || BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get())) == nullptr) {
        fail("cannot set the serial number");
    }
    // Valid from a day ago, so a player whose clock runs a few hours behind does not see a
    // certificate from the future.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -86400);
    X509_time_adj_ex(X509_getm_notAfter(certificate.get()), validDays, 0, nullptr);
    X509_set_pubkey(certificate.get(), key.get());

    const std::string commonName = "Corvan sync service " + (names.empty() ? std::string() : names.front());
    // Points into the certificate, which keeps ownership, so it is not wrapped in Owned.
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
        reinterpret_cast<const unsigned char*>("Corvan sync service (self-signed)"), -1, -1, 0);
    // X.509 limits a common name to 64 characters. The fixed prefix takes 20, which leaves 44 for
    // the first name; the full name still goes into the alternative names.
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
        reinterpret_cast<const unsigned char*>(commonName.substr(0, 64).c_str()), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), subject);

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is both issuer and subject. The "hash" key identifier below is computed from
    // the public key of this subject, so the key must be set before the extensions are added.
    X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    std::string alternativeNames;
    for (const std::string& name : names) {
        if (!alternativeNames.empty()) {
            alternativeNames += ',';
        }
        alternativeNames += (isIpAddress(name) ? "IP:" : "DNS:") + name;
    }
    if (!alternativeNames.empty()) {
        addExtension(*certificate, context, NID_subject_alt_name, alternativeNames);
    }
    addExtension(*certificate, context, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(*certificate, context, NID_key_usage, "critical,digitalSignature");
    addExtension(*certificate, context, NID_ext_key_usage, "serverAuth");
    addExtension(*certificate, context, NID_subject_key_identifier, "hash");
    // The signature covers all the fields and extensions, so signing comes after the last change
    // to them.
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
        fail("cannot sign the certificate");
    }

    // The key goes first: a certificate on disk always has its key beside it.
    writeOwnerOnly(keyFile, pemOf([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    }));
    writeOwnerOnly(
        certificateFile, pemOf([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); }));
    return {certificateFile, keyFile, fingerprintOf(*certificate), names, true};
}

}  // namespace

bool wantsSelfSignedTls(const Config& config)
{
    // A configured certificate wins over tlsMode, even over selfSigned.
    if (config.tlsEnabled()) {
        return false;
    }
    switch (config.tlsMode) {
    case TlsMode::selfSigned:
        return true;
    case TlsMode::off:
        return false;
    case TlsMode::automatic:
        return !isLoopbackHost(config.listenHost);
    }
    return false;
}

// The order matters: makeCertificate puts the first name into the common name, so a usable public
// URL host comes before the listen address and the loopback names.
std::vector<std::string> certificateNames(const Config& config)
{
    std::vector<std::string> names;
    // Silently skips what is neither an address nor a DNS name, such as the empty host of a
    // missing URL, and keeps only the first of equal names.
    const auto add = [&names](const std::string& name) {
        if ((isIpAddress(name) || isDnsName(name))
            && std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
        }
    };
    add(hostOfUrl(config.publicUrl));
    if (isWildcardHost(config.listenHost)) {
        std::array<char, 256> host {};
        // The last byte is held back so that the text stays zero-terminated even if the host name
        // is cut short.
        if (::gethostname(host.data(), host.size() - 1) == 0 && isDnsName(host.data())) {
            const std::string name = host.data();
            add(name);
            // A bare name such as "nas" also gets "nas.local"; one that already has a domain is
            // left as it is.
            if (name.find('.') == std::string::npos) {
                add(name + ".local");
            }
        }
        for (const std::string& address : interfaceAddresses()) {
            add(address);
        }
    } else {
        add(config.listenHost);
    }
    add("localhost");
    add("127.0.0.1");
    add("::1");
    return names;
}

std::string certificateFingerprint(const std::filesystem::path& pemFile)
{
    return fingerprintOf(*readCertificate(pemFile));
}

SelfSignedTls prepareSelfSignedTls(Config& config)
{
    const std::filesystem::path folder = config.dataDir / "tls";
    const std::filesystem::path certificateFile = folder / "certificate.pem";
    const std::filesystem::path keyFile = folder / "key.pem";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw TlsSetupError("cannot create " + folder.string() + ": " + error.message());
    }
    // Repeated at every start, so a folder that already existed is narrowed to its owner too. A
    // failure here does not stop the start.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);

    const bool haveCertificate = std::filesystem::exists(certificateFile);
    const bool haveKey = std::filesystem::exists(keyFile);
    SelfSignedTls tls;
    if (!haveCertificate && !haveKey) {
        tls = makeCertificate(certificateFile, keyFile, certificateNames(config));
    } else if (haveCertificate != haveKey) {
        throw TlsSetupError("only one of " + certificateFile.string() + " and " + keyFile.string()
            + " is there; restore the other, or remove both to make a new certificate (players that "
              "trusted the old one will ask again)");
    } else {
        const Owned<X509> certificate = readCertificate(certificateFile);
        const Owned<EVP_PKEY> key = readKey(keyFile);
        if (X509_check_private_key(certificate.get(), key.get()) != 1) {
            // This path throws without fail(), so it empties the queue itself; otherwise the
            // mismatch could appear as the reason for a later error.
            ERR_clear_error();
            throw TlsSetupError(keyFile.string() + " is not the key of " + certificateFile.string()
                + "; remove both to make a new certificate (players that trusted the old one will ask "
                  "again)");
        }
        struct stat info { };
        // The mask picks the group and other bits: 0640 leaves 040 and is reset to 0600, while
        // 0600 leaves 0 and is not touched.
        if (::stat(keyFile.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
            ::chmod(keyFile.c_str(), 0600);
        }
        // The names stay empty for a loaded certificate; describeSelfSignedTls reads them only
        // when madeNow is set.
        tls = {certificateFile, keyFile, fingerprintOf(*certificate), {}, false};
    }
    // Reached only once the pair has been made or checked, so a throw above leaves both settings
    // as they were.
    config.tlsCert = certificateFile.string();
    config.tlsKey = keyFile.string();
    return tls;
}

std::vector<std::string> describeSelfSignedTls(const SelfSignedTls& tls)
{
    std::vector<std::string> lines {"TLS: self-signed certificate " + tls.certificateFile.string()
        + ", SHA-256 fingerprint " + tls.fingerprint};
    if (tls.madeNow) {
        std::string names;
        for (const std::string& name : tls.names) {
            names += (names.empty() ? "" : ", ") + name;
        }
        lines.push_back("TLS: made a key pair and a self-signed certificate for " + names
            + ". No certificate authority vouches for it: a player connecting for the first time shows its "
              "SHA-256 fingerprint and asks to compare it with this one before trusting it:");
        lines.push_back("TLS:     " + tls.fingerprint);
    }
    return lines;
}

}  // namespace corvan::service
