// The image routes: the server's logo, an image into the scratch folder, and an
// extension's picture installed under static/images. None needs the admin session.
#pragma once

#include "net/http.h"

#include <cstdint>

void logoPage(const HttpRequest& request, HttpResponse& response);
void uploadFile(const HttpRequest& request, HttpResponse& response);
void uploadFileExtensionAvatar(const HttpRequest& request, HttpResponse& response);

// Largest upload request, multipart framing included; a larger one is answered 413
// before it is read. Pictures for a phone's screen are far smaller.
inline constexpr std::uint64_t uploadBodyLimit = 10 * 1024 * 1024;
// Largest logo file served.
inline constexpr std::uint64_t maxLogoBytes = 10 * 1024 * 1024;

// Registers /logo, /upload and /uploadextensionavatar.
void registerUploadRoutes();
