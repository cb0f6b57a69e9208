// Writing a whole buffer to a descriptor: a pipe or a terminal may take less than asked, and a
// signal may interrupt the call, so one write(2) is not enough.
#pragma once

#include <string_view>

#include "base/result.h"

namespace tervano {

// Writes every byte of `bytes` to fd, again after a short write or an interrupt. On failure the
// error names the system's reason ("No space left on device"; "Input/output error" when a write
// took nothing); what was written before stays written.
Error writeAll(int fd, std::string_view bytes);

}  // namespace tervano
