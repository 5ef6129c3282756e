#pragma once
// Finds the texts that C++ sources pass as string literals to
// Localization::shared().string(...), or to name.string(...) where the file binds name to the
// service (`const Localization& texts = Localization::shared();`), or to the lookup helpers
// lookedUp(...) and translated(...) (the format's key when values follow), so that a check can tell
// which of them no table holds.
//
// The sources are tokenised: comments are skipped, the call may spread over several lines,
// adjacent literals are joined, and escapes (\n, \", \\, octal, \x, \u) and raw strings are
// decoded to the bytes the program passes. A call whose argument is not made only of literals
// (a variable, a constant, an expression) is not reported.

#include <string>
#include <string_view>
#include <vector>

namespace veltrin::translations {

struct LookupKey {
    std::string key;
    int line = 0;  ///< line where the call starts, from 1
};

std::vector<LookupKey> findLookupKeys(std::string_view source);

}  // namespace veltrin::translations
