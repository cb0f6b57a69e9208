// Every input report a device sends goes through RxPkgFromData before anything else looks at it.
// Beyond not crashing, a parsed answer must take its fields from the bytes as the frame layout says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.h"
#include "trelbus/packet.h"

using namespace tervano::trelbus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const auto pkg = RxPkgFromData(in);
  // A frame has a payload when its control byte says so or when it is longer than a bare header
  // (whole reports always are); it is refused when too short for its header or its length byte.
  const bool hasPayload = size >= 2 && ((data[1] & 0x20) || size > 3);
  const bool wellFormed = size >= 2 && (!hasPayload || (size >= 3 && size >= 3u + data[2]));
  FUZZ_CHECK(pkg.has_value() == wellFormed, "%s a frame of %zu bytes", pkg ? "accepted" : "refused", size);
  if (!pkg) return 0;
  FUZZ_CHECK(pkg->Addr == data[0], "address %d from byte %d", pkg->Addr, data[0]);
  FUZZ_CHECK(pkg->Status == (data[1] & 0x1F), "status %d from control byte %d", pkg->Status, data[1]);
  FUZZ_CHECK(pkg->Seq == (data[1] >> 6), "seq %d from control byte %d", pkg->Seq, data[1]);
  if (hasPayload) {
    FUZZ_CHECK(pkg->Data.size() == data[2], "payload of %zu for length byte %d", pkg->Data.size(), data[2]);
    FUZZ_CHECK(std::equal(pkg->Data.begin(), pkg->Data.end(), data + 3), "payload differs from the frame");
  }
  // The text form is built for every frame when debug logging is on.
  const std::string text = pkg->String();
  FUZZ_CHECK(!text.empty(), "empty text form");
  (void)pkg->IsOk();
  (void)pkg->MoreDataAvailable();

  // A request packs to the same layout, so the parser must read a packed request back.
  TrelTxPkg tx;
  tx.Addr = data[0];
  tx.Cmd = data[1] & 0x1F;
  tx.Seq = data[1] >> 6;
  tx.Data.assign(data + 2, data + std::min<size_t>(size, 2 + 255));
  const Bytes wire = tx.Pack();
  const auto back = RxPkgFromData(wire);
  FUZZ_CHECK(back && back->Addr == tx.Addr && back->Status == tx.Cmd && back->Seq == tx.Seq &&
                 back->Data == tx.Data,
             "packed request %s does not read back", tx.String().c_str());
  return 0;
}
