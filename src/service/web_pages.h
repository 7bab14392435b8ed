#pragma once

#include <filesystem>
#include <string>

namespace corvan::service {

struct Config;

// The three pages players open in the browser: the home page ("/"), the consent to the processing of
// personal data ("/consent.html") and the personal data processing policy ("/privacy.html"). Each is a
// built-in neutral page unless the operator gives a file of their own.
struct WebPages {
    std::string home;
    std::string consent;
    std::string privacy;
};

// The pages for this configuration. Throws ConfigError when a page file cannot be read (or is larger than
// 1 MiB).
WebPages loadWebPages(const Config& config);

}  // namespace corvan::service
