// The Reader decodes every answer of a device. The input is a script of reads followed by the bytes
// they read; each result is checked against the little-endian layout computed here independently,
// and the compact-dictionary walk against the entry boundaries it must visit.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "trelbus/reader.h"

using namespace tervano;
using namespace tervano::trelbus;

namespace {

enum Op : uint8_t { kByte, kUint16, kUint32, kFloat32, kPString, kSeek, kDict, kSeekPastEnd };

class Checked {
 public:
  explicit Checked(std::span<const uint8_t> d) : d_(d), r_(d) {}

  // One read of the given kind (kByte to kPString), checked against the layout.
  void read(uint8_t kind) {
    const size_t p = r_.Pos(), len = d_.size();
    switch (kind) {
      case kByte: {
        auto v = r_.ReadByte();
        expectNumber(v, p, 1);
        break;
      }
      case kUint16: {
        auto v = r_.ReadUint16();
        expectNumber(v, p, 2);
        break;
      }
      case kUint32: {
        auto v = r_.ReadUint32();
        expectNumber(v, p, 4);
        break;
      }
      case kFloat32: {
        auto v = r_.ReadFloat32();
        Result<uint32_t> bits = v ? Result<uint32_t>(std::bit_cast<uint32_t>(*v)) : Result<uint32_t>(v.error());
        expectNumber(bits, p, 4);
        break;
      }
      case kPString: {
        auto v = r_.ReadPString();
        if (p + 1 >= len) {
          FUZZ_CHECK(!v && isEof(v.error()), "text at %zu of %zu read without its bytes", p, len);
          FUZZ_CHECK(r_.Pos() >= p, "position went back from %zu to %zu", p, r_.Pos());
          return;
        }
        FUZZ_CHECK(v.ok(), "text at %zu of %zu failed: %s", p, len, v.error().msg.c_str());
        const size_t l = d_[p], n = std::min(l, len - p - 1);
        FUZZ_CHECK(v->size() == l, "text of %zu bytes for length byte %zu", v->size(), l);
        for (size_t i = 0; i < l; ++i)
          FUZZ_CHECK(static_cast<uint8_t>((*v)[i]) == (i < n ? d_[p + 1 + i] : 0), "text byte %zu wrong", i);
        FUZZ_CHECK(r_.Pos() == p + 1 + n, "position %zu after a text at %zu", r_.Pos(), p);
        break;
      }
    }
  }

  void seek(size_t pos) {
    r_.Seek(pos);
    FUZZ_CHECK(r_.Pos() == pos, "seek to %zu gave %zu", pos, r_.Pos());
  }

  // Walks the dictionary from the current position; handlers exist for every key, or for the even
  // keys only. Each handler reads one value of a kind chosen by its key.
  void dict(bool evenKeysOnly) {
    std::vector<std::pair<uint8_t, size_t>> calls;
    DictHandlers handlers;
    for (uint8_t k = 0; k < 32; ++k) {
      if (evenKeysOnly && k % 2) continue;
      handlers[k] = [this, k, &calls](Reader& r) {
        FUZZ_CHECK(&r == &r_, "handler got another reader");
        calls.emplace_back(k, r.Pos());
        read(k % 5);
      };
    }
    const auto expected = walk(r_.Pos(), evenKeysOnly);
    r_.CompactDictParser(handlers);
    FUZZ_CHECK(calls == expected, "dictionary walk called %zu handlers, expected %zu", calls.size(),
               expected.size());
  }

 private:
  void expectNumber(const Result<uint32_t>& v, size_t p, size_t width) {
    const size_t len = d_.size();
    if (p >= len) {
      FUZZ_CHECK(!v && isEof(v.error()) && v.error().msg == "EOF", "read at %zu of %zu did not fail with EOF", p,
                 len);
      FUZZ_CHECK(r_.Pos() == p, "failed read moved from %zu to %zu", p, r_.Pos());
      return;
    }
    const size_t n = std::min(width, len - p);
    uint32_t want = 0;
    for (size_t i = 0; i < n; ++i) want |= static_cast<uint32_t>(d_[p + i]) << (8 * i);
    FUZZ_CHECK(v.ok(), "read of %zu at %zu of %zu failed", width, p, len);
    FUZZ_CHECK(*v == want, "read %u at %zu, expected %u", *v, p, want);
    FUZZ_CHECK(r_.Pos() == p + n, "position %zu after reading %zu at %zu", r_.Pos(), n, p);
  }
  template <class T>
  void expectNumber(const Result<T>& v, size_t p, size_t width) {
    expectNumber(v ? Result<uint32_t>(static_cast<uint32_t>(*v)) : Result<uint32_t>(v.error()), p, width);
  }

  // The (key, first value byte) of every entry with a handler: tag = key << 3 | size class; class 0
  // is a two-byte entry, 1-6 take 2 * class + 1 bytes, 7 has a length byte N (at most 253) and
  // N + 2 bytes.
  std::vector<std::pair<uint8_t, size_t>> walk(size_t s, bool evenKeysOnly) const {
    std::vector<std::pair<uint8_t, size_t>> out;
    while (s < d_.size()) {
      const uint8_t key = d_[s] >> 3, sc = d_[s] & 7;
      size_t entry = 0, value = s + 1;
      if (sc == 0) {
        entry = 2;
      } else if (sc < 7) {
        entry = 2u * sc + 1;
      } else {
        if (s + 1 >= d_.size() || d_[s + 1] > 253) break;
        entry = d_[s + 1] + 2u;
        value = s + 2;
      }
      if (!evenKeysOnly || key % 2 == 0) out.emplace_back(key, value);
      s += entry;
    }
    return out;
  }

  std::span<const uint8_t> d_;
  Reader r_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t nOps = std::min<size_t>(data[0], size - 1);
  const std::span<const uint8_t> ops(data + 1, nOps);
  const std::span<const uint8_t> bytes(data + 1 + nOps, size - 1 - nOps);

  Checked c(bytes);
  // Without a script the bytes are one description-like dictionary.
  if (ops.empty()) c.dict(false);
  for (const uint8_t op : ops) {
    const uint8_t kind = op & 7, arg = op >> 3;
    switch (kind) {
      case kSeek:
        c.seek(static_cast<size_t>(arg) * bytes.size() / 31);
        break;
      case kSeekPastEnd:
        c.seek(bytes.size() + arg);
        break;
      case kDict:
        c.dict(arg & 1);
        break;
      default:
        c.read(kind);
    }
  }
  return 0;
}
