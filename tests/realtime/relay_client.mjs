// A voice client for the relay benchmark: opens /voice, then sends N frames
// of 20 ms (16 kHz PCM16) one after another, each after the previous one's
// audio came back. Prints {"ready":true} once the session is up (then waits
// for a line on stdin) and {"frames":N,"ms":T} at the end.
//   node relay_client.mjs <ws url> <frames>
import WebSocket from 'ws';
import { createInterface } from 'node:readline';

const [url, count] = process.argv.slice(2);
const n = Number(count);
const pcm = Buffer.alloc(640);
for (let i = 0; i < 320; i++) pcm.writeInt16LE(Math.round(8000 * Math.sin((i * 2 * Math.PI * 440) / 16000)), i * 2);
const frame = JSON.stringify({ type: 'audio', data: { chunk: pcm.toString('base64'), sample_rate: 16000 } });

const ws = new WebSocket(url);
let sent = 0, start = 0;
ws.on('open', () => ws.send(JSON.stringify({ type: 'start' })));
ws.on('message', (data) => {
  const m = JSON.parse(data.toString());
  if (m.type === 'session_created') {
    process.stdout.write(JSON.stringify({ ready: true }) + '\n');
    const rl = createInterface({ input: process.stdin });
    rl.once('line', () => {
      start = performance.now();
      sent = 1;
      ws.send(frame);
    });
  } else if (m.type === 'audio_delta') {
    if (sent < n) {
      sent++;
      ws.send(frame);
    } else {
      process.stdout.write(JSON.stringify({ frames: n, ms: performance.now() - start }) + '\n');
      ws.close();
    }
  }
});
ws.on('close', () => process.exit(0));
