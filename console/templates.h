// The console's page templates, parsed once at start-up, and their rendering.
//
// Convention of the template files (mustache has no named templates across files):
// every console page is rendered through templates/layout.html, which pulls the page's
// own file in as the partial {{> page}}; login.html and deleteextension.html (the
// progress page of a deletion) stand alone. Blocks several pages
// share (table, pager, search bar, form fields) live in templates/partials/NAME.html and
// are pulled in with {{> NAME}} by any template, the partials themselves included; NAME
// is lower-case letters, digits and "-" (never "page"), and a {{> NAME}} without its
// file stops loading as a missing template does. A partial sees the context of the
// place that pulls it in, so a page passes it values by wrapping it in a section
// ({{#Form}}{{> user-fields}}{{/Form}}). Besides the page's
// data, every template sees these names (the data's own keys come first):
//   humanTime  section lambda: {{#humanTime}}{{Created}}{{/humanTime}} gives "3 hours ago";
//              it takes RFC 3339 text, "YYYY-MM-DD HH:MM:SS" (local time) or Unix seconds
//   PageName   the page's name ("users", "adduser", ...)
//   Active     an object whose only key is the menu section of the page set to true
//              ("users" for users/adduser/edituser), for {{#Active.users}}...{{/Active.users}}
//   FormToken  the form token of the session the page is drawn for (empty without one);
//              every form that posts carries it through the partial form-token
// Values are HTML-escaped unless written with triple braces.
#pragma once

#include "core/error.h"

#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The thirteen pages drawn through the layout, in loading order; the standalone pages come after them.
inline constexpr std::string_view consolePageNames[] = {
    "dashboard",      "users",          "adduser",          "edituser",          "extensions",
    "addextension",   "editextension",  "userextensions",   "adduserextension",  "edituserextension",
    "settings",       "about",          "joinrequests"};
// The pages drawn alone, each from its own file only, in loading order.
inline constexpr std::string_view standalonePageNames[] = {"login", "deleteextension"};

// Parses every page template from templates/ in the working directory. A missing or
// unparsable file is an error with exit status 2 that names the file.
Result<> loadTemplates();

// Renders page `name` with `data`: "Template not found: " + name when the set has no
// such page, "Template execution error: " + the error when rendering fails. Safe from
// many threads at once.
struct RenderContext {
    std::string formToken;  // the session's form token, for FormToken
};
Result<std::string> renderTemplate(const std::string& name,
                                   const kainjow::mustache::data& data = kainjow::mustache::data{},
                                   const RenderContext& context = {});

// How long ago `then` was: "just now" (under a minute, or in the future),
// "%d minutes ago", "%d hours ago", "%d days ago"; counts are cut down, never rounded.
std::string humanTime(std::chrono::system_clock::time_point then);
std::string humanTimeAt(std::chrono::system_clock::time_point then,
                        std::chrono::system_clock::time_point now);

// Reads a time as the console's records carry it: RFC 3339 ("2025-10-01T14:03:59+02:00",
// "...Z"), a database date-time "2025-10-01 14:03:59" in local time, or Unix seconds.
std::optional<std::chrono::system_clock::time_point> parseTemplateTime(std::string_view text);

// Turns a record built as JSON into template data: objects and arrays as they are,
// strings as text, numbers as their decimal text, booleans as booleans; null and empty
// text as false, so that {{#Message}}...{{/Message}} skips an empty message.
// Pages build their records with the records' field names ("Username", "HasNext", ...).
kainjow::mustache::data templateData(const nlohmann::ordered_json& value);
kainjow::mustache::data templateData(const nlohmann::json& value);
