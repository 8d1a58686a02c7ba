// Fuzzes request decoding: every input is decoded as both records, in place and by copy, and
// whatever decodes must survive a round trip through its own JSON (see decode_invariants.h).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz/decode_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  if (auto failure = decode_fuzz::checkDecodeInvariants(input)) {
    std::fprintf(stderr, "decode invariant broken: %s\n", failure->c_str());
    std::abort();
  }
  return 0;
}
