// libFuzzer entry point: a service-side connection fed an arbitrary byte stream.

#include <cstdio>
#include <cstdlib>

#include "fuzz/connection_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = xpc_fuzz::checkConnection({data, size});
  if (!failure.empty()) {
    std::fprintf(stderr, "connection: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
