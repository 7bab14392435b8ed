#pragma once

#include "config.h"

#include <string>

namespace corvan::service {

// Hands a one-time code to its user. "log" writes it to this service's log (for a service used on one's
// own machine); "command" runs the configured program with the e-mail as its only argument and the code
// on standard input: no shell is involved, so neither text can change what runs.
class OtpSender {
public:
    explicit OtpSender(const Config& config)
        : m_delivery(config.otpDelivery),
          m_command(config.otpCommand) { }

    // False when the code could not be delivered (the program failed, timed out or could not start).
    bool deliver(const std::string& email, const std::string& code) const;

private:
    bool runCommand(const std::string& email, const std::string& code) const;

    OtpDelivery m_delivery;
    std::string m_command;
};

}  // namespace corvan::service
