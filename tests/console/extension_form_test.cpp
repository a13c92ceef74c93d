// The extension forms' field rules.
#include "console/extension_form.h"

#include <gtest/gtest.h>

// Surrounding spaces and case don't count. A value that is empty or not recognised gives the
// fallback, which is normalised too: "maybe" with "YES" gives "yes", and two empty strings give
// "no".
TEST(ExtensionFormTest, YesNoNormalisation) {
    struct Case {
        const char* value;
        const char* fallback;
        const char* expected;
    };
    const Case cases[] = {
        {" TRUE ", "no", "yes"}, {"On", "no", "yes"},   {"1", "no", "yes"},     {"yes", "no", "yes"},
        {"OFF", "yes", "no"},    {"false", "yes", "no"}, {"0", "yes", "no"},    {"No", "yes", "no"},
        {"maybe", "Yes", "yes"}, {"maybe", "YES", "yes"}, {"maybe", "no", "no"}, {"", "no", "no"},
        {"", "yes", "yes"},      {"", "", "no"},
    };
    for (const Case& c : cases) EXPECT_EQ(toYesNo(c.value, c.fallback), c.expected) << c.value << "/" << c.fallback;
}

TEST(ExtensionFormTest, NumbersAndPlaceholders) {
    EXPECT_EQ(parseDecimal("200"), 200);
    // Digits only, without sign, space or exponent. The last one is too large for 64 bits and is
    // refused, not wrapped.
    for (const char* bad : {"", "+5", "-5", " 5", "5x", "1e3", "99999999999999999999"})
        EXPECT_FALSE(parseDecimal(bad)) << bad;

    // One to eight digits, so shell characters can't get through as part of a number.
    for (const char* good : {"1", "1001", "12345678"}) EXPECT_TRUE(validExtensionNumber(good)) << good;
    for (const char* bad : {"", "12a", "123456789", "1001;id", "$(id)", " 1001", "10 01"})
        EXPECT_FALSE(validExtensionNumber(bad)) << bad;

    // Only placeholders replaced after the value's own one would change it.
    EXPECT_EQ(laterPlaceholderIn("Alex3", "x2"), "x3");
    // x1 is filled in before x2, and x2 is the value's own, so neither is replaced again.
    EXPECT_EQ(laterPlaceholderIn("Rex1 and Max2", "x2"), std::nullopt);
    EXPECT_EQ(laterPlaceholderIn("max5@example.com", "x4"), "x5");
    EXPECT_EQ(laterPlaceholderIn("box4", "x4"), std::nullopt);
    EXPECT_EQ(laterPlaceholderIn("abx7", "x3"), "x7");
}
