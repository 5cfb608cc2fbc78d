/*
 * Holds the whole listen page, markup, styles and script, as one constant string. The script takes
 * the stream's uuid from the last segment of the page address, so the same text serves every
 * stream. In the browser, follow() opens an event stream and render() redraws the page from each
 * state it brings, then passes that state on to the player. The Play button starts connect(),
 * which negotiates WebRTC audio through /whep/<uuid>, while hangUp() ends a session and later()
 * schedules the next attempt. The player object is the state these playback functions share.
 */
#include "service/local/listen_page.h"

namespace halvix::service {

// State reaches the page as complete snapshots: render() empties the gallery and rebuilds it each
// time, so nothing depends on earlier events. An event that fails to parse or draw is swallowed
// and the next one gets its chance. On an error, follow() acts only if the EventSource is CLOSED,
// because otherwise the browser is already reconnecting and a second source would double the
// updates. It then fetches the plain state once, shows "Stream not found" on a 404, and opens a
// new source after 10 seconds.
const std::string& listenPageHtml() {
    // connect() stores its peer connection in player.pc before the first await, so a second call
    // meanwhile returns at once. Handlers compare their pc with player.pc, and hangUp() clears
    // that field before closing, so late events from an old connection are ignored. later()
    // cancels the previous timer, leaving one retry pending at most. The offer is posted once,
    // hence the wait of up to 2 seconds for ICE candidates. For Opus payload 111, "a=fmtp:111
    // minptime=10" becomes "a=fmtp:111 minptime=10;stereo=1". An answer other than 201 counts as a
    // failed attempt; the Location header is what hangUp() later sends DELETE to.
    static const std::string page = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Listen</title>
<style>
  body { margin: 0; font-family: system-ui, sans-serif; color: #f4f4f6; background: #14151b center/cover no-repeat; }
  main { max-width: 720px; margin: 0 auto; padding: 32px 20px; background: rgba(20,21,27,.78); min-height: 100vh; }
  h1 { margin: 0 0 4px; font-size: 28px; }
  .state { display: inline-block; padding: 3px 10px; border-radius: 12px; font-size: 13px; background: #444; }
  .state.live { background: #d92d3a; }
  .state.paused { background: #b7791f; }
  blockquote { margin: 24px 0; padding: 16px 20px; border-left: 4px solid #7c5cff; background: rgba(255,255,255,.06); }
  blockquote cite { display: block; margin-top: 8px; font-style: normal; font-weight: 600; }
  .gallery { display: grid; grid-template-columns: repeat(auto-fill, minmax(150px, 1fr)); gap: 10px; }
  .gallery img, .gallery video { width: 100%; border-radius: 8px; }
  .muted { color: #a0a3b1; }
  .player { display: flex; align-items: center; gap: 14px; margin: 20px 0; }
  .player button { font: inherit; font-size: 17px; padding: 10px 22px; border: 0; border-radius: 22px;
                   background: #7c5cff; color: #fff; cursor: pointer; min-width: 110px; }
  .meter { flex: 1; height: 10px; border-radius: 5px; background: rgba(255,255,255,.12); overflow: hidden; }
  .meter div { height: 100%; width: 0; background: linear-gradient(90deg, #3ecf8e, #f5c542 75%, #e5484d); }
  .onair { font-size: 13px; padding: 3px 10px; border-radius: 12px; background: #444; }
  .onair.live { background: #d92d3a; }
</style>
</head>
<body>
<main>
  <h1 id="title">Loading…</h1>
  <span id="state" class="state">offline</span>
  <div class="player">
    <button id="play" type="button">Play</button>
    <div class="meter" title="Level"><div id="level"></div></div>
    <span id="onair" class="onair">offline</span>
  </div>
  <audio id="audio" autoplay></audio>
  <blockquote id="verse" hidden><span id="verse-text"></span><cite id="verse-ref"></cite></blockquote>
  <h2>Gallery</h2>
  <div id="gallery" class="gallery"></div>
  <p id="empty" class="muted">Nothing posted yet.</p>
</main>
<script>
const uuid = decodeURIComponent(location.pathname.split('/').pop());
const labels = { live: 'Live', paused: 'Paused', ended: 'Ended', offline: 'Offline' };
function render(d) {
  document.getElementById('title').textContent = d.stream.title || 'Live stream';
  document.title = d.stream.title || 'Listen';
  const st = document.getElementById('state');
  st.textContent = labels[d.stream.status] || d.stream.status;
  st.className = 'state ' + d.stream.status;
  const v = document.getElementById('verse');
  if (d.scripture) {
    v.hidden = false;
    document.getElementById('verse-text').textContent = d.scripture.text || '';
    document.getElementById('verse-ref').textContent = d.scripture.ref || '';
  } else { v.hidden = true; }
  document.body.style.backgroundImage = d.background_url ? 'url("' + encodeURI(d.background_url) + '")' : '';
  const g = document.getElementById('gallery');
  g.replaceChildren();
  for (const item of d.images) {
    const el = document.createElement(item.type === 'video' ? 'video' : 'img');
    el.src = item.url;
    if (item.type === 'video') { el.controls = true; el.muted = true; }
    g.appendChild(el);
  }
  document.getElementById('empty').hidden = d.images.length > 0;
  if (window.halvixListen) window.halvixListen.stateChanged(d);
}
// The service pushes the whole state on every change (Server-Sent Events);
// the browser reconnects by itself when the connection drops.
const base = '/api/v1/public/streams/' + encodeURIComponent(uuid);
let updates = null;
function follow() {
  updates = new EventSource(base + '/events');
  updates.addEventListener('state', (e) => { try { render(JSON.parse(e.data)); } catch (err) {} });
  updates.onerror = async () => {
    if (updates.readyState !== EventSource.CLOSED) return; // reconnecting on its own
    // Refused (no such stream) or the service was away: say which, try again later.
    try {
      const r = await fetch(base, { headers: { Accept: 'application/json' } });
      if (r.status === 404) document.getElementById('title').textContent = 'Stream not found';
    } catch (err) {}
    setTimeout(follow, 10000);
  };
}
follow();

// Playback over WHEP: an offer to /whep/<uuid>, the answer back, DELETE of
// the returned location to stop. Reconnects while Play is on.
const player = { on: false, pc: null, location: null, ctx: null, analyser: null, retry: null,
                 pressedAt: 0, firstAudioMs: null, stateChanged: () => {} };
window.halvixListen = player;
const playButton = document.getElementById('play');
const onair = document.getElementById('onair');
const audio = document.getElementById('audio');
function setOnAir(text) { onair.textContent = text; onair.className = 'onair ' + (text === 'live' ? 'live' : ''); }
function gathered(pc) {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise(done => {
    const t = setTimeout(done, 2000);
    pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState === 'complete') { clearTimeout(t); done(); }
    });
  });
}
async function hangUp() {
  const pc = player.pc, where = player.location;
  player.pc = null; player.location = null;
  if (pc) pc.close();
  if (where) { try { await fetch(where, { method: 'DELETE' }); } catch (e) {} }
}
// The service says when the publisher connects (on_air): Play then connects
// at once; a failed attempt while on air is retried after 3 s, and off the
// air only rarely (the push brings the moment it comes back).
let onAirNow = false;
player.stateChanged = (d) => {
  onAirNow = !!d.on_air;
  if (player.on && onAirNow && !player.pc) { clearTimeout(player.retry); connect(); }
};
function later() {
  clearTimeout(player.retry);
  if (player.on) player.retry = setTimeout(connect, onAirNow ? 3000 : 15000);
}
async function connect() {
  if (!player.on || player.pc) return;
  setOnAir('connecting');
  const pc = new RTCPeerConnection();
  player.pc = pc;
  pc.addTransceiver('audio', { direction: 'recvonly' });
  pc.ontrack = (e) => {
    const stream = e.streams[0] || new MediaStream([e.track]);
    audio.srcObject = stream;
    audio.play().catch(() => {});
    const source = player.ctx.createMediaStreamSource(stream);
    source.connect(player.analyser);
  };
  pc.onconnectionstatechange = () => {
    if (pc !== player.pc) return;
    if (pc.connectionState === 'connected') setOnAir('live');
    if (['failed', 'closed', 'disconnected'].includes(pc.connectionState)) {
      setOnAir('offline');
      hangUp().then(later);
    }
  };
  try {
    // The receiver's own fmtp decides whether the browser decodes stereo.
    const offer = await pc.createOffer();
    const opus = /a=rtpmap:(\d+) opus\/48000/i.exec(offer.sdp);
    if (opus) offer.sdp = offer.sdp.replace(new RegExp('(a=fmtp:' + opus[1] + ' [^\\r\\n]*)'),
      (line) => /(^| |;)stereo=1/.test(line) ? line : line + ';stereo=1');
    await pc.setLocalDescription(offer);
    await gathered(pc);
    const r = await fetch('/whep/' + encodeURIComponent(uuid), {
      method: 'POST', headers: { 'Content-Type': 'application/sdp' }, body: pc.localDescription.sdp });
    if (r.status !== 201) throw new Error('not on air');
    player.location = r.headers.get('Location');
    await pc.setRemoteDescription({ type: 'answer', sdp: await r.text() });
  } catch (e) {
    if (pc === player.pc) { setOnAir('offline'); await hangUp(); later(); }
  }
}
function meter() {
  if (!player.analyser) return;
  const buf = new Float32Array(player.analyser.fftSize);
  player.analyser.getFloatTimeDomainData(buf);
  let sum = 0;
  for (const v of buf) sum += v * v;
  const rms = Math.sqrt(sum / buf.length);
  if (rms > 0.001 && player.firstAudioMs === null) player.firstAudioMs = performance.now() - player.pressedAt;
  const db = rms > 0 ? 20 * Math.log10(rms) : -100;
  document.getElementById('level').style.width = Math.max(0, Math.min(100, (db + 60) / 60 * 100)) + '%';
  if (player.on) requestAnimationFrame(meter);
}
playButton.addEventListener('click', async () => {
  if (player.on) {
    player.on = false;
    clearTimeout(player.retry);
    playButton.textContent = 'Play';
    await hangUp();
    audio.srcObject = null;
    setOnAir('offline');
    document.getElementById('level').style.width = '0';
    return;
  }
  player.on = true;
  player.pressedAt = performance.now();
  player.firstAudioMs = null;
  playButton.textContent = 'Stop';
  if (!player.ctx) {
    player.ctx = new AudioContext();
    player.analyser = player.ctx.createAnalyser();
    player.analyser.fftSize = 8192;
  }
  await player.ctx.resume();
  requestAnimationFrame(meter);
  connect();
});
</script>
</body>
</html>
)HTML";
    // The string is built on the first call, which C++ makes thread-safe, and lives until the
    // program ends, so callers may keep the reference. Being a raw literal, it passes the script's
    // backslashes on unchanged, and the page text must not contain the closing delimiter. The
    // level bar maps -60 to 0 dB onto 0 to 100 percent: an rms of 0.1 is -20 dB, which gives (-20
    // + 60) / 60, about 67 percent. Total silence is taken as -100 dB and clamped to 0. The
    // AudioContext is created and resumed inside the click because browsers hold back audio until
    // the user acts; later presses reuse it.
    return page;
}

} // namespace halvix::service
