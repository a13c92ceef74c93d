/*
 * Turns one POSTed client request into one reply by looking up its type in a fixed table and
 * running that entry. The request passes a chain of gates: caller address, outer JSON, decryption,
 * inner JSON object, known type; failing at one ends the request there. Entries share one
 * signature and get only the decrypted request and the address, so adding a type means adding a
 * row. A row's flags decide whether its entry runs at once or comes back as a closure that owns
 * the request, to be run later. Nothing here is kept between requests, as the table is constant.
 */
#include "api/api_page.h"

#include "api/account.h"
#include "api/admin.h"
#include "api/api_reply.h"
#include "api/call_history.h"
#include "api/directory.h"
#include "api/messaging.h"
#include "cloud/client_request.h"
#include "core/json_members.h"
#include "core/json_trace.h"
#include "core/log.h"
#include "core/metrics.h"
#include "net/client_ip.h"
#include "net/routes.h"
#include "onboarding/disjoin.h"
#include "store/extensions.h"
#include "store/userextensions.h"

#include <array>
#include <optional>
#include <string_view>

namespace {

// What a type's entry receives: the decrypted request and the caller's address text.
struct ApiCall {
    // Both members are references, so an ApiCall is valid only while the request and address it
    // was built from live. An entry uses it during the call and must not keep it.
    const Json& request;
    const std::string& ipaddress;
};

// A type's entry reads the members it needs and gives the reply value: an object for
// every type but the two whose reply is a status text.
using ApiEntry = OrderedJson (*)(const ApiCall& call);

// A type answered from memory may give its reply's text ready made; nothing means
// `run` answers.
using EncodedEntry = std::optional<std::string> (*)(const ApiCall& call);

// Where `run` may be called: `memoryOnly` when it reads only memory (the state lock
// taken briefly, no database, PBX, cloud or child), so that the I/O thread may answer.
// `encoded` answers from memory only; when it gives nothing, `run` answers on a worker.
struct ApiType {
    std::string_view name;
    std::string_view handler;  // for the trace
    ApiEntry run;
    bool administrative = false;  // the request object is traced (password masked)
    // Positional rows that set this must also spell out `administrative` before it, which is why
    // the directory rows carry a bare `false`.
    EncodedEntry encoded = nullptr;
    bool memoryOnly = false;
};

// The reply of "admin_add_user" and "admin_edit_user": a JSON string whose content is
// {"statusCode":N,"error":E} with the error text inserted as it is, unquoted.
OrderedJson statusTextReply(const Result<>& outcome) {
    // The result is a JSON string, not an object, so encodeApiReply writes it whole through its
    // non-object branch. A failure with the message "x" gives the content
    // {"statusCode":500,"error":x}.
    int status = outcome ? 200 : 500;
    std::string error = outcome ? std::string() : outcome.error().message;
    return OrderedJson("{\"statusCode\":" + std::to_string(status) + ",\"error\":" + error + "}");
}

// An unknown number answers 500 rather than an empty `data`. The record is converted straight to
// OrderedJson, so its fields keep their own order in the reply.
OrderedJson getExtension(const std::string& number) {
    std::optional<Extension> found = findExtension(number);
    if (!found) return apiStatus(500);
    return apiData(OrderedJson(*found));
}

// Checks in three steps: all six members must be present, all must be texts, and `message`, `from`
// and `to` must also be non-empty. An empty `username`, `roomid` or `attachment` is passed on, so
// a client with no attachment sends "" and does not leave the member out.
OrderedJson newMessage(const Json& request) {
    for (const char* key : {"username", "from", "to", "roomid", "message", "attachment"})
        if (!request.contains(key)) return apiStatus(500);
    auto nonEmpty = jsonTextMembers(request, {"message", "from", "to"});
    if (!nonEmpty) return apiStatus(500);
    // The names bind by position and must follow the key order of the list above; the same holds
    // for `rest` below.
    const auto& [message, from, to] = *nonEmpty;
    if (message.empty() || from.empty() || to.empty()) return apiStatus(500);
    auto rest = jsonTextMembers(request, {"username", "roomid", "attachment"});
    if (!rest) return apiStatus(500);
    const auto& [username, roomid, attachment] = *rest;
    return httpAddNewMessageResponse(username, from, to, roomid, message, attachment);
}

// Runs `then` with the texts of the named members, or answers 500 when one is missing
// or of another JSON kind.
template <std::size_t N, class Then>
OrderedJson withTexts(const ApiCall& call, const char* const (&keys)[N], Then then) {
    // The values come back in the order of `keys`, so v[0] in an entry is the first key named
    // there. `then` runs before this returns, which lets the entries capture `call` by reference.
    auto values = jsonTextMembers(call.request, keys);
    if (!values) return apiStatus(500);
    return then(*values);
}

// Rows not marked `memoryOnly` go to a worker, so a new row is slow-path unless it says otherwise.
// The lambdas capture nothing, which is what lets them convert to the plain function pointers of
// ApiType.
constexpr std::array apiTypes{
    ApiType{.name = "PING",
            .handler = "dispatcher",
            .run = [](const ApiCall&) -> OrderedJson { return apiStatus(200); },
            .memoryOnly = true},
    ApiType{"DISJOIN", "httpDisJoinResponse",
            [](const ApiCall& call) -> OrderedJson {
                return withTexts(call, {"username"}, [&](const auto& v) -> OrderedJson {
                    return httpDisJoinResponse(v[0]);
                });
            }},
    ApiType{"CDR_MORE", "httpCDRResponse",
            [](const ApiCall& call) -> OrderedJson {
                return withTexts(call, {"username"}, [&](const auto& v) -> OrderedJson {
                    // These three are optional, unlike `username`. With `g` missing the full
                    // history is chosen, and with `pagenum` missing the page is 0, which answers
                    // 502 for a user who has calls; clients of that view must send pages from 1.
                    return httpCDRResponse(v[0], jsonTextMember(call.request, "q").value_or(""),
                                           jsonTextMember(call.request, "g").value_or(""),
                                           jsonWholeNumberMember(call.request, "pagenum").value_or(0));
                });
            }},
    ApiType{"INBOX_MORE", "httpInboxResponse",
            [](const ApiCall& call) -> OrderedJson {
                return withTexts(call, {"username"}, [&](const auto& v) -> OrderedJson {
                    return httpInboxResponse(v[0]);
                });
            }},
    ApiType{"MESSAGES_MORE", "httpInboxMessagesResponse",
            [](const ApiCall& call) -> OrderedJson {
                return withTexts(call, {"username", "inboxid"}, [&](const auto& v) -> OrderedJson {
                    return httpInboxMessagesResponse(v[0], v[1], call.request);
                });
            }},
    ApiType{"NEW_MESSAGE", "httpAddNewMessageResponse",
            [](const ApiCall& call) -> OrderedJson { return newMessage(call.request); }},
    ApiType{"GET_MYUSER", "httpGetMyUserResponse",
            [](const ApiCall& call) -> OrderedJson { return httpGetMyUserResponse(call.request); }},
    ApiType{"GET_MY_API_TOKEN", "httpGetMyAPITokenResponse",
            [](const ApiCall& call) -> OrderedJson { return httpGetMyAPITokenResponse(call.request); }},
    ApiType{"GET_MYHOMEPAGEURL", "httpGetMyHomePageUrlResponse",
            [](const ApiCall& call) -> OrderedJson {
                return withTexts(call, {"username"}, [&](const auto& v) -> OrderedJson {
                    return httpGetMyHomePageUrlResponse(v[0], call.ipaddress);
                });
            }},
    ApiType{"AUTHENTICATE_MYAIATOKEN", "httpAuthenticateAIATokenResponse",
            [](const ApiCall& call) -> OrderedJson {
                return withTexts(call, {"username"}, [&](const auto& v) -> OrderedJson {
                    return httpAuthenticateAIATokenResponse(v[0], call.ipaddress);
                });
            }},
    ApiType{.name = "GET_EXTENSION",
            .handler = "dispatcher",
            .run = [](const ApiCall& call) -> OrderedJson {
                return withTexts(call, {"exten"}, [&](const auto& v) -> OrderedJson {
                    return getExtension(v[0]);
                });
            },
            .memoryOnly = true},
    ApiType{"GET_MY_EXTENSIONS", "dbGetMyUserExtensions",
            [](const ApiCall& call) -> OrderedJson {
                return withTexts(call, {"exten"}, [&](const auto& v) -> OrderedJson {
                    // Starting from an explicit array makes a user without bindings get "data":[]
                    // and not null.
                    OrderedJson list = OrderedJson::array();
                    for (const UserExtension& binding : dbGetMyUserExtensions(v[0], 10)) list.push_back(binding);
                    return apiData(std::move(list));
                });
            }},
    ApiType{"MORE_EXTENSIONS", "httpMoreExtensionsResponse",
            [](const ApiCall& call) -> OrderedJson { return httpMoreExtensionsResponse(call.request); }, false,
            [](const ApiCall& call) { return encodedMoreExtensionsPage(call.request); }},
    ApiType{"MORE_MYCONTACT_EXTENSIONS", "httpMoreMyContactExtensionsResponse",
            [](const ApiCall& call) -> OrderedJson { return httpMoreMyContactExtensionsResponse(call.request); }, false,
            [](const ApiCall& call) { return encodedMoreMyContactExtensionsPage(call.request); }},
    ApiType{"MORE_USERS", "httpMoreUsersResponse",
            [](const ApiCall& call) -> OrderedJson { return httpMoreUsersResponse(call.request); }},
    ApiType{"TYPEAHEAD_CONTACTS", "httpTypeAheadContactsResponse",
            [](const ApiCall& call) -> OrderedJson {
                return withTexts(call, {"username", "q"}, [&](const auto& v) -> OrderedJson {
                    // The keys are read as username, q but the function takes the search text
                    // first. Both are texts, so swapping them would still compile.
                    return httpTypeAheadContactsResponse(v[1], v[0]);
                });
            }},
    ApiType{"TYPEAHEAD_EXTENSIONS", "httpTypeAheadExtensionsResponse",
            [](const ApiCall& call) -> OrderedJson {
                return withTexts(call, {"username", "q"}, [&](const auto& v) -> OrderedJson {
                    return httpTypeAheadExtensionsResponse(v[1], v[0]);
                });
            }},
    ApiType{"BLOCK_USER", "httpBlockUserResponse",
            [](const ApiCall& call) -> OrderedJson { return httpBlockUserResponse(call.request); }},
    ApiType{"UNLIST_EXTENSION", "httpUnlistExtensionResponse",
            [](const ApiCall& call) -> OrderedJson { return httpUnlistExtensionResponse(call.request); }},
    ApiType{"admin_add_user", "httpAdminAddUser",
            [](const ApiCall& call) -> OrderedJson {
                Result<User> added = httpAdminAddUser(call.request);
                // Only the outcome is carried over; the User itself is dropped and does not reach
                // the client.
                return statusTextReply(added ? Result<>() : std::unexpected(added.error()));
            },
            true},
    ApiType{"admin_edit_user", "httpAdminEditUser",
            [](const ApiCall& call) -> OrderedJson { return statusTextReply(httpAdminEditUser(call.request)); }, true},
    ApiType{"ADMIN_DELETE_USER", "httpDeleteUserResponse",
            [](const ApiCall& call) -> OrderedJson { return httpDeleteUserResponse(call.request); }, true},
    ApiType{"ADMIN_EDIT_EXTENSION", "httpAdminEditExtenResponse",
            [](const ApiCall& call) -> OrderedJson { return httpAdminEditExtenResponse(call.request); }, true},
    ApiType{"ADMIN_DELETE_EXTENSION", "httpAdminDeleteExtenResponse",
            [](const ApiCall& call) -> OrderedJson { return httpAdminDeleteExtenResponse(call.request); }, true},
    ApiType{"assign_or_add_extension", "httpAddAssignExtenResponse",
            [](const ApiCall& call) -> OrderedJson {
                // Here `username` is the acting administrator, and `exten_to_username` is the user
                // who receives the extension. An empty `exten` is accepted and asks for a free
                // number.
                return withTexts(call, {"username", "exten", "exten_to_username"},
                                 [](const auto& v) -> OrderedJson {
                                     return apiStatus(httpAddAssignExtenResponse(v[0], v[1], v[2]) ? 200 : 500);
                                 });
            },
            true},
};

// The match is exact and case-sensitive: "admin_add_user" is found, "ADMIN_ADD_USER" is not. The
// pointer refers to the constant table, so it stays valid for a closure that runs later.
const ApiType* findApiType(std::string_view name) {
    for (const ApiType& type : apiTypes)
        if (type.name == name) return &type;
    return nullptr;
}

// Writes the reply; the request needs nothing more.
HttpRest answer(HttpResponse& response, const OrderedJson& reply) {
    // The HTTP status is left alone, since the outcome travels in the body. The empty HttpRest
    // returned next tells the caller that no work remains, so `return answer(...)` finishes a
    // request.
    response.body = encodeApiReply(reply);
    return {};
}

// Raw bodies are traced up to this size; the rest is only counted.
constexpr std::size_t tracedBodyLimit = 1024;

}  // namespace

HttpRest apiFirstStage(const HttpRequest& request, HttpResponse& response) {
    // The label stays "invalid" until a type is recognised, so requests that fail at an earlier
    // gate are counted together.
    TimedObservation metric(observeApiRequest, "invalid");
    // Set before the first possible return so that error replies carry the header too.
    enableCors(response);
    Result<std::string> ipaddress = getIP(request);
    // The only path here that sets an HTTP status; it leaves the body unwritten.
    if (!ipaddress) {
        Log(DEBUG, "apiPage: caller's address:", ipaddress.error().message);
        response.status = 500;
        return {};
    }
    // The guard avoids building the size text when tracing is off. A 5000-byte body is traced as
    // its first 1024 bytes and "(5000 bytes)"; one of 300 bytes appears whole.
    if (logOn(DEBUG)) {
        std::string_view body = request.body;
        Log(DEBUG, "apiPage: body", body.substr(0, tracedBodyLimit),
            body.size() > tracedBodyLimit ? "(" + std::to_string(body.size()) + " bytes)" : std::string());
    }

    std::optional<Json> envelope = parseJson(request.body);
    std::optional<std::string> data = envelope ? jsonTextMember(*envelope, "data") : std::nullopt;
    // 501 means the envelope itself was unusable: not JSON, or without a text `data`. Faults found
    // after decryption answer 500 instead.
    if (!data) return answer(response, apiStatus(501));

    Result<std::string> plaintext = decryptClientRequest(*data);
    if (!plaintext) {
        Log(DEBUG, "apiPage: decryption failed:", plaintext.error().message);
        return {};  // an empty body: the client's key material is not ours
    }

    std::optional<Json> parsed = parseJson(*plaintext);
    // Entries look members up by name, so anything but an object, such as an array or a bare
    // string, is stopped here.
    if (!parsed || !parsed->is_object()) return answer(response, apiStatus(500));

    std::optional<std::string> typeName = jsonTextMember(*parsed, "type");
    const ApiType* type = typeName ? findApiType(*typeName) : nullptr;
    if (!type) {
        Log(DEBUG, "apiPage: unknown type");
        return answer(response, apiStatus(500));
    }
    // The label is taken from the table and not from the request, so clients cannot create new
    // metric labels.
    metric.relabel(type->name);
    Log(DEBUG, "apiPage: type", type->name, "handler", type->handler);
    if (type->administrative) Log(DEBUG, "apiPage: request", tracedJson(*parsed, plaintext->size(), "password"));
    const ApiCall call{*parsed, *ipaddress};
    // The ready text goes into the body as it is, bypassing encodeApiReply, so it must already be
    // a complete reply. When there is none, control falls through, and the request goes to a
    // worker because these rows are not `memoryOnly`.
    if (type->encoded)
        if (std::optional<std::string> text = type->encoded(call)) {
            response.body = std::move(*text);
            return {};
        }
    if (type->memoryOnly) return answer(response, type->run(call));

    metric.handOver();
    // The closure outlives this function, so it takes over the parsed request and the address.
    // `call` refers to the locals emptied here and must not be used afterwards, hence the new
    // ApiCall built inside.
    return [type, started = metric.started(), request = std::move(*parsed),
            ipaddress = std::move(*ipaddress)](HttpResponse& response) {
        // Measuring from the original start makes the time include the wait for a worker, not just
        // the run of the entry.
        TimedObservation rest(observeApiRequest, type->name, started);
        answer(response, type->run(ApiCall{request, ipaddress}));
    };
}

// Runs both stages in the calling thread. An empty `rest` means the first stage has already
// completed the response.
void apiPage(const HttpRequest& request, HttpResponse& response) {
    if (HttpRest rest = apiFirstStage(request, response)) rest(response);
}
