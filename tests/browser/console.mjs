// The administrator console in headless Chromium: signs in (first from a link whose
// path names another host, which must still post to this server), opens every page of
// pages.mjs at desktop and phone sizes, adds and edits a user and a user extension,
// adds, edits and deletes extensions, checks that an uploaded picture that is also a
// page never runs as one, watches the dashboard charts take new samples, and signs out.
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
page.on("console", (message) => { if (message.type() === "error") scriptErrors.push(message.text()); });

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
    await shoot(entry.name + "-phone");
  }
  await page.setViewportSize(desktop);

  // Add a user with a photo, then edit it.
  await page.goto(base + "/adduser");
  await page.fill("#username", "browser-user");
  await page.fill("#email", "browser@example.com");
  await page.fill("#name", "Browser Person");
  await page.setInputFiles("#photo", { name: "face.png", mimeType: "image/png", buffer: pngPhoto });
  await Promise.all([page.waitForURL(/\/users$/), page.click("button.primary")]);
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

  // Extensions through the PBX's tools (stand-ins here): the forms are sent in the
  // background and follow their run to the list; a deletion shows its progress page.
  await page.goto(base + "/addextension");
  await page.fill("#extstart", "7001");
  await page.fill("#extend", "7002");
  await page.fill("#displayname", "Browser {ext}");
  await Promise.all([page.waitForURL(/\/extensions$/), page.click("#add-submit")]);
  check((await page.content()).includes("Browser 7002"), "the added extensions are listed");
  await page.goto(base + "/editextension?number=7001");
  await page.fill("#displayname", "Browser Desk");
  await Promise.all([page.waitForURL(/\/extensions$/), page.click("button.primary")]);
  check((await page.content()).includes("Browser Desk"), "the edited extension is listed with its new name");
  page.once("dialog", (dialog) => dialog.accept());
  await Promise.all([page.waitForURL(/\/extensions\?msg=deleted&ext=7002$/),
                     page.click("tr:has-text('Browser 7002') button:has-text('Delete')")]);
  check((await page.textContent("#ext-notice")).includes("Extension 7002 was deleted."),
        "a deletion comes back to the list with its notice");
  await shoot("extensions-deleted");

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
  await shoot("dashboard-live");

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
