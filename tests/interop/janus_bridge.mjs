// A WHIP endpoint in front of Janus's VideoRoom (Janus has none of its
// own): a POSTed offer becomes a Janus session, a VideoRoom handle and a
// "joinandconfigure" as publisher with recording on; the answer comes back
// as the WHIP answer. DELETE leaves the room and destroys the session.
//
//   node janus_bridge.mjs <janus http api url> <room> <recording dir> [forget-ssrc]
//
// With "forget-ssrc" the offer goes to Janus without its a=ssrc lines (and
// without the mid extension), as an offer that does not name its stream.
//
// Prints {"port": N} once it listens on 127.0.0.1:N, then serves
//   POST   /whip             offer -> 201 answer, Location /whip/<id>
//   DELETE /whip/<id>        ends the session
//   GET    /report/<id>      {"ssrcAnnounced", "recording"}: the session's file base
//                            (Janus writes <base>-audio-<n>.mjr when it closes it)
import path from 'path';
import { serveWhip } from './whip_front.mjs';

const [, , janus, roomText, recordingDir, mode] = process.argv;
const room = Number(roomText);
const sessions = new Map();
let next = 1;
let tx = 1;

async function call(url, message) {
  const r = await fetch(url, { method: 'POST', body: JSON.stringify({ ...message, transaction: 't' + tx++ }) });
  const j = await r.json();
  if (j.janus === 'error') throw new Error(j.error.reason);
  return j;
}

// Long-polls the session's events until `match` accepts one; this also
// keeps the session alive.
async function waitEvent(session, match, ms) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    const r = await fetch(`${janus}/${session}?maxev=1&rid=${Date.now()}`);
    const events = [].concat(await r.json());
    for (const e of events) {
      const found = match(e);
      if (found) return found;
    }
  }
  throw new Error('Janus did not answer in time');
}

async function answer(given) {
  const id = String(next++);
  const offer = mode === 'forget-ssrc'
    ? given.replace(/^a=ssrc:.*\r?\n/gm, '').replace(/^a=extmap:.*sdes:mid.*\r?\n/gm, '')
    : given;
  const session = (await call(janus, { janus: 'create' })).data.id;
  const handle = (await call(`${janus}/${session}`, { janus: 'attach', plugin: 'janus.plugin.videoroom' })).data.id;
  // A name inside the room's recording folder (Janus refuses a path there).
  const name = 'session-' + id;
  const recording = path.join(recordingDir, name);
  await call(`${janus}/${session}/${handle}`, {
    janus: 'message',
    body: { request: 'joinandconfigure', room, ptype: 'publisher', display: 'halvix', audio: true, video: false,
            record: true, filename: name },
    // Every candidate is in the offer: Janus must not wait for trickled ones.
    jsep: { type: 'offer', sdp: offer, trickle: false },
  });
  const jsep = await waitEvent(session, (e) => {
    if (e.janus === 'event' && e.plugindata && e.plugindata.data && e.plugindata.data.error)
      throw new Error(e.plugindata.data.error);
    return e.jsep && e.jsep.type === 'answer' ? e.jsep : null;
  }, 10000);
  const s = { id, session, handle, recording, ssrcAnnounced: /^a=ssrc:/m.test(offer), open: true };
  sessions.set(id, s);
  // Keep the session's event queue drained while it lives.
  (async () => {
    while (s.open) {
      try {
        await fetch(`${janus}/${session}?maxev=10&rid=${Date.now()}`);
      } catch {
        break;
      }
    }
  })();
  return { id, sdp: jsep.sdp };
}

async function end(s) {
  if (!s.open) return;
  s.open = false;
  try {
    await call(`${janus}/${s.session}/${s.handle}`, { janus: 'message', body: { request: 'leave' } });
    await call(`${janus}/${s.session}`, { janus: 'destroy' });
  } catch {
    // Janus may have ended it already.
  }
}

serveWhip({
  answer,
  end: async (id) => {
    const s = sessions.get(id);
    if (s) await end(s);
    return !!s;
  },
  report: (id) => {
    const s = sessions.get(id);
    return s ? { ssrcAnnounced: s.ssrcAnnounced, recording: s.recording, open: s.open } : null;
  },
  quit: () => Promise.all([...sessions.values()].map(end)),
  failureStatus: 502, // a gateway: what went wrong is Janus's answer
});
