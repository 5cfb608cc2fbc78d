// Keeps a stream's public listen page open in headless Chromium and answers
// questions about its verse panel, one per line on stdin:
//   verse <text>   wait until the verse panel shows <text>
//   none           wait until the verse panel is hidden
// Each answer is one JSON line on stdout: {"ok":bool,"shown":bool,"ref":..,"text":..}.
// Usage: node listen_page.js <listen page URL> [timeout ms]
'use strict';
const path = require('path');
const readline = require('readline');

function loadPlaywright() {
  const here = path.resolve(__dirname, '..', '..', '.cache', 'playwright', 'node_modules', 'playwright-core');
  try {
    return require('playwright-core');
  } catch (e) {
    return require(here);
  }
}

async function main() {
  const url = process.argv[2];
  const timeoutMs = Number(process.argv[3] || 20000);
  const { chromium } = loadPlaywright();
  const browser = await chromium.launch({
    executablePath: process.env.HALVIX_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu'],
  });
  const page = await browser.newPage();
  await page.goto(url, { waitUntil: 'domcontentloaded' });

  const read = () => page.evaluate(() => {
    const box = document.getElementById('verse');
    return {
      shown: !!box && !box.hidden,
      ref: (document.getElementById('verse-ref') || {}).textContent || '',
      text: (document.getElementById('verse-text') || {}).textContent || '',
    };
  });
  const waitFor = async (done) => {
    const deadline = Date.now() + timeoutMs;
    let last = await read();
    while (!done(last) && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 200));
      last = await read();
    }
    return Object.assign({ ok: done(last) }, last);
  };

  console.log(JSON.stringify({ ready: true }));
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const [cmd, ...rest] = line.trim().split(' ');
    let answer;
    if (cmd === 'verse') {
      const want = rest.join(' ');
      answer = await waitFor((s) => s.shown && s.text.includes(want));
    } else if (cmd === 'none') {
      answer = await waitFor((s) => !s.shown);
    } else {
      answer = { ok: false, error: 'unknown question ' + cmd };
    }
    console.log(JSON.stringify(answer));
  }
  await browser.close();
}

main().catch((e) => {
  console.log(JSON.stringify({ ok: false, error: String(e && e.message || e) }));
  process.exit(1);
});
