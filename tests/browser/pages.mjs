// The console pages the browser test opens, signs in to and photographs. Add a page
// here when it is built: `path` is where it is, `heading` a text its <h1> holds.
export const consolePages = [
  { name: "dashboard", path: "/", heading: "Dashboard" },
  { name: "users", path: "/users", heading: "Users" },
  { name: "adduser", path: "/adduser", heading: "Add user" },
  { name: "userextensions", path: "/userextensions", heading: "User extensions" },
  { name: "adduserextension", path: "/adduserextension", heading: "Add user extension" },
  { name: "extensions", path: "/extensions", heading: "Extensions" },
  { name: "addextension", path: "/addextension", heading: "Add extensions" },
  { name: "about", path: "/about", heading: "About" },
  { name: "joinrequests", path: "/joinrequests", heading: "Join requests" },
  { name: "settings", path: "/settings", heading: "Settings" },
];
