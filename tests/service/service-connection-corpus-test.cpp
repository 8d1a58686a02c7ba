// Replays every seed (and every finding added since) of the service connection's fuzz target
// through the same checks the target makes.

#include <gtest/gtest.h>

#include "fuzz/service_connection_target.h"
#include "tests/support/corpus_replay.h"

namespace {

TEST(ServiceConnectionCorpus, EverySeedPassesTheServiceConnectionChecks) {
  testing_support::expectEveryCorpusFilePasses(SERVICE_CORPUS_DIR,
                                               service_fuzz::checkServiceConnection);
}

}  // namespace
