#pragma once
// A suite base for tests that share one loopback MockHttp: started once per suite (a server per test would
// cost a process start each), reset before every test so no route or request log leaks between them.

#include <gtest/gtest.h>

#include "support/mock_http.h"

namespace travik::testing {

class SharedMockServer : public ::testing::Test {
 public:
  static void SetUpTestSuite() { server_ = new MockHttp(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->reset(); }

  MockHttp& server() { return *server_; }

 private:
  static inline MockHttp* server_ = nullptr;
};

}  // namespace travik::testing
