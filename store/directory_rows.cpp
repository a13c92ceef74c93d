// The statements behind the app's extension directory pages.
#include "store/directory_rows.h"

#include "store/sql_trace.h"

using namespace sqltrace;

namespace {

// The distinct rows are chosen on (number, user, device type), on which every other
// column depends, and only the page's rows are joined for the rest: the temporary
// table behind DISTINCT then holds three short columns, not ten, and stays small
// however far into the directory the page lies.
const std::string extensionsHead =
    "SELECT p.number, p.username, IFNULL(u.name, ''), IFNULL(u.photo, ''), e.displayname, e.status, e.contacts, "
    "e.source, p.devicetype, e.public "
    "FROM (SELECT DISTINCT e.number, IFNULL(ue.username, '') AS username, IFNULL(r.device_type, '') AS devicetype "
    "FROM extensions e "
    "LEFT JOIN userextensions ue ON ue.extension = e.number "
    "LEFT JOIN registered r ON r.exten = e.number";
const std::string extensionsTail =
    ") p "
    "JOIN extensions e ON e.number = p.number "
    "LEFT JOIN users u ON u.username = p.username";
const std::string pagedExtensionsSql = extensionsHead + " LIMIT ? OFFSET ?" + extensionsTail;
// Every row at once, in the order the pages list them: the outer joins are kept in the
// order of the paged statement (each page row, then its extension and user) so that the
// rows come in the order of the distinct selection, as the pages do.
const std::string allExtensionsSql =
    "SELECT STRAIGHT_JOIN" + extensionsHead.substr(std::string_view("SELECT").size()) + extensionsTail;

// The caller's contact rows are joined but contribute nothing. Rows alike in state and
// name (the rows of one extension, extensions of one name) follow in number, user and
// device type: left to the database, their order changed with the page's offset, so a
// page could repeat a row of the one before and leave another out.
const std::string allNamedExtensionsSql =
    "SELECT DISTINCT e.number, IFNULL(ue.username, ''), IFNULL(u.name, ''), IFNULL(u.photo, ''), "
    "IFNULL(e.displayname, '') AS shown, e.status AS state, e.contacts, e.source, IFNULL(r.device_type, ''), "
    "e.public, e.canblock, e.canunlist, e.candial "
    "FROM extensions e "
    "LEFT JOIN userextensions ue ON ue.extension = e.number "
    "LEFT JOIN users u ON u.username = ue.username "
    "LEFT JOIN registered r ON r.exten = e.number "
    "LEFT JOIN mycontacts mc ON mc.number = e.number AND mc.username = ? "
    "WHERE e.displayname IS NOT NULL AND e.displayname <> '' "
    "ORDER BY state = 'Reachable' DESC, shown ASC, e.number ASC, 2 ASC, 9 ASC";
const std::string pagedNamedExtensionsSql = allNamedExtensionsSql + " LIMIT ? OFFSET ?";

Result<ReadRows<DirectoryExtension>> directoryRows(const std::string& sql, const DbParams& params, size_t columns) {
    auto rows = queryTraced(sql, params);
    if (!rows) return std::unexpected(rows.error());
    return readTextRows<DirectoryExtension>(*rows, columns, "extensions", [&](std::vector<std::string>& t) {
        DirectoryExtension e{std::move(t[0]), std::move(t[1]), std::move(t[2]), std::move(t[3]), std::move(t[4]),
                             std::move(t[5]), std::move(t[6]), std::move(t[7]), std::move(t[8]), std::move(t[9])};
        if (columns > 10) {
            e.canblock = std::move(t[10]);
            e.canunlist = std::move(t[11]);
            e.candial = std::move(t[12]);
        }
        return e;
    });
}

}  // namespace

Result<ReadRows<DirectoryExtension>> dbDirectoryExtensions(std::optional<RowPage> page) {
    if (!page) return directoryRows(allExtensionsSql, {}, 10);
    return directoryRows(pagedExtensionsSql, {page->limit, page->skip}, 10);
}

Result<ReadRows<DirectoryExtension>> dbNamedDirectoryExtensions(const std::string& username,
                                                                std::optional<RowPage> page) {
    if (!page) return directoryRows(allNamedExtensionsSql, {username}, 13);
    return directoryRows(pagedNamedExtensionsSql, {username, page->limit, page->skip}, 13);
}
