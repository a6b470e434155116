// Drives Debian's chromium (headless) against a running "jobctl serve" over an
// installation where the service delivered S1's a1 and a2 and S2's b1, and
// failed S1's nopr and S2's instruction whose name holds U+202E.
//
//   node status_page.mjs CONFIG.json
//
// CONFIG: url, guardedUrl (a server that asks for `token`), screenshot,
// stagedDir, siteDir (the staged instruction is moved there), profileDir,
// faultsFile (the simulator's), servicePid, jobctl and bin (to mark the row).
// Exits 1 with the reason on any failure.
import { chromium } from 'playwright-core';
import { spawnSync } from 'node:child_process';
import { readFileSync, readdirSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const config = JSON.parse(readFileSync(process.argv[2] ?? '/dev/null', 'utf8') || '{}');
const { url, guardedUrl, token, screenshot, stagedDir, siteDir, profileDir } = config;
if (!profileDir) {
  console.error('usage: node status_page.mjs CONFIG.json');
  process.exit(2);
}

const flags = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

function check(condition, what) {
  if (!condition) throw new Error(what);
}

// Only the servers themselves may be asked for anything.
const foreign = [];
async function guard(context, delay) {
  await context.route('**/*', async (route) => {
    const target = route.request().url();
    if (!target.startsWith(url) && !target.startsWith(guardedUrl)) {
      foreign.push(target);
      return route.abort();
    }
    if (delay) await delay(route);
    return route.continue();
  });
}

const site = (page, code, cell) =>
  page.locator(`table.sites tr[data-site="${code}"] td.${cell}`);
const verdict = (page) => page.locator('#verdicts p[data-key="VMREMDIST"]');

async function waitVerdict(page, state, text) {
  await page.waitForFunction(([s, t]) => {
    const line = document.querySelector('#verdicts p[data-key="VMREMDIST"]');
    return line && line.dataset.verdict === s && line.textContent.includes(t);
  }, [state, text], { timeout: 60000 });
}

// Each run gets its own empty profile folder.
const launch = (profile, options = {}) => chromium.launchPersistentContext(join(profileDir, profile), {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: flags,
  viewport: { width: 1280, height: 900 },
  ...options,
});

// Where the characters of `text` inside `cell` are drawn: left edges of the
// first and the last.
async function edges(cell, text) {
  return cell.evaluate((element, wanted) => {
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const at = node.data.indexOf(wanted);
      if (at < 0) continue;
      const range = document.createRange();
      range.setStart(node, at);
      range.setEnd(node, at + 1);
      const first = range.getBoundingClientRect().left;
      range.setStart(node, at + wanted.length - 1);
      range.setEnd(node, at + wanted.length);
      return { first, last: range.getBoundingClientRect().left };
    }
    return null;
  }, text);
}

async function main() {
  // Refreshes that each take longer than the interval: they must not pile up.
  let inFlight = 0;
  let mostInFlight = 0;
  let slowRefreshes = 0;
  let slow = false;
  const context = await launch('script');
  try {
    await guard(context, async (route) => {
      const request = route.request();
      if (!slow || request.resourceType() !== 'fetch') return;
      inFlight++;
      mostInFlight = Math.max(mostInFlight, inFlight);
      slowRefreshes++;
      await new Promise((resolve) => setTimeout(resolve, 8000));
      inFlight--;
    });
    const page = context.pages()[0] ?? await context.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push('page error: ' + error.message));
    page.on('console', (message) => {
      if (message.type() === 'error') problems.push('console: ' + message.text());
    });

    await page.goto(url);
    await waitVerdict(page, 'ok', 'VMREMDIST: OK');
    check(await site(page, 'S1', 'delivered').innerText() === '2', 'S1 delivered is not 2');
    check(await site(page, 'S1', 'failed').innerText() === '1', 'S1 failed is not 1');
    check(await site(page, 'S2', 'delivered').innerText() === '1', 'S2 delivered is not 1');
    const failure = await site(page, 'S1', 'last-failure').innerText();
    check(/nopr\.ini/.test(failure) && /Could not open the printer - NOSUCHPRINTER_/.test(failure),
      'the failed instruction and its error are not shown: ' + failure);
    const running = await page.locator('#jobs tr[data-job="VMREMDIST"] td.process').innerText();
    check(/running/.test(running) && !/not running/.test(running), 'the job is not shown running');

    // The name from the server turns only itself around.
    const turned = site(page, 'S2', 'last-failure');
    check(/b2\u202efdp\.ini/.test(await turned.textContent()), 'the turned name is not shown');
    const day = (await turned.textContent()).match(/\d\d\/\d\d\/\d{4}/)[0];
    const drawn = await edges(turned, day);
    check(drawn && drawn.first < drawn.last,
      'the date after a right-to-left name is drawn backwards: ' + JSON.stringify(drawn));
    await page.waitForFunction(() => /refreshed every/.test(
      document.getElementById('refresh-state').textContent));

    // A text selected in the page stays selected across refreshes.
    await page.evaluate(() => {
      const cell = document.querySelector('#jobs tr[data-job="VMREMDIST"] td.code');
      window.getSelection().selectAllChildren(cell);
    });
    const readAt = await page.locator('#read-at').innerText();
    await page.waitForFunction((before) =>
      document.getElementById('read-at').textContent !== before, readAt, { timeout: 20000 });
    const readAgain = await page.locator('#read-at').innerText();
    await page.waitForFunction((before) =>
      document.getElementById('read-at').textContent !== before, readAgain, { timeout: 20000 });
    check(await page.evaluate(() => window.getSelection().toString()) === 'VMREMDIST',
      'the selection did not survive the refresh');

    // One more instruction reaches the server; the page must follow without a reload.
    await page.evaluate(() => { window.stillTheSamePage = true; });
    const staged = readdirSync(stagedDir).sort((a, b) => (a.endsWith('.ini') ? 1 : 0) - (b.endsWith('.ini') ? 1 : 0));
    for (const name of staged) renameSync(join(stagedDir, name), join(siteDir, name));
    await page.waitForFunction(() => {
      const cell = document.querySelector('table.sites tr[data-site="S1"] td.delivered');
      return cell && cell.textContent === '3';
    }, null, { timeout: 60000 });
    check(await page.evaluate(() => window.stillTheSamePage === true), 'the page was reloaded');
    await page.evaluate(() => window.getSelection().removeAllRanges());
    check(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
      'long texts do not wrap: the page is wider than the window');
    await page.screenshot({ path: screenshot, fullPage: true });

    // Newest first, and the idle listings left out until asked for.
    const times = await page.locator('table.log tbody tr td:nth-child(2)').allInnerTexts();
    check(times.length > 1 && times.every((t, i) => i === 0 || times[i - 1] >= t),
      'the log is not newest first: ' + times.join(' '));
    const messages = await page.locator('table.log tbody td.msg').allInnerTexts();
    const count = (text) => messages.filter((m) => m.startsWith(text)).length;
    check(count('DOWNLOAD COMPLETE') <= count('PROCESSING FILE: '),
      'idle listings are shown by default: ' + messages.join(' | '));
    await page.check('#routine');
    await page.waitForFunction(() => [...document.querySelectorAll('table.log td.msg')]
      .some((cell) => cell.textContent === 'DOWNLOAD COMPLETE'), null, { timeout: 20000 });
    check(new URL(page.url()).search === '?routine=1', 'the routine choice is not in the address');
    await page.uncheck('#routine');

    // The log filter applies in place too.
    await page.selectOption('#level', '2');
    await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll('table.log tbody tr')];
      return rows.length > 0 && rows.every((row) => row.classList.contains('level-2'));
    }, null, { timeout: 20000 });
    check(new URL(page.url()).search === '?level=2', 'the filter is not in the address');
    check(await page.evaluate(() => window.stillTheSamePage === true), 'filtering reloaded the page');
    await page.selectOption('#level', '0');

    // The verdict follows the service: refused listings, then a hung
    // process, a stopped one, one that is gone.
    writeFileSync(config.faultsFile, 'GET_ERROR=Invalid login for VMSERVICE\n');
    await waitVerdict(page, 'failing', 'Invalid login for VMSERVICE');
    writeFileSync(config.faultsFile, '');
    await waitVerdict(page, 'ok', 'VMREMDIST: OK');

    // Slow answers: the next refresh waits for the one before.
    slow = true;
    await new Promise((resolve) => setTimeout(resolve, 20000));
    slow = false;
    check(slowRefreshes >= 2, 'too few refreshes while answers were slow: ' + slowRefreshes);
    check(mostInFlight === 1, 'refreshes overlapped: ' + mostInFlight + ' at once');

    process.kill(config.servicePid, 'SIGSTOP');
    await waitVerdict(page, 'stale', 'heartbeat stale');
    process.kill(config.servicePid, 'SIGCONT');
    process.kill(config.servicePid, 'SIGTERM');
    await waitVerdict(page, 'stopped', 'VMREMDIST: stopped at ');
    // A row left behind by a process that is gone.
    const gone = spawnSync('/bin/true').pid;
    const marked = spawnSync(config.jobctl, ['--bin', config.bin, 'set', 'VMREMDIST', 'status=Idle',
      'pid=' + gone], { encoding: 'utf8' });
    check(marked.status === 0, 'jobctl set failed: ' + marked.stderr);
    await waitVerdict(page, 'not-running', 'process ' + gone + ' is gone');
    check(await page.evaluate(() => window.stillTheSamePage === true), 'the page was reloaded');
    check(problems.length === 0, problems.join('; '));
  } finally {
    await context.close();
  }

  // Without script the tables are all there, and the filter is a form.
  const plain = await launch('no-script', { javaScriptEnabled: false });
  try {
    await guard(plain);
    const page = plain.pages()[0] ?? await plain.newPage();
    await page.goto(url);
    await page.selectOption('#level', '2');
    await page.click('#filter-apply');
    await page.waitForURL(/\?level=2$/);
    check(await site(page, 'S1', 'delivered').innerText() === '3', 'without script: S1 delivered');
    check(await page.locator('table.log tbody tr.level-0').count() === 0,
      'without script: the filter did not apply');
    check(await page.locator('table.log tbody tr.level-2').count() > 0,
      'without script: no error entries');
  } finally {
    await plain.close();
  }

  // A server that asks for its token: signed in once through the form, the
  // browser keeps a session that its pages' script cannot read.
  const signed = await launch('sign-in');
  try {
    await guard(signed);
    const page = signed.pages()[0] ?? await signed.newPage();
    await page.goto(guardedUrl);
    check(await page.locator('#verdicts').count() === 0, 'the status shown before signing in');
    await page.fill('#token', 'not-the-token');
    await page.click('button[type="submit"]');
    await page.waitForSelector('#refused');
    await page.fill('#token', token);
    await page.click('button[type="submit"]');
    await page.waitForSelector('#verdicts p[data-key="VMREMDIST"]');
    check(await page.evaluate(() => document.cookie) === '', 'the session cookie is readable');
    await page.waitForFunction(() => /refreshed every/.test(
      document.getElementById('refresh-state').textContent));
    await page.reload();
    check(await verdict(page).count() === 1, 'the session did not last a reload');
  } finally {
    await signed.close();
  }
  check(foreign.length === 0, 'requests outside the server: ' + foreign.join(', '));
  console.log('status page checked; screenshot ' + screenshot);
}

main().catch((error) => {
  console.error('status page test failed: ' + (error && error.stack ? error.stack : error));
  process.exit(1);
});
