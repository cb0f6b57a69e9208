/*
 * Sorts the error that ended a connection into expected or worth logging, consulting the peer's
 * close status only when the error is Beast's closed.
 */
#include "web/wshandler/connection_end.h"

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace tervano::wshandler {

bool isExpectedEnd(const boost::system::error_code& ec, std::uint16_t peerCloseCode) {
  namespace websocket = boost::beast::websocket;
  if (!ec || ec == boost::asio::error::operation_aborted) return true;
  // A finished close handshake can still report trouble: 0 or 1002 gives false.
  if (ec == websocket::error::closed)
    return peerCloseCode == websocket::close_code::normal ||
           peerCloseCode == websocket::close_code::going_away;
  return false;
}

}  // namespace tervano::wshandler
