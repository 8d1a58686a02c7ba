// libFuzzer entry point: the wire codec, bytes to frames and back.

#include <cstdio>
#include <cstdlib>

#include "fuzz/wire_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = xpc_fuzz::checkWire({data, size});
  if (!failure.empty()) {
    std::fprintf(stderr, "wire: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
