// Loads the console's page templates from templates/ once at start-up and renders
// them. A page is layout.html with the page's own file pulled in as the partial
// "page"; a standalone page (login.html, deleteextension.html) renders alone; the
// blocks in templates/partials/ are partials of every template. Parsed templates are
// never rendered in place: kainjow records render errors in the template object, so
// each render works on a copy.
#include "console/templates.h"

#include "core/guarded_slot.h"
#include "core/log.h"
#include "core/text.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <vector>
#include <sstream>
#include <utility>

namespace mustache = kainjow::mustache;

namespace {

constexpr std::string_view templateDir = "templates";
constexpr std::string_view layoutFile = "layout.html";
// The partial name under which the layout pulls in the page's file.
constexpr std::string_view pagePartial = "page";
constexpr std::string_view partialsDir = "partials";
// Partial names are file names without ".html": lower-case letters, digits and "-", so
// they never meet the data's capitalised record fields.
constexpr std::string_view partialNameCharacters = "abcdefghijklmnopqrstuvwxyz0123456789-";

struct PageTemplate {
    mustache::mustache entry;  // layout.html for pages, its own file for a standalone page
    std::string pageText;      // the page file, handed to the layout as the partial "page"
    std::string section;       // the menu section the page belongs to
    bool throughLayout = false;
};

struct TemplateSet {
    std::map<std::string, PageTemplate, std::less<>> pages;
    // Every shared block by name, as the text kainjow parses when it meets {{> name}}.
    kainjow::mustache::data partials{kainjow::mustache::data::type::object};
};

// Written by loadTemplates, read by every render: renders copy the pointer under the
// lock and work outside it.
GuardedSlot<std::shared_ptr<const TemplateSet>> templateSet;

std::shared_ptr<const TemplateSet> currentSet() { return templateSet.get(); }

// The menu entry each page highlights; pages not listed highlight their own name.
std::string menuSection(std::string_view page) {
    static constexpr std::pair<std::string_view, std::string_view> sections[] = {
        {"adduser", "users"},
        {"edituser", "users"},
        {"addextension", "extensions"},
        {"editextension", "extensions"},
        {"adduserextension", "userextensions"},
        {"edituserextension", "userextensions"},
    };
    for (const auto& [name, section] : sections) {
        if (name == page) return std::string(section);
    }
    return std::string(page);
}

Result<std::string> readTemplateFile(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return fail("template " + path + ": " +
                        (ec ? ec.message() : std::string("No such file or not a regular file")),
                    2);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("template " + path + ": " + std::strerror(errno), 2);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return fail("template " + path + ": read failed", 2);
    return text.str();
}

Result<mustache::mustache> parseTemplateFile(const std::string& path, std::string* textOut = nullptr) {
    auto text = readTemplateFile(path);
    if (!text) return std::unexpected(text.error());
    mustache::mustache parsed(*text);
    if (!parsed.is_valid()) return fail("template " + path + ": " + parsed.error_message(), 2);
    if (textOut) *textOut = std::move(*text);
    return parsed;
}

std::string templatePath(std::string_view file) {
    return std::string(templateDir) + "/" + std::string(file);
}

// Fixed-width decimal field; false when a character is not a digit.
bool readDigits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
    if (pos + count > text.size()) return false;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    out = value;
    return true;
}

// The helper behind {{#humanTime}}...{{/humanTime}}: renders the section's content in the
// current context and, when that is a time, replaces it by how long ago it was. The
// inner render has escaped every value already; text that is no time stays as it is.
mustache::data humanTimeHelper() {
    return mustache::lambda2{[](const std::string& text, const mustache::renderer& render) {
        std::string rendered = render(text);
        auto when = parseTemplateTime(rendered);
        return when ? humanTime(*when) : rendered;
    }};
}

// The names a template pulls in with {{> name}}.
std::set<std::string> partialsUsedBy(const std::string& text) {
    static const std::regex tag(R"(\{\{>\s*([^\s}]+)\s*\}\})");
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), tag); it != std::sregex_iterator(); ++it)
        names.insert((*it)[1].str());
    return names;
}

// Reads templates/partials/*.html (a missing folder has none); fills `texts` with every
// block's text by name.
Result<> loadPartials(std::map<std::string, std::string>& texts) {
    const std::string dir = templatePath(partialsDir);
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return {};
    std::vector<std::filesystem::path> files;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        if (it->path().extension() == ".html") files.push_back(it->path());
    }
    if (ec) return fail("template " + dir + ": " + ec.message(), 2);
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        const std::string name = file.stem().string();
        const std::string path = templatePath(std::string(partialsDir) + "/" + file.filename().string());
        if (name.empty() || name == pagePartial || name.find_first_not_of(partialNameCharacters) != std::string::npos)
            return fail("template " + path + ": a partial's name is lower-case letters, digits and \"-\", and not \"page\"", 2);
        std::string text;
        auto parsed = parseTemplateFile(path, &text);
        if (!parsed) return std::unexpected(parsed.error());
        texts.emplace(name, std::move(text));
    }
    return {};
}

// A {{> name}} with no such partial would render as nothing; it stops loading instead.
Result<> checkPartialsExist(const std::string& file, const std::string& text,
                            const std::map<std::string, std::string>& partials, bool layout) {
    for (const std::string& name : partialsUsedBy(text)) {
        if (partials.contains(name) || (layout && name == pagePartial)) continue;
        return fail("template " + file + ": no partial \"" + name + "\" in " + templatePath(partialsDir), 2);
    }
    return {};
}

}  // namespace

std::string humanTimeAt(std::chrono::system_clock::time_point then,
                        std::chrono::system_clock::time_point now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
    if (seconds < 60) return "just now";
    if (seconds < 3600) return std::to_string(seconds / 60) + " minutes ago";
    if (seconds < 86400) return std::to_string(seconds / 3600) + " hours ago";
    return std::to_string(seconds / 3600 / 24) + " days ago";
}

std::string humanTime(std::chrono::system_clock::time_point then) {
    return humanTimeAt(then, std::chrono::system_clock::now());
}

std::optional<std::chrono::system_clock::time_point> parseTemplateTime(std::string_view text) {
    text = trimAsciiSpace(text);
    if (text.empty()) return std::nullopt;

    // Unix seconds.
    if (text.find_first_not_of("0123456789") == std::string_view::npos) {
        long long value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return std::chrono::system_clock::time_point(std::chrono::seconds(value));
    }

    // YYYY-MM-DD?HH:MM:SS, then an optional fraction and zone.
    std::tm fields{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (text.size() < 19 || !readDigits(text, 0, 4, year) || text[4] != '-' ||
        !readDigits(text, 5, 2, month) || text[7] != '-' || !readDigits(text, 8, 2, day) ||
        (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !readDigits(text, 11, 2, hour) ||
        text[13] != ':' || !readDigits(text, 14, 2, minute) || text[16] != ':' ||
        !readDigits(text, 17, 2, second)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;

    std::size_t pos = 19;
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    }
    std::string_view zone = text.substr(pos);
    if (zone.empty()) {
        // A date-time without a zone is the server's local time.
        fields.tm_isdst = -1;
        const std::time_t local = std::mktime(&fields);
        if (local == static_cast<std::time_t>(-1)) return std::nullopt;
        return std::chrono::system_clock::from_time_t(local);
    }
    long offset = 0;
    if (zone == "Z" || zone == "z") {
        offset = 0;
    } else {
        int zh = 0, zm = 0;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !readDigits(zone, 1, 2, zh) ||
            zone[3] != ':' || !readDigits(zone, 4, 2, zm) || zh > 23 || zm > 59) {
            return std::nullopt;
        }
        offset = (zh * 3600L + zm * 60L) * (zone[0] == '-' ? -1 : 1);
    }
    const std::time_t utc = timegm(&fields);
    return std::chrono::system_clock::from_time_t(utc - offset);
}

Result<> loadTemplates() {
    auto set = std::make_shared<TemplateSet>();

    std::map<std::string, std::string> partials;
    if (auto loaded = loadPartials(partials); !loaded) return loaded;
    for (const auto& [name, text] : partials) {
        auto checked = checkPartialsExist(templatePath(std::string(partialsDir) + "/" + name + ".html"), text, partials, false);
        if (!checked) return checked;
        set->partials.set(name, text);
    }

    for (std::string_view name : consolePageNames) {
        std::string layoutText;
        auto layout = parseTemplateFile(templatePath(layoutFile), &layoutText);
        if (!layout) return std::unexpected(layout.error());
        if (auto checked = checkPartialsExist(templatePath(layoutFile), layoutText, partials, true); !checked)
            return checked;
        PageTemplate page{std::move(*layout), {}, menuSection(name), true};
        // The page file is rendered as a partial, which kainjow parses again on each
        // render; parsing it here makes a broken page stop start-up instead.
        const std::string pagePath = templatePath(std::string(name) + ".html");
        auto parsed = parseTemplateFile(pagePath, &page.pageText);
        if (!parsed) return std::unexpected(parsed.error());
        if (auto checked = checkPartialsExist(pagePath, page.pageText, partials, false); !checked) return checked;
        set->pages.emplace(std::string(name), std::move(page));
    }

    for (std::string_view name : standalonePageNames) {
        const std::string path = templatePath(std::string(name) + ".html");
        std::string text;
        auto parsed = parseTemplateFile(path, &text);
        if (!parsed) return std::unexpected(parsed.error());
        if (auto checked = checkPartialsExist(path, text, partials, false); !checked) return checked;
        set->pages.emplace(std::string(name), PageTemplate{std::move(*parsed), {}, {}, false});
    }

    Log(DEBUG, "loadTemplates: loaded", set->pages.size(), "templates and", partials.size(), "partials");
    templateSet.set(std::move(set));
    return {};
}

Result<std::string> renderTemplate(const std::string& name, const mustache::data& data, const RenderContext& render) {
    const auto set = currentSet();
    if (!set) return fail("Template not found: " + name);
    const auto found = set->pages.find(name);
    if (found == set->pages.end()) return fail("Template not found: " + name);
    const PageTemplate& page = found->second;

    // The template's own names sit below the page's data in the lookup order.
    mustache::data extras{mustache::data::type::object};
    extras.set("humanTime", humanTimeHelper());
    extras.set("PageName", name);
    extras.set("FormToken", render.formToken);
    if (page.throughLayout) {
        extras.set(std::string(pagePartial), page.pageText);
        mustache::data active{mustache::data::type::object};
        active.set(page.section, true);
        extras.set("Active", active);
    }

    mustache::context<std::string> context;
    context.push(&set->partials);
    context.push(&extras);
    context.push(&data);

    mustache::mustache entry = page.entry;
    std::ostringstream out;
    entry.render(context, out);
    if (!entry.is_valid()) return fail("Template execution error: " + entry.error_message());
    return out.str();
}

namespace {

template <class JsonValue>
mustache::data toTemplateData(const JsonValue& value) {
    if (value.is_object()) {
        mustache::data object{mustache::data::type::object};
        for (auto it = value.begin(); it != value.end(); ++it) object.set(it.key(), toTemplateData(it.value()));
        return object;
    }
    if (value.is_array()) {
        mustache::data list{mustache::data::type::list};
        for (const auto& item : value) list.push_back(toTemplateData(item));
        return list;
    }
    if (value.is_string()) {
        // Empty text reads as "not set" in sections, as it does for the page authors'
        // other template languages; it still renders as nothing.
        const auto& text = value.template get_ref<const std::string&>();
        if (text.empty()) return mustache::data{false};
        return mustache::data{text};
    }
    if (value.is_boolean()) return mustache::data{value.template get<bool>()};
    if (value.is_number()) return mustache::data{value.dump()};
    return mustache::data{false};
}

}  // namespace

mustache::data templateData(const nlohmann::ordered_json& value) { return toTemplateData(value); }
mustache::data templateData(const nlohmann::json& value) { return toTemplateData(value); }
