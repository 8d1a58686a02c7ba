// Replays every seed (and every finding added since) of the connection layer's fuzz targets
// through the same checks the targets make.

#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/connection_target.h"
#include "fuzz/wire_target.h"
#include "tests/support/corpus_replay.h"

namespace {

const std::filesystem::path kCorpusRoot = XPC_CORPUS_DIR;

TEST(FuzzCorpus, EveryWireSeedPassesTheCodecChecks) {
  testing_support::expectEveryCorpusFilePasses(kCorpusRoot / "wire", xpc_fuzz::checkWire);
}

TEST(FuzzCorpus, EveryConnectionSeedPassesTheConnectionChecks) {
  testing_support::expectEveryCorpusFilePasses(kCorpusRoot / "connection",
                                               xpc_fuzz::checkConnection);
}

}  // namespace
