// The demo site (tools/demo.sh) in a real browser: Debian's chromium, headless, driven by
// puppeteer-core. One browser, with its cookies, goes through what a visitor does: counts visits,
// signs in and sees the name, signs out and sees it gone, and after a restart of the server
// (a plain kill, which saves the sessions) finds its counter where it was.
// Prints "PASS name" or "FAIL name" per check and "browser test done" when it ran to the end.
//
//   node demo_test.cjs ROOT CHROMIUM PORT DUMP LOG      (LOG: the demo's output)
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const puppeteer = require('puppeteer-core');

const [root, chromium, port, dump, log] = process.argv.slice(2);
const base = `http://127.0.0.1:${port}`;

function check(name, expected, actual) {
  if (expected === actual) console.log(`PASS ${name}`);
  else console.log(`FAIL ${name}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Starts tools/demo.sh and waits at most 20 s for it to answer.
async function startDemo() {
  const demo = spawn('bash', [`${root}/tools/demo.sh`], {
    env: { ...process.env, PORT: port, HOST: '127.0.0.1', DUMP: dump },
    stdio: ['ignore', fs.openSync(log, 'a'), fs.openSync(log, 'a')],
  });
  demo.ended = new Promise((done) => demo.on('exit', (code, signal) => done(signal || code)));
  for (let i = 0; i < 200; ++i) {
    try {
      if ((await fetch(`${base}/index.php`)).ok) return demo;
    } catch {}
    if (demo.exitCode !== null) break;
    await sleep(100);
  }
  throw new Error(`the demo did not start on port ${port}: ${fs.readFileSync(log, 'utf8')}`);
}

// Runs tools/demo.sh once more on the port the running demo holds; at most 20 s.
function runDemoOnTakenPort() {
  return new Promise((done) => {
    const demo = spawn('bash', [`${root}/tools/demo.sh`], {
      env: { ...process.env, PORT: port, HOST: '127.0.0.1', DUMP: `${dump}.second` },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    demo.stdout.on('data', (d) => (output += d));
    demo.stderr.on('data', (d) => (output += d));
    const timer = setTimeout(() => demo.kill('SIGKILL'), 20000);
    demo.on('exit', (code, signal) => { clearTimeout(timer); done({ status: signal || code, output }); });
  });
}

// Stops the demo with a plain kill (tools/demo.sh execs PHP, so the signal reaches it) and
// waits at most 10 s; returns its exit status.
async function stopDemo(demo) {
  demo.kill('SIGTERM');
  const status = await Promise.race([demo.ended, sleep(10000).then(() => 'still running')]);
  if (status === 'still running') demo.kill('SIGKILL');
  return status;
}

async function main() {
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    // The sandbox needs an unprivileged user: as root chromium refuses to start with it.
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
  let demo;
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(15000);
    const problems = [];
    // (The demo has no icon: the browser's request for one is no fault of the site's.)
    page.on('response', (r) => {
      if (r.status() >= 400 && !r.url().endsWith('/favicon.ico')) problems.push(`${r.status()} ${r.url()}`);
    });
    page.on('pageerror', (e) => problems.push(String(e)));
    // Every page as the visitor sees it must be free of PHP's error texts.
    const text = () => page.evaluate(() => document.body.innerText);
    const noPhpErrors = async (name) =>
      check(`${name}: no PHP error on the page`, null,
            (await text()).match(/(Fatal error|Warning|Notice|Deprecated):.*/)?.[0] ?? null);
    const visits = async () => {
      await page.goto(`${base}/counter.php`);
      return page.$eval('[data-visits]', (e) => e.dataset.visits);
    };
    const sessionCookie = async () => (await page.cookies()).find((c) => c.name === 'PHPSESSID');

    demo = await startDemo();
    const second = await runDemoOnTakenPort();
    check('a second demo on the taken port exits with status 1', 1, second.status);
    check('and says the port is in use', true, /port is in use/.test(second.output));
    check('first visit counts 1', '1', await visits());
    check('the next visit counts 2', '2', await visits());
    const cookie = await sessionCookie();
    check('the session cookie is HttpOnly', true, cookie?.httpOnly);
    check('the session cookie is SameSite=Lax', 'Lax', cookie?.sameSite);

    await page.goto(`${base}/signin.php`);
    await page.type('input[name=name]', 'Dana');
    await Promise.all([page.waitForNavigation(), page.click('button[value=signin]')]);
    check('signed in: the page greets by name', 'Dana',
          await page.$eval('[data-name]', (e) => e.dataset.name).catch(() => null));
    await noPhpErrors('signed in');
    const signedIn = await sessionCookie();
    check('sign-in hands out a new session id', true, !!signedIn && signedIn.value !== cookie?.value);

    await Promise.all([page.waitForNavigation(), page.click('button[value=signout]')]);
    await noPhpErrors('signed out');
    check('signed out: the name is gone', null, await page.$('[data-name]'));
    check('signed out: the sign-in form is back', true, !!(await page.$('input[name=name]')));
    check('signed out: the old session id is gone', true, (await sessionCookie())?.value !== signedIn?.value);
    check('signed out: a new session counts from 1', '1', await visits());
    check('and counts on', '2', await visits());

    check('a plain kill stops the demo cleanly', 0, await stopDemo(demo));
    demo = await startDemo();
    check('after the restart the counter goes on', '3', await visits());
    await page.goto(`${base}/signin.php`);
    check('after the restart the name is still gone', null, await page.$('[data-name]'));
    check('no failed responses or script errors', '', problems.join('; '));
    check('a plain kill stops the demo cleanly again', 0, await stopDemo(demo));
    demo = null;
    console.log('browser test done');
  } finally {
    if (demo) demo.kill('SIGKILL');
    await browser.close();
  }
}

main().catch((e) => {
  console.log(`FAIL ${e.message}`);
  process.exitCode = 1;
});
