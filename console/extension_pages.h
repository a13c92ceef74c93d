// The console's extension pages: the list, adding a range and editing one through the
// PBX's import tool, deleting one through the PBX's framework, and the progress the
// long runs report while the administrator waits.
#pragma once

struct HttpRequest;
struct HttpResponse;

void extensionsPageHandler(const HttpRequest& request, HttpResponse& response);
void addExtensionPage(const HttpRequest& request, HttpResponse& response);
void editExtensionPage(const HttpRequest& request, HttpResponse& response);
void deleteExtensionPage(const HttpRequest& request, HttpResponse& response);

// Registers /extensions, /addextension, /editextension, /deleteextension and
// /extensionprogress.
void registerExtensionPages();
