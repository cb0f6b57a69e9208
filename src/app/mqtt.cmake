# The MQTT publisher as library tervano_mqtt; included from src/app/CMakeLists.txt (and by the MQTT
# tests and benchmark when built on their own). The C++ client brings the TLS-enabled asynchronous
# C library (paho-mqtt3as) with it.
if(NOT TARGET PahoMqttCpp::paho-mqttpp3)
  # GLOBAL: the library is linked from other directories (the program, tests/mqtt, bench).
  find_package(PahoMqttCpp REQUIRED GLOBAL)
endif()

add_library(tervano_mqtt STATIC ${CMAKE_CURRENT_LIST_DIR}/mqtt_client.cpp)
target_link_libraries(tervano_mqtt PUBLIC tervano_base PRIVATE PahoMqttCpp::paho-mqttpp3)
tervano_warnings(tervano_mqtt)
