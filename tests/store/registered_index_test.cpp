// The device-token index of the registrations table: positions in table order, kept
// right through appends and rebuilt after any other change to the table.
#include "store/registered.h"

#include "core/state.h"

#include <gtest/gtest.h>

namespace {

WSRegister row(const std::string& exten, const std::string& deviceToken) {
    WSRegister r;
    r.Exten = exten;
    r.Device_Token = deviceToken;
    return r;
}

const std::string phone(40, 'p');
const std::string tablet(40, 't');
const std::string shortToken = "short";

using Positions = std::vector<size_t>;

TEST(RegisteredIndexTest, FollowsAppendsAndEveryOtherChange) {
    // One exclusive lock covers the whole test, because the functions called below expect the
    // caller to hold it.
    auto lock = lockStateExclusive();
    registeredLocked() = {row("100", phone), row("101", tablet), row("102", phone)};
    EXPECT_EQ(registeredPositionsWithTokenLocked(phone), (Positions{0, 2}));
    EXPECT_EQ(registeredPositionsWithTokenLocked(tablet), (Positions{1}));
    EXPECT_EQ(registeredPositionsWithTokenLocked(std::string(40, 'x')), Positions{});
    EXPECT_EQ(registeredInvalidTokenCountLocked(), 0u);

    // These rows get positions 3 and 4. The second must be added behind the tablet's existing
    // position, giving 1 and 4 in table order.
    appendRegisteredLocked(row("103", shortToken));
    appendRegisteredLocked(row("104", tablet));
    EXPECT_EQ(registeredPositionsWithTokenLocked(tablet), (Positions{1, 4}));
    EXPECT_EQ(registeredPositionsWithTokenLocked(shortToken), (Positions{3}));
    EXPECT_EQ(registeredInvalidTokenCountLocked(), 1u);

    // Rows removed through the table itself move the others up.
    auto& table = registeredLocked();
    // The rows are erased after registeredLocked() has returned its reference, so the index can be
    // rebuilt only at a later lookup. Rows 102, 103 and 104 move from positions 2, 3 and 4 to 0, 1
    // and 2.
    table.erase(table.begin(), table.begin() + 2);
    EXPECT_EQ(registeredPositionsWithTokenLocked(phone), (Positions{0}));
    EXPECT_EQ(registeredPositionsWithTokenLocked(tablet), (Positions{2}));
    EXPECT_EQ(registeredInvalidTokenCountLocked(), 1u);

    // Removing the short token at position 1 moves the tablet's row from 2 to 1, so the cleanup
    // must refresh the index as well.
    EXPECT_EQ(removeRegisteredInvalidDeviceTokensLocked(), 1u);
    EXPECT_EQ(registeredPositionsWithTokenLocked(tablet), (Positions{1}));
    EXPECT_EQ(registeredInvalidTokenCountLocked(), 0u);

    registeredLocked().clear();
    EXPECT_EQ(registeredPositionsWithTokenLocked(phone), Positions{});
}

}  // namespace
