// MORE_EXTENSIONS and GET_EXTENSION: the extension directory answered from the
// in-memory `extensions` table. Both replies carry their "data" encoded twice: a JSON
// string whose content is the JSON object, as the apps decode it.
#include "core/log.h"
#include "core/state.h"
#include "hub/handlers.h"
#include "store/extensions.h"

namespace {
constexpr size_t pageSize = 100;

std::string replyWithData(const char* type, const std::string& data) {
    // One blank before "data", as the apps expect it.
    return std::string(R"({"type":")") + type + R"(", "data":)" + encodeJson(Json(data)) + "}";
}
}  // namespace

void wsMOREEXTENSIONS(const WsConn& conn, const Json& message) {
    long long skip = jsonWholeNumberMember(message, "skip").value_or(0);
    long long pageNum = jsonWholeNumberMember(message, "page_num").value_or(1);
    size_t first = skip > 0 ? static_cast<size_t>(skip) : 0;

    size_t total = 0;
    std::vector<Extension> page;
    {
        auto lock = lockStateShared();
        const auto& table = extensionsLocked();
        total = table.size();
        for (size_t i = first; i < table.size() && page.size() < pageSize; ++i) page.push_back(table[i]);
    }
    OrderedJson items = OrderedJson::array();
    for (Extension& e : page) {
        e.Displayname = displaynameWithoutBrackets(std::move(e.Displayname));
        e.Secret.clear();
        items.push_back(OrderedJson(e));
    }
    std::string data = "{\"total\":" + std::to_string(total) + ",\"page_num\":" + std::to_string(pageNum) +
                       ",\"items\":" + encodeJson(items) + "}";
    Log(DEBUG, "wsMOREEXTENSIONS: skip", skip, "page_num", pageNum, "items", page.size(), "of", total);
    replyToConnection(conn, replyWithData("MORE_EXTENSIONS 200", data));
}

void wsGETEXENSION(const WsConn& conn, const Json& message) {
    const std::string q = hubdetail::textOrEmpty(message, "q");
    Extension found = findExtension(q).value_or(Extension{});
    Log(DEBUG, "wsGETEXENSION:", q, found.Number.empty() ? "not found" : "found");
    std::string data = "{\"exten\":" + encodeJson(OrderedJson(found)) + "}";
    replyToConnection(conn, replyWithData("GET_EXTENSION 200", data));
}
