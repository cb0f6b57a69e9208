# Fan-out of one publisher to many websocket browsers on loopback (latency, losses, CPU per delivery).
# Included from bench/CMakeLists.txt.
if(TARGET tervano_wshandler)
  add_executable(bench_fanout ${CMAKE_CURRENT_LIST_DIR}/bench_fanout.cpp)
  target_link_libraries(bench_fanout PRIVATE tervano_wshandler)
  tervano_warnings(bench_fanout)
endif()
