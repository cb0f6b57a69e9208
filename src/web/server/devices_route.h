// The handler of "/devices": the device list as JSON (the router lets GET and HEAD through only). The list
// names the modules, their serial numbers and their USB paths, so only pages from this computer (the page
// itself, a development server) may read it from their scripts; other web sites may not.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "web/http/handler.h"

namespace tervano::web {

// The device list's JSON text; nullopt when it could not be encoded. Called once per request, from
// any serving thread; it does its own locking.
using DeviceListJSON = std::function<std::optional<std::string>()>;

// Replies with Content-Type "application/json", Vary "Origin", and the list as the body (no body when
// it could not be encoded). When the request has one Origin header and it passes isLoopbackOrigin,
// the reply shares itself with that origin (Access-Control-Allow-Origin: the origin, as sent);
// otherwise it carries no sharing header, and a browser keeps the answer from the asking page.
files::Handler devicesHandler(DeviceListJSON list);

}  // namespace tervano::web
