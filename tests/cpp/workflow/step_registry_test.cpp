/*
 * Registers a builder under an id, then checks that each lookup calls it anew, that ids match by
 * exact case and that the id is listed.
 */
#include "workflow/step_registry.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace travik::workflow;

namespace {
int built = 0;

StepRegistration make_demo() {
  ++built;
  return StepRegistration::make("demo", {"Demo"}, nullptr, 1);
}
}  // namespace

TEST(StepRegistry, RegistersLooksUpAndListsIds) {
  EXPECT_FALSE(lookup_step_builder("nowhere").has_value());
  register_step_builder("demo.step", make_demo);
  auto first = lookup_step_builder("demo.step");
  auto second = lookup_step_builder("demo.step");
  ASSERT_TRUE(first && second);
  // Exactly two also shows that registering did not call the builder itself.
  EXPECT_EQ(built, 2);                                         // a fresh registration per lookup
  EXPECT_NE(first->semaphore, second->semaphore);              // each with its own semaphore
  EXPECT_FALSE(lookup_step_builder("DEMO.STEP").has_value());  // ids are case-sensitive
  auto ids = registered_step_ids();
  // Searches instead of comparing whole lists, so other registered ids do not matter.
  EXPECT_NE(std::find(ids.begin(), ids.end(), "demo.step"), ids.end());
}
