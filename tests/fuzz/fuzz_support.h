#pragma once

#include "core/secret_bytes.h"
#include "fuzz_require.h"

#include <QByteArray>

namespace corvan::fuzz {

// The keys every target seals and opens with, so the seed corpora can hold values that open.
inline SecretBytes metaKey()
{
    return SecretBytes(QByteArray(32, '\x4d'));
}

inline SecretBytes blobKey()
{
    return SecretBytes(QByteArray(32, '\x46'));
}

}  // namespace corvan::fuzz
