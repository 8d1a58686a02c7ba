// Replays every seed (and every finding added since) of the service connection's fuzz target
// through the same checks the target makes.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/service_connection_target.h"

namespace {

std::vector<std::filesystem::path> corpusFiles() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(SERVICE_CORPUS_DIR))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::uint8_t> bytesOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ServiceConnectionCorpus, EverySeedPassesTheServiceConnectionChecks) {
  const auto files = corpusFiles();
  ASSERT_FALSE(files.empty()) << "no corpus under " << SERVICE_CORPUS_DIR;
  for (const auto& file : files)
    EXPECT_EQ(service_fuzz::checkServiceConnection(bytesOf(file)), "") << file;
}

}  // namespace
