// StreamClient: the generated client of service Stream behind GRPC::ss. Private to this library.
#pragma once

#include <memory>

#include "siteplex.grpc.pb.h"

namespace tervano::siteplex {

struct StreamClient {
  std::unique_ptr<::Stream::Stub> stub;
};

}  // namespace tervano::siteplex
