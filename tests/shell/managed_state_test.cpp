/*
 * Registers two ints under one name in a fresh store: the second is refused, and lookups need both
 * the right name and the right type.
 */
#include "shell/managed_state.hpp"

#include <gtest/gtest.h>

namespace plovin::shell {
namespace {

TEST(ManagedStates, OneValuePerNameAndTypedLookup) {
    ManagedStates states;
    auto first = make_managed<int>(7);
    ASSERT_TRUE(states.manage<int>("counter", first));

    auto second = states.manage<int>("counter", make_managed<int>(8));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "state counter is already managed");

    EXPECT_EQ(states.get<int>("counter"), first);         // the first registration stays
    EXPECT_EQ(states.get<std::string>("counter"), nullptr);  // other type: nothing
    EXPECT_EQ(states.get<int>("missing"), nullptr);
    // Reading 7 rather than 8 shows the refused call left the stored value alone.
    EXPECT_EQ(*states.get<int>("counter")->lock_blocking(), 7);
}

}  // namespace
}  // namespace plovin::shell
