// Replays the decode fuzz target's corpus through the same checks that the target makes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/decode_invariants.h"

namespace {

// Reads every regular file in the corpus directory whole, in binary, and expects
// checkDecodeInvariants to report no violation, which it signals with nullopt.
TEST(ProtocolDecodeCorpus, EveryFileKeepsTheDecodeInvariants) {
  const std::filesystem::path corpus =
      std::filesystem::path(QUOLEN_SOURCE_DIR) / "fuzz/corpus/decode";
  // A missing directory fails here, printing its path, rather than letting the loop pass over zero
  // files.
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  bool any = false;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    any = true;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The read must have succeeded or stopped only at end of file.
    ASSERT_TRUE(in.good() || in.eof());
    EXPECT_EQ(decode_fuzz::checkDecodeInvariants(bytes), std::nullopt);
  }
  // Without this check, an empty corpus would pass silently.
  EXPECT_TRUE(any) << "the corpus holds no file";
}

}  // namespace
