// The WHIP side every test receiver shares: POST /whip answers an offer,
// DELETE /whip/<id> ends the session, GET /report/<id> tells the test what
// the receiver saw. Prints {"port": N} once it listens on 127.0.0.1:N.
//
// The receiver gives three functions (each may be async):
//   answer(offer text) -> {id, sdp}
//   end(id)            -> true when there was such a session
//   report(id)         -> an object for JSON, or null when there is none
// and `quit`, run on SIGTERM/SIGINT before the process ends.
import http from 'http';

function body(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

export function serveWhip({ answer, end, report, quit, failureStatus = 500 }) {
  const server = http.createServer(async (req, res) => {
    try {
      const parts = req.url.split('/').filter(Boolean);
      if (req.method === 'POST' && parts.length === 1 && parts[0] === 'whip') {
        const a = await answer(await body(req));
        res.writeHead(201, { 'Content-Type': 'application/sdp', Location: '/whip/' + a.id });
        res.end(a.sdp);
        return;
      }
      if (req.method === 'DELETE' && parts.length === 2 && parts[0] === 'whip') {
        res.writeHead((await end(parts[1])) ? 200 : 404);
        res.end();
        return;
      }
      if (req.method === 'GET' && parts.length === 2 && parts[0] === 'report') {
        const r = await report(parts[1]);
        res.writeHead(r ? 200 : 404, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(r));
        return;
      }
      res.writeHead(404);
      res.end();
    } catch (e) {
      res.writeHead(failureStatus, { 'Content-Type': 'text/plain' });
      res.end(String((e && e.stack) || e));
    }
  });
  server.listen(0, '127.0.0.1', () => console.log(JSON.stringify({ port: server.address().port })));
  const stop = async () => {
    await quit();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
