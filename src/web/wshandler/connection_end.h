// The one filter every end of a browser connection passes through before it may reach the log: only
// real faults are logged, never the ends that happen every time a page goes away.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>

namespace tervano::wshandler {

// True for the ends that are not worth a log line: success, a cancellation (the close-on-read reader
// ended the loop, or we closed the connection ourselves), and a connection the browser closed with
// status 1000 (normal closure) or 1001 (going away). peerCloseCode is the status of the browser's
// close frame, 0 when none arrived.
bool isExpectedEnd(const boost::system::error_code& ec, std::uint16_t peerCloseCode);

}  // namespace tervano::wshandler
