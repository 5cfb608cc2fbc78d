#include "listen_page.h"

namespace halvix::service {

const std::string& listenPageHtml() {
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
</style>
</head>
<body>
<main>
  <h1 id="title">Loading…</h1>
  <span id="state" class="state">offline</span>
  <blockquote id="verse" hidden><span id="verse-text"></span><cite id="verse-ref"></cite></blockquote>
  <h2>Gallery</h2>
  <div id="gallery" class="gallery"></div>
  <p id="empty" class="muted">Nothing posted yet.</p>
</main>
<script>
const uuid = decodeURIComponent(location.pathname.split('/').pop());
const labels = { live: 'Live', paused: 'Paused', ended: 'Ended', offline: 'Offline' };
async function refresh() {
  try {
    const r = await fetch('/api/v1/public/streams/' + encodeURIComponent(uuid), { headers: { Accept: 'application/json' } });
    if (!r.ok) { document.getElementById('title').textContent = 'Stream not found'; return; }
    const d = await r.json();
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
  } catch (e) { /* next poll tries again */ }
}
refresh();
setInterval(refresh, 3000);
</script>
</body>
</html>
)HTML";
    return page;
}

} // namespace halvix::service
