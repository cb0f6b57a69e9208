# Turns the icon file into a C++ source that defines tervano::desktop::trayIconFile().
# cmake -DINPUT=<icon file> -DOUTPUT=<source> -P embed_icon.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# 16 bytes to a line keeps the generated file readable in a diff or a debugger.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n  " bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from ${INPUT} by embed_icon.cmake; do not edit.
#include \"desktop/tray_icon/tray_icon.h\"

namespace tervano::desktop {
namespace {
constexpr std::uint8_t kIcon[${size}] = {
  ${bytes}
};
}  // namespace

std::span<const std::uint8_t> trayIconFile() { return kIcon; }

}  // namespace tervano::desktop
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
