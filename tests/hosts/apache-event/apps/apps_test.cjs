// Debian's phpMyAdmin, Adminer and DokuWiki in a real browser (Debian's chromium, headless,
// driven by puppeteer-core), served by the threaded server with tallowcask as the session
// handler (run.sh starts it, and the MariaDB server the database tools sign in to). For each
// app a visitor signs in, sees what only a signed-in visitor sees, and still sees it on the next
// requests; the app's session is then read back from tallowcask (held.php) with the app's cookie.
// Prints "PASS name" or "FAIL name: why" per check and "apps test done" when it ran to the end.
//
//   node apps_test.cjs CHROMIUM BASE_URL
'use strict';
const puppeteer = require('puppeteer-core');

const [chromium, base] = process.argv.slice(2);
const database = 'tallowcask_apps';
const wait = { timeout: 30000 };

function check(name, ok, why) {
  console.log(ok ? `PASS ${name}` : `FAIL ${name}: ${why}`);
  return ok;
}

const text = (page) => page.evaluate(() => document.body ? document.body.innerText : '');

// Waits at most 30 s until the page's text has every one of WANTED; false when it does not.
async function shows(page, ...wanted) {
  try {
    await page.waitForFunction((w) => document.body && w.every((s) => document.body.innerText.includes(s)),
      wait, wanted);
    return true;
  } catch {
    return false;
  }
}

// The session tallowcask holds for the app's cookie NAME: { handler, keys } from held.php.
async function held(page, name) {
  const cookie = (await page.cookies()).find((c) => c.name === name);
  if (!cookie) return { error: `no cookie ${name} in the browser` };
  const answer = await fetch(`${base}/held.php?name=${encodeURIComponent(name)}`, {
    headers: { Cookie: `${name}=${cookie.value}` },
    signal: AbortSignal.timeout(10000),
  });
  return JSON.parse(await answer.text());
}

// The app's session is in tallowcask and has KEY (at the top, or one level down).
async function checkHeld(app, page, cookie, key) {
  const got = await held(page, cookie);
  const keys = got.keys || {};
  const has = key in keys || Object.values(keys).some((k) => Array.isArray(k) && k.includes(key));
  check(`${app}: its session is kept by tallowcask and holds ${key}`,
    got.handler === 'tallowcask' && has, JSON.stringify(got).slice(0, 300));
}

async function signIn(page, fields, submit) {
  for (const [selector, value] of fields) {
    await page.waitForSelector(selector, wait);
    await page.$eval(selector, (e) => { e.value = ''; });
    await page.type(selector, value);
  }
  await Promise.all([page.waitForNavigation({ waitUntil: 'load', ...wait }), page.click(submit)]);
}

async function phpMyAdmin(page) {
  await page.goto(`${base}/phpmyadmin/index.php`, { waitUntil: 'load', ...wait });
  await signIn(page, [['#input_username', 'ada'], ['#input_password', 'lovelace-42']], '#input_go');
  check('phpMyAdmin: signing in shows the database list', await shows(page, database, 'information_schema'),
    (await text(page)).slice(0, 300));
  // Its next page: the list of databases, which needs the session's token and credentials.
  await page.goto(`${base}/phpmyadmin/index.php?route=/server/databases`, { waitUntil: 'load', ...wait });
  const kept = await shows(page, database) && !(await page.$('#input_username'));
  check('phpMyAdmin: the next request is still signed in', kept, (await text(page)).slice(0, 300));
  await checkHeld('phpMyAdmin', page, 'phpMyAdmin', ' PMA_token ');
}

async function adminer(page) {
  await page.goto(`${base}/adminer/index.php`, { waitUntil: 'load', ...wait });
  await signIn(page, [['input[name="auth[server]"]', 'localhost'], ['input[name="auth[username]"]', 'ada'],
    ['input[name="auth[password]"]', 'lovelace-42']], 'input[type="submit"]');
  check('Adminer: signing in shows the database list', await shows(page, database, 'information_schema'),
    (await text(page)).slice(0, 300));
  await page.reload({ waitUntil: 'load', ...wait });
  const kept = await shows(page, database) && !(await page.$('input[name="auth[password]"]'));
  check('Adminer: the next request is still signed in', kept, (await text(page)).slice(0, 300));
  await checkHeld('Adminer', page, 'adminer_sid', 'pwds');
}

async function dokuWiki(page) {
  await page.goto(`${base}/dokuwiki/doku.php`, { waitUntil: 'load', ...wait });
  const start = await text(page);
  check('DokuWiki: the start page shows, with no error', start.includes('Tallowcask apps test') &&
    !/filter_var|DokuWiki Setup Error|Fatal error/.test(start), start.slice(0, 300));
  await page.goto(`${base}/dokuwiki/doku.php?id=start&do=login`, { waitUntil: 'load', ...wait });
  await signIn(page, [['#dw__login input[name="u"]', 'ada'], ['#dw__login input[name="p"]', 'babbage-42']],
    '#dw__login button[type="submit"]');
  check('DokuWiki: signing in shows who is signed in', await shows(page, 'Ada Lovelace'),
    (await text(page)).slice(0, 300));
  await page.goto(`${base}/dokuwiki/doku.php?id=start`, { waitUntil: 'load', ...wait });
  const kept = await shows(page, 'Ada Lovelace') && !!(await page.$('a.action.logout, li.action.logout a'));
  check('DokuWiki: the next request is still signed in', kept, (await text(page)).slice(0, 300));
  await checkHeld('DokuWiki', page, 'DokuWiki', 'auth');
}

(async () => {
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    // Chromium's sandbox cannot start as root.
    args: [...(process.getuid() === 0 ? ['--no-sandbox'] : []), '--disable-gpu', '--no-first-run'],
    timeout: 60000,
  });
  try {
    for (const [name, app] of [['phpMyAdmin', phpMyAdmin], ['Adminer', adminer], ['DokuWiki', dokuWiki]]) {
      // Each app in a browser context of its own: no cookie of one reaches another.
      const context = await browser.createBrowserContext();
      const page = await context.newPage();
      page.setDefaultTimeout(30000);
      try {
        await app(page);
      } catch (e) {
        check(`${name}: runs to its end`, false, `${e.message.split('\n')[0]} at ${page.url()}`);
      }
      await context.close();
    }
    console.log('apps test done');
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.log(`FAIL the browser did not start: ${e.message}`);
  process.exit(1);
});
