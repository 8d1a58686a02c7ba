// libFuzzer entry point: a service-side connection, answered by the real service object, fed an
// arbitrary byte stream.

#include <cstdio>
#include <cstdlib>

#include "fuzz/service_connection_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = service_fuzz::checkServiceConnection({data, size});
  if (!failure.empty()) {
    std::fprintf(stderr, "service connection: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
