// A WHIP ingest in headless Chromium: each session is an RTCPeerConnection
// of a real browser page; the page plays what arrives (muted) and measures
// it with WebAudio, one analyser per channel.
//
//   node chromium_ingest.mjs <playwright node_modules dir>
//
// Prints {"port": N} once it listens on 127.0.0.1:N, then serves
//   POST   /whip             offer -> 201 answer, Location /whip/<id>
//   DELETE /whip/<id>        ends the session
//   GET    /report/<id>      what the browser counted and heard (see report()),
//                            its last figures once the session ended
import { createRequire } from 'module';
import { serveWhip } from './whip_front.mjs';

const require = createRequire(import.meta.url);
const [, , modules] = process.argv;
const { chromium } = require(modules + '/playwright-core');

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  // Host candidates must be plain addresses (libnice resolves no mDNS names).
  args: ['--no-sandbox', '--disable-gpu', '--autoplay-policy=no-user-gesture-required',
         '--disable-features=WebRtcHideLocalIpsWithMdns'],
});
const page = await browser.newPage();
await page.setContent('<!doctype html><body></body>');
await page.evaluate(() => {
  window.sessions = {};
  window.nextId = 1;
  // Strongest frequency an analyser hears (parabolic interpolation in dB).
  const pitch = (a, rate) => {
    const f = new Float32Array(a.frequencyBinCount);
    a.getFloatFrequencyData(f);
    let best = 1;
    for (let i = 2; i < f.length - 1; i++) if (f[i] > f[best]) best = i;
    const [l, c, r] = [f[best - 1], f[best], f[best + 1]];
    const shift = (l - r) / (2 * (l - 2 * c + r) || 1);
    return (best + shift) * rate / a.fftSize;
  };
  const rms = (a) => {
    const t = new Float32Array(a.fftSize);
    a.getFloatTimeDomainData(t);
    let sum = 0;
    for (const v of t) sum += v * v;
    return Math.sqrt(sum / t.length);
  };
  window.answer = async (offer) => {
    const id = String(window.nextId++);
    const pc = new RTCPeerConnection();
    const s = { pc, audio: null, ctx: null, sides: null };
    window.sessions[id] = s;
    pc.ontrack = (e) => {
      const stream = e.streams[0] || new MediaStream([e.track]);
      // WebAudio gets remote audio only while an element plays it too.
      s.audio = document.createElement('audio');
      s.audio.muted = true;
      s.audio.autoplay = true;
      s.audio.srcObject = stream;
      document.body.appendChild(s.audio);
      s.audio.play().catch(() => {});
      s.ctx = new AudioContext({ sampleRate: 48000 });
      const split = s.ctx.createChannelSplitter(2);
      s.ctx.createMediaStreamSource(stream).connect(split);
      s.sides = [0, 1].map((ch) => {
        const a = s.ctx.createAnalyser();
        a.fftSize = 8192;
        split.connect(a, ch);
        return a;
      });
    };
    await pc.setRemoteDescription({ type: 'offer', sdp: offer });
    const answer = await pc.createAnswer();
    // Without stereo=1 in its own answer Chromium decodes stereo as mono.
    answer.sdp = answer.sdp.replace(/(a=fmtp:\d+ [^\r\n]*)/g, (line) =>
      /stereo=1/.test(line) || !/useinbandfec|minptime/.test(line) ? line : line + ';stereo=1;sprop-stereo=1');
    await pc.setLocalDescription(answer);
    if (pc.iceGatheringState !== 'complete')
      await new Promise((resolve) => {
        pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') resolve(); });
        setTimeout(resolve, 3000);
      });
    return { id, sdp: pc.localDescription.sdp };
  };
  window.report = async (id) => {
    const s = window.sessions[id];
    if (!s) return window.finished[id] || null;
    const out = { connected: s.pc.connectionState === 'connected', packets: 0, lost: 0, bytes: 0,
                  concealedSamples: 0, samples: 0, channels: 0, left: null, right: null };
    const stats = await s.pc.getStats();
    stats.forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'audio') {
        out.packets = r.packetsReceived;
        out.lost = r.packetsLost;
        out.bytes = r.bytesReceived;
        out.concealedSamples = r.concealedSamples;
        out.samples = r.totalSamplesReceived;
        const codec = r.codecId && stats.get(r.codecId);
        if (codec) out.channels = codec.channels || 0;
      }
    });
    if (s.sides) {
      const rate = s.ctx.sampleRate;
      out.left = { frequency: pitch(s.sides[0], rate), rms: rms(s.sides[0]) };
      out.right = { frequency: pitch(s.sides[1], rate), rms: rms(s.sides[1]) };
    }
    return out;
  };
  // A session's last report is kept once it ended.
  window.finished = {};
  window.end = async (id) => {
    const s = window.sessions[id];
    if (!s) return false;
    window.finished[id] = await window.report(id);
    s.pc.close();
    if (s.ctx) s.ctx.close();
    if (s.audio) s.audio.remove();
    delete window.sessions[id];
    return true;
  };
});

serveWhip({
  answer: (offer) => page.evaluate((o) => window.answer(o), offer),
  end: (id) => page.evaluate((i) => window.end(i), id),
  report: (id) => page.evaluate((i) => window.report(i), id),
  quit: () => browser.close(),
});
