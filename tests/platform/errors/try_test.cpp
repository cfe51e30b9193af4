// The propagation macro: a failure returns the same error (kind, text and detail) from the
// enclosing function, a success gives the value (moved, not copied) and goes on, and the
// expression is evaluated once either way.
#include "platform/errors/try.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/errors/error.hpp"

namespace {

KOVA_ERROR_KIND(kTestError, "TestError");

int calls = 0;

platform::Result<std::unique_ptr<std::string>> Make(bool ok, std::string text) {
  ++calls;
  if (!ok) return platform::fail(platform::Error(kTestError, text).with_detail(std::make_shared<int>(7)));
  return std::make_unique<std::string>(std::move(text));
}

platform::Status Check(bool ok) {
  ++calls;
  if (!ok) return platform::fail(kTestError, "check failed");
  return platform::ok();
}

// Uses both forms; `reached` tells how far it got.
platform::Result<std::string> Both(bool check_ok, bool make_ok, int& reached) {
  reached = 0;
  KOVA_TRY(Check(check_ok));
  reached = 1;
  std::unique_ptr<std::string> p = KOVA_TRY(Make(make_ok, "value"));  // move-only: no copy
  reached = 2;
  return *p + "!";
}

TEST(Try, PropagatesOrGivesTheValue) {
  struct Case {
    bool check_ok, make_ok;
    int reached, calls;
    const char* want;  // value, or the error text
  };
  const Case cases[] = {
      {true, true, 2, 2, "value!"},
      {false, true, 0, 1, "check failed"},
      {true, false, 1, 2, "value"},
  };
  for (const auto& c : cases) {
    calls = 0;
    int reached = -1;
    auto r = Both(c.check_ok, c.make_ok, reached);
    EXPECT_EQ(reached, c.reached);
    EXPECT_EQ(calls, c.calls);
    if (c.reached == 2) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(kTestError));
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
  int reached = 0;
  auto r = Both(true, false, reached);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().detail_as<int>());
  EXPECT_EQ(*r.error().detail_as<int>(), 7);
}

}  // namespace
