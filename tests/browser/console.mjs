// The administrator console in headless Chromium: signs in (first from a link whose
// path names another host, which must still post to this server), opens every page of
// pages.mjs at desktop and phone sizes, adds and edits a user and a user extension,
// adds, edits and deletes extensions, checks that an uploaded picture that is also a
// page never runs as one, watches the dashboard charts take new samples, and signs out.
// On the way it checks what an administrator relies on: an empty SIP password box keeps
// the password, the lists fit a phone and a wide screen with long values, every change
// ends with a notice, the test e-mail uses what was saved, error pages lead back, the
// dashboard's operator figures, the contact badges, the logo and an extension's picture.
// A screenshot of each page goes to TANDREL_SCREENSHOTS. Exits 0 when every check held.
//
// Environment: TANDREL_URL (https://localhost:PORT), TANDREL_ADMIN_USER,
// TANDREL_ADMIN_PASSWORD, TANDREL_SCREENSHOTS (a folder), CHROMIUM (default /usr/bin/chromium).
import { chromium } from "playwright-core";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { consolePages } from "./pages.mjs";

const base = process.env.TANDREL_URL;
const adminUser = process.env.TANDREL_ADMIN_USER;
const adminPassword = process.env.TANDREL_ADMIN_PASSWORD;
const shots = process.env.TANDREL_SCREENSHOTS || "browser-screenshots";
if (!base || !adminUser || !adminPassword) {
  console.error("TANDREL_URL, TANDREL_ADMIN_USER and TANDREL_ADMIN_PASSWORD are required");
  process.exit(2);
}
mkdirSync(shots, { recursive: true });

const desktop = { width: 1280, height: 900 };
const wide = { width: 1366, height: 900 };
const phone = { width: 390, height: 844 };
// A 1x1 PNG for the user's photo.
const pngPhoto = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");

let passed = 0, failed = 0;
function check(condition, what) {
  if (condition) { passed++; console.log("ok   " + what); }
  else { failed++; console.log("FAIL " + what); }
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  // The machine's network is closed: keep Chromium from calling home.
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
// The server's certificate comes from the test CA, which Chromium does not know.
const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: desktop });
const page = await context.newPage();
page.setDefaultTimeout(15000);

const foreign = [];
const scriptErrors = [];
page.on("request", (request) => {
  const url = request.url();
  if (!url.startsWith(base) && !url.startsWith("data:")) foreign.push(url);
});
page.on("pageerror", (error) => scriptErrors.push(String(error)));
// The error page and the refused test e-mail are asked for on purpose; their 400 is
// checked where they are.
page.on("console", (message) => {
  if (message.type() === "error" && !message.text().includes("status of 400 (Bad Request)")) scriptErrors.push(message.text());
});

// Submits a form whose answer stays on the same address (a refused login or form).
async function submitAndWait(selector) {
  await Promise.all([page.waitForResponse((r) => r.request().method() === "POST"), page.click(selector)]);
  await page.waitForLoadState();
}

async function shoot(name) {
  await page.screenshot({ path: join(shots, name + ".png"), fullPage: true });
}

async function headingHas(text) {
  return (await page.locator("h1").first().textContent() || "").includes(text);
}

// Every page fits a phone's width: nothing makes the page itself scroll sideways.
async function fitsWidth() {
  return page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1);
}

// Every element of the selector lies wholly inside the window's width.
async function allInView(selector) {
  return page.evaluate((s) => Array.from(document.querySelectorAll(s)).every((el) => {
    const box = el.getBoundingClientRect();
    return box.width > 0 && box.left >= 0 && box.right <= window.innerWidth + 1;
  }), selector);
}

// The notice the layout shows after a change.
async function notice() {
  const box = page.locator("#flash");
  return (await box.isVisible()) ? (await box.textContent()) : "";
}

try {
  // Sign in.
  let response = await page.goto(base + "/");
  check(response.status() === 200 && (await page.locator("input[name=password]").count()) === 1,
        "an anonymous visit shows the login form");
  await shoot("login");
  // A link such as https://pbx:8180//evil.example/x shows the genuine login page; its
  // form must post to this server, not to the host the path names.
  const origin = new URL(base).origin;
  response = await page.goto(base + "//evil.example/x");
  check(response.status() === 200 && (await page.locator("input[name=password]").count()) === 1,
        "a path naming another host shows the login form");
  const action = await page.$eval("form", (form) => form.action);
  check(new URL(action).origin === origin, "its form posts to this server (" + action + ")");
  await page.fill("input[name=username]", adminUser);
  await page.fill("input[name=password]", "wrong-" + adminPassword);
  const [posted] = await Promise.all([page.waitForRequest((r) => r.method() === "POST"),
                                      submitAndWait("button[type=submit]")]);
  check(new URL(posted.url()).origin === origin, "the password went to this server (" + posted.url() + ")");
  check((await page.content()).includes("Invalid username or password"), "a wrong password is refused");
  // The refused guess slows the next attempt down for a second.
  await page.waitForTimeout(1200);
  await page.goto(base + "/");
  await page.fill("input[name=username]", adminUser);
  await page.fill("input[name=password]", adminPassword);
  await Promise.all([page.waitForURL(base + "/"), page.click("button[type=submit]")]);
  check(await headingHas("Dashboard"), "signing in lands on the dashboard");

  // Every page, at desktop and phone sizes.
  for (const entry of consolePages) {
    await page.setViewportSize(desktop);
    response = await page.goto(base + entry.path);
    check(response.status() === 200 && await headingHas(entry.heading), `${entry.name} opens (${entry.path})`);
    await shoot(entry.name);
    await page.setViewportSize(phone);
    await page.waitForTimeout(100);
    check(await fitsWidth(), `${entry.name} fits a phone's width`);
    check(await allInView(".row-actions button, .menu a"), `${entry.name}: every menu entry and row button is in reach on a phone`);
    await shoot(entry.name + "-phone");
    await page.setViewportSize(wide);
    await page.waitForTimeout(100);
    check(await fitsWidth() && await allInView(".row-actions button"), `${entry.name} fits 1366 px with long values`);
  }
  await page.setViewportSize(desktop);

  // Add a user with a photo, then edit it.
  await page.goto(base + "/adduser");
  await page.fill("#username", "browser-user");
  await page.fill("#email", "browser@example.com");
  await page.fill("#name", "Browser Person");
  await page.setInputFiles("#photo", { name: "face.png", mimeType: "image/png", buffer: pngPhoto });
  await Promise.all([page.waitForURL(/\/users$/), page.click("button.primary")]);
  check((await notice()).includes("User browser-user was added."), "adding a user ends with a notice");
  await page.goto(base + "/users?search=browser-user");
  check((await page.content()).includes("Browser Person"), "the added user is listed");
  await Promise.all([page.waitForURL(/\/edituser\?/), page.click("tr:has-text('browser-user') button:has-text('Edit')")]);
  check(await page.inputValue("#name") === "Browser Person", "the edit form shows the user");
  check((await page.locator("img.avatar").count()) === 1, "the edit form shows the photo");
  await shoot("edituser");
  await page.fill("#name", "Browser Renamed");
  await Promise.all([page.waitForURL(/\/users$/), page.click("button.primary")]);
  await page.goto(base + "/users?search=browser-user");
  check((await page.content()).includes("Browser Renamed"), "the edited user is listed with its new name");

  // Bind an extension to the user through the type-ahead, then edit the binding.
  await page.goto(base + "/adduserextension");
  await page.fill("#username", "browser");
  await page.waitForFunction(() => document.querySelectorAll("#usernames option").length > 0);
  check(await page.locator("#usernames option").first().getAttribute("value") === "browser-user",
        "the username type-ahead offers the user");
  await page.fill("#username", "browser-user");
  await page.fill("#extension", "5001");
  await Promise.all([page.waitForURL(/\/userextensions$/), page.click("button.primary")]);
  await page.goto(base + "/userextensions?username=browser-user");
  check((await page.content()).includes("5001"), "the added binding is listed");
  await Promise.all([page.waitForURL(/\/edituserextension\?/), page.click("tr:has-text('5001') button:has-text('Edit')")]);
  await shoot("edituserextension");
  await page.fill("#extension", "5002");
  await page.fill("#groupid", "browser-group");
  await Promise.all([page.waitForURL(/\/userextensions$/), page.click("button.primary")]);
  await page.goto(base + "/userextensions?username=browser-user");
  const bindings = await page.content();
  check(bindings.includes("5002") && bindings.includes("browser-group") && !bindings.includes(">5001<"),
        "the edited binding is listed with its new extension and group");
  // A second binding of the same extension is refused with the page's message.
  await page.goto(base + "/adduserextension");
  await page.fill("#username", "someone-else");
  await page.fill("#extension", "5002");
  await submitAndWait("button.primary");
  check((await page.content()).includes("This extension is already assigned to another username."),
        "a taken extension is refused");
  await shoot("adduserextension-refused");
  // A binding to a user or an extension nobody knows is named on the form.
  await page.goto(base + "/adduserextension");
  await page.fill("#username", "no-such-user");
  await page.fill("#extension", "6999");
  await submitAndWait("button.primary");
  const unknown = await page.content();
  check(unknown.includes("There is no user named no-such-user.") && unknown.includes("There is no extension 6999."),
        "a binding to an unknown user and extension is named on the form");
  await shoot("adduserextension-unknown");
  await page.setViewportSize(phone);
  await shoot("adduserextension-unknown-phone");
  await page.setViewportSize(desktop);

  // Extensions through the PBX's tools (stand-ins here): the forms are sent in the
  // background and follow their run to the list; a deletion shows its progress page.
  await page.goto(base + "/addextension");
  await page.fill("#extstart", "7001");
  await page.fill("#extend", "7002");
  await page.fill("#displayname", "Browser {ext}");
  await Promise.all([page.waitForURL(/\/extensions$/), page.click("#add-submit")]);
  check((await page.content()).includes("Browser 7002"), "the added extensions are listed");
  check((await notice()).includes("Extensions 7001–7002 were added."), "adding extensions ends with a notice");
  check(await page.locator("tr:has-text('Browser 7001') .badge[data-reach]").textContent() === "No contact",
        "the list shows the contact status as a badge");
  await shoot("extensions-added");
  await page.goto(base + "/editextension?number=7001");
  check(await page.inputValue("#secret") === "" && (await page.locator("#new_secret").count()) === 1,
        "the edit form shows no password and offers a separate control for a new one");
  await shoot("editextension");
  await page.fill("#displayname", "Browser Desk");
  await Promise.all([page.waitForURL(/\/extensions$/), page.click("button.primary")]);
  check((await page.content()).includes("Browser Desk"), "the edited extension is listed with its new name");
  check((await notice()).includes("Extension 7001 was saved."), "saving an extension ends with a notice");
  // The picture form comes back to the extension's page, which shows the picture.
  await page.goto(base + "/editextension?number=7001");
  await page.setInputFiles("input[name=file]", { name: "desk.png", mimeType: "image/png", buffer: pngPhoto });
  await Promise.all([page.waitForURL(/\/editextension\?number=7001$/), page.click("button:has-text('Upload')")]);
  check((await page.locator("img.avatar").count()) === 1 && (await notice()).includes("picture of extension 7001"),
        "a picture upload returns to the extension's page, which shows it");
  await shoot("editextension-picture");
  await page.setViewportSize(phone);
  check(await fitsWidth(), "the extension's page fits a phone");
  await shoot("editextension-picture-phone");
  await page.setViewportSize(desktop);
  await page.goto(base + "/extensions");
  page.once("dialog", (dialog) => dialog.accept());
  await Promise.all([page.waitForURL(/\/extensions\?msg=deleted&ext=7002$/),
                     page.click("tr:has-text('Browser 7002') button:has-text('Delete')")]);
  check((await page.textContent("#ext-notice")).includes("Extension 7002 was deleted."),
        "a deletion comes back to the list with its notice");
  await shoot("extensions-deleted");

  // "Sync from PBX" says what it did.
  await Promise.all([page.waitForURL(/\/extensions$/), page.click("button:has-text('Sync from PBX')")]);
  check((await notice()).includes("read again from the PBX"), "a sync ends with a notice");

  // Error pages sit in the console's frame and lead back to their list.
  response = await page.goto(base + "/editextension");
  check(response.status() === 400 && (await page.textContent(".alert.error")).includes("Missing extension number"),
        "an error page keeps its status and text");
  await shoot("error-page");
  await page.setViewportSize(phone);
  check(await fitsWidth(), "an error page fits a phone");
  await shoot("error-page-phone");
  await page.setViewportSize(desktop);
  await Promise.all([page.waitForURL(/\/extensions$/), page.click("a:has-text('Back to extensions')")]);
  check(await headingHas("Extensions"), "an error page leads back to its list");

  // Settings: the test e-mail uses what was saved and names the form's field; the logo.
  await page.goto(base + "/settings");
  await page.fill("#smtp_host", "");
  await submitAndWait("button:has-text('Save settings')");
  check((await page.content()).includes("Settings saved successfully."), "the settings are saved");
  await page.click("#test-email");
  await page.waitForFunction(() => !document.getElementById("test-email-result").textContent.includes("Sending"));
  check((await page.textContent("#test-email-result")).includes("Missing email configuration: SMTP host"),
        "the test e-mail after a save names the emptied field");
  await page.setInputFiles("#logo", { name: "logo.png", mimeType: "image/png", buffer: pngPhoto });
  await submitAndWait("button:has-text('Upload logo')");
  check((await page.content()).includes("Logo saved."), "a logo upload is saved");
  await page.goto(base + "/settings");
  await page.waitForFunction(() => { const img = document.querySelector("img.brand-logo"); return img && !img.hidden; });
  check(true, "the console's header shows the logo");
  await shoot("settings-logo");
  await page.setViewportSize(phone);
  await shoot("settings-logo-phone");
  await page.setViewportSize(desktop);

  // The dashboard's charts take new samples as the figures come in.
  await page.goto(base + "/");
  await page.waitForFunction(() => Number(document.getElementById("chart-cpu").dataset.samples) >= 2, null,
                             { timeout: 20000 });
  const firstPoints = await page.getAttribute("#chart-net polyline", "points");
  await page.waitForFunction(() => Number(document.getElementById("chart-cpu").dataset.samples) >= 3, null,
                             { timeout: 20000 });
  const laterPoints = await page.getAttribute("#chart-net polyline", "points");
  check(firstPoints !== laterPoints, "the network chart is redrawn with a new sample");
  for (const chart of ["cpu", "mem", "net", "disk"]) {
    check((await page.locator(`#chart-${chart} polyline`).count()) >= 1, `the ${chart} chart has a line`);
  }
  check(!(await page.textContent("#status-time")).includes("unavailable"), "the dashboard reads its figures");
  // The operator's figures, filled from the summary.
  await page.waitForFunction(() => document.getElementById("sum-pbx").textContent !== "–");
  check(await page.textContent("#sum-pbx") === "Up" && /^\d+$/.test(await page.textContent("#sum-apps")) &&
        /^\d+$/.test(await page.textContent("#sum-join")) && await page.textContent("#sum-cloud") === "Registered",
        "the dashboard shows the apps, the PBX link, the cloud registration and the join requests");
  check((await page.textContent("#dashboard")).includes("whole host"), "the network chart says it measures the host");
  check(await page.evaluate(() => Array.from(document.querySelectorAll(".stat .value")).every((v) =>
          v.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(v).lineHeight || "40") + 2)),
        "no figure wraps onto a second line");
  await shoot("dashboard-live");
  await page.setViewportSize(phone);
  check(await fitsWidth(), "the live dashboard fits a phone");
  await shoot("dashboard-live-phone");
  await page.setViewportSize(desktop);

  // A PNG that is also a page, uploaded without a login as an extension's picture: under
  // a name that would be served as a page it is refused, and under a valid number it is
  // stored and served as an image in a sandbox, so its script never runs.
  const polyglot = Buffer.concat([pngPhoto, Buffer.from("<html><script>document.title = 'ran';</script></html>")]);
  const probe = await context.newPage();
  for (const [exten, name] of [["x.html", "pic"], ["7009", "a.html"]]) {
    await context.request.post(base + "/uploadextensionavatar",
                               { multipart: { exten_num: exten, file: { name, mimeType: "image/png", buffer: polyglot } } });
  }
  response = await probe.goto(base + "/static/images/exten-x.html");
  check(response.status() === 404, "a picture named as a page is not stored");
  await probe.waitForTimeout(300);
  check((await probe.title()) !== "ran", "no script runs at the page's address");
  response = await probe.goto(base + "/static/images/exten-7009.png");
  check(response.status() === 200 && response.headers()["content-type"] === "image/png" &&
        response.headers()["content-security-policy"] === "sandbox", "the stored picture is a sandboxed image");
  await probe.waitForTimeout(300);
  check((await probe.title()) !== "ran", "the stored picture's script does not run");
  await probe.close();

  // Sign out.
  await Promise.all([page.waitForURL(base + "/"), page.click("form.logout button")]);
  check((await page.locator("input[name=password]").count()) === 1, "signing out shows the login form again");
  response = await page.goto(base + "/users");
  check((await page.locator("input[name=password]").count()) === 1, "the session is over");

  check(foreign.length === 0, "nothing is fetched from another site" + (foreign.length ? ": " + foreign.join(", ") : ""));
  check(scriptErrors.length === 0, "no script errors" + (scriptErrors.length ? ": " + scriptErrors.join(" | ") : ""));
} catch (error) {
  failed++;
  console.log("FAIL " + (error && error.stack ? error.stack : error));
  try { await shoot("failure"); } catch (ignored) {}
} finally {
  await browser.close();
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
