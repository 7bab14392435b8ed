#include "web_pages.h"

#include "config.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace corvan::service {

namespace {

constexpr std::uintmax_t maxPageBytes = 1024 * 1024;

std::string page(const std::string& title, const std::string& body)
{
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>"
        + title
        + "</title>\n<style>body{font-family:sans-serif;max-width:42rem;margin:3rem auto;padding:0 1rem;"
          "line-height:1.5;color:#1b1f24}</style>\n</head>\n<body>\n<h1>"
        + title + "</h1>\n" + body + "</body>\n</html>\n";
}

const std::string builtInHome = page("Corvan sync service",
    "<p>This server keeps Corvan music libraries in step across the devices of its users. Sign in from the "
    "player's Account &amp; Sync settings.</p>\n"
    "<p><a href=\"consent.html\">Consent to the processing of personal data</a> · "
    "<a href=\"privacy.html\">Personal data processing policy</a></p>\n");

const std::string builtInConsent = page("Consent to the processing of personal data",
    "<p>By requesting a sign-in code you agree that the operator of this server processes the personal data "
    "needed to provide the sync service: your e-mail address, the identifiers of your devices, and the "
    "encrypted library data and audio your devices upload.</p>\n"
    "<p>The data is processed only to sign you in and to keep your libraries in step. You can withdraw this "
    "consent at any time by deleting your server storages and asking the operator to delete your "
    "account.</p>\n"
    "<p>The operator of this server has not published a text of their own; ask them for details.</p>\n");

const std::string builtInPrivacy = page("Personal data processing policy",
    "<p>What is stored: your e-mail address, sign-in tokens, device identifiers, the names of your server "
    "storages, and library changes and audio files sealed on your devices. Track titles, playlist names, "
    "audio and your master password are encrypted on your devices; this server cannot read them.</p>\n"
    "<p>Why: to sign you in, to enforce usage limits, and to deliver your library to your other "
    "devices.</p>\n"
    "<p>How long: until you delete the data or the operator deletes your account. Sign-in codes and "
    "temporary download links expire within minutes.</p>\n"
    "<p>The operator of this server has not published a policy of their own; ask them for details.</p>\n");

std::string readPage(const std::string& option, const std::filesystem::path& file)
{
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error) {
        throw ConfigError("--" + option + ": cannot read " + file.string() + ": " + error.message());
    }
    if (size > maxPageBytes) {
        throw ConfigError("--" + option + ": " + file.string() + " is larger than 1 MiB");
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
        throw ConfigError("--" + option + ": cannot read " + file.string());
    }
    return text.str();
}

std::string pageOrFile(
    const std::string& option, const std::filesystem::path& file, const std::string& builtIn)
{
    return file.empty() ? builtIn : readPage(option, file);
}

}  // namespace

WebPages loadWebPages(const Config& config)
{
    return WebPages {pageOrFile("page-home", config.pageHome, builtInHome),
        pageOrFile("page-consent", config.pageConsent, builtInConsent),
        pageOrFile("page-privacy", config.pagePrivacy, builtInPrivacy)};
}

}  // namespace corvan::service
