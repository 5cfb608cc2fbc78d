// Opens a listen page in headless Chromium, presses Play and measures what
// the page's own analyser hears. Prints one JSON line.
//   node listen_page_probe.mjs <playwright node_modules dir> <listen page url>
import { createRequire } from 'module';

const require = createRequire(import.meta.url);
const [, , modules, url] = process.argv;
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
  await page.goto(url);
  await page.click('#play');
  await page.waitForFunction(() => window.halvixListen && window.halvixListen.firstAudioMs !== null,
                             null, { timeout: 20000 });
  const result = await page.evaluate(async () => {
    const p = window.halvixListen;
    const a = p.analyser;
    await new Promise(r => setTimeout(r, 1500));
    const t = new Float32Array(a.fftSize);
    a.getFloatTimeDomainData(t);
    let sum = 0;
    for (const v of t) sum += v * v;
    const f = new Float32Array(a.frequencyBinCount);
    a.getFloatFrequencyData(f);
    let best = 1;
    for (let i = 2; i < f.length - 1; i++) if (f[i] > f[best]) best = i;
    // Parabolic interpolation between the neighbouring bins (values in dB).
    const [l, c, r] = [f[best - 1], f[best], f[best + 1]];
    const shift = (l - r) / (2 * (l - 2 * c + r) || 1);
    return {
      firstAudioMs: p.firstAudioMs,
      rms: Math.sqrt(sum / t.length),
      frequency: (best + shift) * p.ctx.sampleRate / a.fftSize,
      onair: document.getElementById('onair').textContent,
    };
  });
  await page.click('#play'); // Stop: the page DELETEs its WHEP resource
  await page.waitForFunction(() => window.halvixListen.location === null && window.halvixListen.pc === null);
  await new Promise(r => setTimeout(r, 300));
  console.log(JSON.stringify(result));
} finally {
  await browser.close();
}
