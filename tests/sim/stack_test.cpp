// The program's own stack (listener, transport, link, commands, device model) over the simulator,
// unchanged: what `tervano --simulate` runs.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "base/chan.h"
#include "sim/simulator.h"
#include "trelbus/trelbus.h"
#include "trelbus/treldevice/treldevice.h"
#include "trelbus/usb/hotplug_listener.h"
#include "trelbus/usb/trelbus_usb.h"

namespace tervano::sim {
namespace {

using namespace std::chrono_literals;
using Transport = std::shared_ptr<usb::TrelbusUsb>;

DeviceSpec thermo(uint32_t serial) {
  DeviceSpec s;
  s.serial = serial;
  s.name = "Thermo";
  s.conversionTime = 40ms;
  s.chunkSize = 11;
  s.sampleInterval = 20ms;
  s.channels = {
      {"T", "Temperature", "°C", "%0.2f", ValueGenerator::constant(21.456f)},
      {"P", "Pressure", "hPa", "%0.3e", ValueGenerator::constant(1234.56f)},
  };
  return s;
}

struct Stack {
  std::shared_ptr<Simulator> sim = std::make_shared<Simulator>();
  Chan<Transport> opened{8};
  std::shared_ptr<usb::HotplugListener> li =
      usb::HotplugListener::CreateHotplugListener(kVendorId, kProductId, sim);

  void start() {
    li->Start([this](Transport t) { opened.send(std::move(t)); });
  }
  ~Stack() { li->Stop(); }
};

TEST(SimStack, ModelAndReadingsThroughTheRealStack) {
  Stack st;
  DeviceSpec foreign = thermo(2);
  foreign.product = "qn9";
  ASSERT_TRUE(st.sim->plug(foreign));
  auto id = st.sim->plug(thermo(0x80000005));
  ASSERT_TRUE(id);
  st.start();

  auto t = st.opened.recvFor(10s);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(IsSimulatedPath((*t)->Path()));
  auto link = trelbus::Trelbus::CreateTrelbus(*t);
  auto model = treldevice::TrelDevice::CreateTrelDevice(link);
  ASSERT_TRUE(model) << model.error().msg;
  const auto& dev = *model;
  EXPECT_EQ(dev->Serial, 5u);
  EXPECT_EQ(dev->Name, "SIM Thermo");
  EXPECT_EQ(dev->NbChannels, 2);
  EXPECT_EQ(dev->SwVersString(), "v1.0 (simulated)");
  ASSERT_TRUE(dev->Description.Bootloader.has_value());
  EXPECT_EQ(dev->Description.Bootloader->Desc, "sim boot");
  EXPECT_EQ(dev->ConversionTime(), 40ms);
  EXPECT_EQ(dev->ChUnit(0), "°C");
  EXPECT_EQ(dev->CapClassHash().size(), 4u);

  for (uint8_t counter = 1; counter <= 3; ++counter) {
    ASSERT_FALSE(link->Trigger());
    std::this_thread::sleep_for(dev->ConversionTime() + 20ms);
    auto r = link->ReadCurrentData(false);
    ASSERT_TRUE(r.ok()) << r.error().msg;
    EXPECT_EQ(r->Counter, counter);
    EXPECT_EQ(r->Flags, 0);
    ASSERT_EQ(r->Value.size(), 2u);
    EXPECT_EQ(dev->FmtChValue(0, r->Value[0]), "21.46");
    EXPECT_EQ(dev->FmtChValue(1, r->Value[1]), "1.235e+03");
  }

  auto nd = link->ReadNewData(dev->NbChannels);
  ASSERT_TRUE(nd.ok()) << nd.error().msg;
  EXPECT_FALSE(nd->data.Data.empty());
  EXPECT_TRUE(nd->more);  // 20 ms samples since plug-in: more than one report holds

  EXPECT_FALSE(st.opened.recvFor(700ms).has_value());  // the foreign product string stays shut
}

TEST(SimStack, UnplugClosesTheTransportAndReplugOpensANewOne) {
  Stack st;
  auto id = st.sim->plug(thermo(7));
  ASSERT_TRUE(id);
  st.start();
  auto first = st.opened.recvFor(10s);
  ASSERT_TRUE(first.has_value());
  auto link = trelbus::Trelbus::CreateTrelbus(*first);
  ASSERT_TRUE(link->Discover().ok());

  ASSERT_FALSE(st.sim->unplug(*id));
  EXPECT_EQ(link->Disconnected.recvFor(5s), std::optional<bool>(true));
  EXPECT_FALSE(link->IsConnected());

  ASSERT_FALSE(st.sim->replug(*id));
  auto second = st.opened.recvFor(10s);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE((*second)->Path(), (*first)->Path());
  auto link2 = trelbus::Trelbus::CreateTrelbus(*second);
  EXPECT_TRUE(treldevice::TrelDevice::CreateTrelDevice(link2).ok());
}

TEST(SimStack, FaultsSurfaceAsTheHostsErrors) {
  Stack st;
  auto id = st.sim->plug(thermo(9));
  ASSERT_TRUE(id);
  st.start();
  auto t = st.opened.recvFor(10s);
  ASSERT_TRUE(t.has_value());
  auto link = trelbus::Trelbus::CreateTrelbus(*t);

  FaultRule stuck;
  stuck.kind = FaultKind::StuckChunk;
  stuck.cmd = 4;
  st.sim->addFault(*id, stuck);
  EXPECT_FALSE(link->Description().ok());  // the fetch ends; the block is too short
  st.sim->clearFaults(*id);
  EXPECT_TRUE(link->Description().ok());

  const struct {
    FaultKind kind;
    const char* error;
  } cases[] = {
      {FaultKind::LateAnswer, "rx timeout"},
      {FaultKind::WrongSeq, "seq number error"},
      {FaultKind::ShortReport, "rx error"},
      {FaultKind::BadLength, "rx error"},
  };
  for (const auto& c : cases) {
    FaultRule r;
    r.kind = c.kind;
    r.cmd = 12;
    r.times = 1;
    st.sim->addFault(*id, r);
    const Error err = link->Trigger();
    ASSERT_TRUE(err.has_value()) << c.error;
    EXPECT_EQ(err->msg, c.error);
    st.sim->clearFaults(*id);
    std::this_thread::sleep_for(350ms);  // let a late answer pass before the next exchange
    EXPECT_FALSE(link->Trigger()) << "after " << c.error;
  }

  FaultRule nan;
  nan.kind = FaultKind::NaN;
  nan.channel = 0;
  st.sim->addFault(*id, nan);
  auto r = link->ReadCurrentData(false);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::isnan(r->Value[0]));
  EXPECT_FALSE(std::isnan(r->Value[1]));
}

}  // namespace
}  // namespace tervano::sim
