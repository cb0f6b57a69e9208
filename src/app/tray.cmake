# The tray icon and the browser launch as library tervano_tray; included from src/app/CMakeLists.txt
# (and by the tray tests when built on their own). The icon file is compiled into the library.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0)
pkg_check_modules(AYATANA_APPINDICATOR REQUIRED IMPORTED_TARGET GLOBAL ayatana-appindicator3-0.1)

set(tray_icon_file ${CMAKE_CURRENT_LIST_DIR}/tray_icon/tervano.ico)
set(tray_icon_source ${CMAKE_CURRENT_BINARY_DIR}/generated/app/tray_icon_data.cpp)
add_custom_command(
  OUTPUT ${tray_icon_source}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${tray_icon_file} -DOUTPUT=${tray_icon_source}
          -P ${CMAKE_CURRENT_LIST_DIR}/tray_icon/embed_icon.cmake
  DEPENDS ${tray_icon_file} ${CMAKE_CURRENT_LIST_DIR}/tray_icon/embed_icon.cmake
  COMMENT "Embedding the tray icon")

add_library(tervano_tray STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tray.cpp
  ${CMAKE_CURRENT_LIST_DIR}/systray.cpp
  ${CMAKE_CURRENT_LIST_DIR}/browser.cpp
  ${tray_icon_source})
target_link_libraries(tervano_tray
  PUBLIC tervano_base Threads::Threads
  PRIVATE PkgConfig::GTK3 PkgConfig::AYATANA_APPINDICATOR)
tervano_warnings(tervano_tray)
