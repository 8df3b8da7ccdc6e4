// coordinator/page_actions.mjs: drives headless Chromium over its DevTools protocol through the
// coordinator page's actions as a team lead clicks them: Release (then Confirm), Acknowledge
// (then Confirm), Resolve (then Confirm); writes a screenshot before and after, and prints one
// JSON line of what it saw. Every wait is bounded.
//   node page_actions.mjs OUT_DIR URL CHROMIUM_ARG...
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";

const [outDir, url, ...chromiumArgs] = process.argv.slice(2);
const browser = spawn(chromiumArgs[0], [...chromiumArgs.slice(1), "--remote-debugging-port=0", "about:blank"], {
  stdio: ["ignore", "ignore", "pipe"],
});
const fail = (why) => {
  console.log(JSON.stringify({ error: String(why) }));
  browser.kill("SIGKILL");
  process.exit(1);
};
const timer = setTimeout(() => fail("timed out"), 90_000);

const wsUrl = await new Promise((resolve, reject) => {
  let err = "";
  browser.stderr.on("data", (d) => {
    err += d;
    const m = err.match(/DevTools listening on (ws:\/\/\S+)/);
    if (m) resolve(m[1]);
  });
  browser.on("exit", () => reject(new Error("chromium exited: " + err)));
}).catch(fail);

const ws = new WebSocket(wsUrl);
await new Promise((resolve, reject) => {
  ws.onopen = resolve;
  ws.onerror = reject;
}).catch(fail);
let nextId = 1;
const pending = new Map();
ws.onmessage = (event) => {
  const msg = JSON.parse(event.data);
  if (msg.id && pending.has(msg.id)) {
    const { resolve, reject } = pending.get(msg.id);
    pending.delete(msg.id);
    if (msg.error) reject(new Error(JSON.stringify(msg.error)));
    else resolve(msg.result);
  }
};
const send = (method, params = {}, sessionId) =>
  new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    ws.send(JSON.stringify({ id, method, params, sessionId }));
  });

const { targetId } = await send("Target.createTarget", { url: "about:blank" });
const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
const page = (method, params) => send(method, params, sessionId);
await page("Emulation.setDeviceMetricsOverride", { width: 1400, height: 1000, deviceScaleFactor: 1, mobile: false });
const evaluate = async (expression) =>
  (await page("Runtime.evaluate", { expression, returnByValue: true })).result.value;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until the document at a path other than `from` (or, with from empty, any) has loaded.
async function loaded(pathWanted) {
  for (let i = 0; i < 200; i++) {
    const state = await evaluate("location.pathname + ' ' + document.readyState").catch(() => "");
    if (state === pathWanted + " complete") return;
    await sleep(50);
  }
  fail("page " + pathWanted + " did not load");
}
async function screenshot(name) {
  const { data } = await page("Page.captureScreenshot", { format: "png" });
  writeFileSync(`${outDir}/${name}`, Buffer.from(data, "base64"));
}
// Boxes of the claim and escalation rows and of the action buttons, as drawn.
const boxes = `JSON.stringify([...document.querySelectorAll('#claims tr, #escalations tr, a.button')].map(e => {
  const r = e.getBoundingClientRect(); return {tag: e.tagName, text: e.textContent.trim().slice(0, 40),
  w: r.width, h: r.height, top: r.top};}))`;

const seen = { before: {}, after: {} };
await page("Page.navigate", { url });
await loaded("/");
await screenshot("before.png");
seen.before.boxes = JSON.parse(await evaluate(boxes));
seen.before.text = await evaluate("document.body.innerText");

for (const label of ["Release", "Acknowledge", "Resolve"]) {
  const clicked = await evaluate(
    `(() => { const a = [...document.querySelectorAll('a.button')].find(e => e.textContent === '${label}');` +
      ` if (!a) return false; a.click(); return true; })()`,
  );
  if (!clicked) fail("no " + label + " button");
  await loaded("/confirm");
  seen[label] = await evaluate("document.getElementById('question').textContent");
  await evaluate("document.getElementById('confirm').click()");
  await loaded("/");
}
await screenshot("after.png");
seen.after.text = await evaluate("document.body.innerText");
seen.after.buttons = JSON.parse(await evaluate(boxes)).filter((b) => b.tag === "A").map((b) => b.text);
console.log(JSON.stringify(seen));
clearTimeout(timer);
browser.kill("SIGTERM");
process.exit(0);
