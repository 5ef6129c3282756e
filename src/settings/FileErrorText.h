#pragma once
// A failed file operation as the user reads it: the system's code worded in the interface
// language, never a path or a temporary file's name (those go to the logs).

#include <string>

namespace veltrin {

/// "ổ đĩa đã hết chỗ trống" for ENOSPC, and so on; an unusual code is named by its number.
std::string describeFileError(int code);

}  // namespace veltrin
