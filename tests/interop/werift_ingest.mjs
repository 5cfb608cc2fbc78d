// A WHIP ingest on werift (a WebRTC stack written in TypeScript, nothing of
// ours in it). Each session is a receive-only RTCPeerConnection; every RTP
// packet its audio track gets is written, whole, to <dir>/<session>.rtp as
// a 2-byte big-endian length and the packet, for the test to decode.
//
//   node werift_ingest.mjs <werift node_modules dir> <dump dir> [forget-ssrc]
//
// With "forget-ssrc" it drops the offer's a=ssrc lines before answering, as
// a receiver that cannot route the stream would be: werift then passes no
// packet to the track.
//
// Prints {"port": N} once it listens on 127.0.0.1:N, then serves
//   POST   /whip             offer -> 201 answer, Location /whip/<id>
//   DELETE /whip/<id>        ends the session
//   GET    /report/<id>      {"connected", "packets", "ssrcAnnounced", "mid", "dump"}
import { createRequire } from 'module';
import fs from 'fs';
import path from 'path';
import { serveWhip } from './whip_front.mjs';

const require = createRequire(import.meta.url);
const [, , modules, dumpDir, mode] = process.argv;
const { RTCPeerConnection, RTCRtpCodecParameters, useSdesMid } = require(modules + '/werift');

const sessions = new Map();
let next = 1;

async function answer(offer) {
  const id = String(next++);
  const dump = path.join(dumpDir, id + '.rtp');
  const out = fs.openSync(dump, 'w');
  const s = { id, dump, out, packets: 0, connected: false, mid: null,
              ssrcAnnounced: /^a=ssrc:/m.test(offer), pc: null };
  const pc = new RTCPeerConnection({
    codecs: { audio: [new RTCRtpCodecParameters({ mimeType: 'audio/opus', clockRate: 48000, channels: 2 })] },
    headerExtensions: { audio: [useSdesMid()] },
  });
  s.pc = pc;
  pc.connectionStateChange.subscribe((state) => { if (state === 'connected') s.connected = true; });
  pc.onTrack.subscribe((track) => {
    track.onReceiveRtp.subscribe((rtp) => {
      const bytes = rtp.serialize();
      const len = Buffer.alloc(2);
      len.writeUInt16BE(bytes.length);
      fs.writeSync(s.out, len);
      fs.writeSync(s.out, bytes);
      s.packets++;
    });
  });
  const given = mode === 'forget-ssrc' ? offer.replace(/^a=ssrc:.*\r?\n/gm, '') : offer;
  await pc.setRemoteDescription({ type: 'offer', sdp: given });
  for (const t of pc.getTransceivers()) t.setDirection('recvonly');
  await pc.setLocalDescription(await pc.createAnswer());
  if (pc.iceGatheringState !== 'complete')
    await new Promise((resolve) => pc.iceGatheringStateChange.subscribe((g) => { if (g === 'complete') resolve(); }));
  sessions.set(id, s);
  return { id, sdp: pc.localDescription.sdp };
}

function end(s) {
  if (!s.pc) return;
  s.pc.close();
  s.pc = null;
  fs.closeSync(s.out);
}

serveWhip({
  answer,
  end: (id) => {
    const s = sessions.get(id);
    if (s) end(s);
    return !!s;
  },
  report: (id) => {
    const s = sessions.get(id);
    if (!s) return null;
    const mid = s.pc ? s.pc.getTransceivers().map((t) => t.receiver.sdesMid).find(Boolean) : s.mid;
    if (mid) s.mid = mid;
    return { connected: s.connected, packets: s.packets, ssrcAnnounced: s.ssrcAnnounced, mid: s.mid, dump: s.dump };
  },
  quit: () => {
    for (const s of sessions.values()) end(s);
  },
});
