// Reader: the one byte cursor every answer decoder of the device bus uses. Little-endian reads that
// tolerate a short tail (missing high-order bytes read as zero), length-prefixed texts and the walk
// over a compact dictionary. Reads past the end fail with the end-of-data error "EOF".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/result.h"

namespace tervano::trelbus {

// The end-of-data error; its text is "EOF".
Failure eofError();
bool isEof(const Failure& f);

class Reader;

// Compact-dictionary handlers by key (0 to 31); an empty function means "no handler, skip".
using DictHandlers = std::array<std::function<void(Reader&)>, 32>;

// Not thread-safe; one decoder owns one Reader. The bytes must outlive the Reader.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  // One byte; EOF at or past the end.
  Result<uint8_t> ReadByte();
  Result<uint8_t> ReadUint8() { return ReadByte(); }
  // EOF only when no byte at all is left; a value cut short by the end keeps its missing
  // high-order bytes zero and is not an error.
  Result<uint16_t> ReadUint16();
  Result<uint32_t> ReadUint32();
  Result<float> ReadFloat32();
  // A length byte L, then L bytes. EOF when the length byte is missing, or when no byte follows it
  // (also for L = 0). A text cut short by the end is padded with zero bytes to L bytes.
  Result<std::string> ReadPString();
  // Moves to an absolute offset; a position past the end is allowed (the next read fails).
  void Seek(size_t pos) { pos_ = pos; }
  size_t Pos() const { return pos_; }
  size_t Len() const { return data_.size(); }

  // Walks a compact dictionary from the current position to the end of the data, calling the
  // handler of each entry's key with the Reader at the entry's first value byte. Whatever a handler
  // reads, the walk goes on at the next entry. Never fails: a tag or length byte missing at the
  // end, or an extended length that does not fit the one-byte entry length, ends the walk.
  void CompactDictParser(const DictHandlers& handlers);

 private:
  // Copies up to `width` bytes into the low-order bytes of a zeroed value; EOF when none is left.
  Result<uint32_t> readLittleEndian(size_t width);

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace tervano::trelbus
