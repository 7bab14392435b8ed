#pragma once

// Compiled only into test builds (CMake option CORVAN_E2E_HOOKS): the two-device tests start the real
// executable against a sync service on a loopback port chosen at run time.

#include "composition_root.h"

#include <optional>

namespace corvan {

// The service URLs of a test run, from CORVAN_TEST_API_BASE_URL and CORVAN_TEST_WEB_BASE_URL. Only
// http(s) URLs on a loopback host are taken; anything else is refused with a line on standard error and
// the build's own setting stays. Each URL taken is named on standard error, so a run shows where it goes.
CompositionOverrides e2eOverridesFromEnvironment();

}  // namespace corvan
