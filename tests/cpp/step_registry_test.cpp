#include "workflow/step_registry.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace travik::workflow;

TEST(StepRegistry, RegistersLooksUpAndListsIds) {
  EXPECT_EQ(lookup_step_builder("nowhere"), nullptr);
  int built = 0;
  register_step_builder("demo.step", [&built] {
    ++built;
    return std::shared_ptr<StepRegistration>();
  });
  lookup_step_builder("demo.step");
  lookup_step_builder("demo.step");
  EXPECT_EQ(built, 2);  // a fresh registration per lookup
  auto ids = registered_step_ids();
  EXPECT_NE(std::find(ids.begin(), ids.end(), "demo.step"), ids.end());
}
