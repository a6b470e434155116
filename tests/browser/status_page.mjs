// Drives Debian's chromium (headless) against a running "jobctl serve" over an
// installation where the service delivered S1's a1 and a2 and failed nopr.
//
//   node status_page.mjs URL SCREENSHOT STAGED_DIR SITE_DIR PROFILE_DIR
//
// Checks the counts and the failed instruction's error, moves the staged
// instruction (STAGED_DIR/*) into the simulator's SITE_DIR, and waits for the
// page to show it delivered without being reloaded; then the log filter, and
// the tables with script turned off. Exits 1 with the reason on any failure.
import { chromium } from 'playwright-core';
import { readdirSync, renameSync } from 'node:fs';
import { join } from 'node:path';

const [url, screenshot, stagedDir, siteDir, profileDir] = process.argv.slice(2);
if (!profileDir) {
  console.error('usage: node status_page.mjs URL SCREENSHOT STAGED_DIR SITE_DIR PROFILE_DIR');
  process.exit(2);
}

const flags = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

function check(condition, what) {
  if (!condition) throw new Error(what);
}

// Only the server itself may be asked for anything.
const foreign = [];
async function guard(context) {
  await context.route('**/*', (route) => {
    const target = route.request().url();
    if (target.startsWith(url)) return route.continue();
    foreign.push(target);
    return route.abort();
  });
}

const site = (page, code, cell) =>
  page.locator(`table.sites tr[data-site="${code}"] td.${cell}`);

// Each run gets its own empty profile folder.
const launch = (profile, options = {}) => chromium.launchPersistentContext(join(profileDir, profile), {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: flags,
  viewport: { width: 1280, height: 900 },
  ...options,
});

async function main() {
  const context = await launch('script');
  try {
    await guard(context);
    const page = context.pages()[0] ?? await context.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push('page error: ' + error.message));
    page.on('console', (message) => {
      if (message.type() === 'error') problems.push('console: ' + message.text());
    });

    await page.goto(url);
    check(await site(page, 'S1', 'delivered').innerText() === '2', 'S1 delivered is not 2');
    check(await site(page, 'S1', 'failed').innerText() === '1', 'S1 failed is not 1');
    check(await site(page, 'S2', 'delivered').innerText() === '1', 'S2 delivered is not 1');
    const failure = await site(page, 'S1', 'last-failure').innerText();
    check(/NOPR\.INI/.test(failure) && /COULD NOT OPEN THE PRINTER - NOSUCHPRINTER_/.test(failure),
      'the failed instruction and its error are not shown: ' + failure);
    const running = await page.locator('#jobs tr[data-job="VMREMDIST"] td.process').innerText();
    check(/running/.test(running) && !/not running/.test(running), 'the job is not shown running');
    await page.waitForFunction(() => /refreshed every/.test(
      document.getElementById('refresh-state').textContent));

    // One more instruction reaches the server; the page must follow without a reload.
    await page.evaluate(() => { window.stillTheSamePage = true; });
    const staged = readdirSync(stagedDir).sort((a, b) => (a.endsWith('.ini') ? 1 : 0) - (b.endsWith('.ini') ? 1 : 0));
    for (const name of staged) renameSync(join(stagedDir, name), join(siteDir, name));
    await page.waitForFunction(() => {
      const cell = document.querySelector('table.sites tr[data-site="S1"] td.delivered');
      return cell && cell.textContent === '3';
    }, null, { timeout: 60000 });
    check(await page.evaluate(() => window.stillTheSamePage === true), 'the page was reloaded');
    await page.screenshot({ path: screenshot, fullPage: true });

    // The log filter applies in place too.
    await page.selectOption('#level', '2');
    await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll('table.log tbody tr')];
      return rows.length > 0 && rows.every((row) => row.classList.contains('level-2'));
    }, null, { timeout: 20000 });
    check(new URL(page.url()).search === '?level=2', 'the filter is not in the address');
    check(await page.evaluate(() => window.stillTheSamePage === true), 'filtering reloaded the page');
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
    await page.click('#level-apply');
    await page.waitForURL(/\?level=2$/);
    check(await site(page, 'S1', 'delivered').innerText() === '3', 'without script: S1 delivered');
    check(await page.locator('table.log tbody tr.level-0').count() === 0,
      'without script: the filter did not apply');
    check(await page.locator('table.log tbody tr.level-2').count() > 0,
      'without script: no error entries');
  } finally {
    await plain.close();
  }
  check(foreign.length === 0, 'requests outside the server: ' + foreign.join(', '));
  console.log('status page checked; screenshot ' + screenshot);
}

main().catch((error) => {
  console.error('status page test failed: ' + (error && error.stack ? error.stack : error));
  process.exit(1);
});
