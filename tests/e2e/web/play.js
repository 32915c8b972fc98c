// Plays an HLS playlist with hls.js in a headless Chromium for a while and reports whether
// the video advanced. The page is served from a port of its own, as a web player on another
// origin would be. Usage: node play.js CHROMIUM PLAYLIST_URL SECONDS
// Exit: 0 played, 1 did not play (the reason on stdout), 3 Chromium could not start.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const puppeteer = require('puppeteer-core');

const [chromium, playlist, secondsText] = process.argv.slice(2);
const seconds = Number(secondsText || 20);
const files = {
  '/player.html': [path.join(__dirname, 'player.html'), 'text/html'],
  '/hls.min.js': [require.resolve('hls.js/dist/hls.min.js'), 'application/javascript'],
};

const server = http.createServer((req, res) => {
  const f = files[req.url.split('?')[0]];
  if (!f) {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(200, { 'Content-Type': f[1] });
  fs.createReadStream(f[0]).pipe(res);
});

function finish(code, text) {
  console.log(text);
  process.exit(code);
}

server.listen(0, '127.0.0.1', async () => {
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath: chromium,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--mute-audio',
             '--autoplay-policy=no-user-gesture-required', '--no-first-run'],
      timeout: 60000,
    });
  } catch (e) {
    finish(3, 'chromium cannot start: ' + e.message);
  }
  try {
    const page = await browser.newPage();
    const url = 'http://127.0.0.1:' + server.address().port + '/player.html?src=' + encodeURIComponent(playlist);
    await page.goto(url, { timeout: 30000 });
    // Time to reach the first frame, then the play time itself; polled, never slept through.
    const deadline = Date.now() + 30000 + seconds * 1000 * 2;
    let state = {};
    for (;;) {
      state = await page.evaluate(() => window.kx);
      if (!state.supported) break;
      if (state.fatal) break;
      if (state.started !== null && state.time - state.started > seconds - 5) break;
      if (Date.now() > deadline) break;
      await new Promise(r => setTimeout(r, 500));
    }
    await browser.close();
    const advanced = state.started === null ? 0 : state.time - state.started;
    const text = JSON.stringify({ advanced, started: state.started, time: state.time, fatal: state.fatal,
                                  errors: state.errors, supported: state.supported });
    finish(state.supported && !state.fatal && advanced > seconds - 5 ? 0 : 1, text);
  } catch (e) {
    if (browser) await browser.close().catch(() => {});
    finish(1, 'failed: ' + e.message);
  }
});
