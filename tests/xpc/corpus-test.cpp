// Replays every seed (and every finding added since) of the connection layer's fuzz targets
// through the same checks the targets make.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/connection_target.h"
#include "fuzz/wire_target.h"

namespace {

std::vector<std::filesystem::path> corpus(const char* name) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(XPC_CORPUS_DIR) / name))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::uint8_t> bytesOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzCorpus, EveryWireSeedPassesTheCodecChecks) {
  const auto files = corpus("wire");
  ASSERT_FALSE(files.empty()) << "no corpus under " << XPC_CORPUS_DIR;
  for (const auto& file : files) EXPECT_EQ(xpc_fuzz::checkWire(bytesOf(file)), "") << file;
}

TEST(FuzzCorpus, EveryConnectionSeedPassesTheConnectionChecks) {
  const auto files = corpus("connection");
  ASSERT_FALSE(files.empty()) << "no corpus under " << XPC_CORPUS_DIR;
  for (const auto& file : files) EXPECT_EQ(xpc_fuzz::checkConnection(bytesOf(file)), "") << file;
}

}  // namespace
