#include "trelbus/definitions.h"

#include <array>

namespace tervano::trelbus {
namespace {

constexpr std::array<std::string_view, 18> kCommandNames = [] {
  std::array<std::string_view, 18> t{};
  t[cmd::Discover] = "Discover";
  t[cmd::AssignAddress] = "Assign Address";
  t[cmd::Status] = "Status";
  t[cmd::Description] = "Description";
  t[cmd::Capabilities] = "Capabilities";
  t[cmd::Version] = "Version";
  t[cmd::Reset] = "Reset";
  t[cmd::Settings] = "Settings";
  t[cmd::ReadCurrentData] = "ReadCurrentData";
  t[cmd::ReadNewData] = "ReadNewData";
  t[cmd::ReadLastData] = "ReadLastData";
  t[cmd::Trigger] = "Trigger";
  t[cmd::Bootloader] = "Bootloader";
  t[cmd::UserConfig] = "UserConfig";
  return t;
}();

constexpr std::array<std::string_view, 16> kStatusNames = [] {
  std::array<std::string_view, 16> t{};
  t[status::Ok] = "Ok";
  t[status::OkPor] = "Ok (Por)";
  t[status::OkWe] = "Ok (We)";
  t[status::NotReady] = "Not ready";
  t[status::CmdError] = "Cmd error";
  t[status::PkgError] = "Pkg error";
  t[status::CrcError] = "Crc error";
  return t;
}();

}  // namespace

std::string_view CommandName(uint8_t code) {
  return code < kCommandNames.size() ? kCommandNames[code] : std::string_view{};
}

std::string_view StatusCodeName(uint8_t code) {
  return code < kStatusNames.size() ? kStatusNames[code] : std::string_view{};
}

std::string StatusName(uint8_t status) {
  std::string name(StatusCodeName(status & kStatusCodeMask));
  if (status & kStatusMoreData) name += " More data";
  return name;
}

}  // namespace tervano::trelbus
