// Users' photos as the console's user forms store them: files under static/uploads,
// served back with the static files.
#pragma once

#include "net/http.h"

#include <ctime>
#include <expected>
#include <string>

inline constexpr std::string_view userPhotoDir = "static/uploads";

// A refused or failed photo: the text for the administrator and the HTTP status.
struct PhotoFailure {
    std::string message;
    int status = 500;
};

// The stored name of a photo: username, "_", the Unix time, then the extension of the
// uploaded name (from its last "." after its last "/"; none when it has no dot there).
// Empty when that name would not be one plain file inside the folder (a username with
// "/" or a NUL).
std::string userPhotoFileName(const std::string& username, const std::string& uploadedName, std::time_t now);

// Stores the photo and gives its file name. Only PNG, JPEG, GIF and WebP content is
// taken, and only under an image extension or none: the file is served from the
// console's own origin, where an HTML or SVG "photo" would run its script.
std::expected<std::string, PhotoFailure> storeUserPhoto(const std::string& username, const UploadedFile& file,
                                                        std::time_t now);
