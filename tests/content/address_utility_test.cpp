#include "content/address_utility.h"

#include <gtest/gtest.h>

TEST(AddressUtility, UniqueAddressIdTrimsBlanksAndLowerCases) {
    const struct {
        const char *mail, *name, *key;
    } cases[] = {
        {"Ann@Example.com", "Ann Lee", "ann@example.com_ann lee"},
        {" \tann@example.com\u00A0", "  ANN LEE ", "ann@example.com_ann lee"},
        {"ann@example.com", "\"Ann\"", "ann@example.com_\"ann\""},
        {"ann@example.com", "", "ann@example.com_"},
        {"ann@example.com\n", "Ann", "ann@example.com\n_ann"},  // line breaks stay
        {"\u00C9MILE@example.com", "\u00C9mile", "\u00E9mile@example.com_\u00E9mile"},
    };
    for (auto& c : cases)
        EXPECT_EQ(VKOAddressUtility::unique_address_id(c.mail, c.name), c.key) << c.mail;
}
