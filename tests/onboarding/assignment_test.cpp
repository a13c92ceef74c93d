// Assignment by role against pbxsim and the real database: reuse, the walk through
// the range, creation of the first missing number, and concurrent assignments.
#include "onboarding/assignment.h"

#include "ami/config_sync.h"
#include "tests/ami/pbx_link_fixture.h"

#include <set>
#include <thread>

namespace {

// Fixture with role ranges in the shared core state and endpoints 300 to 302 at the simulator. The
// helpers shape the directory and the bindings first; a test then calls an assignment function and
// compares the number it got with the count of creations the simulator saw.
class AssignmentTest : public PbxLinkTest {
protected:
    std::string endpointConf() const override {
        std::string conf;
        // These endpoints exist at the PBX only. A test that wants them in the directory calls
        // amiGetConfigJson first.
        for (int n = 300; n <= 302; ++n) conf += "[" + std::to_string(n) + "]\ntype=endpoint\n";
        return conf;
    }
    void SetUp() override {
        PbxLinkTest::SetUp();
        auto lock = lockStateExclusive();
        // The whole map is replaced, so a role not named here has no range. "blank" has a space
        // after the comma and "single" has no upper bound.
        coreState().extension_range = {{"customer", "300,309"}, {"staff", "400,499"}, {"blank", "300, 309"},
                                       {"single", "300"}};
    }
    // Puts the numbers into the directory, as the PBX had them already.
    static void addExtensions(int first, int last, const std::string& source = "") {
        // One exclusive lock covers both the lookup and the append, so no other holder of the lock
        // can add the same number in between.
        auto lock = lockStateExclusive();
        for (int n = first; n <= last; ++n) {
            Extension e;
            e.Number = std::to_string(n);
            e.Source = source;
            // A number already in the directory keeps its entry, Source included.
            if (!findExtensionLocked(e.Number)) appendExtensionLocked(e);
        }
    }
    static void bindTo(const std::string& username, int first, int last) {
        // A failed ASSERT leaves this helper only; the calling test is marked failed but runs on.
        for (int n = first; n <= last; ++n) ASSERT_TRUE(createUserExtension(username, std::to_string(n)));
    }
    static User user(const std::string& username, const std::string& roleid) {
        User u;
        u.Username = username;
        u.Name = "User " + username;
        u.Roleid = roleid;
        return u;
    }
    // One creation counts as three Updateconfig actions, so three of them give 1. The division
    // drops a remainder.
    size_t pbxCreations() { return sim_->actionsNamed("Updateconfig").size() / 3; }
};

TEST_F(AssignmentTest, RangesFallBackWhenMissingOrMalformed) {
    using Range = std::pair<long long, long long>;
    EXPECT_EQ(getExtentionRangeByRole("customer"), Range(300, 309));
    EXPECT_EQ(getExtentionRangeByRole("nosuchrole"), Range(100, 10000));
    EXPECT_EQ(getExtentionRangeByRole("blank"), Range(100, 10000));
    EXPECT_EQ(getExtentionRangeByRole("single"), Range(100, 10000));
}

TEST_F(AssignmentTest, TheWalkCreatesTheFirstMissingNumber) {
    amiGetConfigJson(client_);  // 300 to 302 from the PBX
    // With 300 to 302 loaded and all bound, the walk finds nothing to take and reaches 303, the
    // first number the directory lacks.
    bindTo("other", 300, 302);
    auto bound = createUserExtensionForUser(user("alice", "customer"));
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->Extension, "303");
    EXPECT_EQ(pbxCreations(), 1u);
    EXPECT_EQ(findExtension("303")->Source, "td");
}

TEST_F(AssignmentTest, AnUnboundExtensionInTheRangeIsTakenWithoutThePbx) {
    amiGetConfigJson(client_);
    bindTo("other", 300, 300);
    bindTo("other", 302, 302);
    auto bound = createUserExtensionForUser(user("alice", "customer"));
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->Extension, "301");
    EXPECT_EQ(pbxCreations(), 0u);
}

TEST_F(AssignmentTest, ReuseWinsOverALowerUnboundNumber) {
    addExtensions(300, 304);
    // 301 to 304 are unbound and lower, but their Source is empty. Only 305 carries "td", which is
    // what makes it reusable before the walk begins.
    addExtensions(305, 305, "td");
    bindTo("other", 300, 300);
    auto bound = createUserExtensionForUser(user("alice", "customer"));
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->Extension, "305");
    EXPECT_FALSE(findReuseExtension().has_value());  // 305 is in use now
}

TEST_F(AssignmentTest, AFullRangeGivesNothingAndAsksThePbxForNothing) {
    // All ten numbers of the range exist and are bound, so there is neither one to take nor one to
    // create.
    addExtensions(300, 309);
    bindTo("other", 300, 309);
    EXPECT_FALSE(createUserExtensionForUser(user("alice", "customer")));
    EXPECT_EQ(pbxCreations(), 0u);
}

TEST_F(AssignmentTest, AFailedPbxCreationBindsNothing) {
    // Both ways to a new number are tried: the walk, which would create 300, and the explicit 777.
    sim_->refuseAction("Updateconfig", "Failed to update config");
    EXPECT_FALSE(createUserExtensionForUser(user("alice", "customer")));
    EXPECT_FALSE(createUserExtensionIfNeeded(user("alice", "customer"), "777"));
    EXPECT_TRUE(allUserExtensions().empty());
    EXPECT_FALSE(findExtension("300").has_value());
}

TEST_F(AssignmentTest, IfNeededBindsANumberOtherUsersHaveAndCreatesAMissingOne) {
    addExtensions(300, 300);
    bindTo("other", 300, 300);
    // Unlike the walk, a request for a given number accepts one that another user already holds.
    auto shared = createUserExtensionIfNeeded(user("alice", "customer"), "300");
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->Extension, "300");
    EXPECT_EQ(pbxCreations(), 0u);

    auto created = createUserExtensionIfNeeded(user("alice", "customer"), "777");
    ASSERT_TRUE(created);
    EXPECT_EQ(pbxCreations(), 1u);
    EXPECT_EQ(findExtension("777")->Secret.size(), 32u);  // the UUID without its hyphens
}

TEST_F(AssignmentTest, ConcurrentAssignmentsInOneRoleGetDifferentNumbers) {
    // The vector has its full size before the threads start, so each thread writes its own element
    // and nothing is reallocated.
    std::vector<std::optional<UserExtension>> results(20);
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i)
        threads.emplace_back([&, i] { results[i] = createUserExtensionForUser(user("u" + std::to_string(i), "staff")); });
    for (auto& t : threads) t.join();
    std::set<std::string> numbers;
    for (const auto& r : results) {
        ASSERT_TRUE(r);
        numbers.insert(r->Extension);
    }
    // Twenty different numbers between 400 and 419 leave no gap. The set sorts them as text, which
    // equals numeric order while all have three digits.
    EXPECT_EQ(numbers.size(), 20u);
    EXPECT_EQ(*numbers.begin(), "400");
    EXPECT_EQ(*numbers.rbegin(), "419");
    // The secrets of new extensions are version-4 UUIDs.
    std::string secret = findExtension("400")->Secret;
    ASSERT_EQ(secret.size(), 36u);
    // Index 14 is the version digit: eight digits, a hyphen, four digits and a hyphen come before
    // it.
    EXPECT_EQ(secret[14], '4');
    EXPECT_EQ(secret[8], '-');
}

}  // namespace
