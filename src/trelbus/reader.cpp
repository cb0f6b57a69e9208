#include "trelbus/reader.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tervano::trelbus {
namespace {

constexpr const char* kEofText = "EOF";

// Entry layout of the compact dictionary: tag = key << 3 | size class.
constexpr uint8_t kKeyShift = 3;
constexpr uint8_t kSizeClassMask = 0x07;
constexpr uint8_t kSizeClassExtended = 7;  // an extended length byte N follows the tag
// The entry length (tag, N and value: N + 2) is held in one byte, so N stops at 253. Devices keep
// to that; a larger N would wrap the entry length and walk back into the same entry.
constexpr unsigned kMaxExtendedLen = 253;

}  // namespace

Failure eofError() { return Failure{kEofText}; }
bool isEof(const Failure& f) { return f.msg == kEofText; }

Result<uint8_t> Reader::ReadByte() {
  if (pos_ >= data_.size()) return eofError();
  return data_[pos_++];
}

Result<uint32_t> Reader::readLittleEndian(size_t width) {
  if (pos_ >= data_.size()) return eofError();
  const size_t n = std::min(width, data_.size() - pos_);
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(data_[pos_ + i]) << (8 * i);
  pos_ += n;
  return v;
}

Result<uint16_t> Reader::ReadUint16() {
  auto v = readLittleEndian(2);
  if (!v) return v.error();
  return static_cast<uint16_t>(*v);
}

Result<uint32_t> Reader::ReadUint32() { return readLittleEndian(4); }

Result<float> Reader::ReadFloat32() {
  auto v = readLittleEndian(4);
  if (!v) return v.error();
  return std::bit_cast<float>(*v);
}

Result<std::string> Reader::ReadPString() {
  auto len = ReadByte();
  if (!len) return len.error();
  if (pos_ >= data_.size()) return eofError();
  const size_t n = std::min<size_t>(*len, data_.size() - pos_);
  std::string s(*len, '\0');
  std::memcpy(s.data(), data_.data() + pos_, n);
  pos_ += n;
  return s;
}

void Reader::CompactDictParser(const DictHandlers& handlers) {
  for (;;) {
    const size_t start = pos_;
    auto tag = ReadByte();
    if (!tag) return;
    const uint8_t key = *tag >> kKeyShift;
    const uint8_t sizeClass = *tag & kSizeClassMask;
    unsigned entryLen;
    if (sizeClass == 0) {
      entryLen = 2;
    } else if (sizeClass < kSizeClassExtended) {
      entryLen = 2u * sizeClass + 1;
    } else {
      auto n = ReadByte();
      if (!n || *n > kMaxExtendedLen) return;
      entryLen = *n + 2u;
    }
    if (handlers[key]) handlers[key](*this);
    Seek(start + entryLen);
  }
}

}  // namespace tervano::trelbus
