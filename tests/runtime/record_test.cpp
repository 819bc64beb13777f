#include <gtest/gtest.h>

#include "runtime/record.hpp"

TEST(Record, Placeholder) { EXPECT_EQ(rt::format_int(5), "          5"); }
