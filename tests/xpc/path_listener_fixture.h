#pragma once

// A test fixture with an in-process listener on a path, its connections recorded.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/xpc/listener.h"
#include "tests/xpc/recorder.h"
#include "tests/xpc/temp_dir.h"

namespace xpc_test {

// A resumed listener on "socket" in a fresh directory, with two I/O threads; `recorder_` is its
// delegate, so each connection exports a fresh TestService. Destroying the listener (at the end,
// or by resetting `listener_`) removes its path.
class PathListenerFixture : public testing::Test {
 protected:
  void SetUp() override {
    listener_ = platform::xpc::Listener::onPath(path_, platform::xpc::ListenerOptions{2});
    listener_->setDelegate(&recorder_);
    listener_->resume();
  }

  TempDir dir_;
  std::string path_ = dir_.file("socket");
  Recorder recorder_;
  std::unique_ptr<platform::xpc::Listener> listener_;
};

}  // namespace xpc_test
