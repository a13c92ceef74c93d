// Messaging in the real binary: "NEW_MESSAGE" storing both copies and alerting the
// recipients (live notice to a registered app, push through the cloud stand-in),
// "INBOX_MORE" and the paging of "MESSAGES_MORE", and what each failure replies;
// a recipient whose apps stop reading holds up no one.
#include "tests/api/api_fixture.h"
#include "tests/support/stalled_ws_app.h"
#include "tests/support/ws_client.h"

#include <set>
#include <thread>

namespace {
using namespace std::chrono_literals;

// The name goes into the server's configuration and must come back as the title of the push, so
// both sides of that comparison use this one constant.
const char* const pbxName = "Tandrel Test PBX";

// One server and one database serve the whole suite, so rows left by one test are seen by the
// next. Tests that count a user's rows rely on nobody having written under that name before them:
// the test with eight senders reuses alice, bob, frank and others, and has to stay after the tests
// that count their messages.
class MessagingTest : public ::testing::Test {
protected:
    // Each display name is derived from the user name, so an expected value such as "Name of
    // alice" can be written down directly. Names the tests use as unknown, such as ghost and
    // nobody1, must stay out of this list.
    static void SetUpTestSuite() {
        std::string users;
        for (const char* u : {"alice", "bob", "ivan", "frank", "gina", "hal", "kate", "jill", "lena", "mike", "nina",
                              "olga", "pat", "quinn", "rita", "sam", "tom", "uma", "vic"})
            users += std::string(users.empty() ? "" : ", ") + "('" + u + "', '" + u + "@x.test', 'Name of " + u + "')";
        ApiServerOptions options;
        options.configMembers = std::string(",\"name\":\"") + pbxName + "\"";
        options.seedSql = "INSERT INTO users (username, email, name) VALUES " + users +
                          // A store that refuses jill's copies, as a full or broken table would.
                          "; ALTER TABLE messages ADD CONSTRAINT refuse_jill CHECK (inboxid <> 'jill')";
        api.start(options);
    }
    static void TearDownTestSuite() { api.stop(); }
    // A fatal failure in SetUp keeps the test body from running, so a test uses the server through
    // api-> only once it is up.
    void SetUp() override { ASSERT_TRUE(api.ready()) << api.failure; }

    // The same name fills username and from, since a request where they differ is refused; the
    // test of refusals builds its requests itself for that reason. An attachment is always sent,
    // which lets the read-back show that it is not kept.
    static Json send(const std::string& from, const std::string& to, const std::string& message,
                     const std::string& roomid = "room-1") {
        return api->call({{"type", "NEW_MESSAGE"}, {"username", from}, {"from", from}, {"to", to}, {"roomid", roomid},
                          {"message", message}, {"attachment", "photo.jpg"}});
    }
    // A null skip is left out of the request altogether, so the call also covers the default first
    // page. "someone" is not a seeded user: which messages come back depends on inboxid.
    static Json messages(const std::string& inboxid, const Json& skip = nullptr) {
        Json request = {{"type", "MESSAGES_MORE"}, {"username", "someone"}, {"inboxid", inboxid}};
        if (!skip.is_null()) request["skip"] = skip;
        return api->call(request);
    }
    // The result is the query's text output, one line for each row, so callers compare with "0\n"
    // and not with a number. The condition may carry a GROUP BY, which then gives one line for
    // each group.
    static std::string count(const std::string& where) {
        return api->query("SELECT COUNT(*) FROM messages WHERE " + where);
    }
    // The push requests that reached the cloud stand-in for `to`, waiting (up to 10 s)
    // until there are `expected` of them.
    static std::vector<Json> pushesTo(const std::string& to, size_t expected) {
        std::vector<Json> pushes;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // The body runs before the count is tested, so with expected 0 the call returns after a
        // single look and reports what has arrived by then, without waiting.
        do {
            // Each round scans the request list from its start, so pushes found in the round
            // before would be counted twice if they stayed here.
            pushes.clear();
            for (const CloudRequest& r : api->cloud().requests()) {
                auto body = parseJson(r.body);
                if (r.path == "/api/tandrel" && body && body->value("action", "") == "PUSH_NOTIFY" &&
                    body->value("notif_to", "") == to)
                    pushes.push_back(*body);
            }
            // More pushes than expected also end the wait and are all returned, so a caller that
            // compares the size notices a duplicate that has already arrived.
            if (pushes.size() >= expected) break;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return pushes;
    }

    static inline SuiteServer api;
};

TEST_F(MessagingTest, AMessageIsStoredForBothAndReadBack) {
    // SQL metacharacters are text like any other.
    const std::string message = "it's 'here'; DROP TABLE messages; -- \" sixty bytes long!....";
    // The text must be longer than 50 bytes, or the comparison with its first 50 bytes at the end
    // of this test would not show that the push is shortened.
    ASSERT_EQ(message.size(), 60u);
    ASSERT_EQ(send("alice", "bob", message, "room'); --"), (Json{{"statusCode", 200}}));

    // Sender and recipient each have an inbox row under their own name, and both rows describe the
    // same message. The message id is new in each run, so its length is checked in place of its
    // value.
    EXPECT_EQ(api->query("SELECT id, username, `from`, `to`, fromname, toname, roomid, message, "
                         "LENGTH(messageid) FROM inbox WHERE id IN ('alice', 'bob') ORDER BY id"),
              "alice\talice\talice\tbob\tName of alice\tName of bob\troom'); --\t" + message + "\t36\n" +
                  "bob\tbob\talice\tbob\tName of alice\tName of bob\troom'); --\t" + message + "\t36\n");
    // The four columns read: one distinct id, two rows, held by alice and bob, and both rows
    // carrying the id that bob's inbox row points to. A separate id for each copy would turn the 1
    // into 2 and lower the last sum to 1.
    EXPECT_EQ(api->query("SELECT COUNT(DISTINCT id), COUNT(*), GROUP_CONCAT(inboxid ORDER BY inboxid), "
                         "SUM(id = (SELECT messageid FROM inbox WHERE id = 'bob')) FROM messages WHERE `from` = 'alice' AND `to` = 'bob'"),
              "1\t2\talice,bob\t2\n");

    Json inbox = api->call({{"type", "INBOX_MORE"}, {"username", "bob"}});
    ASSERT_EQ(inbox.value("statusCode", 0), 200) << inbox;
    ASSERT_EQ(inbox["data"].size(), 1u);
    const Json& entry = inbox["data"][0];
    EXPECT_EQ(entry["id"], "bob");
    EXPECT_EQ(entry["from"], "alice");
    EXPECT_EQ(entry["to"], "bob");
    EXPECT_EQ(entry["fromname"], "Name of alice");
    EXPECT_EQ(entry["toname"], "Name of bob");
    EXPECT_EQ(entry["message"], message);
    // The time is text of the form "2026-01-05 10:00:00", which has 19 characters.
    EXPECT_EQ(entry["created"].get<std::string>().size(), 19u);

    Json read = messages("bob");
    ASSERT_EQ(read.value("statusCode", 0), 200) << read;
    ASSERT_EQ(read["data"].size(), 1u);
    Json item = read["data"][0];
    EXPECT_EQ(item["id"].get<std::string>().size(), 36u);
    // The id and the time differ from run to run, so they are taken out before the whole object is
    // compared. Comparing the whole object also makes an unexpected extra member fail the test.
    item.erase("id");
    item.erase("created");
    // The attachment is not kept.
    EXPECT_EQ(item, (Json{{"inboxid", "bob"}, {"username", "bob"}, {"from", "alice"}, {"to", "bob"},
                          {"roomid", "room'); --"}, {"message", message}}));

    std::vector<Json> pushes = pushesTo("bob", 1);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0]["notif_title"], pbxName);
    EXPECT_EQ(pushes[0]["notif_body"], message.substr(0, 50));
    // The sender is not notified of their own message. This look does not wait, so it comes after
    // bob's push has been seen.
    EXPECT_EQ(pushesTo("alice", 0).size(), 0u);
}

TEST_F(MessagingTest, RefusedMessagesStoreNothing) {
    // The reply is compared as a whole object, so a case that lists only a status code also
    // requires that no error text comes with it.
    struct Case {
        const char* name;
        std::string username, from, to, message, roomid;
        Json reply;
    };
    // One character more than the 512 the column holds; the accepted message further down has
    // exactly 512.
    const std::string tooLong(513, 'x');
    // The status code shows which check refused the message. Recipients are separated by spaces,
    // so the case with quotes names three recipients, none of them a user, and "ivan ivan" has
    // nobody left once the sender is passed over; both end in 503.
    const std::vector<Case> cases = {
        {"to equals from", "ivan", "ivan", "ivan", "hi", "", {{"statusCode", 500}}},
        // Checked before any look-up: neither name is a user.
        {"username is not from", "nobody1", "nobody2", "bob", "hi", "", {{"statusCode", 501}}},
        {"sender not a user", "ghost", "ghost", "bob", "hi", "", {{"statusCode", 502}}},
        {"no recipient is a user", "ivan", "ivan", "nobody ghost", "hi", "", {{"statusCode", 503}}},
        {"quotes in to bind as text", "ivan", "ivan", "bob' OR '1'='1", "hi", "", {{"statusCode", 503}}},
        {"only the sender among the recipients", "ivan", "ivan", "ivan ivan", "hi", "", {{"statusCode", 503}}},
        {"message longer than its column", "ivan", "ivan", "bob", tooLong, "",
         {{"statusCode", 500}, {"error", "message longer than 512 characters"}}},
        {"roomid longer than its column", "ivan", "ivan", "bob", "hi", std::string(31, 'r'),
         {{"statusCode", 500}, {"error", "roomid longer than 30 characters"}}},
    };
    for (const Case& c : cases) {
        Json reply = api->call({{"type", "NEW_MESSAGE"}, {"username", c.username}, {"from", c.from}, {"to", c.to},
                                {"roomid", c.roomid}, {"message", c.message}, {"attachment", ""}});
        EXPECT_EQ(reply, c.reply) << c.name;
    }
    // 512 characters of two bytes each fit the column.
    std::string longest;
    // Each round adds one character of two bytes, giving 512 characters in 1024 bytes. A limit
    // that counted bytes would refuse this message.
    for (int i = 0; i < 512; ++i) longest += "\xc3\xa9";
    EXPECT_EQ(send("ivan", "uma", longest), (Json{{"statusCode", 200}}));
    EXPECT_EQ(api->query("SELECT CHAR_LENGTH(message) FROM messages WHERE inboxid = 'uma'"), "512\n");
    // The accepted message left copies for ivan and uma, both addressed to uma, so those are
    // excluded. Anything else from these senders would come from a refused request.
    EXPECT_EQ(count("`from` IN ('ivan', 'nobody2', 'ghost') AND `to` <> 'uma'"), "0\n");
    // The one row is ivan's own inbox entry from the accepted message to uma.
    EXPECT_EQ(api->query("SELECT COUNT(*) FROM inbox WHERE id IN ('ivan', 'ghost', 'nobody1', 'nobody2')"), "1\n");
}

TEST_F(MessagingTest, EveryRecipientGetsTheMessageUnderOneId) {
    // Unknown names, a repeated name and the sender itself are passed over.
    ASSERT_EQ(send("frank", "gina nobody  gina hal frank", "to both"), (Json{{"statusCode", 200}}));
    // The sender keeps one copy for each recipient and each recipient gets one, so two accepted
    // recipients make four rows. The second "gina" in the list adds none.
    EXPECT_EQ(api->query("SELECT inboxid, `to` FROM messages WHERE `from` = 'frank' ORDER BY inboxid, `to`"),
              "frank\tgina\nfrank\thal\ngina\tgina\nhal\thal\n");
    // Grouping by id gives a line for each id, so a single "4" shows that all four copies share
    // one. Two ids with two copies each would give "2\n2\n".
    EXPECT_EQ(count("`from` = 'frank' GROUP BY id"), "4\n");
    EXPECT_EQ(pushesTo("gina", 1).size(), 1u);
    EXPECT_EQ(pushesTo("hal", 1).size(), 1u);

    // jill's copies are refused: she is skipped, lena still gets hers.
    ASSERT_EQ(send("kate", "jill lena", "one of two"), (Json{{"statusCode", 200}}));
    // The sender's copy addressed to jill is stored even though her own copy was refused, so kate
    // has two rows and only lena has one as a recipient.
    EXPECT_EQ(api->query("SELECT inboxid, `to` FROM messages WHERE `from` = 'kate' ORDER BY inboxid, `to`"),
              "kate\tjill\nkate\tlena\nlena\tlena\n");
    EXPECT_EQ(pushesTo("lena", 1).size(), 1u);
    // With nobody stored the sender hears of the failure.
    EXPECT_EQ(send("kate", "jill", "to nobody"), (Json{{"statusCode", 504}}));
    EXPECT_EQ(pushesTo("jill", 0).size(), 0u);
}

TEST_F(MessagingTest, ARegisteredAppHearsOfTheMessageAndThePushGoesOut) {
    // Connects an app and registers it. The greeting PING and the REGISTER answer are both read
    // here, so the next frame a test reads from the client is one caused by the test itself.
    auto connect = [&](const std::string& username, const std::string& exten) {
        auto client = std::make_unique<WsTestClient>();
        // The checks in this lambda are EXPECT and not ASSERT, because ASSERT leaves with a plain
        // return and cannot be used in a function that returns a value.
        EXPECT_TRUE(client->connect(api->port())) << client->error();
        EXPECT_EQ(client->nextText(), R"({"type":"PING"})");
        // Zeros fill the token up to 40 characters: "token-of-mike" has 13 and gets 27 of them.
        std::string token = "token-of-" + username;
        while (token.size() < 40) token += '0';
        client->send(R"({"type":"REGISTER","exten":")" + exten + R"(","device_token":")" + token +
                     R"(","device_type":"android","username":")" + username + "\"}");
        EXPECT_EQ(client->nextText(), R"({"type":"REGISTER 200"})");
        return client;
    };
    auto mike = connect("mike", "4101");
    auto olga = connect("olga", "4102");

    ASSERT_EQ(send("nina", "mike", "are you there?"), (Json{{"statusCode", 200}}));
    // The frame itself is taken here and not just its text, because the test also checks that it
    // is a text frame and not a binary one.
    auto notice = mike->next();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text, R"({"type":"NEW_MESSAGE_AVAILABLE"})");
    EXPECT_EQ(notice->text.size(), 32u);
    EXPECT_FALSE(notice->binary);
    // The push is expected although mike's app is connected and has already had the live notice;
    // one does not replace the other.
    std::vector<Json> pushes = pushesTo("mike", 1);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0]["notif_body"], "are you there?");
    // Another user's app hears nothing.
    EXPECT_EQ(olga->nextText(1s), "<none>");
}

TEST_F(MessagingTest, ThePushCarriesAtMostFiftyBytesOfWholeCharacters) {
    struct Case {
        std::string to, message, body;
    };
    const std::string a49(49, 'a');
    // The 50-byte limit is tried from three sides. Exactly 50 bytes pass unchanged. For sam the
    // two-byte character takes bytes 50 and 51, so a plain cut would leave half of it and the body
    // ends at 49. For tom it starts at byte 51, so the body keeps its full 50 bytes.
    const std::vector<Case> cases = {
        {"rita", std::string(50, 'b'), std::string(50, 'b')},
        // A two-byte character across the 50th byte is left out whole.
        {"sam", a49 + "\xc3\xa9" + "tail", a49},
        {"tom", a49 + "z\xc3\xa9", a49 + "z"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(send("vic", c.to, c.message), (Json{{"statusCode", 200}})) << c.to;
        // The limit applies to the push alone; the stored message must still have its full text.
        Json stored = messages(c.to);
        ASSERT_EQ(stored["data"].size(), 1u) << c.to;
        EXPECT_EQ(stored["data"][0]["message"], c.message) << c.to;
        std::vector<Json> pushes = pushesTo(c.to, 1);
        ASSERT_EQ(pushes.size(), 1u) << c.to;
        EXPECT_EQ(pushes[0]["notif_body"], c.body) << c.to;
    }
}

// None of the earlier tests wrote to pat, so all eight requests may find the inbox row absent and
// try to create it together. Each must still succeed, and one row must remain.
TEST_F(MessagingTest, MessagesToANewInboxAtOnceAreAllStored) {
    const std::vector<std::string> senders = {"alice", "bob", "frank", "gina", "hal", "kate", "lena", "nina"};
    // The vector has its full size before the threads start, so each thread writes to an element
    // of its own and no lock is needed. The replies are read only after every thread has been
    // joined.
    std::vector<Json> replies(senders.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < senders.size(); ++i)
        threads.emplace_back([&, i] { replies[i] = send(senders[i], "pat", "hello pat"); });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < senders.size(); ++i) EXPECT_EQ(replies[i], (Json{{"statusCode", 200}})) << senders[i];
    EXPECT_EQ(count("inboxid = 'pat'"), std::to_string(senders.size()) + "\n");
    EXPECT_EQ(api->query("SELECT COUNT(*) FROM inbox WHERE id = 'pat'"), "1\n");
}

TEST_F(MessagingTest, MessagesArePagedNewestFirst) {
    // 60 messages a minute apart; 200 more all in one second.
    std::string rows;
    // Message i is i minutes old, so m01 is the newest and the ids in ascending order are the
    // expected reading order. The leading zero keeps all ids the same length.
    for (int i = 1; i <= 60; ++i)
        rows += std::string(rows.empty() ? "" : ", ") + "('m" + (i < 10 ? "0" : "") + std::to_string(i) +
                "', 'quinn', NOW() - INTERVAL " + std::to_string(i) + " MINUTE, 'quinn', 'x', 'quinn', '', 'text')";
    // seq_1_to_200 is a table of MariaDB's sequence engine that yields 200 rows, so the INSERT ...
    // SELECT writes 200 messages, each with its own UUID and all with the same time.
    ASSERT_TRUE(api->sql("INSERT INTO messages (id, inboxid, created, username, `from`, `to`, roomid, message) "
                         "VALUES " + rows + "; INSERT INTO messages (id, inboxid, created, username, `from`, `to`, "
                         "roomid, message) SELECT UUID(), 'same', '2026-01-05 10:00:00', 'same', 'x', 'same', '', "
                         "'text' FROM seq_1_to_200"));
    // A reply without data gives an empty list, and an item without an id gives "?", which matches
    // no expected id.
    auto ids = [](const Json& reply) {
        std::vector<std::string> out;
        for (const Json& item : reply.value("data", Json::array())) out.push_back(item.value("id", "?"));
        return out;
    };
    auto range = [](int first, int last) {
        std::vector<std::string> out;
        for (int i = first; i <= last; ++i) out.push_back(std::string("m") + (i < 10 ? "0" : "") + std::to_string(i));
        return out;
    };
    struct Case {
        Json skip;
        std::vector<std::string> expected;
    };
    // A page holds 25 messages. Without skip it starts at m01; 3.7 counts as 3, so the page runs
    // from m04 to m28; 55 leaves only the last five. A number far beyond any integer type is not
    // an error but a page past the end.
    for (const Case& c : std::vector<Case>{{nullptr, range(1, 25)},
                                           {25, range(26, 50)},
                                           {3.7, range(4, 28)},
                                           {55, range(56, 60)},
                                           {1e300, {}}}) {
        Json reply = messages("quinn", c.skip);
        EXPECT_EQ(reply.value("statusCode", 0), 200) << c.skip;
        EXPECT_EQ(ids(reply), c.expected) << c.skip;
    }
    // The pages of messages from one second hold each message once.
    std::set<std::string> same;
    // Eight pages of 25 cover the 200 rows. As all have the same time, sorting by time alone would
    // leave their order open from one query to the next, and a message could appear on two pages
    // while another was missed. 200 distinct ids rule that out.
    for (int skip = 0; skip < 200; skip += 25) {
        std::vector<std::string> page = ids(messages("same", skip));
        EXPECT_EQ(page.size(), 25u) << skip;
        same.insert(page.begin(), page.end());
    }
    EXPECT_EQ(same.size(), 200u);

    // A negative skip is refused, while an inbox that does not exist is an ordinary empty page.
    EXPECT_EQ(messages("quinn", -1), (Json{{"statusCode", 502}}));
    EXPECT_EQ(messages("nobody-at-all"), (Json{{"statusCode", 200}, {"data", Json::array()}}));
}

TEST_F(MessagingTest, UnreadableRowsAndEmptyInboxes) {
    // Each broken row has a NULL in one column: roomid in the message n2, fromname in the inbox
    // row. The message n1 is complete and newer, so the 503 below shows that one bad row takes the
    // readable ones with it.
    ASSERT_TRUE(api->sql(
        "INSERT INTO messages (id, inboxid, created, username, `from`, `to`, roomid, message) VALUES "
        "('n1', 'broken', NOW(), 'broken', 'x', 'broken', '', 'fine'), "
        "('n2', 'broken', NOW() - INTERVAL 1 MINUTE, 'broken', 'x', 'broken', NULL, 'no room');"
        "INSERT INTO inbox (id, created, username, `from`, `to`, fromname, toname, roomid, messageid, message) VALUES "
        "('halfinbox', NOW(), 'halfinbox', 'x', 'halfinbox', NULL, '', '', 'n9', 'm')"));
    // A row that cannot be read spoils the page rather than leaving a hole in it.
    EXPECT_EQ(messages("broken"), (Json{{"statusCode", 503}}));
    // INBOX_MORE gives the same reply for a row it cannot read as for a user who has none: status
    // 200 with an empty list. This differs from MESSAGES_MORE, which answers 503.
    const Json empty = {{"statusCode", 200}, {"data", Json::array()}};
    EXPECT_EQ(api->call({{"type", "INBOX_MORE"}, {"username", "halfinbox"}}), empty);
    EXPECT_EQ(api->call({{"type", "INBOX_MORE"}, {"username", "never-wrote"}}), empty);
    EXPECT_EQ(api->call({{"type", "INBOX_MORE"}, {"username", "x' OR '1'='1"}}), empty);
}

// Apps registered for one user that stop reading, then a burst of messages to that
// user: the notices wait on those apps' connections, not in the requests, so the
// workers stay free for everyone else while the messages are stored. Deleting the
// user (whose apps are told with DISJOINED) does not wait for them either.
TEST(MessagingAttackTest, ARecipientWhoseAppsStopReadingHoldsUpNoOne) {
    ApiServerOptions options;
    options.seedSql = "INSERT INTO users (username, email, name, roleid) VALUES ('amy', 'a@x.test', 'Amy', 'admin'), "
                      "('ben', 'b@x.test', 'Ben', ''); "
                      "INSERT INTO userextensions (username, extension) VALUES ('ben', '4301')";
    // With four workers, eight messages to stalled apps would occupy every worker if a request
    // waited for the apps' connections.
    options.env["TANDREL_WORKERS"] = "4";
    options.env["TANDREL_WS_PING_INTERVAL_MS"] = "0";  // the stalled apps stay for the whole test
    ApiServer api(options);

    const int apps = 3, messages = 8;  // twice as many requests as workers
    std::vector<std::unique_ptr<StalledWsApp>> stalled;
    for (int i = 0; i < apps; ++i) {
        stalled.push_back(std::make_unique<StalledWsApp>(api.port()));
        ASSERT_TRUE(stalled.back()->ok()) << stalled.back()->error();
        std::string token = "stalled-device-" + std::to_string(i);
        while (token.size() < 40) token += '0';
        ASSERT_TRUE(stalled.back()->sendText(R"({"type":"REGISTER","exten":"4301","device_token":")" + token +
                                             R"(","device_type":"android","username":"ben"})"));
    }
    // The apps do not read their REGISTER answers here, so the registrations are confirmed in the
    // database. Stalling comes after that, because a user without registered apps would have
    // nobody to notify and the test would prove nothing.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (api.query("SELECT COUNT(*) FROM registered WHERE username = 'ben'") != std::to_string(apps) + "\n" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    for (auto& app : stalled) ASSERT_TRUE(app->stall());

    std::vector<Json> replies(messages);
    std::vector<std::thread> senders;
    for (int i = 0; i < messages; ++i)
        senders.emplace_back([&, i] {
            replies[i] = api.call({{"type", "NEW_MESSAGE"}, {"username", "amy"}, {"from", "amy"}, {"to", "ben"},
                                   {"roomid", "r"}, {"message", "hello " + std::to_string(i)}, {"attachment", ""}});
        });
    std::this_thread::sleep_for(300ms);  // the burst has taken the workers, if it can

    // Generous: these take milliseconds; a request that waited for the stalled apps
    // held a worker for ten seconds per app.
    const auto bound = 5s;
    // The page and the PING are requested while the burst is still running, before its threads are
    // joined, because that is when workers could be missing.
    auto started = std::chrono::steady_clock::now();
    HttpsResult login = httpsRequest("localhost", api.port(), "GET", "/login");
    auto loginTook = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(login.status, 200) << login.error;
    EXPECT_LT(loginTook, bound);
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(api.call({{"type", "PING"}}), (Json{{"statusCode", 200}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, bound);

    for (auto& sender : senders) sender.join();
    for (int i = 0; i < messages; ++i) EXPECT_EQ(replies[i], (Json{{"statusCode", 200}})) << i;
    EXPECT_EQ(api.query("SELECT COUNT(*) FROM messages WHERE inboxid = 'ben'"), std::to_string(messages) + "\n");

    // The apps are still stalled at this point, so the deletion has to tell three connections that
    // do not read and still finish within the bound.
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(api.call({{"type", "ADMIN_DELETE_USER"}, {"admin", "amy"}, {"username", "ben"}}),
              (Json{{"statusCode", 200}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, bound);
    EXPECT_EQ(api.query("SELECT COUNT(*) FROM users WHERE username = 'ben'"), "0\n");
}

}  // namespace
