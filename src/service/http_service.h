#pragma once

#include <httplib.h>

namespace corvan::service {

class Api;

// Binds the routes to the API and sets what every request goes through: the size and length checks
// before a body is read, the JSON answer of every refusal, and the one log line per request.
void installRoutes(httplib::Server& server, Api& api);

}  // namespace corvan::service
