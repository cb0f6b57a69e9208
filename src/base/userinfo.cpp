#include "base/userinfo.h"

#include "base/ascii.h"

namespace tervano {

bool IsSchemeChar(char c, bool first) {
  return ascii::isAlpha(c) || (!first && (ascii::isDigit(c) || c == '+' || c == '-' || c == '.'));
}

namespace {

// The length of "scheme://" at the start of `text`, or 0.
size_t headLength(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return 0;
  for (size_t i = 0; i < sep; ++i) {
    if (!IsSchemeChar(text[i], i == 0)) return 0;
  }
  return sep + 3;
}

}  // namespace

UserInfoParts SplitUserInfo(std::string_view text) {
  UserInfoParts parts;
  const size_t head = headLength(text);
  parts.head = text.substr(0, head);
  const std::string_view body = text.substr(head);
  const auto at = body.rfind('@');
  if (at == std::string_view::npos) {
    parts.rest = body;
    return parts;
  }
  parts.userInfo = body.substr(0, at);
  parts.rest = body.substr(at + 1);
  return parts;
}

std::string MaskPassword(std::string_view text) {
  const UserInfoParts parts = SplitUserInfo(text);
  if (!parts.userInfo) return std::string(text);
  const auto colon = parts.userInfo->find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(parts.head);
  out += parts.userInfo->substr(0, colon);
  out += ":***@";
  out += parts.rest;
  return out;
}

}  // namespace tervano
