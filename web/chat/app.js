// The chat page: loads the agent's settings, sends messages to /chat, shows
// the streamed reply, and runs the live voice mode over the /voice WebSocket.
(function () {
  'use strict';

  const T = window.TolvexChat;
  const $ = (id) => document.getElementById(id);

  // Request headers with the API key when the page holds one (boot.js).
  const authHeaders = (extra) =>
    window.tolvexHeaders ? window.tolvexHeaders(extra) : Object.assign({}, extra || {});

  const el = {
    title: $('title'),
    status: $('status'),
    modeSwitch: $('mode-switch'),
    modeText: $('mode-text'),
    modeLive: $('mode-live'),
    skeleton: $('skeleton'),
    chatView: $('chat-view'),
    voiceView: $('voice-view'),
    messages: $('messages'),
    emptyState: $('empty-state'),
    attachments: $('attachments'),
    form: $('input-form'),
    fileInput: $('file-input'),
    attachBtn: $('attach-btn'),
    input: $('message-input'),
    sendBtn: $('send-btn'),
    stopBtn: $('stop-btn'),
    liveIndicator: $('live-indicator'),
    voiceBars: $('voice-bars'),
    voiceStatus: $('voice-status'),
    voiceDuration: $('voice-duration'),
    voiceStart: $('voice-start'),
    voiceStop: $('voice-stop'),
    transcriptLog: $('transcript-log'),
    transcriptEmpty: $('transcript-empty'),
  };

  // Page state; a reload starts a new conversation.
  const state = {
    threadId: '',
    streaming: false,
    requestId: '',
    reader: null,
    pending: [], // {data, mimeType, preview, name, isImage}
    idleStatus: 'Ready',
  };

  const voice = {
    available: false,
    config: null,
    ws: null,
    captureCtx: null,
    playbackCtx: null,
    stream: null,
    source: null,
    processor: null,
    startTime: 0,
    timer: null,
    nextPlayTime: 0,
    // Why the server said the call failed ('' when it did not): the status
    // keeps it when the socket then closes.
    failure: '',
  };

  // ---- status line ---------------------------------------------------------

  function setStatus(text, kind) {
    el.status.textContent = text;
    el.status.dataset.state = kind || 'ready';
  }

  // ---- loading -------------------------------------------------------------

  async function loadConfig() {
    try {
      // boot.js has started the request; without it, read /config here.
      const cfg = await (window.tolvexConfig ||
        fetch('/config', { headers: authHeaders() }).then((res) => (res.ok ? res.json() : null)));
      if (!cfg || typeof cfg !== 'object') return;
      if (typeof cfg.name === 'string' && cfg.name !== '') {
        el.title.textContent = cfg.name;
        document.title = cfg.name;
      }
      if (cfg.llm && typeof cfg.llm === 'object') {
        state.idleStatus = (cfg.llm.provider || '') + ' / ' + (cfg.llm.model || '');
        setStatus(state.idleStatus, 'ready');
      }
      if (cfg.realtime && cfg.realtime.enabled === true) {
        voice.available = true;
        voice.config = cfg.realtime;
        el.modeSwitch.hidden = false;
      }
    } catch (e) {
      // Unreachable or not JSON: the page keeps its defaults.
    }
  }

  async function init() {
    await loadConfig();
    el.skeleton.hidden = true;
    el.chatView.hidden = false;
    el.input.focus();
    document.body.dataset.ready = 'true';
    if (window.performance && performance.mark) performance.mark('chat-ready');
    // The held scripts stand after this one: wait until the parser has read
    // them (the settings may arrive before it has).
    const runHeld = () => setTimeout(T.runDeferredScripts, 0);
    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', runHeld, { once: true });
    } else {
      runHeld();
    }
  }

  // ---- message list --------------------------------------------------------

  function hideEmptyState() {
    if (el.emptyState) {
      el.emptyState.remove();
      el.emptyState = null;
    }
  }

  function scrollToBottom() {
    el.messages.scrollTop = el.messages.scrollHeight;
  }

  function addRow(kind) {
    hideEmptyState();
    const row = document.createElement('div');
    row.className = 'row ' + kind;
    el.messages.appendChild(row);
    return row;
  }

  function pdfChip(name) {
    const chip = document.createElement('span');
    chip.className = 'pdf-chip';
    const icon = document.createElement('span');
    icon.className = 'pdf-icon';
    icon.textContent = 'PDF';
    const label = document.createElement('span');
    label.className = 'pdf-name';
    label.textContent = name || 'PDF Document';
    chip.append(icon, label);
    return chip;
  }

  function addUserBubble(text, attachments) {
    const row = addRow('user');
    const bubble = document.createElement('div');
    bubble.className = 'bubble user-bubble';
    if (attachments.length) {
      const files = document.createElement('div');
      files.className = 'bubble-files';
      for (const a of attachments) {
        if (a.isImage) {
          const img = document.createElement('img');
          img.src = a.preview;
          img.alt = a.name;
          img.className = 'bubble-image';
          files.appendChild(img);
        } else {
          files.appendChild(pdfChip(a.name));
        }
      }
      bubble.appendChild(files);
    }
    const body = document.createElement('div');
    body.className = 'user-text';
    body.textContent = text || '(attached file)';
    bubble.appendChild(body);
    row.appendChild(bubble);
    scrollToBottom();
  }

  // The assistant bubble that text currently goes to (null: the next text
  // opens a new one).
  let current = null;

  function openAssistantBubble() {
    const row = addRow('assistant');
    const bubble = document.createElement('div');
    bubble.className = 'bubble assistant-bubble';
    const body = document.createElement('div');
    body.className = 'markdown';
    const typing = document.createElement('div');
    typing.className = 'typing';
    typing.innerHTML = '<span></span><span></span><span></span>';
    body.appendChild(typing);
    bubble.appendChild(body);
    row.appendChild(bubble);
    current = { row, body, text: '' };
    scrollToBottom();
    return current;
  }

  function renderBubble(b) {
    if (!b || b.text === '') return;
    b.body.innerHTML = T.renderMarkdown(b.text);
    if (b.notice) b.body.appendChild(b.notice);
    scrollToBottom();
  }

  // Leaves the current bubble; one that never received text goes away.
  function closeBubble() {
    if (current && current.text === '' && !current.error) current.row.remove();
    current = null;
  }

  const toolLines = new Map();

  function addToolLine(name, id) {
    const row = addRow('tool');
    const line = document.createElement('div');
    line.className = 'tool-line running';
    const spinner = document.createElement('span');
    spinner.className = 'spinner';
    const label = document.createElement('span');
    const strong = document.createElement('strong');
    strong.textContent = name;
    label.append('Calling ', strong, '...');
    line.append(spinner, label);
    row.appendChild(line);
    toolLines.set(id, { line, name });
    scrollToBottom();
  }

  // The tool's line once its result is known: done, or failed (the result
  // says so), with the tool's name kept.
  function completeToolLine(id, content, isError) {
    const entry = toolLines.get(id);
    if (!entry) return;
    const { line, name } = entry;
    line.className = isError ? 'tool-line failed' : 'tool-line done';
    line.textContent = '';
    const mark = document.createElement('span');
    mark.className = isError ? 'cross' : 'check';
    mark.textContent = isError ? '\u2717' : '\u2713';
    const label = document.createElement('span');
    const strong = document.createElement('strong');
    strong.textContent = name;
    label.append(strong, (isError ? ' failed: ' : ' completed: ') + T.summarizeToolResult(content));
    line.append(mark, label);
  }

  // A reply the token limit cut off, or the provider stopped, says so
  // under its text.
  function showStopNotice(message) {
    const b = current || openAssistantBubble();
    b.error = true;  // the bubble stays, with the notice, even without text
    const typing = b.body.querySelector('.typing');
    if (typing) typing.remove();
    const note = document.createElement('div');
    note.className = 'stop-notice';
    note.textContent = message;
    b.notice = note;
    b.body.appendChild(note);
    scrollToBottom();
  }

  function showError(message) {
    const b = current || openAssistantBubble();
    b.error = true;
    const typing = b.body.querySelector('.typing');
    if (typing) typing.remove();
    if (b.notice && b.notice.textContent === message) {
      // The reply's stop notice already says why it failed.
      b.notice.className = 'error-text';
      setStatus('Error', 'error');
      return;
    }
    const err = document.createElement('div');
    err.className = 'error-text';
    err.textContent = 'Error: ' + message;
    b.body.appendChild(err);
    setStatus('Error', 'error');
    scrollToBottom();
  }

  // ---- attachments ---------------------------------------------------------

  function readFile(file) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result);
      reader.onerror = () => reject(reader.error);
      reader.readAsDataURL(file);
    });
  }

  async function addFiles(files) {
    for (const file of files) {
      const type = file.type || '';
      if (!type.startsWith('image/') && type !== 'application/pdf') continue;
      let url;
      try {
        url = await readFile(file);
      } catch (e) {
        console.error('Could not read file', file.name, e);
        continue;
      }
      const comma = url.indexOf(',');
      const isImage = type.startsWith('image/');
      state.pending.push({
        data: url.slice(comma + 1),
        mimeType: type,
        preview: isImage ? url : '',
        name: file.name,
        isImage,
      });
    }
    renderPending();
  }

  function renderPending() {
    el.attachments.textContent = '';
    el.attachments.hidden = state.pending.length === 0;
    state.pending.forEach((a, i) => {
      const item = document.createElement('div');
      item.className = 'attachment' + (a.isImage ? ' image' : ' pdf');
      if (a.isImage) {
        const img = document.createElement('img');
        img.src = a.preview;
        img.alt = a.name;
        item.appendChild(img);
      } else {
        item.appendChild(pdfChip(a.name));
      }
      const remove = document.createElement('button');
      remove.type = 'button';
      remove.className = 'remove';
      remove.title = 'Remove ' + a.name;
      remove.setAttribute('aria-label', 'Remove ' + a.name);
      remove.textContent = '\u00d7';
      remove.addEventListener('click', () => {
        state.pending.splice(i, 1);
        renderPending();
      });
      item.appendChild(remove);
      el.attachments.appendChild(item);
    });
  }

  // ---- sending -------------------------------------------------------------

  function buildMessage(text, attachments) {
    if (attachments.length === 0) return text;
    const blocks = [];
    if (text !== '') blocks.push({ type: 'text', text });
    for (const a of attachments) {
      blocks.push({
        type: a.mimeType === 'application/pdf' ? 'document' : 'image',
        source: { type: 'base64', media_type: a.mimeType, data: a.data },
      });
    }
    return blocks;
  }

  function setStreaming(on) {
    state.streaming = on;
    el.sendBtn.disabled = on;
    el.sendBtn.hidden = on;
    el.stopBtn.hidden = !on;
  }

  async function errorFromResponse(res) {
    let text = '';
    try {
      text = (await res.text()).trim();
    } catch (e) {
      // ignore
    }
    try {
      const j = JSON.parse(text);
      if (j && typeof j === 'object' && (j.error || j.message)) text = String(j.error || j.message);
    } catch (e) {
      // plain text
    }
    return new Error(text || 'HTTP ' + res.status + ' ' + res.statusText);
  }

  // Handles one chat event; false stops the reading.
  function handleEvent(ev, exchange) {
    switch (ev.type) {
      case 'thread_id':
        if (ev.thread_id) state.threadId = ev.thread_id;
        break;
      case 'request_id':
        if (!state.requestId && ev.request_id) state.requestId = ev.request_id;
        break;
      case 'start':
        if (current && current.text !== '') current = null;
        setStatus('Thinking...', 'busy');
        break;
      case 'content': {
        const b = current || openAssistantBubble();
        b.text += ev.content == null ? '' : String(ev.content);
        renderBubble(b);
        break;
      }
      case 'tool_call': {
        closeBubble();
        const name = ev.tool_name == null ? '' : String(ev.tool_name);
        addToolLine(name, ev.tool_id);
        setStatus('Using ' + name + '...', 'tool');
        break;
      }
      case 'tool_result':
        completeToolLine(ev.tool_id, ev.content, ev.is_error === true);
        setStatus('Processing...', 'busy');
        closeBubble();
        break;
      case 'cancelled':
        if (current && current.text !== '') {
          current.text += '\n\n*[Generation stopped]*';
          renderBubble(current);
        }
        setStatus('Stopped', 'stopped');
        exchange.cancelled = true;
        return false;
      case 'stop':
        if (ev.reason && ev.content) showStopNotice(String(ev.content));
        break;
      case 'tool_stream':
        // Progress that belongs to no tool: the server waits to try the
        // model provider again, and says why.
        if (!ev.tool_id && ev.content) setStatus(String(ev.content), 'busy');
        break;
      case 'error':
        exchange.error = new Error(ev.content ? String(ev.content) : 'Unknown error');
        return false;
      default:
        break;
    }
    return true;
  }

  async function sendMessage() {
    const text = el.input.value.trim();
    if (state.streaming) return;
    if (text === '' && state.pending.length === 0) return;

    const attachments = state.pending;
    state.pending = [];
    addUserBubble(text, attachments);
    el.input.value = '';
    autoSize();
    renderPending();
    setStreaming(true);
    setStatus('Thinking...', 'busy');
    current = null;
    openAssistantBubble();

    const body = {
      message: buildMessage(text, attachments),
      thread_id: state.threadId || null,
    };
    const exchange = { cancelled: false, error: null };
    try {
      const res = await fetch('/chat', {
        method: 'POST',
        headers: authHeaders({ 'Content-Type': 'application/json' }),
        body: JSON.stringify(body),
      });
      if (!res.ok) throw await errorFromResponse(res);
      state.requestId = res.headers.get('X-Request-ID') || '';
      if (!res.body) throw new Error('The reply has no body');

      const reader = res.body.getReader();
      state.reader = reader;
      const parser = T.createEventStreamParser((ev) => handleEvent(ev, exchange));
      for (;;) {
        const { done, value } = await reader.read();
        if (done) {
          parser.end();
          break;
        }
        if (!parser.push(value)) {
          reader.cancel().catch(() => {});
          break;
        }
      }
      if (exchange.error) throw exchange.error;
      if (!exchange.cancelled) {
        renderBubble(current);
        setStatus(state.idleStatus, 'ready');
      }
    } catch (e) {
      showError(e && e.message ? e.message : String(e));
    } finally {
      closeBubble();
      state.reader = null;
      state.requestId = '';
      setStreaming(false);
      el.input.focus();
    }
  }

  async function stopGeneration() {
    if (!state.streaming || !state.requestId) return;
    try {
      const res = await fetch('/requests/' + encodeURIComponent(state.requestId) + '/cancel', {
        method: 'POST',
        headers: authHeaders({ 'Content-Type': 'application/json' }),
      });
      if (res.ok) {
        setStatus('Stopped', 'stopped');
      } else {
        console.error('Stop refused:', res.status);
      }
    } catch (e) {
      console.error('Stop failed:', e);
    }
  }

  function autoSize() {
    el.input.style.height = 'auto';
    el.input.style.height = Math.min(el.input.scrollHeight, 200) + 'px';
  }

  // ---- voice mode ----------------------------------------------------------

  function setVoiceStatus(text) {
    el.voiceStatus.textContent = text;
  }

  function setMode(live) {
    el.modeText.classList.toggle('active', !live);
    el.modeLive.classList.toggle('active', live);
    el.modeText.setAttribute('aria-selected', String(!live));
    el.modeLive.setAttribute('aria-selected', String(live));
    el.chatView.hidden = live;
    el.voiceView.hidden = !live;
    if (!live) {
      if (voice.ws) stopVoice();
      el.input.focus();
    }
  }

  function addTranscript(role, content) {
    if (el.transcriptEmpty) {
      el.transcriptEmpty.remove();
      el.transcriptEmpty = null;
    }
    const entry = document.createElement('div');
    entry.className = 'transcript-entry';
    const label = document.createElement('span');
    const r = String(role || 'system');
    label.className = 'role role-' + (r === 'user' || r === 'assistant' ? r : 'system');
    label.textContent = r;
    const text = document.createElement('span');
    text.className = 'transcript-text';
    text.textContent = content == null ? '' : String(content);
    entry.append(label, text);
    el.transcriptLog.appendChild(entry);
    el.transcriptLog.scrollTop = el.transcriptLog.scrollHeight;
  }

  function startVoice() {
    if (voice.ws) return;
    voice.failure = '';
    setVoiceStatus('Connecting...');
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    let ws;
    try {
      const query = window.tolvexSocketQuery ? window.tolvexSocketQuery() : '';
      ws = new WebSocket(scheme + '//' + location.host + '/voice' + query);
    } catch (e) {
      setVoiceStatus('Connection error');
      return;
    }
    voice.ws = ws;
    ws.onopen = () => {
      setVoiceStatus('Connected, initializing...');
      const cfg = voice.config || {};
      const provider = cfg.provider || 'openai';
      const voiceName = provider === 'gemini' ? cfg.gemini_voice || 'Puck' : cfg.voice || 'alloy';
      ws.send(JSON.stringify({ type: 'start', data: { provider, voice: voiceName } }));
    };
    ws.onmessage = (e) => {
      let msg;
      try {
        msg = JSON.parse(e.data);
      } catch (err) {
        console.error('Unreadable voice message:', e.data);
        return;
      }
      handleVoiceMessage(msg || {});
    };
    ws.onerror = () => {
      if (!voice.failure) setVoiceStatus('Connection error');
    };
    ws.onclose = () => {
      if (voice.ws !== ws) return;
      voice.ws = null;
      cleanUpVoice();
      if (!voice.failure) setVoiceStatus('Disconnected');
    };
  }

  function handleVoiceMessage(msg) {
    const data = msg.data || {};
    switch (msg.type) {
      case 'session_created':
        setVoiceStatus('Listening...');
        el.liveIndicator.hidden = false;
        el.voiceStart.hidden = true;
        el.voiceStop.hidden = false;
        el.voiceBars.classList.add('active');
        voice.startTime = Date.now();
        clearInterval(voice.timer);
        voice.timer = setInterval(() => {
          const secs = Math.floor((Date.now() - voice.startTime) / 1000);
          el.voiceDuration.textContent = T.formatDuration(secs);
        }, 1000);
        startCapture();
        break;
      case 'audio_delta':
        if (data.chunk) playChunk(data.chunk);
        break;
      case 'transcript':
        addTranscript(data.role, data.content);
        break;
      case 'tool_call':
        addTranscript('system', 'Using tool: ' + (data.name == null ? '' : data.name));
        break;
      case 'error':
        // An adapter's error says `message`; the server's own, when the
        // session cannot start (a provider without its key), says `error`.
        voice.failure = [data.message, data.error].find((t) => typeof t === 'string' && t !== '') || 'Unknown';
        setVoiceStatus('Error: ' + voice.failure);
        break;
      default:
        break;
    }
  }

  async function startCapture() {
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      if (!voice.ws) {
        stream.getTracks().forEach((t) => t.stop());
        return;
      }
      voice.stream = stream;
      const ctx = new AudioContext();
      voice.captureCtx = ctx;
      voice.source = ctx.createMediaStreamSource(stream);
      const node = ctx.createScriptProcessor(2048, 1, 1);
      voice.processor = node;
      node.onaudioprocess = (e) => {
        const ws = voice.ws;
        if (!ws || ws.readyState !== WebSocket.OPEN) return;
        const input = e.inputBuffer.getChannelData(0);
        const pcm = T.floatToPcm16(T.resampleTo16k(input, ctx.sampleRate));
        ws.send(JSON.stringify({ type: 'audio', data: { chunk: T.bytesToBase64(pcm), sample_rate: 16000 } }));
      };
      voice.source.connect(node);
      node.connect(ctx.destination);
    } catch (e) {
      console.error('Microphone error:', e);
      setVoiceStatus('Microphone access denied');
    }
  }

  function playChunk(b64) {
    try {
      if (!voice.playbackCtx) voice.playbackCtx = new AudioContext({ sampleRate: 24000 });
      const ctx = voice.playbackCtx;
      const samples = T.pcm16ToFloat(T.base64ToBytes(b64));
      if (samples.length === 0) return;
      const buffer = ctx.createBuffer(1, samples.length, 24000);
      buffer.copyToChannel(samples, 0);
      const src = ctx.createBufferSource();
      src.buffer = buffer;
      src.connect(ctx.destination);
      const at = Math.max(ctx.currentTime, voice.nextPlayTime);
      src.start(at);
      voice.nextPlayTime = at + buffer.duration;
    } catch (e) {
      console.error('Playback error:', e);
    }
  }

  function cleanUpVoice() {
    el.voiceBars.classList.remove('active');
    el.liveIndicator.hidden = true;
    el.voiceStart.hidden = false;
    el.voiceStop.hidden = true;
    clearInterval(voice.timer);
    voice.timer = null;
    el.voiceDuration.textContent = '0:00';
    if (voice.processor) {
      voice.processor.onaudioprocess = null;
      voice.processor.disconnect();
      voice.processor = null;
    }
    if (voice.source) {
      voice.source.disconnect();
      voice.source = null;
    }
    if (voice.stream) {
      voice.stream.getTracks().forEach((t) => t.stop());
      voice.stream = null;
    }
    if (voice.captureCtx) {
      voice.captureCtx.close().catch(() => {});
      voice.captureCtx = null;
    }
    if (voice.playbackCtx) {
      voice.playbackCtx.close().catch(() => {});
      voice.playbackCtx = null;
    }
    voice.nextPlayTime = 0;
  }

  function stopVoice() {
    const ws = voice.ws;
    voice.ws = null;
    if (ws) ws.close();
    cleanUpVoice();
    setVoiceStatus('Disconnected');
  }

  // ---- wiring --------------------------------------------------------------

  el.form.addEventListener('submit', (e) => {
    e.preventDefault();
    sendMessage();
  });
  el.input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      sendMessage();
    }
  });
  el.input.addEventListener('input', autoSize);
  el.stopBtn.addEventListener('click', stopGeneration);
  el.attachBtn.addEventListener('click', () => el.fileInput.click());
  el.fileInput.addEventListener('change', async () => {
    const files = Array.from(el.fileInput.files || []);
    el.fileInput.value = '';
    await addFiles(files);
  });
  el.modeText.addEventListener('click', () => setMode(false));
  el.modeLive.addEventListener('click', () => {
    if (voice.available) setMode(true);
  });
  el.voiceStart.addEventListener('click', startVoice);
  el.voiceStop.addEventListener('click', stopVoice);

  init();
})();
