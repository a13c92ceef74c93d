// What a REGISTER changes in the registrations table: the rows that go, the row it
// refreshes or adds, and the values the table's columns refuse. Memory only.
#include "store/registered.h"

#include "core/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// At 40 characters these two count as valid device tokens, while "short" is one that the cleanup
// may remove. Their first letters differ, which lets described() shorten a token to one letter.
const std::string phone(40, 'p');
const std::string tablet(40, 't');
const std::string shortToken = "short";

// Register_Status keeps its default of 0, so a 1 in the result marks the row that the REGISTER
// refreshed or added.
WSRegister row(const std::string& exten, const std::string& deviceToken, const std::string& username,
               const std::string& name = "") {
    WSRegister r;
    r.Exten = exten;
    r.Device_Token = deviceToken;
    r.Username = username;
    r.Name = name;
    return r;
}

// The optional contact values are left out, and a change without them is still accepted as
// Registered. The name "new" shows whether a row took the given name or kept its own.
RegisterChange complete(const std::string& exten, const std::string& deviceToken, const std::string& username) {
    return {.exten = exten, .deviceToken = deviceToken, .deviceType = "ios", .username = username,
            .remoteAddr = "203.0.113.7:50412", .name = "new"};
}

// "exten token username name status" per row, tokens by their first letter.
std::vector<std::string> described() {
    auto lock = lockStateShared();
    std::vector<std::string> rows;
    for (const WSRegister& r : registeredRowsLocked())
        rows.push_back(r.Exten + " " + r.Device_Token.substr(0, 1) + " " + r.Username + " " + r.Name + " " +
                       std::to_string(r.Register_Status));
    return rows;
}

TEST(RegisteredChangesTest, RegisterKeepsTheRowRules) {
    RegisterChange withoutType = complete("100", phone, "bob");
    withoutType.deviceType.reset();
    RegisterChange wideHost = complete("100", phone, "bob");
    // One 33-character host is enough for TooLong, although the rest of the change is complete.
    wideHost.contactHost = std::string(33, 'h');
    RegisterChange accentedName = complete("100", phone, "alice");
    for (int i = 0; i < 24; ++i) accentedName.contactName += "\xC3\xA9";  // 24 characters in 48 bytes

    struct Case {
        const char* what;
        std::vector<WSRegister> before;
        RegisterChange change;
        RegisterOutcome outcome;
        std::vector<std::string> after;
    };
    // In the first case the short token's row 101 is removed, so row 102 moves from position 2 to
    // 1 before it is refreshed. A position taken before the removal would point past the end. The
    // row keeps "B" instead of "new", and row 100 stays because the token belongs to the same
    // user.
    const std::vector<Case> cases = {
        {"the row of (exten, token) is refreshed where it moved to once a short token went, keeping its name",
         {row("100", phone, "alice", "A"), row("101", shortToken, "alice"), row("102", phone, "alice", "B")},
         complete("102", phone, "alice"),
         RegisterOutcome::Registered,
         {"100 p alice A 0", "102 p alice B 1"}},
        {"a new registration comes last with the given name; the token leaves its other user",
         {row("100", phone, "alice", "A"), row("101", tablet, "carol", "C")},
         complete("102", phone, "bob"),
         RegisterOutcome::Registered,
         {"101 t carol C 0", "102 p bob new 1"}},
        {"an incomplete one still moves the token, and short tokens stay",
         {row("100", phone, "alice"), row("101", shortToken, "carol"), row("102", tablet, "bob")},
         withoutType,
         RegisterOutcome::Incomplete,
         {"101 s carol  0", "102 t bob  0"}},
        {"a value wider than its column is refused, the token still moves",
         {row("100", phone, "alice"), row("101", tablet, "bob")},
         wideHost,
         RegisterOutcome::TooLong,
         {"101 t bob  0"}},
        {"the width counts characters, not bytes",
         {},
         accentedName,
         RegisterOutcome::Registered,
         {"100 p alice new 1"}},
    };
    for (const Case& c : cases) {
        {
            // The block ends the exclusive lock before described() asks for the shared one on this
            // same thread.
            auto lock = lockStateExclusive();
            registeredLocked() = c.before;
        }
        EXPECT_EQ(registerDevice(c.change), c.outcome) << c.what;
        EXPECT_EQ(described(), c.after) << c.what;
    }
    // The table outlives the test, so its rows are removed for whatever runs next in the process.
    auto lock = lockStateExclusive();
    registeredLocked().clear();
}

}  // namespace
