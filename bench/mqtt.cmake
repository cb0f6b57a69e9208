# Publish latency of the MQTT client against a local mosquitto started by the benchmark:
# 10 devices x 4 channels at one reading per second, then unpaced. Included from bench/CMakeLists.txt.
if(NOT TARGET tervano_mqtt)
  include(${PROJECT_SOURCE_DIR}/src/app/mqtt.cmake)
endif()
add_executable(bench_mqtt bench_mqtt.cpp
  ${PROJECT_SOURCE_DIR}/tests/mqtt/mosquitto_broker.cpp
  ${PROJECT_SOURCE_DIR}/tests/mqtt/mqtt_wire.cpp)
target_include_directories(bench_mqtt PRIVATE ${PROJECT_SOURCE_DIR}/tests/mqtt)
target_link_libraries(bench_mqtt PRIVATE tervano_mqtt Threads::Threads)
tervano_warnings(bench_mqtt)
