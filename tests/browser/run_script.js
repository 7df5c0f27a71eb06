// Runs one browser script for the C++ tests: `node run_script.js <request.json>`.
//
// The request names the script body (the text of an async function), its arguments and the browser set-up. The
// body runs with `page`, `context`, `browser`, `args`, `nextUrl` and `saveDownload` in scope; what it returns is
// printed as one JSON line after the marker below. A thrown error is printed to standard error and ends the run
// with exit code 1; passing the time limit ends it with exit code 124.
'use strict';

const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

const MARKER = 'QUORVIA_BROWSER_RESULT ';

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function main() {
  const request = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const timeoutMs = request.timeoutMs || 20000;
  const timer = setTimeout(() => {
    process.stderr.write(`browser script: time limit of ${timeoutMs} ms passed\n`);
    process.exit(124);
  }, timeoutMs);

  const launchArgs = ['--no-proxy-server', '--disable-dev-shm-usage', '--disable-gpu'];
  if (typeof process.getuid === 'function' && process.getuid() === 0) launchArgs.push('--no-sandbox');
  const launchOptions = { executablePath: request.executablePath, headless: true, args: launchArgs };
  if (request.downloadsDir) launchOptions.downloadsPath = request.downloadsDir;
  const browser = await chromium.launch(launchOptions);

  let exitCode = 0;
  try {
    const contextOptions = { acceptDownloads: true };
    if (request.headers && Object.keys(request.headers).length > 0) contextOptions.extraHTTPHeaders = request.headers;
    const context = await browser.newContext(contextOptions);
    context.setDefaultTimeout(Math.max(1000, timeoutMs - 1000));
    // Only this machine is reached: a peer's page that links an outside font or script gets nothing.
    await context.route(
      (url) => !['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname),
      (route) => route.abort()
    );
    const page = await context.newPage();

    // The URLs a fake opener handed over, one a line, in order; each call takes the next one.
    let taken = 0;
    const nextUrl = async (waitMs = timeoutMs) => {
      if (!request.inbox) throw new Error('nextUrl: no URL inbox was given');
      const until = Date.now() + waitMs;
      for (;;) {
        let lines = [];
        try {
          lines = fs.readFileSync(request.inbox, 'utf8').split('\n').filter((l) => l.length > 0);
        } catch (e) {
          if (e.code !== 'ENOENT') throw e;
        }
        if (lines.length > taken) return lines[taken++];
        if (Date.now() > until) throw new Error('nextUrl: no URL was opened in time');
        await sleep(25);
      }
    };

    // Saves a Playwright download into the downloads folder under its suggested name; returns the path.
    const saveDownload = async (download) => {
      if (!request.downloadsDir) throw new Error('saveDownload: no downloads folder was given');
      const target = path.join(request.downloadsDir, path.basename(download.suggestedFilename()));
      await download.saveAs(target);
      return target;
    };

    const AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;
    const body = new AsyncFunction('page', 'context', 'browser', 'args', 'nextUrl', 'saveDownload', request.body);
    const result = await body(page, context, browser, request.args || {}, nextUrl, saveDownload);
    process.stdout.write(MARKER + JSON.stringify(result === undefined ? null : result) + '\n');
  } catch (e) {
    process.stderr.write(`browser script failed: ${e && e.stack ? e.stack : e}\n`);
    exitCode = 1;
  } finally {
    clearTimeout(timer);
    await browser.close().catch(() => {});
  }
  process.exit(exitCode);
}

main().catch((e) => {
  process.stderr.write(`browser script could not start: ${e && e.stack ? e.stack : e}\n`);
  process.exit(2);
});
