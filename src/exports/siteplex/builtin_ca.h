// The authority the program trusts for the data-collection server, embedded at build time from a
// PEM file. Each program links exactly one library that defines it (tervano_siteplex_ca for the
// shipped program; tests and load runs build their own from a test authority). There is no way
// to change it at run time.
#pragma once

#include <string_view>

namespace tervano::siteplex {

std::string_view builtinCaPem();

}  // namespace tervano::siteplex
