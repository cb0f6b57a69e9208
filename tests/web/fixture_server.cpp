// The web server with the fixture files, as a process: prints "listening localhost:<port>" once it
// serves and runs until killed. "/devices" answers an empty device list; "/ws" has no handler.
//
//   tervano_web_fixture_server [--first-port N] [-v]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "web/files/serve_http.h"
#include "web/server/devices_route.h"
#include "web/server/web_server.h"

int main(int argc, char** argv) {
  tervano::log::init();
  tervano::web::Server srv;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--first-port") == 0 && i + 1 < argc) {
      // A port the kernel handed out may lie above the program's own range.
      srv.FirstPort = std::atoi(argv[++i]);
      srv.LastPort = std::min(srv.FirstPort + 200, 65535);
    } else if (std::strcmp(argv[i], "-v") == 0) {
      tervano::log::setLevel(tervano::log::Level::Debug);
    }
  }
  srv.routes.files = tervano::files::ServeHTTP;
  srv.routes.devices = tervano::web::devicesHandler([] { return std::optional<std::string>("{}"); });
  tervano::Chan<bool> listenResult(0);
  std::thread server([&] { tervano::web::serve(srv, listenResult); });
  const auto ok = listenResult.recv();
  if (!ok || !*ok) {
    server.join();
    std::fprintf(stderr, "no free port\n");
    return 1;
  }
  std::printf("listening %s\n", srv.Addr.c_str());
  std::fflush(stdout);
  server.join();
  return 0;
}
