#pragma once

#include <cstdio>
#include <cstdlib>

namespace corvan::fuzz {

// A broken property is a finding: stop so libFuzzer keeps the input.
inline void require(bool condition, const char* property)
{
    if (!condition) {
        std::fprintf(stderr, "property broken: %s\n", property);
        std::abort();
    }
}

}  // namespace corvan::fuzz
