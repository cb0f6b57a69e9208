// The tray icon of the program, built into the executable: tervano.ico (drawn by make_icon.py), an
// ICO container with one 500 x 399 RGBA PNG image.
#pragma once

#include <cstdint>
#include <span>

namespace tervano::desktop {

// The bytes of the icon file; static storage, any thread.
std::span<const std::uint8_t> trayIconFile();

}  // namespace tervano::desktop
