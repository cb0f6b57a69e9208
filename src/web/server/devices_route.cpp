#include "web/server/devices_route.h"

#include <utility>

#include "web/server/loopback.h"

namespace tervano::web {

namespace http = boost::beast::http;

files::Handler devicesHandler(DeviceListJSON list) {
  return [list = std::move(list)](files::Response& w, const files::Request& r) {
    w.set(http::field::content_type, "application/json");
    // A request naming two origins is from no page a browser made; it is not shared with either.
    if (const auto origin = r.msg.find(http::field::origin);
        r.msg.count(http::field::origin) == 1 &&
        isLoopbackOrigin({origin->value().data(), origin->value().size()}))
      w.set(http::field::access_control_allow_origin, origin->value());
    // The headers depend on the Origin: a cache must not hand one page's answer to another.
    w.set(http::field::vary, "Origin");
    if (auto body = list()) w.body().assign(std::move(*body));
  };
}

}  // namespace tervano::web
