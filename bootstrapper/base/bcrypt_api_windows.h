#pragma once
// The BCrypt functions, bound by name to bcrypt.dll in the system folder (see LazyProc).
// bcrypt.dll is not a KnownDLL: imported, it would be looked for beside the exe first. A
// function that cannot be found returns STATUS_PROCEDURE_NOT_FOUND, never the zero that would
// read as STATUS_SUCCESS.
#include <windows.h>
#include <bcrypt.h>

#include "base/system_library_windows.h"

namespace kestrova {

inline constexpr long kStatusProcedureNotFound = static_cast<long>(0xC000007A);

#define KESTROVA_BCRYPT_PROC(fn)                             \
    LazyProc<decltype(&::fn), kStatusProcedureNotFound> fn { \
        L"bcrypt.dll", #fn                                   \
    }

struct BcryptApi {
    KESTROVA_BCRYPT_PROC(BCryptOpenAlgorithmProvider);
    KESTROVA_BCRYPT_PROC(BCryptCloseAlgorithmProvider);
    KESTROVA_BCRYPT_PROC(BCryptGetProperty);
    KESTROVA_BCRYPT_PROC(BCryptCreateHash);
    KESTROVA_BCRYPT_PROC(BCryptHashData);
    KESTROVA_BCRYPT_PROC(BCryptFinishHash);
    KESTROVA_BCRYPT_PROC(BCryptDestroyHash);
    KESTROVA_BCRYPT_PROC(BCryptImportKeyPair);
    KESTROVA_BCRYPT_PROC(BCryptDestroyKey);
    KESTROVA_BCRYPT_PROC(BCryptVerifySignature);
};

#undef KESTROVA_BCRYPT_PROC

// Bound when the program starts (constant initialisation: no code runs before main).
inline constinit const BcryptApi bcryptApi{};

}  // namespace kestrova
