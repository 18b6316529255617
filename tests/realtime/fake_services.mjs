// Loopback stand-ins for the voice services, speaking their messages:
//   node fake_services.mjs --audio <pcm16 24 kHz file> [--words "..."] [--threshold <bytes>] [--echo] [--drop|--end]
// One server answers every path: the OpenAI Realtime endpoint
// (/v1/realtime), the Gemini Live endpoint (/ws/...BidiGenerateContent) and
// the ElevenLabs speech-to-text and text-to-speech endpoints. It prints
// {"port": N} first, then one JSON line per connection and per message
// received (audio as its byte count), so the test can check what arrived.
import { WebSocketServer } from 'ws';
import { readFileSync } from 'node:fs';

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf('--' + name);
  return i >= 0 ? args[i + 1] : def;
};
const speech = opt('audio') ? readFileSync(opt('audio')) : Buffer.alloc(9600);
const words = opt('words', 'what time is it');
const threshold = Number(opt('threshold', '16000'));
// --echo: the OpenAI fake answers every audio chunk with the same audio as a
// response delta and prints nothing (benchmarks).
const echo = args.includes('--echo');
// --drop: once the threshold of audio has arrived, each service ends its
// socket instead of answering (OpenAI and speech-to-text break the
// connection without a close frame, Gemini closes it with 1011).
// --end: once the threshold of audio has arrived, each service ends the
// session itself with a normal close (1000), as at the end of a session.
const end = args.includes('--end');
const drop = args.includes('--drop') || end;
function dropped(ws, name) {
  out({ dropped: name });
  if (end) ws.close(1000, 'session ended');
  else if (name === 'gemini') ws.close(1011, 'service restarting');
  else ws.terminate();
}
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

// The reply audio in 100 ms pieces at 24 kHz.
function pieces(buf, size = 4800) {
  const list = [];
  for (let i = 0; i < buf.length; i += size) list.push(buf.subarray(i, i + size).toString('base64'));
  return list;
}

function openai(ws, req) {
  const url = new URL(req.url, 'http://x');
  if (!echo) out({ conn: 'openai', path: url.pathname, model: url.searchParams.get('model'),
        auth: req.headers['authorization'], beta: req.headers['openai-beta'] });
  ws.send(JSON.stringify({ type: 'session.created', event_id: 'ev_1', session: { id: 'sess_1' } }));
  let bytes = 0, triggered = false, responses = 0;
  const reply = (transcript) => {
    for (const p of pieces(speech)) ws.send(JSON.stringify({ type: 'response.audio.delta', item_id: 'item_' + responses, content_index: 0, delta: p }));
    ws.send(JSON.stringify({ type: 'response.audio.done', response_id: 'resp_' + responses }));
    ws.send(JSON.stringify({ type: 'response.audio_transcript.done', transcript }));
    ws.send(JSON.stringify({ type: 'response.done', response: { status: 'completed' } }));
  };
  ws.on('message', (data) => {
    const m = JSON.parse(data.toString());
    if (m.type === 'input_audio_buffer.append' && echo) {
      ws.send(JSON.stringify({ type: 'response.audio.delta', item_id: 'e', content_index: 0, delta: m.audio }));
      return;
    }
    if (m.type === 'input_audio_buffer.append') {
      bytes += Buffer.from(m.audio, 'base64').length;
      out({ recv: 'openai', type: m.type, bytes, total: bytes });
      if (drop && bytes >= threshold) return dropped(ws, 'openai');
      if (!triggered && bytes >= threshold) {
        triggered = true;
        ws.send(JSON.stringify({ type: 'input_audio_buffer.speech_started' }));
        ws.send(JSON.stringify({ type: 'input_audio_buffer.speech_stopped' }));
        ws.send(JSON.stringify({ type: 'conversation.item.input_audio_transcription.delta', delta: words.split(' ')[0] }));
        ws.send(JSON.stringify({ type: 'conversation.item.input_audio_transcription.completed', transcript: words }));
        ws.send(JSON.stringify({ type: 'response.function_call_arguments.done', call_id: 'call_1', name: 'get_time', arguments: '{}' }));
      }
      return;
    }
    out({ recv: 'openai', msg: m });
    if (m.type === 'response.create') {
      responses++;
      reply(responses === 1 ? 'It is noon.' : 'Sure.');
    } else if (m.type === 'response.cancel') {
      ws.send(JSON.stringify({ type: 'response.done', response: { status: 'cancelled' } }));
    } else if (m.type === 'input_audio_buffer.clear') {
      ws.send(JSON.stringify({ type: 'error', error: { code: null, message: 'nothing to clear', type: 'invalid_request_error' } }));
    }
  });
}

function gemini(ws, req) {
  const url = new URL(req.url, 'http://x');
  out({ conn: 'gemini', path: url.pathname, key: url.searchParams.get('key') });
  let bytes = 0, triggered = false;
  ws.on('message', (data) => {
    const m = JSON.parse(data.toString());
    if (m.realtimeInput) {
      for (const c of m.realtimeInput.mediaChunks) bytes += Buffer.from(c.data, 'base64').length;
      out({ recv: 'gemini', type: 'realtimeInput', mime: m.realtimeInput.mediaChunks[0].mimeType, total: bytes });
      if (drop && bytes >= threshold) return dropped(ws, 'gemini');
      if (!triggered && bytes >= threshold) {
        triggered = true;
        ws.send(JSON.stringify({ serverContent: { inputTranscription: { text: words } } }));
        ws.send(JSON.stringify({ toolCall: { functionCalls: [{ id: 'fc_1', name: 'get_time', args: {} }] } }));
      }
      return;
    }
    out({ recv: 'gemini', msg: m });
    if (m.setup) {
      ws.send(JSON.stringify({ setupComplete: {} }));
      ws.send(JSON.stringify({ sessionResumptionUpdate: { handle: 'h1' } }));
    } else if (m.toolResponse) {
      const parts = pieces(speech).map((d) => ({ inlineData: { mimeType: 'audio/pcm;rate=24000', data: d } }));
      ws.send(JSON.stringify({ serverContent: { modelTurn: { parts } } }));
      ws.send(JSON.stringify({ serverContent: { outputTranscription: { text: 'It is noon.' } } }));
      ws.send(JSON.stringify({ serverContent: { turnComplete: true } }));
    } else if (m.clientContent && !m.clientContent.turns) {
      ws.send(JSON.stringify({ serverContent: { interrupted: true } }));
      ws.send(JSON.stringify({ goAway: { timeLeft: '50s' } }));
    }
  });
}

function stt(ws, req) {
  const url = new URL(req.url, 'http://x');
  out({ conn: 'stt', path: url.pathname, query: url.search, key: req.headers['xi-api-key'] });
  ws.send(JSON.stringify({ message_type: 'session_started', session_id: 'stt_1' }));
  let bytes = 0, triggered = false;
  ws.on('message', (data) => {
    const m = JSON.parse(data.toString());
    if (m.message_type === 'input_audio_chunk') {
      bytes += Buffer.from(m.audio_base_64, 'base64').length;
      out({ recv: 'stt', type: m.message_type, total: bytes, keys: Object.keys(m) });
      if (drop && bytes >= threshold) return dropped(ws, 'stt');
      if (!triggered && bytes >= threshold) {
        triggered = true;
        ws.send(JSON.stringify({ message_type: 'partial_transcript', text: words.split(' ')[0] }));
        ws.send(JSON.stringify({ message_type: 'committed_transcript', text: words }));
      }
      return;
    }
    out({ recv: 'stt', msg: m });
  });
}

function tts(ws, req) {
  const url = new URL(req.url, 'http://x');
  out({ conn: 'tts', path: url.pathname, query: url.search, key: req.headers['xi-api-key'] });
  ws.on('message', (data) => {
    const m = JSON.parse(data.toString());
    out({ recv: 'tts', msg: m });
    if (m.text === '') {
      ws.send(JSON.stringify({ isFinal: true }));
    } else if (m.text && m.text.trim() !== '') {
      for (const p of pieces(speech, 9600).slice(0, 2)) ws.send(JSON.stringify({ audio: p, isFinal: null }));
    }
  });
}

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 64 << 20 });
wss.on('connection', (ws, req) => {
  const path = new URL(req.url, 'http://x').pathname;
  if (path === '/v1/realtime') return openai(ws, req);
  if (path.endsWith('BidiGenerateContent')) return gemini(ws, req);
  if (path === '/v1/speech-to-text/realtime') return stt(ws, req);
  if (path.startsWith('/v1/text-to-speech/')) return tts(ws, req);
  ws.close(4000, 'unknown path');
});
wss.on('listening', () => out({ port: wss.address().port }));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
