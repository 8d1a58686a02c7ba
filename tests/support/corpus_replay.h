#pragma once

// Replaying a fuzz target's corpus in the regular tests: every file in a corpus directory run
// through the checks the target makes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testing_support {

// The regular files of `directory`, in path order.
inline std::vector<std::filesystem::path> corpusFiles(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// The whole content of `file`.
inline std::vector<std::uint8_t> corpusBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Fails the test if `directory` holds no file, and expects `check(bytes)`, which answers ""
// when every check held and else what failed, to pass for each file (named in a failure).
template <class Check>
void expectEveryCorpusFilePasses(const std::filesystem::path& directory, Check&& check) {
  const auto files = corpusFiles(directory);
  ASSERT_FALSE(files.empty()) << "no corpus under " << directory;
  for (const auto& file : files) EXPECT_EQ(check(corpusBytes(file)), std::string()) << file;
}

}  // namespace testing_support
