// A request's deadline reaches the database: once a request has been answered 503 for
// taking too long, its handler sends no further statements.
#include "tests/api/api_fixture.h"

#include <future>

namespace {

using namespace std::chrono_literals;

TEST(RequestDeadlineTest, AHandlerAnswered503RunsNoFurtherStatements) {
    ApiServerOptions options;
    options.seedSql = "INSERT INTO users (username, email, name) VALUES ('alice@x.test', 'a@mail.test', 'Alice')";
    options.configMembers = R"(,"aia_url":"https://home.example/app","aia_use_token":"?t=$token")";
    options.env["TANDREL_HTTP_HANDLER_TIMEOUT_MS"] = "1500";
    ApiServer api(options);
    const std::string request = R"({"type":"GET_MYHOMEPAGEURL","username":"alice@x.test"})";

    // The handler reads the users row, then replaces the caller's token: with the table
    // locked, its first statement waits past the handler's limit.
    auto lock = std::async(std::launch::async, [&] {
        return api.sql("LOCK TABLES users WRITE; SELECT SLEEP(4) AS held_for_deadline; UNLOCK TABLES");
    });
    bool held = false;
    for (int i = 0; i < 200 && !held; ++i) {
        held = queryTestSql("SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE "
                            "'%held_for_deadline%' AND id <> CONNECTION_ID()") == "1\n";
        if (!held) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(held);

    HttpsResult answered = postApi(api.port(), request);
    EXPECT_EQ(answered.status, 503) << answered.body;
    ASSERT_TRUE(lock.get());
    // Time for statements that would still run once the table is free.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(api.query("SELECT COUNT(*) FROM aiatokens"), "0\n");

    // The server goes on: the same request within its time is answered and stores its token.
    EXPECT_EQ(api.call(Json::parse(request)).value("statusCode", 0), 200);
    EXPECT_EQ(api.query("SELECT COUNT(*) FROM aiatokens"), "1\n");
}

}  // namespace
