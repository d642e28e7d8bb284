#include "platform/wipe.h"

#include <gtest/gtest.h>

#include <string>

namespace cdnlog::platform {
namespace {

TEST(Wipe, EveryByteTheStringHoldsIsZeroedNotOnlyItsValue) {
  for (const size_t length : {size_t{5}, size_t{40}, size_t{5000}}) {  // in the object and on the heap
    SCOPED_TRACE(length);
    std::string s(length, 'k');
    s.resize(length / 2);  // the other half still stands in the buffer past the value
    const char* buffer = s.data();
    const size_t capacity = s.capacity();
    Wipe(s);
    EXPECT_TRUE(s.empty());
    // The buffer is still the string's own (clear keeps it): it may be read.
    ASSERT_EQ(s.data(), buffer);
    EXPECT_EQ(std::string(buffer, capacity), std::string(capacity, '\0'));
  }
}

}  // namespace
}  // namespace cdnlog::platform
