// Opens a listen page in headless Chromium, presses Play and measures what
// the page's own analyser hears; then shows a verse through the API and
// waits for the page to show it, counting the page's requests meanwhile.
// Prints one JSON line.
//   node listen_page_probe.mjs <playwright node_modules dir> <listen page url> <api base> <token>
import { createRequire } from 'module';

const require = createRequire(import.meta.url);
const [, , modules, url, api, token] = process.argv;
const { chromium } = require(modules + '/playwright-core');

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  // Host candidates must be plain addresses (libnice resolves no mDNS names).
  args: ['--no-sandbox', '--disable-gpu', '--autoplay-policy=no-user-gesture-required',
         '--disable-features=WebRtcHideLocalIpsWithMdns'],
});
try {
  const page = await browser.newPage();
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  await page.goto(url);
  await page.click('#play');
  await page.waitForFunction(() => window.halvixListen && window.halvixListen.firstAudioMs !== null,
                             null, { timeout: 20000 });
  const result = await page.evaluate(async () => {
    const p = window.halvixListen;
    // Strongest frequency an analyser hears (parabolic interpolation in dB).
    const pitch = (a) => {
      const f = new Float32Array(a.frequencyBinCount);
      a.getFloatFrequencyData(f);
      let best = 1;
      for (let i = 2; i < f.length - 1; i++) if (f[i] > f[best]) best = i;
      const [l, c, r] = [f[best - 1], f[best], f[best + 1]];
      const shift = (l - r) / (2 * (l - 2 * c + r) || 1);
      return (best + shift) * p.ctx.sampleRate / a.fftSize;
    };
    // Each channel on its own, from the stream the page plays.
    const split = p.ctx.createChannelSplitter(2);
    p.ctx.createMediaStreamSource(document.getElementById('audio').srcObject).connect(split);
    const sides = [0, 1].map(ch => {
      const a = p.ctx.createAnalyser();
      a.fftSize = 8192;
      split.connect(a, ch);
      return a;
    });
    await new Promise(r => setTimeout(r, 1500));
    const a = p.analyser;
    const t = new Float32Array(a.fftSize);
    a.getFloatTimeDomainData(t);
    let sum = 0;
    for (const v of t) sum += v * v;
    return {
      firstAudioMs: p.firstAudioMs,
      rms: Math.sqrt(sum / t.length),
      frequency: pitch(a),
      left: pitch(sides[0]),
      right: pitch(sides[1]),
      onair: document.getElementById('onair').textContent,
    };
  });
  // A verse shown from the console reaches the open page by itself.
  const uuid = decodeURIComponent(new URL(url).pathname.split('/').pop());
  const before = requests.length;
  const shown = await fetch(api + '/streams/' + encodeURIComponent(uuid) + '/scripture', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json', Authorization: 'Bearer ' + token },
    body: JSON.stringify({ ref: 'John 3:16' }),
  });
  const answeredAt = Date.now();
  result.verseStatus = shown.status;
  await page.waitForFunction(() => document.getElementById('verse-ref').textContent === 'John 3:16', null,
                             { timeout: 15000 });
  result.versePushMs = Date.now() - answeredAt;
  await new Promise(r => setTimeout(r, 4000)); // long enough for a poll every 3 s to show
  result.requestsWhileOpen = requests.slice(before).filter(u => u.includes('/api/v1/public/'));
  result.eventStreams = requests.filter(u => u.endsWith('/events')).length;
  await page.click('#play'); // Stop: the page DELETEs its WHEP resource
  await page.waitForFunction(() => window.halvixListen.location === null && window.halvixListen.pc === null);
  await new Promise(r => setTimeout(r, 300));
  console.log(JSON.stringify(result));
} finally {
  await browser.close();
}
