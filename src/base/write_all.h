// Writing a whole buffer to a descriptor: a pipe or a terminal may take less than asked, a signal
// may interrupt the call, and a parent may have left the descriptor non-blocking, so one write(2)
// is not enough.
#pragma once

#include <string_view>

#include "base/result.h"

namespace tervano {

// Writes every byte of `bytes` to fd: again after a short write or an interrupt, and after waiting
// for room when a non-blocking descriptor has none (it waits as long as the reader takes). On
// failure the error names the system's reason ("No space left on device"; "Input/output error"
// when a write took nothing); what was written before stays written.
Error writeAll(int fd, std::string_view bytes);

// The same, for a caller that acts on the reason (a reader that has gone: EPIPE): 0 once every
// byte is written, otherwise the errno of the write that failed (EIO when a write took nothing).
int writeAllErrno(int fd, std::string_view bytes);

}  // namespace tervano
