// pbxsim: reading and rewriting Asterisk-style configuration files.
#include "tools/pbxsim/conf.h"

#include "core/text.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pbxsim {
namespace {

// Reads configuration files into items line by line, follows their includes, flattens templates
// into sections, and answers queries or applies edits. loadConf fills a Conf whose files[0] is the
// requested file and whose include items hold the index of the file they pull in; resolveConf
// walks that tree into sections that carry their inherited settings. getConfigJson prints those
// sections. updateConfig edits the unflattened items instead, so that comments, includes and
// template references survive, and consults the flattened form only to learn what a section
// inherits. It starts writing files once the last action has succeeded.
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return std::string(s.substr(b, e - b));
}


// Strips one matching pair of quotes or angle brackets: both "a.conf" in quotes and <a.conf> give
// a.conf. The size test keeps a lone quote character from counting as both ends of a pair.
std::string unquote(std::string s) {
    s = trim(s);
    if (s.size() >= 2 && ((s.front() == '"' && s.back() == '"') || (s.front() == '\'' && s.back() == '\'') ||
                          (s.front() == '<' && s.back() == '>')))
        s = s.substr(1, s.size() - 2);
    return s;
}

// Separators inside quotes do not split, and the quotes stay in the piece for unquote to remove
// later: a,"b,c",d gives three pieces. Blank text gives an empty list, but a trailing separator
// adds an empty last piece, which callers have to filter out where it matters.
std::vector<std::string> splitList(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::string cur;
    char quote = 0;
    for (char c : text) {
        if (quote) {
            if (c == quote) quote = 0;
            cur += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            cur += c;
        } else if (c == sep) {
            out.push_back(trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!trim(cur).empty() || !out.empty()) out.push_back(trim(cur));
    return out;
}

// Turns one line into one item, trying include, blank or comment, section and setting in that
// order. A line that fits none of them is an error, which makes the whole load fail.
Result<ConfItem> parseLine(const std::string& raw) {
    ConfItem item;
    std::string line = raw;
    // Files are read in binary mode, so a line ending in CR LF still carries its CR here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string lead = trim(line);
    for (std::string_view directive : {"#include", "#tryinclude"}) {
        if (lead.rfind(directive, 0) == 0) {
            item.kind = ConfItem::Include;
            item.tryInclude = directive == "#tryinclude";
            item.include = unquote(lead.substr(directive.size()));
            return item;
        }
    }
    size_t semi = std::string::npos;
    // The comment starts at the first semicolon without a backslash in front. When there is none,
    // semi stays npos and the whole line is content.
    for (size_t i = 0; i < line.size(); ++i)
        if (line[i] == ';' && (i == 0 || line[i - 1] != '\\')) {
            semi = i;
            break;
        }
    std::string content = line.substr(0, semi);
    std::string unescaped;
    for (size_t i = 0; i < content.size(); ++i) {
        // Drops the backslash only in front of a semicolon, so a\;b becomes a;b and other
        // backslashes stay. renderValue puts it back when the file is written.
        if (content[i] == '\\' && i + 1 < content.size() && content[i + 1] == ';') continue;
        unescaped += content[i];
    }
    std::string body = trim(unescaped);
    if (body.empty()) {
        item.kind = ConfItem::Comment;
        // Blank and comment lines keep their raw text so that renderFile can write them back
        // unchanged.
        item.text = line;
        return item;
    }
    if (body.front() == '[') {
        size_t close = body.find(']');
        if (close == std::string::npos) return fail(invalidFormat);
        item.kind = ConfItem::Section;
        item.name = trim(body.substr(1, close - 1));
        std::string rest = trim(body.substr(close + 1));
        // The parenthesised list holds "!" for a template, "+" for an addition to an earlier
        // section, and names of templates: "[a](!,b)" gives the options "!" and "b". walk
        // interprets them.
        if (!rest.empty() && rest.front() == '(') {
            size_t end = rest.find(')');
            if (end == std::string::npos) return fail(invalidFormat);
            for (auto& option : splitList(rest.substr(1, end - 1), ','))
                if (!option.empty()) item.options.push_back(option);
        }
        return item;
    }
    // The first equals sign separates, so a value may contain more of them: "a = b=c" gives the
    // value "b=c".
    size_t eq = body.find('=');
    if (eq == std::string::npos) return fail(invalidFormat);
    item.kind = ConfItem::Setting;
    item.name = trim(body.substr(0, eq));
    size_t valueStart = eq + 1;
    // Remembers "=>" apart from "=" so that the line is written back with the same operator.
    if (valueStart < body.size() && body[valueStart] == '>') {
        item.object = true;
        ++valueStart;
    }
    item.value = trim(body.substr(valueStart));
    if (semi != std::string::npos) {
        // The kept comment begins with the blanks before the semicolon: "a = 1  ; x" stores two
        // spaces and "; x". Content is a prefix of the line, so its positions are valid in both.
        size_t blanks = content.size();
        while (blanks > 0 && (content[blanks - 1] == ' ' || content[blanks - 1] == '\t')) --blanks;
        item.comment = line.substr(blanks);
    }
    return item;
}

// Loads a file and, depth first, what it includes, and returns its index in conf.files. The file
// takes its place before its includes are read, which makes the requested file number 0.
Result<int> loadFile(Conf& conf, const std::string& dir, const std::string& name, int depth) {
    // Ends include cycles: a file that includes itself is loaded at depths 0 to 10 and the next
    // attempt fails the load.
    if (depth > 10) return fail(invalidFormat);
    std::string path = name.starts_with("/") ? name : dir + "/" + name;
    std::ifstream in(path, std::ios::binary);
    // Opening a directory as a stream can succeed, so it is ruled out separately.
    if (!in || std::filesystem::is_directory(path)) return fail(needsPrivileges);
    // An index rather than a reference is kept because the nested loads below append to conf.files
    // and may move its elements. The items stay in a local vector until those loads are done for
    // the same reason.
    int index = static_cast<int>(conf.files.size());
    conf.files.push_back(ConfFile{name, path, {}});
    std::vector<ConfItem> items;
    std::string line;
    while (std::getline(in, line)) {
        auto item = parseLine(line);
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
    }
    for (auto& item : items) {
        if (item.kind != ConfItem::Include) continue;
        // A relative include has to stay inside the directory; an absolute path is accepted as it
        // stands.
        if (!insideDirectory(item.include) && !item.include.starts_with("/")) return fail(invalidFormat);
        std::string target = item.include.starts_with("/") ? item.include : dir + "/" + item.include;
        if (!std::filesystem::exists(target)) {
            // The item stays in the list without a loaded file, so it is still written back by
            // renderFile.
            if (item.tryInclude) continue;
            return fail(invalidFormat);
        }
        auto loaded = loadFile(conf, dir, item.include, depth + 1);
        // Whatever went wrong in an included file, the caller sees a format error; only the
        // requested file itself can report that it could not be opened.
        if (!loaded) return fail(invalidFormat);
        item.file = *loaded;
    }
    conf.files[index].items = std::move(items);
    return index;
}

// Appends sections in reading order, entering each loaded include where it stands. current is
// shared across files: after an include that ends inside section x, further settings of the
// including file go to x as well.
Result<void> walk(const Conf& conf, int file, std::vector<ConfSection>& out, int& current) {
    const auto& items = conf.files[file].items;
    for (int i = 0; i < static_cast<int>(items.size()); ++i) {
        const ConfItem& item = items[i];
        switch (item.kind) {
            case ConfItem::Comment:
                break;
            case ConfItem::Include:
                if (item.file >= 0)
                    if (auto r = walk(conf, item.file, out, current); !r) return r;
                break;
            case ConfItem::Setting:
                // A setting ahead of any section header has nowhere to go and fails the whole
                // resolve.
                if (current < 0) return fail(invalidFormat);
                out[current].vars.push_back(ConfVar{item.name, item.value, item.object, false});
                break;
            case ConfItem::Section: {
                if (std::find(item.options.begin(), item.options.end(), "+") != item.options.end()) {
                    // An addition continues the latest earlier section of that name instead of
                    // opening a new one. The reverse iterator is turned into a forward index: with
                    // three sections and a match on the last, the distance to rend is 3 and the
                    // index 2.
                    auto it = std::find_if(out.rbegin(), out.rend(), [&](const ConfSection& s) { return s.name == item.name; });
                    if (it == out.rend()) return fail(invalidFormat);
                    current = static_cast<int>(std::distance(it, out.rend()) - 1);
                    break;
                }
                ConfSection section;
                section.name = item.name;
                // File and item position identify the header this section came from. updateConfig
                // relies on them to tell apart sections of the same name.
                section.file = file;
                section.item = i;
                for (const auto& option : item.options) {
                    if (option == "!") {
                        section.isTemplate = true;
                        continue;
                    }
                    // The template must already have been read. Its settings are copied as they
                    // are at this point, including those it inherited itself, so chains of
                    // templates need no further lookup and a later "(+)" addition to the template
                    // does not reach this section.
                    auto it = std::find_if(out.rbegin(), out.rend(), [&](const ConfSection& s) { return s.name == option; });
                    if (it == out.rend()) return fail(invalidFormat);
                    section.templates.push_back(option);
                    for (ConfVar var : it->vars) {
                        // Copied settings come ahead of the section's own and are marked, so
                        // updateConfig can tell an inherited value from a written one.
                        var.inherited = true;
                        section.vars.push_back(var);
                    }
                }
                out.push_back(std::move(section));
                current = static_cast<int>(out.size()) - 1;
                break;
            }
        }
    }
    return {};
}

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Names match in any letter case and the first match wins. A missing header and an empty one both
// give "", which is why headerPresent exists.
std::string headerValue(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (equalsIgnoreCase(n, name)) return v;
    return "";
}

bool headerPresent(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (equalsIgnoreCase(n, name)) return true;
    return false;
}

// The header item of the first section of that name that is not a "(+)" addition.
std::optional<std::pair<int, int>> findSection(const Conf& conf, const std::string& name, bool ignoreCase) {
    // Files are searched in load order, so a section in the requested file is found ahead of one
    // of the same name in an included file, wherever the include line stands.
    for (int f = 0; f < static_cast<int>(conf.files.size()); ++f) {
        const auto& items = conf.files[f].items;
        for (int i = 0; i < static_cast<int>(items.size()); ++i) {
            const auto& item = items[i];
            if (item.kind != ConfItem::Section) continue;
            if (std::find(item.options.begin(), item.options.end(), "+") != item.options.end()) continue;
            if (ignoreCase ? equalsIgnoreCase(item.name, name) : item.name == name) return std::pair{f, i};
        }
    }
    return std::nullopt;
}

bool isTemplateItem(const ConfItem& item) {
    return std::find(item.options.begin(), item.options.end(), "!") != item.options.end();
}

// Index just past the section's last setting (or its header when it has none).
int sectionEnd(const std::vector<ConfItem>& items, int header, int* lastSetting = nullptr) {
    int last = header;
    int i = header + 1;
    for (; i < static_cast<int>(items.size()); ++i) {
        // An include ends the range as well as a header does, so edits stay in front of it. The
        // returned index is where the scan stopped: comments after the last setting lie inside the
        // range, and lastSetting tells where the settings themselves end.
        if (items[i].kind == ConfItem::Section || items[i].kind == ConfItem::Include) break;
        if (items[i].kind == ConfItem::Setting) last = i;
    }
    if (lastSetting) *lastSetting = last;
    return i;
}

// Restores the backslash that parseLine removed; without it the rest of the value would be read as
// a comment next time.
std::string renderValue(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == ';') out += '\\';
        out += c;
    }
    return out;
}

// Puts a fresh banner on top and then writes the items in order. The banner names the edited file
// even for an included one, whose own path follows in parentheses.
std::string renderFile(const ConfFile& file, const std::string& editedName, const std::string& stamp) {
    std::string out = ";!\n;! Automatically generated configuration file\n;! Filename: " + editedName + " (" +
                      file.path + ")\n;! Generator: Manager\n;! Creation Date: " + stamp + "\n;!\n";
    for (const auto& item : file.items) {
        switch (item.kind) {
            case ConfItem::Comment:
                // Leaves out the banner of an earlier save, which would otherwise pile up with
                // each rewrite.
                if (trim(item.text).rfind(";!", 0) == 0) continue;
                out += item.text + "\n";
                break;
            case ConfItem::Section:
                out += "[" + item.name + "]";
                if (!item.options.empty()) out += "(" + join(item.options, ",") + ")";
                out += "\n";
                break;
            case ConfItem::Setting: {
                out += item.name + (item.object ? " => " : " = ") + renderValue(item.value);
                if (!item.comment.empty()) {
                    std::string comment = item.comment;
                    // Two blanks are taken off and two put on, so the spacing settles instead of
                    // growing: a comment after two spaces keeps them, and one after a single space
                    // gets three and then stays at three.
                    if (comment.rfind("  ", 0) == 0) comment.erase(0, 2);
                    out += "  " + comment;
                }
                out += "\n";
                break;
            }
            case ConfItem::Include:
                // The quoted form is written whichever way the name was delimited when read.
                out += std::string(item.tryInclude ? "#tryinclude" : "#include") + " \"" + item.include + "\"\n";
                break;
        }
    }
    return out;
}

std::string creationDate() {
    std::time_t now = std::time(nullptr);
    char buf[64];
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
    return buf;
}

constexpr const char* missingCategory = "Given category does not exist";
constexpr const char* badLine = "Problem with category, value, or line (if required)";
constexpr const char* updateFailed = "Update did not complete successfully";

}  // namespace

bool insideDirectory(const std::string& name) {
    // The test works on whole path components: "a/../b" is refused, while "a..b" is an ordinary
    // name. An empty name is refused too.
    if (name.empty() || name.front() == '/') return false;
    for (const auto& part : std::filesystem::path(name))
        if (part == "..") return false;
    return true;
}

Result<Conf> loadConf(const std::string& dir, const std::string& name) {
    // Absolute names are refused here although loadFile accepts them, since it also serves the
    // include lines.
    if (!insideDirectory(name)) return fail(needsPrivileges);
    Conf conf;
    auto loaded = loadFile(conf, dir, name, 0);
    if (!loaded) return std::unexpected(loaded.error());
    return conf;
}

Result<std::vector<ConfSection>> resolveConf(const Conf& conf) {
    std::vector<ConfSection> out;
    // No section is open before the first header; walk moves this on as it reads.
    int current = -1;
    if (auto r = walk(conf, 0, out, current); !r) return std::unexpected(r.error());
    return out;
}

// Writes the JSON by hand so that repeated names survive: a section with two "allow" settings, or
// with an inherited one and its own, shows both in order, which a map would merge.
Result<std::string> getConfigJson(const std::string& dir, const std::string& filename, const std::string& category,
                                  const std::string& filter) {
    if (trim(filename).empty()) return fail("Filename not specified");
    auto conf = loadConf(dir, trim(filename));
    if (!conf) return std::unexpected(conf.error());
    auto sections = resolveConf(*conf);
    if (!sections) return std::unexpected(sections.error());

    std::string templatesMode;  // "", "include" or "restrict"
    std::vector<std::pair<std::string, std::string>> matches;
    for (const auto& part : splitList(filter, ',')) {
        size_t eq = part.find('=');
        // A filter part without an equals sign is ignored rather than refused.
        if (eq == std::string::npos) continue;
        std::string key = trim(part.substr(0, eq)), value = trim(part.substr(eq + 1));
        if (key == "TEMPLATES") templatesMode = value;
        else matches.emplace_back(key, value);
    }
    std::string out = "{";
    bool first = true;
    for (const auto& section : *sections) {
        if (!category.empty() && section.name != category) continue;
        // Templates are hidden unless asked for: "include" shows them beside the other sections,
        // "restrict" shows them alone.
        if (section.isTemplate && templatesMode != "include" && templatesMode != "restrict") continue;
        if (!section.isTemplate && templatesMode == "restrict") continue;
        // Every name=value pair of the filter must be met by some setting, inherited ones
        // included. Without pairs each section passes.
        bool keep = std::all_of(matches.begin(), matches.end(), [&](const auto& m) {
            return std::any_of(section.vars.begin(), section.vars.end(),
                               [&](const ConfVar& v) { return v.name == m.first && v.value == m.second; });
        });
        if (!keep) continue;
        if (!first) out += ',';
        first = false;
        appendJsonString(out, section.name);
        out += ":{";
        bool firstVar = true;
        auto comma = [&] {
            if (!firstVar) out += ',';
            firstVar = false;
        };
        if (section.isTemplate) {
            comma();
            out += "\"istemplate\":1";
        }
        if (!section.templates.empty()) {
            comma();
            out += "\"templates\":";
            appendJsonString(out, join(section.templates, ","));
        }
        for (const auto& var : section.vars) {
            comma();
            appendJsonString(out, var.name);
            out += ':';
            appendJsonString(out, var.value);
        }
        out += '}';
    }
    out += '}';
    return out;
}

// Applies the numbered actions to the loaded items in memory and writes at the end, so an action
// that fails leaves the files on disk as they were.
Result<void> updateConfig(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string src = trim(headerValue(headers, "SrcFilename")), dst = trim(headerValue(headers, "DstFilename"));
    if (src.empty() || dst.empty()) return fail("Filename not specified");
    // The destination must already exist as a regular file; new files are not created here.
    if (!insideDirectory(dst) || !std::filesystem::is_regular_file(dir + "/" + dst)) return fail(needsPrivileges);
    auto loaded = loadConf(dir, src);
    if (!loaded) return std::unexpected(loaded.error());
    Conf conf = std::move(*loaded);

    for (int n = 0;; ++n) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "-%06d", n);
        auto field = [&](const char* name) { return headerValue(headers, std::string(name) + suffix); };
        // Actions are numbered from -000000 and the first missing number ends the list: with 0, 1
        // and 3 present, number 3 is not carried out. Testing for presence lets an empty action
        // reach the error below.
        if (!headerPresent(headers, std::string("Action") + suffix)) break;
        std::string action = lowerAscii(trim(field("Action")));
        std::string cat = field("Cat"), var = field("Var"), value = field("Value"), match = field("Match");
        if (cat.empty()) return fail("Category not specified");

        if (action == "newcat") {
            bool allowDups = false, makeTemplate = false;
            std::vector<std::string> inherit;
            // splitList keeps quoted text together, so inherit="a,b" arrives as one option and is
            // split again after unquoting. The names come from the original option, not the
            // lowered copy, because templates are matched with exact case.
            for (const auto& option : splitList(field("Options"), ',')) {
                std::string o = lowerAscii(option);
                if (o == "allowdups") allowDups = true;
                else if (o == "template") makeTemplate = true;
                else if (o.rfind("inherit", 0) == 0 && option.find('=') != std::string::npos)
                    for (auto& name : splitList(unquote(option.substr(option.find('=') + 1)), ','))
                        if (!name.empty()) inherit.push_back(name);
            }
            // An existing section of the same name in any letter case, template or not, blocks the
            // new one unless allowdups is given.
            if (!allowDups && findSection(conf, cat, true)) return fail("Create category did not complete successfully");
            ConfItem header;
            header.kind = ConfItem::Section;
            header.name = cat;
            if (makeTemplate) header.options.push_back("!");
            for (const auto& name : inherit) {
                auto found = findSection(conf, name, false);
                // Only a section marked as a template may be inherited from here, although walk
                // itself would accept any earlier section.
                if (!found || !isTemplateItem(conf.files[found->first].items[found->second]))
                    return fail("Template category not found");
                header.options.push_back(name);
            }
            // New sections go to the end of the requested file, even when their templates live in
            // an included one.
            conf.files[0].items.push_back(std::move(header));
            continue;
        }
        // Unknown actions must be caught here, because whatever gets past the branches below is
        // treated as delcat or emptycat.
        if (action != "append" && action != "update" && action != "delete" && action != "delcat" &&
            action != "emptycat")
            return fail("Unknown action command");
        auto found = findSection(conf, cat, false);
        // Templates cannot be edited through this action list; they answer as if the section did
        // not exist.
        if (!found || isTemplateItem(conf.files[found->first].items[found->second])) return fail(missingCategory);
        auto& items = conf.files[found->first].items;
        int header = found->second;

        if (action == "append" || action == "update") {
            if (var.empty()) return fail(badLine);
            ConfItem setting;
            setting.kind = ConfItem::Setting;
            setting.name = var;
            std::string v = value;
            // A leading ">" asks for the "=>" form: the value ">1234" is stored as 1234 and
            // written as "name => 1234".
            if (!v.empty() && v.front() == '>') {
                setting.object = true;
                v = trim(v.substr(1));
            }
            setting.value = v;
            if (action == "append") {
                // A setting that only repeats what a template gives is not written.
                bool fromTemplate = false;
                // Resolved again for each append, so that edits by earlier actions count. If it
                // cannot be resolved, the setting is taken as not inherited and is written.
                if (auto sections = resolveConf(conf)) {
                    for (const auto& s : *sections)
                        if (s.file == found->first && s.item == header)
                            for (const auto& iv : s.vars)
                                if (iv.inherited && iv.name == setting.name && iv.value == setting.value) fromTemplate = true;
                }
                if (fromTemplate) continue;
                // Inserting after the last setting keeps trailing comments and blank lines between
                // this section and the next. In a section without settings the new one lands right
                // below the header.
                int last = header;
                sectionEnd(items, header, &last);
                items.insert(items.begin() + last + 1, std::move(setting));
                continue;
            }
            int end = sectionEnd(items, header);
            bool done = false;
            // Changes only the first setting that fits, optionally narrowed by its old value, and
            // leaves its trailing comment in place.
            for (int i = header + 1; i < end && !done; ++i)
                if (items[i].kind == ConfItem::Setting && items[i].name == var && (match.empty() || items[i].value == match)) {
                    items[i].value = setting.value;
                    items[i].object = setting.object;
                    done = true;
                }
            if (!done) {
                bool inherited = false;
                if (auto sections = resolveConf(conf))
                    for (const auto& s : *sections)
                        if (s.file == found->first && s.item == header)
                            for (const auto& iv : s.vars)
                                if (iv.inherited && iv.name == var) inherited = true;
                // A setting the section merely inherits can be updated: its own line is added
                // under the header and overrides the template's, because inherited settings come
                // first when resolved. A name found in neither place is an error.
                if (!inherited) return fail(updateFailed);
                items.insert(items.begin() + header + 1, std::move(setting));
            }
            continue;
        }
        if (action == "delete") {
            if (var.empty()) return fail(badLine);
            int end = sectionEnd(items, header);
            int removed = 0;
            // Runs backwards so that erasing an entry does not shift those still to be checked.
            // Unlike update, it takes all matches.
            for (int i = end - 1; i > header; --i)
                if (items[i].kind == ConfItem::Setting && items[i].name == var && (match.empty() || items[i].value == match)) {
                    items.erase(items.begin() + i);
                    ++removed;
                }
            if (!removed) return fail(updateFailed);
            continue;
        }
        // delcat / emptycat
        int end = sectionEnd(items, header);
        // Only settings go; comments and blank lines stay, and after delcat they follow on from
        // whatever stood before the header. The header is erased last because the loop counts from
        // its position.
        for (int i = end - 1; i > header; --i)
            if (items[i].kind == ConfItem::Setting) items.erase(items.begin() + i);
        if (action == "delcat") items.erase(items.begin() + header);
    }

    std::string stamp = creationDate();
    // The destination takes the edited source; included files are written where they are.
    conf.files[0].path = dir + "/" + dst;
    // Rewrites each loaded file, edited or not, with one common date. An edit made to a section of
    // an included file is stored there, even when source and destination differ.
    for (const auto& file : conf.files) {
        std::ofstream out(file.path, std::ios::binary | std::ios::trunc);
        out << renderFile(file, dst, stamp);
        if (!out) return fail(needsPrivileges);
    }
    return {};
}

}  // namespace pbxsim
