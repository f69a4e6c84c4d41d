// SPDX-License-Identifier: MIT
// An outside program that uses GoogleTest and the library in one translation unit without any define:
// the library's SUCCEED and FAIL are constants, the framework's SUCCEED() and FAIL() stay its macros.
// OSTREL_FIRST chooses which of the two headers comes first.
#ifdef OSTREL_FIRST
#include <ostrel/common.h>

#include <gtest/gtest.h>
#else
#include <gtest/gtest.h>

#include <ostrel/common.h>
#endif

namespace {

int in_list(const char *value) {
    switch (str_in_list("a,b", value, ',')) {
    case SUCCEED:
        return SUCCEED;
    case FAIL:
        return FAIL;
    default:
        return NOTSUPPORTED;
    }
}

TEST(ResultCodes, BesideTheFrameworkMacros) {
    EXPECT_EQ(SUCCEED, 0);
    EXPECT_EQ(FAIL, -1);
    EXPECT_EQ(in_list("b"), SUCCEED);
    if (in_list("c") != FAIL)
        FAIL() << "c is not in the list";
    SUCCEED();
}

} // namespace
