// The AMI parser against bytes recorded from a real PBX, plus the forms no recording
// shows (the old Command form, odd line ends, split reads).
#include "ami/ami_message.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Connections recorded from a real Asterisk 22, kept with the tests.
const std::string transcriptDir = TANDREL_TEST_SOURCES "/ami/transcripts";

// The PBX's side of one recorded connection.
struct RecordedConnection {
    std::string bytes;
    size_t messageStarts = 0;  // non-empty lines right after an empty one (or the greeting)
};

// Transcript lines are "<< " (PBX) or ">> " (client) followed by the bytes, with the
// line end written out as \r\n or \n and other control bytes as <0xNN>.
std::string decodeTranscriptLine(std::string_view text) {
    // The transcript spells line ends as visible characters, four for "\r\n" and two for "\n". The
    // long form is tested first because it also ends in the short one, which would leave a stray
    // "\r" in the text.
    std::string end;
    if (text.ends_with("\\r\\n")) {
        end = "\r\n";
        text.remove_suffix(4);
    } else if (text.ends_with("\\n")) {
        end = "\n";
        text.remove_suffix(2);
    }
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape is six characters long, and the bound makes sure that its closing bracket lies
        // inside the text. "<0x09>" becomes one tab: "09" is read as hexadecimal, i moves on by 5
        // and the loop adds the sixth.
        if (text.substr(i, 3) == "<0x" && i + 5 < text.size() && text[i + 5] == '>') {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 3, 2)), nullptr, 16));
            i += 5;
        } else {
            out += text[i];
        }
    }
    return out + end;
}

// Splits a transcript into connections, a new one at each greeting; client lines and anything
// before the first greeting are skipped. A file that cannot be opened gives an empty vector, so
// callers check the size or use at().
std::vector<RecordedConnection> pbxSide(const std::string& file) {
    std::ifstream in(transcriptDir + "/" + file);
    std::vector<RecordedConnection> connections;
    std::string line;
    bool afterEmpty = false;
    while (std::getline(in, line)) {
        if (!line.starts_with("<< ")) continue;
        std::string_view text = std::string_view(line).substr(3);
        bool greeting = text.starts_with("Asterisk Call Manager/");
        if (greeting) connections.emplace_back();
        if (connections.empty()) continue;
        bool empty = text == "\\r\\n" || text == "\\n";
        // Counts messages without using AmiParser, so the result can serve as the expected number.
        // Greeting, "Response", "ActionID", empty, empty, "Event" gives 2: one start after the
        // greeting, one after the empty lines, and none for the second empty line.
        if (!greeting && !empty && afterEmpty) ++connections.back().messageStarts;
        afterEmpty = greeting || empty;
        connections.back().bytes += decodeTranscriptLine(text);
    }
    return connections;
}

struct Parsed {
    std::string greeting;
    std::vector<AmiMessage> messages;
    bool midMessage = false;
};

// Feeds the bytes in pieces of `chunk` and takes out the finished messages after each piece; 0
// means everything at once. Ten bytes with chunk 4 go in as 4, 4 and 2, as substr() cuts the last
// piece short.
Parsed parseAll(const std::string& bytes, size_t chunk = 0) {
    AmiParser parser;
    Parsed out;
    // Empty input gets a step of 1, so the loop's step is never 0.
    if (chunk == 0) chunk = bytes.size() ? bytes.size() : 1;
    for (size_t i = 0; i < bytes.size(); i += chunk) {
        auto fed = parser.feed(std::string_view(bytes).substr(i, chunk));
        EXPECT_TRUE(fed.has_value());
        while (auto m = parser.next()) out.messages.push_back(std::move(*m));
    }
    out.greeting = parser.greeting().value_or("");
    out.midMessage = parser.midMessage();
    return out;
}

// The `response` flag tells a reply from the list events that carry the same ActionID. The pointer
// leads into the caller's vector, so that vector has to stay alive and unchanged; nullptr means no
// match.
const AmiMessage* byActionId(const std::vector<AmiMessage>& messages, std::string_view id, bool response = true) {
    for (const auto& m : messages)
        if (m.actionId() == id && m.isResponse() == response) return &m;
    return nullptr;
}

class TranscriptTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so a wrong path is reported once,
    // with the directory's name.
    void SetUp() override { ASSERT_TRUE(std::filesystem::is_directory(transcriptDir)) << transcriptDir; }
};

TEST_F(TranscriptTest, EveryRecordedConnectionParsesIntoItsMessages) {
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(transcriptDir)) {
        if (entry.path().extension() != ".txt") continue;
        ++files;
        std::string name = entry.path().filename().string();
        for (const auto& connection : pbxSide(name)) {
            // Whole, and one byte at a time: the parser must not depend on how reads split.
            for (size_t chunk : {size_t{0}, size_t{1}}) {
                Parsed parsed = parseAll(connection.bytes, chunk);
                EXPECT_TRUE(parsed.greeting.starts_with("Asterisk Call Manager/")) << name;
                EXPECT_EQ(parsed.messages.size(), connection.messageStarts) << name;
                // A recording has to end between two messages; a leftover piece would mean that
                // the parser missed an end.
                EXPECT_FALSE(parsed.midMessage) << name;
            }
        }
    }
    // Without this floor, a directory with no transcripts in it would pass, since the loop would
    // check nothing.
    EXPECT_GT(files, 10u);
}

TEST_F(TranscriptTest, BareLineFeedEndsTheMessageValueAndAddsNoMessage) {
    auto connections = pbxSide("channel-actions-live.txt");
    ASSERT_EQ(connections.size(), 1u);
    auto parsed = parseAll(connections[0].bytes);
    const AmiMessage* park = byActionId(parsed.messages, "park-live-1");
    ASSERT_NE(park, nullptr);
    EXPECT_EQ(park->value("Message"), "Park successful");
    // One header more would mean that the stray line end had been taken for a header.
    EXPECT_EQ(park->headers.size(), 3u);
    // The CRLF after the message's closing line is only an empty line between messages.
    auto after = std::find_if(parsed.messages.begin(), parsed.messages.end(), [&](const AmiMessage& m) { return &m == park; });
    // `park` points into this same vector, so the search by address finds it and after + 1 is at
    // most the end. The check has to come before the two lines that dereference it.
    ASSERT_NE(after + 1, parsed.messages.end());
    EXPECT_EQ((after + 1)->actionId(), "csc-live-3");
    EXPECT_EQ((after + 1)->value("EventList"), "start");

    auto contacts = pbxSide("contacts-1001.txt");
    bool seen = false;
    for (const auto& c : contacts)
        for (const auto& m : parseAll(c.bytes).messages)
            if (m.value("Message").starts_with("Unable to retrieve registration entry")) {
                // Comparing the whole value, after the search by its beginning, shows that no line
                // end was left hanging on it.
                EXPECT_EQ(m.value("Message"), "Unable to retrieve registration entry");
                EXPECT_EQ(m.value("Response"), "Error");
                seen = true;
            }
    // The checks above run only on a match, so the flag keeps a transcript without such a message
    // from passing.
    EXPECT_TRUE(seen);
}

TEST_F(TranscriptTest, CommandOutputKeepsEveryLineInOrder) {
    auto parsed = parseAll(pbxSide("command-misc.txt").at(0).bytes);
    const AmiMessage* endpoints = byActionId(parsed.messages, "cmd-1");
    ASSERT_NE(endpoints, nullptr);
    auto output = endpoints->values("Output");
    // Also makes the fixed indexes below valid.
    ASSERT_GT(output.size(), 20u);
    // The output opens with a blank line, which has to survive as an Output header with an empty
    // value.
    EXPECT_EQ(output.front(), "");
    EXPECT_EQ(output[1].substr(0, 11), " Endpoint: ");  // the CLI's indentation survives
    // Next to last, so the line that follows the summary is kept as well.
    EXPECT_EQ(output[output.size() - 2], "Objects found: 3");
    EXPECT_EQ(endpoints->value("Output"), "");  // single lookup: the first value

    const AmiMessage* unknown = byActionId(parsed.messages, "cmd-3");
    ASSERT_NE(unknown, nullptr);
    // An Error response can carry Output too; the text must not be lost because the command
    // failed.
    EXPECT_EQ(unknown->value("Response"), "Error");
    EXPECT_EQ(unknown->values("Output"),
              std::vector<std::string>{"No such command 'no such cli command' (type 'core show help no such' for other possible commands)"});
}

TEST_F(TranscriptTest, ListItemsCarryTheActionIdAndEndWithComplete) {
    auto parsed = parseAll(pbxSide("contacts-1001.txt").at(0).bytes);
    // Holds pointers into parsed.messages, which is not changed while the list is in use.
    std::vector<const AmiMessage*> list;
    for (const auto& m : parsed.messages)
        if (m.actionId() == "aors-1") list.push_back(&m);
    ASSERT_EQ(list.size(), 5u);  // the response, three AorList items, the Complete event
    EXPECT_EQ(list[0]->value("EventList"), "start");
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(list[i]->eventName(), "AorList");
        EXPECT_EQ(list[i]->headers[1].first, "ActionID");
    }
    EXPECT_EQ(list[1]->value("objectname"), "1001");
    EXPECT_EQ(list[4]->eventName(), "AorListComplete");
    // Counts the AorList items alone, without the response and the Complete event.
    EXPECT_EQ(list[4]->value("ListItems"), "3");
}

TEST_F(TranscriptTest, EventHeaderTableUsesCanonicalNames) {
    auto parsed = parseAll(pbxSide("contacts-1001.txt").at(0).bytes);
    auto it = std::find_if(parsed.messages.begin(), parsed.messages.end(),
                           [](const AmiMessage& m) { return m.eventName() == "ContactStatus"; });
    ASSERT_NE(it, parsed.messages.end());
    auto table = eventHeaderTable(*it);
    // Event and Privilege are left out of the table, and the remaining names are folded, so "AOR"
    // is looked up as "Aor". The values keep their spelling.
    EXPECT_EQ(table.count("Event"), 0u);
    EXPECT_EQ(table.count("Privilege"), 0u);
    EXPECT_EQ(table.at("Aor"), "1001");
    EXPECT_EQ(table.at("Uri"), "sip:1001-0x55ad42c87580@127.0.0.1:5171");
    EXPECT_EQ(table.at("Contactstatus"), "NonQualified");
    EXPECT_EQ(table.at("Endpointname"), "1001");
    EXPECT_EQ(table.at("Roundtripusec"), "0");
    // The five names above are the whole table; another entry would be a header that should have
    // been left out.
    EXPECT_EQ(table.size(), 5u);
}

TEST_F(TranscriptTest, AnEventWithAResponseHeaderIsStillAnEvent) {
    auto parsed = parseAll(pbxSide("softhangup-local.txt").at(0).bytes);
    auto it = std::find_if(parsed.messages.begin(), parsed.messages.end(),
                           [](const AmiMessage& m) { return m.eventName() == "OriginateResponse"; });
    ASSERT_NE(it, parsed.messages.end());
    // Here Response is ordinary event data, the outcome of the originate. The Event header decides
    // the kind, so the message must not be taken for the reply to an action.
    EXPECT_EQ(it->value("Response"), "Success");
    EXPECT_TRUE(it->isEvent());
    EXPECT_FALSE(it->isResponse());
}

TEST_F(TranscriptTest, ConfigJsonLineArrivesByteForByte) {
    auto parsed = parseAll(pbxSide("getconfigjson-shapes.txt").at(0).bytes);
    const AmiMessage* shape = byActionId(parsed.messages, "shape-1");
    ASSERT_NE(shape, nullptr);
    std::string json = shape->value("JSON");
    EXPECT_TRUE(json.starts_with("{\"general\":{"));
    // The search text holds a real tab byte between a and b, and the next one holds two
    // backslashes: the value is the raw JSON line, with nothing unescaped or trimmed.
    EXPECT_NE(json.find("\"tab\":\"a\tb\""), std::string::npos);
    EXPECT_NE(json.find("\"backslash\":\"a\\\\b\""), std::string::npos);
    // Nothing follows the last brace, so the line end is not part of the value.
    EXPECT_TRUE(json.ends_with("}}"));
}

TEST(AmiParser, OldCommandFormBecomesOutputHeaders) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> output;
    };
    // In this form the output lines come bare, without a header name, up to the end marker.
    // "Verbosity: 3" in the first case looks like a header but must come out as output, and the
    // blank line before the marker becomes an empty Output value.
    std::vector<Case> cases = {
        {"marker on its own line",
         "Response: Follows\r\nPrivilege: Command\r\nActionID: 7\r\nline one\nVerbosity: 3\n\n--END COMMAND--\r\n\r\n",
         {"line one", "Verbosity: 3", ""}},
        {"marker after the last line",
         "Response: Follows\r\nPrivilege: Command\r\nActionID: 7\r\nModule 'x.so' reloaded.\n--END COMMAND--\r\n\r\n",
         {"Module 'x.so' reloaded."}},
        {"marker sharing the last line", "Response: Follows\r\nActionID: 7\r\nno newline--END COMMAND--\r\n\r\n",
         {"no newline"}},
        {"empty output", "Response: Follows\r\nPrivilege: Command\r\nActionID: 7\r\n--END COMMAND--\r\n\r\n", {}},
    };
    for (const auto& c : cases) {
        // With false the parser expects no greeting, so the bytes may begin with a message.
        AmiParser parser(false);
        // The event appended to each case shows that parsing resumes right after the marker:
        // leftover bytes would spoil it or turn up as an additional message.
        ASSERT_TRUE(parser.feed(c.bytes + "Event: Next\r\nActionID: 8\r\n\r\n").has_value()) << c.name;
        auto reply = parser.next();
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->value("Response"), "Follows") << c.name;
        EXPECT_EQ(reply->actionId(), "7") << c.name;
        EXPECT_EQ(reply->values("Output"), c.output) << c.name;
        auto next = parser.next();
        ASSERT_TRUE(next) << c.name;
        EXPECT_EQ(next->eventName(), "Next") << c.name;
        EXPECT_FALSE(parser.next()) << c.name;
    }
}

TEST(AmiParser, LineEndsSpellingAndRepeats) {
    AmiParser parser;
    ASSERT_TRUE(parser.feed("Asterisk Call Manager/9.0.0\n"
                            "Response:Success\n"
                            "ActionID: a\n"
                            "   \n"
                            "Output: one\r\n"
                            "Output: two\r\n"
                            "\n\r\n\r\n"
                            "Event: X\r\nKey:\tv\r\n\r\n")
                    .has_value());
    EXPECT_EQ(parser.greeting(), "Asterisk Call Manager/9.0.0");
    auto first = parser.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->value("response"), "Success");
    EXPECT_EQ(first->values("OUTPUT"), (std::vector<std::string>{"one", "two"}));
    // Response, ActionID and two Outputs. The line of three blanks neither ends the message nor
    // adds a header.
    EXPECT_EQ(first->headers.size(), 4u);
    auto second = parser.next();
    ASSERT_TRUE(second);
    // The tab after the colon is dropped, just as "Response:Success" above works with no blank at
    // all.
    EXPECT_EQ(second->value("Key"), "v");
    // The run of empty lines between the two messages produced none of its own.
    EXPECT_FALSE(parser.next());

    // With this option the whole run of blanks after the colon goes, so "Action:   Ping" gives
    // "Ping". The default parser keeps further blanks, which the indented CLI output above depends
    // on.
    AmiParser actions(false, AmiParserOptions{.stripAllLeadingBlanks = true});
    ASSERT_TRUE(actions.feed("Action:   Ping\r\nActionID:\tnb-4\r\n\r\n").has_value());
    auto action = actions.next();
    ASSERT_TRUE(action);
    EXPECT_EQ(action->value("Action"), "Ping");
    EXPECT_EQ(action->actionId(), "nb-4");
}

TEST(AmiParser, OverlongLineIsAnErrorNotAnAllocation) {
    AmiParser parser(false, AmiParserOptions{.maxLine = 64});
    // 100 bytes without a line end exceed the limit of 64, so the error comes while the line is
    // still unfinished and the parser does not go on collecting it.
    EXPECT_FALSE(parser.feed(std::string(100, 'x')).has_value());
    EXPECT_FALSE(parser.feed("Event: X\r\n\r\n").has_value());  // the stream cannot be trusted any more
}

TEST(AmiMessage, CanonicalHeaderNames) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {"AOR", "Aor"},           {"ObjectName", "Objectname"}, {"CallerIDNum", "Calleridnum"},
        {"x-some-HEADER", "X-Some-Header"}, {"Event", "Event"},  {"", ""},
    };
    // The first letter and each letter after a hyphen become upper case and the others lower case,
    // so "CallerIDNum" turns into "Calleridnum". The empty name stays empty.
    for (const auto& [in, out] : cases) EXPECT_EQ(canonicalHeaderName(in), out) << in;

    // "AOR" and "aor" fold to the same key, and the first value is the one that stays.
    AmiMessage event{{{"Event", "E"}, {"Privilege", "system,all"}, {"AOR", "1001"}, {"aor", "second"}}};
    EXPECT_EQ(eventHeaderTable(event), (std::map<std::string, std::string>{{"Aor", "1001"}}));
}

TEST(AmiMessage, SerializeAndContains) {
    AmiMessage m{{{"Response", "Error"}, {"Message", "No such channel"}}};
    // The closing empty line is part of the serialized message; it is what ends the message for
    // the reader.
    EXPECT_EQ(m.serialize(), "Response: Error\r\nMessage: No such channel\r\n\r\n");
    // The match is case-sensitive, and text found in a header's value is enough.
    EXPECT_TRUE(m.contains("Error"));
    EXPECT_FALSE(m.contains("error"));
}

}  // namespace
