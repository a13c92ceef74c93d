// Every path the HTTPS listener serves, spelled once. The route table (net/routes.cpp)
// lists them in its fixed order, and the owners register their handlers, body limits
// and redirects with the same names, so a path cannot drift apart between the two.
#pragma once

namespace routepath {

// Console: login and session.
inline constexpr char login[] = "/login";
inline constexpr char logout[] = "/logout";
// Console: dashboard and about. The root also answers every path no entry has.
inline constexpr char root[] = "/";
inline constexpr char about[] = "/about";
inline constexpr char dashboardStatus[] = "/dashboardstatus";
inline constexpr char dashboardSummary[] = "/dashboardsummary";
// Console: users.
inline constexpr char users[] = "/users";
inline constexpr char addUser[] = "/adduser";
inline constexpr char editUser[] = "/edituser";
inline constexpr char deleteUser[] = "/deleteuser";
// Console: extensions.
inline constexpr char extensions[] = "/extensions";
inline constexpr char addExtension[] = "/addextension";
inline constexpr char editExtension[] = "/editextension";
inline constexpr char deleteExtension[] = "/deleteextension";
inline constexpr char extensionProgress[] = "/extensionprogress";
inline constexpr char reload[] = "/reload";
// Console: user extensions.
inline constexpr char userExtensions[] = "/userextensions";
inline constexpr char addUserExtension[] = "/adduserextension";
inline constexpr char editUserExtension[] = "/edituserextension";
inline constexpr char deleteUserExtension[] = "/deleteuserextension";
inline constexpr char usernamesta[] = "/usernamesta";
// Console: settings.
inline constexpr char settings[] = "/settings";
inline constexpr char settingsTestEmail[] = "/settings/test-email";
inline constexpr char settingsLogo[] = "/settings/logo";
// Onboarding and the join-request pages.
inline constexpr char join[] = "/join";
inline constexpr char joinApprove[] = "/join-approve";
inline constexpr char joinDeny[] = "/join-deny";
inline constexpr char newJoinRequest[] = "/new-joinrequest";
inline constexpr char removeJoinRequest[] = "/remove-joinrequest";
inline constexpr char getJoinRequest[] = "/get-joinrequest";
inline constexpr char joinRequests[] = "/joinrequests";
inline constexpr char deleteJoin[] = "/deletejoin";
inline constexpr char joinAction[] = "/join/action";
inline constexpr char checkin[] = "/checkin";
inline constexpr char checkout[] = "/checkout";
// The apps: the client API and the WebSocket hub.
inline constexpr char api[] = "/api";
inline constexpr char ws[] = "/ws";
// Images.
inline constexpr char logo[] = "/logo";
inline constexpr char upload[] = "/upload";
inline constexpr char uploadExtensionAvatar[] = "/uploadextensionavatar";
// Static files: the prefix entry, serving this path and everything below it.
inline constexpr char staticFiles[] = "/static/";
// Health and metrics, for the service manager and monitoring.
inline constexpr char healthz[] = "/healthz";
inline constexpr char readyz[] = "/readyz";
inline constexpr char metrics[] = "/metrics";

}  // namespace routepath
