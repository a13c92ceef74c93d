// The settings page (config.json through a form, saved with a backup) and the test
// e-mail sent with the mail settings.
#pragma once

#include "net/http.h"

#include <cstdint>

// Show (any method but POST): reload the configuration, register again, render the form.
// Save (POST): check the form, keep the stored secrets where a field is empty, save.
void settingsPage(const HttpRequest& request, HttpResponse& response);
// Sends the test message from the administrator's address to the test recipient.
void testEmailHandler(const HttpRequest& request, HttpResponse& response);

// Uploads a new logo (POST, multipart, file part "logo"): stored in the working
// directory, logo_filename set in config.json and in force at once.
void settingsLogoPage(const HttpRequest& request, HttpResponse& response);

// The settings form is a few kilobytes; a larger body is refused before it is read.
inline constexpr std::uint64_t settingsBodyLimit = 64 * 1024;
// A logo for a page header is far smaller than this.
inline constexpr std::uint64_t logoBodyLimit = 4 * 1024 * 1024;

// Registers /settings, /settings/test-email and /settings/logo.
void registerSettingsRoutes();
