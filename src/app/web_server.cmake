# The local web server as library tervano_webserver; included from src/app/CMakeLists.txt (and by the
# web tests when built on their own). It does not link a file table: the program links tervano_files,
# a test its own table made by tervano_embed_web, and passes files::ServeHTTP as the files route.
find_package(Boost 1.74 REQUIRED)

add_library(tervano_webserver STATIC
  ${CMAKE_CURRENT_LIST_DIR}/web_router.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_server.cpp)
target_link_libraries(tervano_webserver PUBLIC tervano_base tervano_http Boost::headers Threads::Threads)
tervano_warnings(tervano_webserver)
