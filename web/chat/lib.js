// Pure helpers of the chat page: event-stream parsing, tool summaries, Markdown
// rendering and the audio conversions of the voice mode. Kept apart from the
// DOM code so that they can be exercised on their own.
(function (global) {
  'use strict';

  // Splits a byte stream of server-sent events into "data: " payloads. Network
  // chunks may end anywhere (inside a line or inside a UTF-8 sequence), so the
  // decoder runs in streaming mode and the unfinished tail of a chunk waits
  // for the next one.
  function createEventStreamParser(onData) {
    const decoder = new TextDecoder('utf-8');
    let pending = '';

    function takeLines(flushAll) {
      let start = 0;
      let nl;
      while ((nl = pending.indexOf('\n', start)) !== -1) {
        handleLine(pending.slice(start, nl));
        start = nl + 1;
      }
      pending = pending.slice(start);
      if (flushAll && pending !== '') {
        const last = pending;
        pending = '';
        handleLine(last);
      }
    }

    // Returns false when the consumer asked to stop.
    let stopped = false;
    function handleLine(line) {
      if (stopped) return;
      if (line.endsWith('\r')) line = line.slice(0, -1);
      if (!line.startsWith('data: ')) return;
      let event;
      try {
        event = JSON.parse(line.slice(6));
      } catch (e) {
        return; // a line that is not JSON is skipped
      }
      if (onData(event) === false) stopped = true;
    }

    return {
      push(bytes) {
        if (stopped) return false;
        pending += decoder.decode(bytes, { stream: true });
        takeLines(false);
        return !stopped;
      },
      end() {
        if (stopped) return false;
        pending += decoder.decode();
        takeLines(true);
        return !stopped;
      },
    };
  }

  // First n characters (code points) of a text.
  function truncateChars(text, n) {
    const chars = Array.from(text);
    return chars.length > n ? chars.slice(0, n).join('') + '...' : text;
  }

  // The short text shown when a tool has finished.
  function summarizeToolResult(content) {
    const text = content == null ? '' : String(content);
    let parsed;
    try {
      parsed = JSON.parse(text);
    } catch (e) {
      return truncateChars(text, 50);
    }
    if (parsed !== null && typeof parsed === 'object') {
      if (parsed.status !== undefined && parsed.status !== null) {
        return typeof parsed.status === 'string' ? parsed.status : JSON.stringify(parsed.status);
      }
      if (parsed.success !== undefined) return parsed.success ? 'Success' : 'Failed';
    }
    return 'Completed';
  }

  // Runs the scripts that the page holds as type "text/x-deferred", in order:
  // inline ones at once, ones with a src (the page served from disk) loaded
  // in the background.
  function runDeferredScripts() {
    if (typeof document === 'undefined') return;
    for (const held of document.querySelectorAll('script[type="text/x-deferred"]')) {
      held.type = 'text/x-done';
      const s = document.createElement('script');
      if (held.hasAttribute('src')) {
        s.src = held.getAttribute('src');
        s.async = false;
      } else {
        s.textContent = held.textContent;
      }
      document.body.appendChild(s);
    }
  }

  let markdownReady = false;
  function setUpMarkdown() {
    if (markdownReady) return true;
    runDeferredScripts();
    if (!global.marked || !global.DOMPurify) return false;
    markdownReady = true;
    global.marked.setOptions({ gfm: true, breaks: true });
    // Links from the model open in a new tab and never get our window.
    global.DOMPurify.addHook('afterSanitizeAttributes', function (node) {
      if (node.tagName === 'A' && node.hasAttribute('href')) {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer');
      }
    });
    return true;
  }

  // Markdown to sanitised HTML: scripts, event-handler attributes and script
  // URLs that the text carries are removed.
  function renderMarkdown(text) {
    if (!setUpMarkdown()) {
      // Libraries still loading (page served from disk): plain text for now.
      return escapeHtml(text).replace(/\n/g, '<br>');
    }
    const html = global.marked.parse(String(text));
    return global.DOMPurify.sanitize(html, {
      FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select'],
    });
  }

  function escapeHtml(text) {
    return String(text)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  // Linear-interpolation resampling of one capture buffer to 16 kHz.
  function resampleTo16k(input, inputRate) {
    const ratio = inputRate / 16000;
    const outLength = Math.floor(input.length / ratio);
    const out = new Float32Array(outLength);
    const last = input.length - 1;
    for (let i = 0; i < outLength; i++) {
      const pos = i * ratio;
      const idx = Math.floor(pos);
      const frac = pos - idx;
      const next = Math.min(idx + 1, last);
      out[i] = input[idx] * (1 - frac) + input[next] * frac;
    }
    return out;
  }

  // Float samples to 16-bit signed little-endian PCM bytes.
  function floatToPcm16(samples) {
    const bytes = new Uint8Array(samples.length * 2);
    const view = new DataView(bytes.buffer);
    for (let i = 0; i < samples.length; i++) {
      const s = Math.max(-1, Math.min(1, samples[i]));
      view.setInt16(i * 2, Math.trunc(s < 0 ? s * 32768 : s * 32767), true);
    }
    return bytes;
  }

  // 16-bit signed little-endian PCM bytes to float samples.
  function pcm16ToFloat(bytes) {
    const count = Math.floor(bytes.length / 2);
    const view = new DataView(bytes.buffer, bytes.byteOffset, count * 2);
    const out = new Float32Array(count);
    for (let i = 0; i < count; i++) {
      const s = view.getInt16(i * 2, true);
      out[i] = s < 0 ? s / 32768 : s / 32767;
    }
    return out;
  }

  function bytesToBase64(bytes) {
    let binary = '';
    const step = 0x8000;
    for (let i = 0; i < bytes.length; i += step) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + step));
    }
    return global.btoa(binary);
  }

  function base64ToBytes(b64) {
    const binary = global.atob(b64);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  function formatDuration(seconds) {
    const m = Math.floor(seconds / 60);
    const s = seconds % 60;
    return m + ':' + (s < 10 ? '0' : '') + s;
  }

  global.TolvexChat = {
    createEventStreamParser,
    runDeferredScripts,
    summarizeToolResult,
    renderMarkdown,
    escapeHtml,
    resampleTo16k,
    floatToPcm16,
    pcm16ToFloat,
    bytesToBase64,
    base64ToBytes,
    formatDuration,
  };
})(typeof window !== 'undefined' ? window : globalThis);
