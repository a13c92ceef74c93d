// pbxsim: an Asterisk-style configuration directory, read the way the PBX reads it
// (includes, templates, inheritance) and written back the way its manager
// interface's Updateconfig writes it.
#pragma once

#include "core/error.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pbxsim {

// One line of a configuration file.
struct ConfItem {
    enum Kind { Comment, Section, Setting, Include } kind = Comment;
    std::string text;                  // Comment: the line as written (blank lines too)
    std::string name;                  // Section, Setting
    std::vector<std::string> options;  // Section: "!", "+" or template names, in order
    std::string value;                 // Setting
    bool object = false;               // Setting written with =>
    std::string comment;               // Setting: same-line comment from the blanks before ';'
    std::string include;               // Include: the file named
    bool tryInclude = false;
    int file = -1;                     // Include: index of the included file, -1 when absent
};

struct ConfFile {
    std::string name;  // as named, relative to the directory
    std::string path;
    std::vector<ConfItem> items;
};

// A file and everything it includes; files[0] is the named one.
struct Conf {
    std::vector<ConfFile> files;
};

struct ConfVar {
    std::string name, value;
    bool object = false;
    bool inherited = false;
};

struct ConfSection {
    std::string name;
    bool isTemplate = false;
    std::vector<std::string> templates;
    std::vector<ConfVar> vars;
    int file = 0;
    int item = 0;  // index of the section header in its file
};

// The PBX's own message texts.
inline constexpr const char* invalidFormat = "Config file has invalid format";
inline constexpr const char* needsPrivileges = "File requires escalated privileges";

// Whether a file name stays inside the directory (no absolute path, no "..").
bool insideDirectory(const std::string& name);

// Loads a file with its includes; a missing file is needsPrivileges, a missing
// #include is invalidFormat.
Result<Conf> loadConf(const std::string& dir, const std::string& name);
// Sections in file order with includes expanded, "(+)" merged and inheritance resolved.
Result<std::vector<ConfSection>> resolveConf(const Conf& conf);

// GetConfigJSON's text for a file: Category and Filter as the action takes them.
Result<std::string> getConfigJson(const std::string& dir, const std::string& filename, const std::string& category,
                                  const std::string& filter);

// Updateconfig: the numbered edits (Action-000000, Cat-000000, ...) as the headers of the
// action; all or nothing. Writes the destination file (and its includes) on success.
Result<void> updateConfig(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace pbxsim
